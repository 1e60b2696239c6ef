// The worker side of multi-process training: a process that holds one shard
// of the corpus and serves requests over its standard input and output.
#pragma once

#include <fcntl.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "train/config.hpp"
#include "train/merge.hpp"
#include "train/text_collector.hpp"
#include "util/thread_pool.hpp"
#include "worker/bucket_file.hpp"
#include "worker/protocol.hpp"

namespace tarvex {

// Threads of the worker pool: WORKER_THREADS (0 counts as 1), or one per
// logical processor.
size_t worker_threads();
// Entries per parallel work item: WORKER_CHUNK (at least 1024), or the
// entries divided by four times the threads, clamped to 8192..20000.
size_t worker_chunk_size(size_t entries, size_t threads);

// Longest window a worker counts or records.
inline constexpr size_t kMaxWindow = 16;
// Token ids a worker accepts (its index is laid out by id).
inline constexpr uint64_t kMaxTokenId = uint64_t{1} << 24;
// Most diff buckets a request may ask for.
inline constexpr uint64_t kMaxBuckets = uint64_t{1} << 24;

// MP_BUCKETS, read and checked in this one place for both of its uses (the
// diff buckets of a merge step and the count buckets of preprocessing), at
// the start of every run that uses it: unset gives no value; a whole number
// up to kMaxBuckets gives itself (each use raises it to its own minimum);
// anything else fails, naming the variable and the range.
Result<std::optional<uint64_t>> mp_buckets_setting();

// Hashes used as their own hash: they are hash_ids values already.
struct HashIsKey {
  uint64_t operator()(uint64_t h) const { return h; }
};

// A worker's shard. Regrouping after a merge into a token already in use
// leaves the combined-away entries dead (freq 0, no tokens) in place, so the
// index's entry numbers stay valid; statistics and Dump skip them.
struct WorkerShard {
  std::vector<SeqEntry> entries;
  std::vector<size_t> n_values;
  size_t live = 0;                    // entries with freq > 0
  std::optional<EntryIndex> index;    // built by the first merge
  // Per-range delta maps of a merge step, kept (emptied) between steps.
  std::vector<StatsMap> old_scratch, new_scratch;
  // The hashes of the keys the coordinator stores: a Merge with pruning
  // reports removed windows of these keys only. A window whose hash is here
  // without its key being stored (another key's hash, or a key no longer
  // stored) is only reported and pruned less; a stored key is never
  // missed. So a hash stands for its key, at 16 bytes a slot.
  FlatMap<uint64_t, uint8_t, HashIsKey> watched;
};

// The shard's statistics: every window of every length, weighted by freq.
// Keys seen once are reported too; the coordinator drops totals below 2
// after summing all workers.
StatsMap worker_stats(const WorkerShard& shard, ThreadPool& pool);

// Applies one merge to the shard; with use_diff writes the step's bucket
// files and diff manifest into part_dir. Returns the number of live
// entries, or an error for a request the worker cannot serve. A bucket file
// or manifest that cannot be written throws FatalError: the coordinator
// would otherwise read statistics that silently lost records.
Result<uint64_t> worker_apply(WorkerShard& shard, const WorkerRequest& req, ThreadPool& pool);

// A Merge: the watched set updated as the request says, the merge applied,
// and the step's removed and added windows returned, summed by key and
// sorted (MergeDelta).
Result<WorkerResponse> worker_merge(WorkerShard& shard, WorkerRequest& req, ThreadPool& pool);

// CountFloor: the shard's keys whose local freq reaches `keep`, the floor
// divided by the number of parts and rounded up: a key whose freq over all
// parts reaches the floor reaches `keep` in at least one of them. Sorted by
// key (Counted). With floor 0, only the shard's best score.
WorkerResponse worker_count_floor(const WorkerShard& shard, const WorkerRequest& req, ThreadPool& pool);
// CountKeys: the shard's exact freq of each key asked for (Counts).
WorkerResponse worker_count_keys(const WorkerShard& shard, const WorkerRequest& req, ThreadPool& pool);
// Totals: the shard's live entries and tokens (freq times length, summed).
WorkerResponse worker_totals(const WorkerShard& shard);

// Load: reads the part of the corpus file the request names and counts its
// distinct normalised lines into `texts` (kept until Alphabet); Loaded
// reports the lines, characters and symbols, or the first line that is not
// valid UTF-8. An error for a file that cannot be read or differs from the
// coordinator's.
Result<WorkerResponse> worker_load(const WorkerRequest& req, ThreadPool& pool,
                                   FlatMap<std::string, uint32_t>& texts);
// The distinct symbols of counted texts, sorted (byte order of UTF-8).
std::vector<std::string> symbols_of(const FlatMap<std::string, uint32_t>& texts);
// Alphabet: the shard of the loaded texts, in the token ids of the given
// symbols.
Result<WorkerShard> worker_alphabet(const WorkerRequest& req, ThreadPool& pool, FlatMap<std::string, uint32_t>&& texts,
                                    std::vector<size_t> n_values);

// The arguments that start worker `index` with the running executable (see
// WorkerLaunch).
std::vector<std::string> worker_args(const WorkerLaunch& launch, size_t index);

// The symbol lists of raw lines and how many lines had each, in order of
// first appearance.
std::vector<PreStat> preprocess_count(const std::vector<std::string>& lines);

// The request loop over two file descriptors. Returns after Shutdown, or
// with the error that ended it.
// Reads one file's rows of a Rows request (`column`, `batch` rows at a
// time) into `collector`, after checking that the file is the one the
// coordinator planned from. Reading parquet needs pyarrow, so the process
// that hosts the worker loop registers the reader when it has one; without
// it a Rows request is refused.
using RowReader = std::function<Status(const RowPiece&, const std::string& column, uint64_t batch, TextCollector&)>;
void set_row_reader(RowReader reader);

class WorkerLoop {
 public:
  WorkerLoop(int in_fd, int out_fd) : in_(in_fd), out_(out_fd) {}
  Status run();
  // One request's reply; the loop's state changes as the request says.
  WorkerResponse handle(WorkerRequest& req);

 private:
  ThreadPool& pool();
  // The coordinator is gone: the files of the step it will never read go.
  void remove_written();

  FdReader in_;
  FdWriter out_;
  std::optional<WorkerShard> shard_;
  // Between Load and Alphabet: the part's counted texts and the lengths.
  std::optional<FlatMap<std::string, uint32_t>> loaded_;
  std::vector<size_t> loaded_n_values_;
  std::unique_ptr<ThreadPool> pool_;
  std::string part_dir_;  // where the last merge step's files went
};

}  // namespace tarvex
