// The files of a merge step's diffs, as a worker writes them and the
// coordinator reads them: one file per bucket and direction ("old_B.bin",
// "new_B.bin"), each a u64 record count followed by records of a u64 key
// length, the key's u32 ids, a u32 freq and a u64 score (all little-endian),
// and a manifest ("diff_manifest.bin": "TXMF", a u32 bucket count, then one
// bit per bucket for each direction) naming the buckets that have a file.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "train/stats.hpp"
#include "util/status.hpp"

namespace tarvex {

// The bucket a key's records go to in one round. Every worker of the round
// derives the same hash from the merge itself, so all records of a key land
// in the same bucket index on every worker.
uint64_t round_seed(std::span<const TokenId> key, TokenId new_id);
size_t bucket_of(std::span<const TokenId> ids, uint64_t seed, uint64_t buckets);

// "old_12.bin": the file of bucket b in one direction ("old" or "new").
std::string bucket_file_name(const char* direction, size_t b);

// Writes one bucket file: the record count, then the records. With a
// directory descriptor the file `name` is created in it (`path` names it in
// messages). Throws FatalError naming the file when it cannot be written in
// full: a bucket file that is missing or short would silently lose
// statistics.
void write_bucket_file(const std::string& path, const std::vector<std::pair<const SeqKey*, Stat>>& records,
                       int dir_fd = AT_FDCWD, const char* name = nullptr);

// Reads bucket file `name` of the directory dir_fd into `into` (records of
// a key summed) and removes it; `touched` is set when it held a record.
// false when it cannot be read in full or is malformed (then nothing of it
// is kept).
bool read_bucket_file(int dir_fd, const std::string& name, StatsMap& into, bool& touched);

struct DiffManifest {
  std::vector<uint8_t> old_bits, new_bits;
  bool has_old(size_t b) const { return (old_bits[b / 8] >> (b % 8)) & 1; }
  bool has_new(size_t b) const { return (new_bits[b / 8] >> (b % 8)) & 1; }
};

// Writes diff_manifest.bin into dir.
Status write_diff_manifest(const std::string& dir, uint64_t buckets, const std::vector<uint8_t>& old_bits,
                           const std::vector<uint8_t>& new_bits);
// The manifest of dir, when it is there and is for `buckets` buckets.
std::optional<DiffManifest> read_manifest(const std::string& dir, uint64_t buckets);

}  // namespace tarvex
