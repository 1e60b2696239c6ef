#include "worker/preprocess_mp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>

#include "log/logger.hpp"
#include "train/preprocess.hpp"
#include "util/env.hpp"
#include "util/flat_map.hpp"
#include "util/process.hpp"
#include "util/temp_dirs.hpp"
#include "util/thread_pool.hpp"
#include "util/utf8.hpp"
#include "worker/protocol.hpp"
#include "worker/worker.hpp"

namespace tarvex {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Texts counted by their normalized form: every symbol is one whole
// character, so the concatenation identifies the symbol list, takes a
// fraction of the memory of a list of strings, and is the key the
// in-process path counts by.
using CountMap = FlatMap<std::string, uint32_t>;

constexpr char kTarget[] = "build_vocab_mp";
constexpr size_t kMinChunk = 4000;
constexpr size_t kMaxChunk = 20000;
constexpr uint64_t kMinBuckets = 64;
constexpr uint64_t kDefaultMinBuckets = 256;
// Bucket maps held per chunk at most. MP_BUCKETS is taken as given, but a
// chunk keeps one map per bucket and there are many chunks; larger counts
// fold onto this many maps (equal texts still meet in the same one), so a
// huge setting cannot exhaust memory on empty maps.
constexpr uint64_t kMaxBucketMaps = 4096;
constexpr size_t kSpillBufferBytes = 8192;
constexpr uint64_t kSpillProgressEvery = 1000000;

// Fixed keys: bucket placement never reaches the result, and fixed keys
// keep a rerun's files and timings comparable.
constexpr uint64_t kPartitionKey = 0x5be0cd19137e2179ULL;
constexpr uint64_t kSpillKey = 0x1f83d9abfb41bd6bULL;

// Rehashed with a key so that the bits picking a bucket are independent of
// the ones the maps inside that bucket probe with.
uint64_t keyed_hash(std::string_view s, uint64_t key) { return mix64(hash_bytes(s.data(), s.size()) ^ key); }

std::string secs2(double s) { return fmt_secs(s, 2) + "s"; }

Error os_error(int err) { return Error(io_error_text(err ? err : EIO)); }

// The directory is created under a name that may be left over from an
// earlier crash; whatever happens after that, it is removed on the way out.
class DirGuard {
 public:
  explicit DirGuard(fs::path path) : path_(std::move(path)) {}
  ~DirGuard() { remove(); }
  DirGuard(const DirGuard&) = delete;
  DirGuard& operator=(const DirGuard&) = delete;

  const fs::path& path() const { return path_; }
  void remove() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    path_.clear();
  }

 private:
  fs::path path_;
};

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return os_error(errno);
    data.remove_prefix(static_cast<size_t>(w));
  }
  return Status::ok();
}

// The spill files, each behind its own write buffer. A file is opened only
// while its full buffer is written out, so the 2048 files never need 2048
// descriptors at once (a common default limit is 1024).
class SpillFiles {
 public:
  explicit SpillFiles(const fs::path& dir) : bufs_(kTokenSpillFiles) {
    paths_.reserve(kTokenSpillFiles);
    for (size_t j = 0; j < kTokenSpillFiles; ++j) paths_.push_back(dir / ("bucket_" + std::to_string(j) + ".txt"));
  }

  const fs::path& path(size_t j) const { return paths_[j]; }

  Status create_all() {
    for (const fs::path& p : paths_) {
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return os_error(errno).wrap("create " + p.string());
      ::close(fd);
    }
    return Status::ok();
  }

  Status append_line(size_t j, std::string_view s) {
    std::string& b = bufs_[j];
    b.append(s);
    b.push_back('\n');
    if (b.size() >= kSpillBufferBytes) return write_out(j);
    return Status::ok();
  }

  // Writes every buffer out.
  Status finish() {
    for (size_t j = 0; j < kTokenSpillFiles; ++j) TARVEX_TRY(write_out(j));
    return Status::ok();
  }

 private:
  Status write_out(size_t j) {
    std::string& b = bufs_[j];
    if (b.empty()) return Status::ok();
    int fd = ::open(paths_[j].c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return os_error(errno).wrap("write " + paths_[j].string());
    Status st = write_all(fd, b);
    // A full disk may show only when the data leaves the page cache.
    if (::close(fd) != 0 && st) st = os_error(errno);
    b.clear();
    if (!st) return std::move(st).error().wrap("write " + paths_[j].string());
    return st;
  }

  std::vector<fs::path> paths_;
  std::vector<std::string> bufs_;
};

// One spill file's distinct lines.
Result<std::vector<std::string>> read_distinct_lines(const fs::path& path, Clock::time_point start) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size == 0)
    log_debug(kTarget, "warn: empty bucket file " + debug_quote(path.string()) + " (elapsed_total=" +
                           secs2(secs_since(start)) + ")");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno).wrap("read " + path.string());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  FlatMap<std::string, uint8_t> seen;
  auto add = [&](std::string_view line) -> Status {
    if (!utf8_valid(line)) return Error("stream did not contain valid UTF-8");
    seen.find_or_insert(line, [] { return uint8_t{0}; });
    return Status::ok();
  };
  std::unique_ptr<char[]> buf(new char[kSpillBufferBytes]);
  std::string partial;  // a line split across two reads
  for (;;) {
    ssize_t r = ::read(fd, buf.get(), kSpillBufferBytes);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return os_error(errno);
    if (r == 0) break;
    std::string_view chunk(buf.get(), static_cast<size_t>(r));
    for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
      if (partial.empty()) {
        TARVEX_TRY(add(chunk.substr(0, nl)));
      } else {
        partial.append(chunk.substr(0, nl));
        TARVEX_TRY(add(partial));
        partial.clear();
      }
    }
    partial.append(chunk);
  }
  // Files written here end every line; a last line without one still counts.
  if (!partial.empty()) TARVEX_TRY(add(partial));

  std::vector<std::string> out;
  out.reserve(seen.size());
  seen.drain([&](std::string&& k, uint8_t&&) { out.push_back(std::move(k)); });
  return out;
}

// Sorts each range on its own thread, then merges the sorted runs.
template <typename T, typename Less>
void parallel_sort(ThreadPool& pool, std::vector<T>& v, Less less) {
  std::vector<Range> runs = split_range(v.size(), v.size() < 4096 ? 1 : pool.size());
  pool.parallel_for(runs.size(), [&](size_t r) {
    std::sort(v.begin() + static_cast<ptrdiff_t>(runs[r].begin), v.begin() + static_cast<ptrdiff_t>(runs[r].end), less);
  });
  for (size_t r = 1; r < runs.size(); ++r)
    std::inplace_merge(v.begin(), v.begin() + static_cast<ptrdiff_t>(runs[r].begin),
                       v.begin() + static_cast<ptrdiff_t>(runs[r].end), less);
}

struct ChunkPlan {
  std::string program;
  std::vector<std::string> args;
  uint64_t buckets;
  size_t maps;  // bucket maps per chunk
};

// One chunk through one worker process, its counts split into bucket maps.
Result<std::vector<CountMap>> count_chunk(const ChunkPlan& plan, const std::vector<std::string>& lines, size_t begin,
                                          size_t end) {
  Result<ChildProcess> spawned = ChildProcess::spawn(plan.program, plan.args, {});
  if (!spawned) return std::move(spawned).error();
  // Dropping the child on any early return closes its pipes and reaps it.
  ChildProcess child = std::move(spawned).value();
  if (child.stdin_fd() < 0) return Error("preprocess worker missing stdin");
  if (child.stdout_fd() < 0) return Error("preprocess worker missing stdout");
  auto writer = std::make_unique<FdWriter>(child.stdin_fd());
  auto reader = std::make_unique<FdReader>(child.stdout_fd());

  Result<WorkerResponse> reply = [&]() -> Result<WorkerResponse> {
    WorkerRequest req = WorkerRequest::of(WorkerRequest::Kind::Preprocess);
    req.lines.assign(lines.begin() + static_cast<ptrdiff_t>(begin), lines.begin() + static_cast<ptrdiff_t>(end));
    TARVEX_TRY(ipc_send(*writer, req));
    return ipc_recv_response(*reader, "worker:preprocess");
  }();
  if (!reply) return std::move(reply).error();
  if (reply->kind != WorkerResponse::Kind::PreStats)
    return Error("unexpected preprocess reply: " + debug_render(*reply));
  // Shutdown's Ack is never read: the worker exits right after sending it,
  // and closing its input ends a worker that ignored Shutdown all the same.
  (void)ipc_send(*writer, WorkerRequest::of(WorkerRequest::Kind::Shutdown));
  child.close_stdin();
  child.wait();

  std::vector<CountMap> maps(plan.maps);
  std::string form;
  for (PreStat& p : reply->pre_stats) {
    form.clear();
    for (const std::string& s : p.first) form.append(s);
    std::vector<std::string>().swap(p.first);
    uint64_t bucket = keyed_hash(form, kPartitionKey) & (plan.buckets - 1);
    uint32_t& slot = maps[bucket % plan.maps][form];
    slot = sat_add_u32(slot, p.second);
  }
  return maps;
}

}  // namespace

size_t preprocess_chunk_size(size_t lines, size_t workers) {
  size_t w = std::max<size_t>(workers, 1);
  size_t per = lines / w + (lines % w != 0);
  return std::clamp(per, kMinChunk, kMaxChunk);
}

size_t preprocess_chunk_count(size_t lines, size_t chunk_size) {
  return lines / chunk_size + (lines % chunk_size != 0);
}

uint64_t preprocess_buckets(size_t workers, std::optional<uint64_t> mp_buckets) {
  if (mp_buckets) return std::max(*mp_buckets, kMinBuckets);
  // bit_ceil of a value above 2^63 is undefined; no pool gets that wide.
  uint64_t w = std::clamp<uint64_t>(workers, 1, uint64_t{1} << 63);
  return std::max<uint64_t>(std::bit_ceil(w), kDefaultMinBuckets);
}

std::string token_spill_dir_name(long pid, float seconds) {
  return kSpillDirPrefix + std::to_string(pid) + "_" + std::to_string(std::bit_cast<uint32_t>(seconds));
}

namespace {

// Bucket fill: one chunk per task of a pool as wide as the workers, so at
// most that many worker processes run at a time. Each chunk's counts come
// back split into the plan's buckets.
Result<std::vector<std::vector<CountMap>>> fill_buckets(const ChunkPlan& plan, const std::vector<std::string>& lines,
                                                        size_t workers, size_t chunk_size, size_t chunks) {
  const size_t n = lines.size();
  std::vector<std::vector<CountMap>> chunk_maps(chunks);
  std::vector<std::optional<Error>> failures(chunks);
  std::atomic<bool> failed{false};
  std::unique_ptr<ThreadPool> pool = build_pool(workers, "build rayon pool for preprocess map");
  pool->parallel_for(chunks, [&](size_t c) {
    // Once a chunk has failed the call fails; chunks not begun yet are
    // not worth a process start.
    if (failed.load(std::memory_order_relaxed)) return;
    Result<std::vector<CountMap>> r = count_chunk(plan, lines, c * chunk_size, std::min(n, (c + 1) * chunk_size));
    if (r) {
      chunk_maps[c] = std::move(r).value();
    } else {
      failures[c] = std::move(r).error();
      failed.store(true, std::memory_order_relaxed);
    }
  });
  for (std::optional<Error>& e : failures)
    if (e) return std::move(*e);
  return chunk_maps;
}

// Bucket reduce: equal texts of different chunks sit in the same bucket, so
// each bucket merges on its own and the buckets' keys stay disjoint. They
// are kept apart rather than poured into one map: every later stage walks
// them bucket by bucket anyway.
std::vector<CountMap> reduce_buckets(ThreadPool& pool, std::vector<std::vector<CountMap>>&& chunk_maps, size_t maps) {
  std::vector<CountMap> counts(maps);
  pool.parallel_for(maps, [&](size_t b) {
    for (std::vector<CountMap>& m : chunk_maps) merge_counts(counts[b], m[b]);
  });
  std::vector<std::vector<CountMap>>().swap(chunk_maps);
  return counts;
}

// The distinct symbols of the distinct texts. Every character of every
// text goes to the file its hash picks, so each distinct symbol lands in
// exactly one file and the multiset of symbols lives on disk, not in
// memory; each file is then read back and deduplicated on its own, and the
// files' distinct sets are disjoint. On disk rather than in /dev/shm: the
// spill is as large as the distinct texts. Spill directories of runs killed
// on the way are removed first.
Result<std::vector<std::string>> distinct_symbols(ThreadPool& pool, const std::vector<CountMap>& counts,
                                                  Clock::time_point start) {
  Result<std::string> temp = temp_base(false);
  if (!temp) return std::move(temp).error();
  remove_orphaned_dirs(*temp, kSpillDirPrefix, '_');
  DirGuard dir(fs::path(*temp) / token_spill_dir_name(static_cast<long>(::getpid()),
                                                      static_cast<float>(secs_since(start))));
  {
    std::error_code ec;
    fs::remove_all(dir.path(), ec);
    fs::create_directory(dir.path(), ec);
    if (ec) return os_error(ec.value()).wrap("create " + dir.path().string());
  }
  SpillFiles files(dir.path());
  TARVEX_TRY(files.create_all());
  uint64_t spilled = 0;
  for (const CountMap& m : counts) {
    Status st = Status::ok();
    m.for_each([&](const std::string& text, const uint32_t&) {
      size_t i = 0;
      while (st && i < text.size()) {
        size_t len = std::min(utf8_len_of_lead(static_cast<unsigned char>(text[i])), text.size() - i);
        std::string_view sym(text.data() + i, len);
        i += len;
        st = files.append_line(keyed_hash(sym, kSpillKey) & (kTokenSpillFiles - 1), sym);
        if (++spilled % kSpillProgressEvery == 0)
          log_debug(kTarget, "token spill progress tokens=" + std::to_string(spilled) +
                                 " elapsed_total=" + secs2(secs_since(start)));
      }
    });
    TARVEX_TRY(st);
  }
  TARVEX_TRY(files.finish());
  // The files and the directory go to stable storage in one request: an
  // fsync per file costs a journal commit each, seconds for 2048 files even
  // when they are empty. Only this call reads them back, from the page
  // cache, so a failed sync changes nothing and is ignored.
  if (int dfd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::syncfs(dfd);
    ::close(dfd);
  }
  log_info(kTarget, "token spill done tokens=" + std::to_string(spilled) + " buckets=" +
                        std::to_string(kTokenSpillFiles) + " elapsed_total=" + secs2(secs_since(start)));
  log_resources("after_token_spill", start);

  const Clock::time_point stage = Clock::now();
  std::vector<std::string> tokens;
  {
    std::vector<std::optional<Result<std::vector<std::string>>>> per_file(kTokenSpillFiles);
    pool.parallel_for(kTokenSpillFiles, [&](size_t j) { per_file[j].emplace(read_distinct_lines(files.path(j), start)); });
    for (auto& r : per_file)
      if (!*r) return std::move(*r).error();
    for (auto& r : per_file) {
      std::vector<std::string>& part = r->value();
      tokens.insert(tokens.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
      std::vector<std::string>().swap(part);
    }
  }
  dir.remove();
  log_info(kTarget, "token buckets dedup done unique_tokens=" + std::to_string(tokens.size()) + " buckets=" +
                        std::to_string(kTokenSpillFiles) + " elapsed=" + secs2(secs_since(stage)));
  log_resources("after_token_dedup", start);
  return tokens;
}

// The entries of the counted texts under the vocabulary, bucket by bucket
// into their own slice of the list, then in the in-process path's order:
// by token ids. Ids follow byte order, so for all paths this is one order
// of the distinct texts.

}  // namespace

Result<std::vector<SeqEntry>> map_entries(ThreadPool& pool, std::vector<CountMap>&& counts, const Vocab& v) {
  std::vector<size_t> offset(counts.size() + 1, 0);
  for (size_t b = 0; b < counts.size(); ++b) offset[b + 1] = offset[b] + counts[b].size();
  std::vector<SeqEntry> entries(offset.back());
  std::atomic<bool> missing{false};
  pool.parallel_for(counts.size(), [&](size_t b) {
    size_t at = offset[b];
    counts[b].drain([&](std::string&& text, uint32_t&& freq) {
      SeqEntry& e = entries[at++];
      e.freq = freq;
      e.tokens.reserve(utf8_count(text));
      size_t i = 0;
      while (i < text.size()) {
        size_t len = std::min(utf8_len_of_lead(static_cast<unsigned char>(text[i])), text.size() - i);
        const TokenId* id = v.find(std::string_view(text.data() + i, len));
        i += len;
        if (!id) {
          missing.store(true, std::memory_order_relaxed);
          continue;
        }
        e.tokens.push_back(*id);
      }
    });
  });
  std::vector<CountMap>().swap(counts);
  // Every symbol was spilled and read back, so a miss means the spill lost
  // one (a worker's symbol holding a line break could): the entries would
  // be wrong, so the call fails instead.
  if (missing.load()) return Error("a corpus symbol is missing from the spilled token set");
  parallel_sort(pool, entries, [](const SeqEntry& a, const SeqEntry& b) { return a.tokens < b.tokens; });
  return entries;
}

Status build_vocab_processes(Trainer& trainer, const std::vector<std::string>& lines) {
  const Clock::time_point start = Clock::now();
  Result<std::string> exe = current_executable();
  if (!exe) return std::move(exe).error();

  const size_t n = lines.size();
  const size_t workers = resolve_threads(trainer.config.num_workers);
  const size_t chunk_size = preprocess_chunk_size(n, workers);
  const size_t chunks = preprocess_chunk_count(n, chunk_size);
  log_info(kTarget, "start corpus_lines=" + std::to_string(n) + " workers=" + std::to_string(workers) +
                        " chunk_size=" + std::to_string(chunk_size));
  ChunkPlan plan;
  plan.program = std::move(exe).value();
  // Short-lived counting workers run here, never on a cluster.
  plan.args = worker_args(WorkerLaunch{trainer.config.launch.python, std::nullopt}, 0);
  Result<std::optional<uint64_t>> mp_buckets = mp_buckets_setting();
  if (!mp_buckets) return std::move(mp_buckets).error();
  plan.buckets = preprocess_buckets(workers, *mp_buckets);
  plan.maps = static_cast<size_t>(std::min(plan.buckets, kMaxBucketMaps));

  Clock::time_point stage = Clock::now();
  Result<std::vector<std::vector<CountMap>>> chunk_maps = fill_buckets(plan, lines, workers, chunk_size, chunks);
  if (!chunk_maps) return std::move(chunk_maps).error();
  log_info(kTarget, "bucket fill done partial_maps=" + std::to_string(chunks) +
                        " buckets=" + std::to_string(plan.buckets) + " elapsed=" + secs2(secs_since(stage)));

  ThreadPool& pool = ThreadPool::global();
  stage = Clock::now();
  std::vector<CountMap> counts = reduce_buckets(pool, std::move(*chunk_maps), plan.maps);
  size_t unique_seqs = 0;
  for (const CountMap& m : counts) unique_seqs += m.size();
  log_info(kTarget,
           "bucket reduce done unique_seqs=" + std::to_string(unique_seqs) + " elapsed=" + secs2(secs_since(stage)));
  log_info(kTarget, "token spill start unique_seqs=" + std::to_string(unique_seqs) +
                        " elapsed_total=" + secs2(secs_since(start)));

  Result<std::vector<std::string>> tokens = distinct_symbols(pool, counts, start);
  if (!tokens) return std::move(tokens).error();

  // Byte order of UTF-8 is code point order, the order the in-process path
  // numbers its tokens in.
  stage = Clock::now();
  parallel_sort(pool, *tokens, std::less<>());
  log_info(kTarget, "token sort done token_set=" + std::to_string(tokens->size()) +
                        " elapsed=" + secs2(secs_since(stage)));

  stage = Clock::now();
  Vocab vocab;
  vocab.id_to_token = std::move(*tokens);
  vocab.refresh_all();
  trainer.vocab = std::move(vocab);
  log_info(kTarget, "token id assign done token_set=" + std::to_string(trainer.vocab.size()) + " elapsed=" +
                        secs2(secs_since(stage)) + " elapsed_total=" + secs2(secs_since(start)));

  stage = Clock::now();
  Result<std::vector<SeqEntry>> entries = map_entries(pool, std::move(counts), trainer.vocab);
  if (!entries) return std::move(entries).error();
  trainer.entries = std::move(*entries);
  log_info(kTarget, "entries mapped entries=" + std::to_string(trainer.entries.size()) + " elapsed=" +
                        secs2(secs_since(stage)) + " elapsed_total=" + secs2(secs_since(start)));
  return Status::ok();
}

}  // namespace tarvex
