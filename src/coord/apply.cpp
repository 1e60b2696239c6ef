// The distributed merge step: ApplyMerge to every worker, and the workers'
// diff files folded into the coordinator's statistics.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "coord/coord.hpp"
#include "log/logger.hpp"
#include "util/env.hpp"
#include "util/temp_dirs.hpp"
#include "util/thread_pool.hpp"
#include "worker/bucket_file.hpp"
#include "worker/worker.hpp"

namespace tarvex {

namespace fs = std::filesystem;

// The directory this round already owns is removed first. std::exchange then empties o.apply_dir,
// so o's destructor cannot delete the directory that now belongs here.
ApplyRound& ApplyRound::operator=(ApplyRound&& o) noexcept {
  if (this != &o) {
    remove_dir();
    apply_dir = std::exchange(o.apply_dir, std::string());
    part_dirs = std::move(o.part_dirs);
    buckets = o.buckets;
    use_diff = o.use_diff;
  }
  return *this;
}

ApplyRound::~ApplyRound() { remove_dir(); }

// The error_code overload keeps a removal failure from throwing. Clearing the path makes a second
// call do nothing.
void ApplyRound::remove_dir() {
  if (apply_dir.empty()) return;
  std::error_code ec;
  fs::remove_all(apply_dir, ec);
  apply_dir.clear();
}

// The bucket count rounds up to a power of two. For example, mp_buckets 100 gives 128, mp_buckets
// 10 is raised to 64, and unset with 3000 workers gives 4096. The 2^62 cap stops the shift before
// it overflows.
uint64_t diff_buckets(size_t workers, std::optional<uint64_t> mp_buckets) {
  uint64_t want = 1024;
  if (mp_buckets)
    want = std::max<uint64_t>(*mp_buckets, 64);
  else
    want = std::max<uint64_t>(workers, 1024);
  uint64_t b = 1;
  while (b < want && b < (uint64_t{1} << 62)) b <<= 1;
  return b;
}

// MP_BUCKET_BATCH, clamped to 1..8192 (0 becomes 1). It is 256 when env_unsigned gives no value.
size_t bucket_batch() {
  auto v = env_unsigned("MP_BUCKET_BATCH");
  if (!v) return 256;
  return static_cast<size_t>(std::clamp<uint64_t>(*v, 1, 8192));
}


// The flow is: make the step directory, give each worker its own subdirectory and send every
// request, then wait for all replies and check each reply's kind.
Result<ApplyRound> broadcast_apply(ProcPool& pool, std::span<const TokenId> key, TokenId new_id,
                                   bool recompute_each_step, bool use_diff, std::vector<std::string>* leftover) {
  ApplyRound round;
  // On failure the other workers may still be writing into the directory
  // (and would create it again): it goes to `leftover`, for the caller to
  // remove once the workers are gone.
  auto fail = [&](Error e) -> Result<ApplyRound> {
    // Emptying round.apply_dir keeps the round's destructor from deleting a directory that workers
    // may still write into.
    if (leftover && !round.apply_dir.empty()) leftover->push_back(std::exchange(round.apply_dir, std::string()));
    return e;
  };
  round.use_diff = use_diff;
  // A bad setting fails here, before any directory exists.
  Result<std::optional<uint64_t>> mp_buckets = mp_buckets_setting();
  if (!mp_buckets) return std::move(mp_buckets).error();
  round.buckets = diff_buckets(pool.size(), *mp_buckets);
  // The process id and a nanosecond stamp, clamped to be non-negative, make up the directory name.
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  Result<std::string> base = temp_base(true);
  if (!base) return std::move(base).error();
  const std::string dir = (fs::path(*base) / (std::string(kApplyDirPrefix) + std::to_string(::getpid()) + "_" +
                                               std::to_string(std::max<int64_t>(now, 0))))
                              .string();
  std::error_code ec;
  fs::create_directory(dir, ec);
  // apply_dir is not yet set, so there is nothing to hand to leftover.
  if (ec) return Error(dir + ": " + ec.message());
  round.apply_dir = dir;
  const auto start = std::chrono::steady_clock::now();
  const size_t n = pool.size();
  log_debug("proc_pool", "apply broadcast workers=" + std::to_string(n) + " parts_len=" + std::to_string(key.size()));
  // Worker i writes into "w<i>". part_dirs keeps worker order, and later manifests and directory
  // handles are matched to it by index.
  for (size_t i = 0; i < n; ++i) {
    const std::string part = (fs::path(dir) / ("w" + std::to_string(i))).string();
    fs::create_directories(part, ec);
    if (ec) return fail(Error(part + ": " + ec.message()));
    round.part_dirs.push_back(part);
    WorkerRequest req = WorkerRequest::of(WorkerRequest::Kind::ApplyMerge);
    req.key.assign(key.begin(), key.end());
    req.new_id = new_id;
    req.recompute_each_step = recompute_each_step;
    req.use_diff = round.use_diff;
    req.buckets = round.buckets;
    req.part_dir = part;
    // Every request is sent before any reply is read, so the workers apply the merge at the same
    // time.
    if (Status st = send_to(*pool[i], req); !st) return fail(std::move(st).error());
  }
  // Replies are read in worker order only after every worker has begun answering.
  if (Status st = await_replies(pool, "apply"); !st) return fail(std::move(st).error());
  for (size_t i = 0; i < n; ++i) {
    Result<WorkerResponse> r = ipc_recv_response(*pool[i]->reader, "worker:" + std::to_string(i) + ":apply");
    if (!r) return fail(std::move(r).error());
    if (r->kind == WorkerResponse::Kind::Error) return fail(Error(r->message).wrap("worker " + std::to_string(i)));
    if (r->kind != WorkerResponse::Kind::ApplyResult) return fail(Error("unexpected apply reply: " + debug_render(*r)));
    log_debug("proc_pool", "apply " + std::to_string(i + 1) + "/" + std::to_string(n) +
                               " done elapsed=" + fmt_secs(secs_since(start), 2) + "s");
  }
  // The directory is left in place for the caller to fold. Dropping the round removes it.
  return round;
}

namespace {


// One bucket's old and new records from all workers. complete turns false if any announced file
// fails to read.
struct BucketDelta {
  StatsMap old_w, new_w;
  bool touched = false;
  bool complete = true;  // every announced file read in full
};



// The buckets any worker wrote, from the manifests; nothing when a manifest
// is missing (a worker that ran with diff files always writes one).
std::optional<std::vector<size_t>> listed_buckets(const ApplyRound& round, std::vector<DiffManifest>& manifests) {
  // Manifests are pushed in part_dirs order. The first missing one ends the search and leaves the
  // list partly filled.
  for (const std::string& d : round.part_dirs) {
    std::optional<DiffManifest> m = read_manifest(d, round.buckets);
    if (!m) return std::nullopt;
    manifests.push_back(std::move(*m));
  }
  std::vector<size_t> list;
  // Buckets are listed in ascending order. A bucket goes in once if any worker wrote an old or new
  // file for it, and break stops it being added again.
  for (size_t b = 0; b < round.buckets; ++b)
    for (const DiffManifest& m : manifests)
      if (m.has_old(b) || m.has_new(b)) {
        list.push_back(b);
        break;
      }
  return list;
}

BucketDelta read_bucket(const std::vector<int>& dir_fds, const std::vector<DiffManifest>& manifests, size_t b) {
  BucketDelta d;
  for (size_t w = 0; w < dir_fds.size(); ++w) {
    // Only files a manifest announces are opened. A failed read marks the bucket incomplete, but
    // the other files are still read.
    if (manifests[w].has_old(b) && !read_bucket_file(dir_fds[w], bucket_file_name("old", b), d.old_w, d.touched))
      d.complete = false;
    if (manifests[w].has_new(b) && !read_bucket_file(dir_fds[w], bucket_file_name("new", b), d.new_w, d.touched))
      d.complete = false;
  }
  return d;
}

// The workers' directories, open for the step's reads.
struct DirFds {
  std::vector<int> fds;
  explicit DirFds(const std::vector<std::string>& dirs) {
    // A directory that fails to open keeps its -1 in place, so indices stay matched with the
    // manifests. The destructor skips it.
    for (const std::string& d : dirs) fds.push_back(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  ~DirFds() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
};

// One key's net change within a bucket, applied to the statistics: the
// present value moves by new - old and leaves below 2; an absent key enters
// only with a net gain of 2 or more.
void fold_key(StatsMap& stats, const SeqKey& k, const Stat& old_d, const Stat& new_d,
              std::vector<std::pair<SeqKey, Stat>>* rose) {
  // For example, a present freq of 5 with old 3 and new 1 gives 3, which is kept with score 2×3 =
  // 6 for a 3-id key. A present freq of 2 with old 1 and new 0 gives 1, so the key is erased. An
  // absent key with new 1 is not added.
  Stat* cur = stats.find(k.ids());
  const int64_t base_f = cur ? cur->freq : 0;
  // Signed arithmetic lets the net value go below zero without wrapping.
  const int64_t f = base_f - static_cast<int64_t>(old_d.freq) + static_cast<int64_t>(new_d.freq);
  if (f < 2) {
    if (cur) stats.erase(k.ids());
    return;
  }
  // Scores are (n - 1) x freq, so the net score follows from the net freq.
  const Stat now{static_cast<uint32_t>(std::min<int64_t>(f, UINT32_MAX)),
                 sat_mul_u64(k.size() - 1, static_cast<uint64_t>(std::min<int64_t>(f, UINT32_MAX)))};
  if (cur)
    *cur = now;
  else
    stats[k.ids()] = now;
  // Only a gain within this bucket is reported, with the key's resulting stat.
  if (rose && new_d.freq > old_d.freq) rose->emplace_back(k, now);
}

}  // namespace

FoldOutcome apply_deltas_incremental(ApplyRound& round, Trainer& trainer, bool use_heap,
                                     std::vector<std::pair<SeqKey, Stat>>* rose) {
  FoldOutcome out;
  std::vector<DiffManifest> manifests;
  std::optional<std::vector<size_t>> list = listed_buckets(round, manifests);
  // Without every manifest no file is read. The outcome says changed and incomplete, so the kept
  // statistics cannot be trusted for this step.
  if (!list) {
    log_warn("train_mp", "a worker's diff manifest is missing or unreadable in " + round.apply_dir);
    out.changed = true;
    out.complete = false;
    return out;
  }
  DirFds dirs(round.part_dirs);
  const size_t batch = bucket_batch();
  // The effective vocabulary size is computed once, and only when candidates go to the heap.
  const size_t eff = use_heap ? effective_vocab_size(trainer.vocab) : 0;
  // Each batch is read in parallel, then folded on this thread alone, so trainer.stats is never
  // written concurrently. For example, 600 listed buckets with a batch of 256 run as 256, 256 and
  // 88.
  for (size_t from = 0; from < list->size(); from += batch) {
    const size_t to = std::min(list->size(), from + batch);
    std::vector<BucketDelta> deltas(to - from);
    ThreadPool::global().parallel_for(deltas.size(),
                                      [&](size_t j) { deltas[j] = read_bucket(dirs.fds, manifests, (*list)[from + j]); });
    for (BucketDelta& d : deltas) {
      out.changed |= d.touched;
      // An incomplete bucket is skipped whole, so none of its keys get a partial net change.
      if (!d.complete) {
        out.complete = false;
        continue;
      }
      static const Stat kNone{};
      // Keys with an old record are netted against their new record, if any. The next pass takes
      // keys found only in new, so each key is folded once.
      d.old_w.for_each([&](const SeqKey& k, const Stat& o) {
        const Stat* n = d.new_w.find(k.ids());
        fold_key(trainer.stats, k, o, n ? *n : kNone, rose);
      });
      d.new_w.for_each([&](const SeqKey& k, const Stat& n) {
        if (!d.old_w.contains(k.ids())) fold_key(trainer.stats, k, kNone, n, rose);
      });
      // Every key with a new record is offered to the heap, not only those whose count rose.
      if (use_heap) d.new_w.for_each([&](const SeqKey& k, const Stat&) { push_candidate(trainer, k.ids(), eff); });
    }
  }
  if (!out.complete) log_warn("train_mp", "an announced diff file could not be read in full in " + round.apply_dir);
  return out;
}

bool detect_change_full(ApplyRound& round) {
  if (!round.use_diff) return true;  // the chosen key was counted on these shards, so it occurs
  std::vector<DiffManifest> manifests;
  std::optional<std::vector<size_t>> list = listed_buckets(round, manifests);
  // A missing manifest counts as a change, since nothing shows that the shards stayed the same.
  return !list || !list->empty();
}

}  // namespace tarvex
