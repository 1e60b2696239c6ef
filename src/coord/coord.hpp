// The coordinator of multi-process training: a pool of worker processes,
// each holding a shard of the corpus, and the merge loop that drives them.
// It holds only the statistics; the workers hold the corpus.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "train/switches.hpp"
#include "train/trainer.hpp"
#include "util/process.hpp"
#include "util/status.hpp"
#include "worker/bucket_file.hpp"
#include "worker/protocol.hpp"

namespace tarvex {

// One started worker. Dropping it flushes what it has not sent, closes its
// pipes and reaps the process (killed if it has not exited in a few
// seconds), on every path.
struct WorkerProc {
  ChildProcess child;
  std::unique_ptr<FdWriter> writer;
  std::unique_ptr<FdReader> reader;
  size_t index = 0;

  WorkerProc() = default;
  WorkerProc(const WorkerProc&) = delete;
  WorkerProc& operator=(const WorkerProc&) = delete;
  ~WorkerProc() {
    if (writer) (void)writer->flush();
  }
};
using ProcPool = std::vector<std::unique_ptr<WorkerProc>>;

// Sends one request to a worker. A failure keeps the system's error as its
// cause and names the worker: a bare "Broken pipe" would not say which
// process went away.
Status send_to(WorkerProc& w, const WorkerRequest& req);

// The worker count a run asks for: num_workers, or one per processor.
size_t requested_workers(const TrainConfig& config);
// WORKER_THREADS for the children when the environment does not set it:
// the processors shared among the workers, 1 to 4.
std::optional<std::string> worker_thread_hint(size_t workers, size_t processors);

// Moves the trainer's entries into round-robin shards, starts one worker
// per non-empty shard and initialises them one after another.
Result<ProcPool> spawn_pool(Trainer& trainer);
// Starts one worker per part of the corpus file (parts cut at line ends,
// each with its digest) and has each read and count its own part; then
// agrees the alphabet with them (trainer.vocab) and has each build its
// shard. The coordinator never holds the corpus: it reads the file once
// to cut and digest it, and keeps the characters' total.
Result<ProcPool> spawn_reading_pool(Trainer& trainer, const std::string& path);
// Workers that count a stream of texts as it comes (the iterable and
// parquet entry points), so that the calling process holds one chunk at a
// time, never the corpus.
class TextShards {
 public:
  static Result<std::unique_ptr<TextShards>> start(const Trainer& trainer);
  // Sends a chunk, a slice to each worker. The first failure is kept (and
  // reported by finish); later chunks are dropped.
  void send(std::vector<std::string>&& texts);
  // Every slice acknowledged, the alphabet agreed (trainer.vocab), each
  // worker's shard built; workers that got no text are let go.
  Result<ProcPool> finish(Trainer& trainer);

 private:
  TextShards() = default;
  Status await(size_t w);
  ProcPool pool_;
  std::vector<bool> waiting_;  // a slice not yet acknowledged
  std::optional<Error> failed_;
};

// Parquet rows for the workers to read themselves: per worker, its files'
// rows (see RowPiece), planned from the dataset's metadata; the column,
// the rows per batch and the texts per counted chunk.
struct RowPlan {
  std::vector<std::vector<RowPiece>> workers;
  std::string column;
  uint64_t batch = 0, chunk = 0;
};
// One worker per planned part reads its rows and counts them; the alphabet
// is agreed and trainer.total_chars set. Nothing read fails with
// `empty_message`.
Result<ProcPool> spawn_row_pool(Trainer& trainer, const RowPlan& plan, const std::string& empty_message);

// Shutdown to every worker, their replies read, the processes reaped.
// Never fails.
void shutdown_pool(ProcPool& pool);

// MP_REPLY_TIMEOUT: how long the workers that have not answered a request
// yet may take once one worker has answered it; 0 means no bound. Checked
// when the run starts.
Result<std::chrono::seconds> reply_timeout_setting();
// Returns once every worker has begun its reply to the request just sent.
// A worker that has not begun it within the reply timeout after the first
// one did (a stopped process, a relay whose actor hangs) fails the call,
// named: the run would otherwise wait for it for ever.
Status await_replies(ProcPool& pool, const char* what);

// Every worker's statistics, summed; totals below 2 are dropped after the
// sum (a key seen once in each of two shards is a real candidate).
Result<StatsMap> broadcast_stats(ProcPool& pool);
// Logs how the incrementally kept statistics differ from a fresh count.
// Keys below `floor` in the fresh count are not expected in the kept ones.
void verify_stats(size_t step, const Vocab& vocab, const StatsMap& inc, const StatsMap& fresh, bool verbose,
                  uint32_t floor = 2);

// One step's apply: where the workers wrote their diff files. Dropping it
// removes the directory tree, on success and failure alike.
struct ApplyRound {
  std::string apply_dir;
  std::vector<std::string> part_dirs;
  uint64_t buckets = 0;
  bool use_diff = false;
  ApplyRound() = default;
  ApplyRound(ApplyRound&& o) noexcept { *this = std::move(o); }
  ApplyRound& operator=(ApplyRound&& o) noexcept;
  ApplyRound(const ApplyRound&) = delete;
  ~ApplyRound();
  void remove_dir();
};

// The bucket rules (whether diff files are written at all: Switches::no_diff).
uint64_t diff_buckets(size_t workers, std::optional<uint64_t> mp_buckets);
size_t bucket_batch();
// Each step's diff directory: this prefix, the coordinator's process id,
// "_" and a time stamp, in the temporary folder (see temp_base).
inline constexpr char kApplyDirPrefix[] = "tx_apply_";


// On failure the step's directory is not removed but added to `leftover`
// (other workers may still be writing into it).
Result<ApplyRound> broadcast_apply(ProcPool& pool, std::span<const TokenId> key, TokenId new_id,
                                   bool recompute_each_step, bool use_diff,
                                   std::vector<std::string>* leftover = nullptr);

struct FoldOutcome {
  bool changed = false;  // some worker rewrote an entry
  bool complete = true;  // every announced file was read in full
};
// Folds the round's diff files into trainer.stats, bucket by bucket, each
// key's old and new records of a bucket as one net change. Offers the keys
// that gained to the heap when use_heap. `listed` (optional) receives every
// key whose count rose, for a selection pool to list.
FoldOutcome apply_deltas_incremental(ApplyRound& round, Trainer& trainer, bool use_heap,
                                     std::vector<std::pair<SeqKey, Stat>>* rose = nullptr);
// Whether the merge changed any shard, from the manifests alone.
bool detect_change_full(ApplyRound& round);

// Sends req(i) to each worker i and reads every reply. A reply of another
// kind than `want` fails: an Error reply as "worker i: <message>" (for the
// request that `starts` a worker, as Init's: "worker i init failed:
// Error(...)"), any other as "unexpected <what> reply: ..."; of several
// failures the first to arrive is reported. `what` also names the replies
// in I/O errors.
Result<std::vector<WorkerResponse>> exchange(ProcPool& pool, const std::function<const WorkerRequest&(size_t)>& req,
                                             WorkerResponse::Kind want, const char* what, bool starts = false);

// The sum over the shards of each one's best score: at least the corpus's
// best score, and equal to it when one key is best in every shard. A floor
// chosen from it is only a guess (a wrong one costs a recount).
Result<uint64_t> pool_best_score(ProcPool& pool);

// Statistics holding exactly the keys whose freq over all shards reaches
// `floor` (at least 2), with exact counts, gathered without any shard
// sending all of its keys: each sends those reaching its share of the
// floor (a key at the floor overall reaches its share somewhere), and the
// shards that did not report a key that could still reach the floor are
// asked for its count.
struct FloorCount {
  StatsMap stats;
  uint32_t floor = 2;
};
Result<FloorCount> count_at_floor(ProcPool& pool, uint32_t floor);

// The exact freq over all shards of each key.
Result<std::vector<uint64_t>> count_keys(ProcPool& pool, std::span<const SeqKey> keys);

// The tokens of the corpus as the workers hold it now.
Result<uint64_t> pool_tokens(ProcPool& pool);

// The multi-process training run: the trainer's entries go to the workers
// and come back rewritten at the end.
// `loaded`: workers that already hold their shards (spawn_reading_pool);
// otherwise the trainer's entries are shipped to new ones.
Status train_mp(Trainer& trainer, const Switches& switches = Switches::from_environment(), ProcPool* loaded = nullptr);

}  // namespace tarvex
