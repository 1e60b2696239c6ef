// A worker's merge step: the trainer's merge phases over the worker's own
// index, with the window deltas written to bucket files instead of folded
// into statistics.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "log/logger.hpp"
#include "train/merge_step.hpp"
#include "worker/worker.hpp"

namespace tarvex {


namespace {


using Records = std::vector<std::pair<const SeqKey*, Stat>>;

// Writes one direction's records ("old" or "new") from the parts' delta
// maps: one file per bucket that received any, with the bits of those set.
// The records are placed by bucket first (a counting pass, no comparison
// sort over the whole step), then each bucket's records are sorted by key
// and equal keys of different parts summed, so a file holds each key once
// and its bytes depend neither on hash order nor on how the step was split.
// Returns the number of files written.
size_t spill(std::vector<StatsMap>& parts, uint64_t seed, uint64_t buckets, const std::string& dir,
             const char* prefix, std::vector<uint8_t>& bits, ThreadPool& pool) {
  struct Rec {
    const SeqKey* key;
    Stat stat;
  };
  size_t total = 0;
  for (const StatsMap& m : parts) total += m.size();
  if (!total) return 0;
  std::vector<uint32_t> bucket_ids(total);
  std::vector<size_t> start(static_cast<size_t>(buckets) + 1, 0);
  {
    size_t j = 0;
    for (const StatsMap& m : parts)
      m.for_each([&](const SeqKey& k, const Stat&) {
        const size_t b = bucket_of(k.ids(), seed, buckets);
        bucket_ids[j++] = static_cast<uint32_t>(b);
        ++start[b + 1];
      });
  }
  for (size_t b = 0; b < buckets; ++b) start[b + 1] += start[b];
  std::vector<Rec> recs(total);
  {
    std::vector<size_t> at(start.begin(), start.end() - 1);
    size_t j = 0;
    for (const StatsMap& m : parts) m.for_each([&](const SeqKey& k, const Stat& s) { recs[at[bucket_ids[j++]]++] = Rec{&k, s}; });
  }
  std::vector<uint32_t>().swap(bucket_ids);
  struct DirFd {
    int fd;
    ~DirFd() {
      if (fd != AT_FDCWD) ::close(fd);
    }
  } dir_fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir_fd.fd < 0) dir_fd.fd = AT_FDCWD;  // the first create then reports why
  std::vector<uint32_t> used;
  for (size_t b = 0; b < buckets; ++b)
    if (start[b + 1] > start[b]) used.push_back(static_cast<uint32_t>(b));
  pool.parallel_for(used.size(), [&](size_t u) {
    const size_t b = used[u];
    Rec* first = recs.data() + start[b];
    Rec* last = recs.data() + start[b + 1];
    std::sort(first, last, [](const Rec& x, const Rec& y) {
      return std::lexicographical_compare(x.key->ids().begin(), x.key->ids().end(), y.key->ids().begin(),
                                          y.key->ids().end());
    });
    Records group;
    group.reserve(static_cast<size_t>(last - first));
    for (Rec* r = first; r != last; ++r) {
      if (!group.empty() && *group.back().first == *r->key) {
        Stat& acc = group.back().second;
        acc.freq = sat_add_u32(acc.freq, r->stat.freq);
        acc.score = sat_add_u64(acc.score, r->stat.score);
      } else {
        group.emplace_back(r->key, r->stat);
      }
    }
    const std::string name = bucket_file_name(prefix, b);
    write_bucket_file(dir + "/" + name, group, dir_fd.fd, dir_fd.fd == AT_FDCWD ? nullptr : name.c_str());
  });
  for (uint32_t b : used) bits[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
  return used.size();
}

// A worker's merge sink: every window of a task counted into delta maps of
// its own (kept in the shard between steps, so consecutive steps of similar
// size do not grow them again), spilled as bucket files once the step's
// rewrite is done. Without diff files nothing is recorded.
class DiffSink {
 public:
  struct Task {
    static constexpr bool kPrunes = false;  // the worker keeps no floor: every window is reported
    StatsMap* old_map = nullptr;            // null: nothing recorded
    StatsMap* new_map = nullptr;
    void prefetch_removed(uint64_t h) const {
      if (old_map) old_map->prefetch(h);
    }
    void prefetch_added(uint64_t h) const {
      if (new_map) new_map->prefetch(h);
    }
    bool removed(std::span<const TokenId> w, uint64_t h, uint32_t f) {
      if (old_map) add(*old_map, w, h, f);
      return true;
    }
    void added(std::span<const TokenId> w, uint64_t h, uint32_t f) {
      if (new_map) add(*new_map, w, h, f);
    }
    void finish() {}
    static void add(StatsMap& m, std::span<const TokenId> w, uint64_t h, uint32_t f) {
      Stat& st = *m.find_or_insert_hashed(w, h, [] { return Stat{}; }).first;
      st.freq = sat_add_u32(st.freq, f);
      st.score = sat_add_u64(st.score, sat_mul_u64(w.size() - 1, f));
    }
  };

  DiffSink(WorkerShard& shard, const WorkerRequest& req, size_t chunk) : shard_(shard), req_(req), chunk_(chunk) {}

  // Contiguous ranges of about a chunk each, at most a few per thread.
  size_t tasks(size_t candidates, const ThreadPool& pool) const {
    return std::min(candidates / chunk_ + (candidates % chunk_ ? 1 : 0), 4 * pool.size());
  }
  void begin(size_t tasks, bool, TokenId) {
    parts_.assign(tasks, Task{});
    if (!req_.use_diff) return;
    if (shard_.old_scratch.size() < tasks) {
      shard_.old_scratch.resize(tasks);
      shard_.new_scratch.resize(tasks);
    }
    for (size_t r = 0; r < tasks; ++r) parts_[r] = Task{&shard_.old_scratch[r], &shard_.new_scratch[r]};
  }
  Task& task(size_t r) { return parts_[r]; }

  // The step's deltas, bucket by bucket, and the manifest naming them.
  void settle(ThreadPool& pool) {
    if (!req_.use_diff) return;
    std::error_code ec;
    std::filesystem::create_directories(req_.part_dir, ec);  // a failure shows when the first file is created
    const uint64_t seed = round_seed(req_.key, req_.new_id);
    std::vector<uint8_t> old_bits(static_cast<size_t>((req_.buckets + 7) / 8)), new_bits(old_bits.size());
    files_ += spill(shard_.old_scratch, seed, req_.buckets, req_.part_dir, "old", old_bits, pool);
    files_ += spill(shard_.new_scratch, seed, req_.buckets, req_.part_dir, "new", new_bits, pool);
    for (StatsMap& m : shard_.old_scratch) m.reset();
    for (StatsMap& m : shard_.new_scratch) m.reset();
    Status st = write_diff_manifest(req_.part_dir, req_.buckets, old_bits, new_bits);
    if (!st) throw FatalError("write diff manifest: " + st.error().joined());
  }
  void after_regroup(const std::vector<SeqEntry>&, const EntryIndex&) {}
  size_t files() const { return files_; }

 private:
  WorkerShard& shard_;
  const WorkerRequest& req_;
  const size_t chunk_;
  std::vector<Task> parts_;
  size_t files_ = 0;
};

}  // namespace



namespace {

Status check_merge(const WorkerRequest& req) {
  if (req.key.empty()) return Error("merge key is empty");
  for (TokenId t : req.key)
    if (t >= kMaxTokenId) return Error("token id " + std::to_string(t) + " in the merge key is out of range");
  if (req.new_id >= kMaxTokenId) return Error("new token id " + std::to_string(req.new_id) + " is out of range");
  return Status::ok();
}

// A step's records of one direction, summed over the tasks' maps: each key
// once, sorted by key, so the reply's bytes depend neither on hash order
// nor on how the step was split. The maps are emptied (their tables kept).
std::vector<SeqEntry> sorted_records(std::vector<StatsMap>& maps, size_t used) {
  std::vector<std::pair<const SeqKey*, uint32_t>> recs;
  size_t total = 0;
  for (size_t r = 0; r < used; ++r) total += maps[r].size();
  recs.reserve(total);
  for (size_t r = 0; r < used; ++r) maps[r].for_each([&](const SeqKey& k, const Stat& s) { recs.emplace_back(&k, s.freq); });
  std::sort(recs.begin(), recs.end(), [](const auto& x, const auto& y) {
    return std::lexicographical_compare(x.first->ids().begin(), x.first->ids().end(), y.first->ids().begin(),
                                        y.first->ids().end());
  });
  std::vector<SeqEntry> out;
  out.reserve(recs.size());
  for (const auto& [k, f] : recs) {
    if (!out.empty() && std::equal(out.back().tokens.begin(), out.back().tokens.end(), k->ids().begin(), k->ids().end()))
      out.back().freq = sat_add_u32(out.back().freq, f);
    else
      out.push_back(SeqEntry{std::vector<TokenId>(k->ids().begin(), k->ids().end()), f});
  }
  for (size_t r = 0; r < used; ++r) maps[r].reset();
  return out;
}

// The merge sink whose changes travel back in the reply. With `prune` the
// removed windows are reported only for the watched keys (those the
// coordinator stores, all at or above its floor), and the pass leaves out
// what cannot reach the floor, exactly as in a single process: a window
// whose shorter window is not stored, and (for a token new to the whole
// corpus) an added window made from a span holding one. Every worker
// prunes from the same watched set, so a key left out is below the floor
// in the sum over all shards too.
class WireSink {
 public:
  struct Task {
    static constexpr bool kPrunes = true;
    const FlatMap<uint64_t, uint8_t, HashIsKey>* watched = nullptr;  // null: every window is reported
    StatsMap* old_map = nullptr;
    StatsMap* new_map = nullptr;
    void prefetch_removed(uint64_t h) const {
      if (watched)
        watched->prefetch(h);
      else
        old_map->prefetch(h);
    }
    void prefetch_added(uint64_t h) const { new_map->prefetch(h); }
    bool removed(std::span<const TokenId> w, uint64_t h, uint32_t f) {
      if (watched && !watched->find(h)) return false;
      DiffSink::Task::add(*old_map, w, h, f);
      return true;
    }
    void added(std::span<const TokenId> w, uint64_t h, uint32_t f) { DiffSink::Task::add(*new_map, w, h, f); }
    void finish() {}
  };

  WireSink(WorkerShard& shard, bool prune, size_t chunk) : shard_(shard), prune_(prune), chunk_(chunk) {}

  size_t tasks(size_t candidates, const ThreadPool& pool) const {
    return std::min(candidates / chunk_ + (candidates % chunk_ ? 1 : 0), 4 * pool.size());
  }
  void begin(size_t tasks, bool, TokenId) {
    if (shard_.old_scratch.size() < tasks) {
      shard_.old_scratch.resize(tasks);
      shard_.new_scratch.resize(tasks);
    }
    parts_.assign(tasks, Task{});
    for (size_t r = 0; r < tasks; ++r)
      parts_[r] = Task{prune_ ? &shard_.watched : nullptr, &shard_.old_scratch[r], &shard_.new_scratch[r]};
  }
  Task& task(size_t r) { return parts_[r]; }
  void settle(ThreadPool&) {
    removed = sorted_records(shard_.old_scratch, parts_.size());
    added = sorted_records(shard_.new_scratch, parts_.size());
  }
  void after_regroup(const std::vector<SeqEntry>&, const EntryIndex&) {}

  std::vector<SeqEntry> removed, added;

 private:
  WorkerShard& shard_;
  const bool prune_;
  const size_t chunk_;
  std::vector<Task> parts_;
};

}  // namespace

Result<WorkerResponse> worker_merge(WorkerShard& shard, WorkerRequest& req, ThreadPool& pool) {
  TARVEX_TRY(check_merge(req));
  const auto start = std::chrono::steady_clock::now();
  if (req.watch_reset) shard.watched = FlatMap<uint64_t, uint8_t, HashIsKey>();
  shard.watched.reserve(shard.watched.size() + req.watch.size());
  for (uint64_t h : req.watch) shard.watched.find_or_insert(h, [] { return uint8_t{0}; });
  std::vector<uint64_t>().swap(req.watch);

  const size_t live_before = shard.live, threads = worker_threads(), chunk = worker_chunk_size(live_before, threads);
  if (!shard.index) shard.index = EntryIndex::build(shard.entries, 0, pool);
  WireSink sink(shard, req.prune, chunk);
  MergeStep<WireSink> step(shard.entries, *shard.index, req.key, req.new_id, shard.n_values, 0);
  // A token in the vocabulary before this merge may have occurrences in
  // other shards only: the pass must then not leave out added windows here
  // either (their sum could still reach the floor).
  step.treat_as_reused(req.reused);
  shard.live -= step.run(pool, sink);
  WorkerResponse r = WorkerResponse::of(WorkerResponse::Kind::MergeDelta);
  r.entry_count = shard.live;
  r.removed = std::move(sink.removed);
  r.added = std::move(sink.added);
  r.micros = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
  log_debug("worker", "merge done entries=" + std::to_string(live_before) + "\xE2\x86\x92" +
                          std::to_string(shard.live) + " removed=" + std::to_string(r.removed.size()) +
                          " added=" + std::to_string(r.added.size()) + " elapsed=" + fmt_secs(secs_since(start), 3) + "s");
  return r;
}

Result<uint64_t> worker_apply(WorkerShard& shard, const WorkerRequest& req, ThreadPool& pool) {
  const std::vector<TokenId>& key = req.key;
  const TokenId new_id = req.new_id;
  TARVEX_TRY(check_merge(req));
  if (req.use_diff && (req.buckets == 0 || (req.buckets & (req.buckets - 1)) != 0 || req.buckets > kMaxBuckets))
    return Error("buckets must be a power of two up to " + std::to_string(kMaxBuckets) + ", got " +
                 std::to_string(req.buckets));

  auto start = std::chrono::steady_clock::now();
  std::vector<SeqEntry>& entries = shard.entries;
  const size_t live_before = shard.live, threads = worker_threads(), chunk = worker_chunk_size(live_before, threads);
  log_debug("worker", "apply start entries=" + std::to_string(live_before) + " parts_len=" + std::to_string(key.size()) +
                          " threads=" + std::to_string(threads) + " chunk=" + std::to_string(chunk));
  if (!shard.index) shard.index = EntryIndex::build(entries, 0, pool);
  EntryIndex& index = *shard.index;

  DiffSink sink(shard, req, chunk);
  MergeStep<DiffSink> step(entries, index, key, new_id, shard.n_values, 0);
  shard.live -= step.run(pool, sink);
  const size_t diff_files = sink.files();
  log_debug("worker", "apply done entries=" + std::to_string(live_before) + "\xE2\x86\x92" + std::to_string(shard.live) +
                          " elapsed=" + fmt_secs(secs_since(start), 2) + "s (diff_files=" + std::to_string(diff_files) +
                          ")");
  return static_cast<uint64_t>(shard.live);
}

}  // namespace tarvex
