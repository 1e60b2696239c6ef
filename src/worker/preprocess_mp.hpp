// Corpus preprocessing spread over short-lived worker processes: each chunk
// of lines is normalised and counted in a process of its own, the counts
// are merged through hash buckets, and the distinct symbols are gathered
// through files on disk instead of one in-memory multiset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "train/trainer.hpp"
#include "util/flat_map.hpp"
#include "util/thread_pool.hpp"
#include "util/status.hpp"

namespace tarvex {

// Replaces trainer.entries and trainer.vocab with exactly what the
// in-process path gives for the same lines (ids in byte order of the token
// texts, entries ordered by their token ids), so that a run's output does
// not depend on which path prepared it. Every started worker has been
// reaped and the spill directory removed when this returns, on failure too.
Status build_vocab_processes(Trainer& trainer, const std::vector<std::string>& lines);

// Counted texts (their symbols concatenated) turned into entries of token
// ids, sorted by their ids; fails when a text holds a symbol the vocabulary
// lacks.
Result<std::vector<SeqEntry>> map_entries(ThreadPool& pool, std::vector<FlatMap<std::string, uint32_t>>&& counts,
                                          const Vocab& v);

// Files of the token spill.
inline constexpr size_t kTokenSpillFiles = 2048;

// Lines per worker process: the lines divided by the workers, rounded up,
// kept within 4000..20000 so that a process start is worth its chunk and
// no reply grows without bound.
size_t preprocess_chunk_size(size_t lines, size_t workers);
// Chunks of at most chunk_size lines that cover `lines`.
size_t preprocess_chunk_count(size_t lines, size_t chunk_size);
// Hash buckets of the count merge: the MP_BUCKETS setting when there is one
// (see mp_buckets_setting; at least 64, taken as is otherwise), else the
// workers rounded up to a power of two, at least 256.
uint64_t preprocess_buckets(size_t workers, std::optional<uint64_t> mp_buckets);
inline constexpr char kSpillDirPrefix[] = "tx_tok_buckets_";
// The spill directory's name: kSpillDirPrefix, process id, "_" and the bit
// pattern of the float seconds since the call started, so concurrent runs
// keep apart.
std::string token_spill_dir_name(long pid, float seconds);

}  // namespace tarvex
