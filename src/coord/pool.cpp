// The worker pool and the statistics broadcast.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>

#include "coord/coord.hpp"
#include "encode/dp_tokenizer.hpp"
#include "log/logger.hpp"
#include "train/corpus_reader.hpp"
#include "util/env.hpp"
#include "util/temp_dirs.hpp"
#include "util/thread_pool.hpp"
#include "worker/preprocess_mp.hpp"
#include "worker/worker.hpp"

namespace tarvex {

size_t requested_workers(const TrainConfig& config) {
  return config.num_workers ? config.num_workers : logical_processors();
}

std::optional<std::string> worker_thread_hint(size_t workers, size_t processors) {
  if (env_string("WORKER_THREADS")) return std::nullopt;  // the children inherit it
  size_t per = std::clamp<size_t>(std::max<size_t>(processors, 1) / std::max<size_t>(workers, 1), 1, 4);
  return std::to_string(per);
}

Status send_to(WorkerProc& w, const WorkerRequest& req) {
  Status st = ipc_send(*w.writer, req);
  if (!st) return std::move(st).error().wrap("send to worker " + std::to_string(w.index) + " failed");
  return st;
}

Result<std::chrono::seconds> reply_timeout_setting() {
  constexpr uint64_t kDefault = 600, kMax = uint64_t{1} << 31;
  std::optional<std::string> text = env_string("MP_REPLY_TIMEOUT");
  if (!text) return std::chrono::seconds(kDefault);
  std::optional<uint64_t> v = parse_unsigned(*text);
  if (!v || *v > kMax)
    return Error("MP_REPLY_TIMEOUT=" + debug_quote(*text) + " is not a number of seconds: set a whole number from 0 "
                 "(no bound) to " + std::to_string(kMax) + ", or unset it (" + std::to_string(kDefault) + ")");
  return std::chrono::seconds(static_cast<int64_t>(*v));
}

Status await_replies(ProcPool& pool, const char* what) {
  Result<std::chrono::seconds> timeout = reply_timeout_setting();
  if (!timeout) return std::move(timeout).error();
  using Clock = std::chrono::steady_clock;
  std::vector<bool> begun(pool.size(), false);
  size_t waiting = pool.size();
  std::optional<Clock::time_point> deadline;  // set by the first reply
  std::vector<pollfd> fds;
  std::vector<size_t> index;
  for (;;) {
    fds.clear();
    index.clear();
    for (size_t i = 0; i < pool.size(); ++i) {
      if (begun[i]) continue;
      if (pool[i]->reader->buffered()) {
        begun[i] = true;
        --waiting;
        continue;
      }
      fds.push_back(pollfd{pool[i]->reader->fd(), POLLIN, 0});
      index.push_back(i);
    }
    if (waiting < pool.size() && !deadline && timeout->count() > 0) deadline = Clock::now() + *timeout;
    if (fds.empty()) return Status::ok();
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0)
        return Error("worker " + std::to_string(index.front()) + " sent no " + what + " reply within " +
                     std::to_string(timeout->count()) + " s of the first worker's (MP_REPLY_TIMEOUT sets the wait)");
      wait_ms = static_cast<int>(std::min<int64_t>(left, 60000));
    }
    int r = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("wait for ") + what + " replies: " + std::strerror(errno));
    }
    // Data, an end of stream or an error: the read that follows reports
    // whichever it is.
    for (size_t k = 0; k < fds.size(); ++k)
      if (fds[k].revents != 0) {
        begun[index[k]] = true;
        --waiting;
      }
  }
}

namespace {

// The settings the steps will use, checked before any worker starts; and
// the step directories of coordinators killed on the way, removed.
Status check_run_settings() {
  TARVEX_TRY(mp_buckets_setting());
  TARVEX_TRY(reply_timeout_setting());
  Result<std::string> temp = temp_base(true);
  if (!temp) return std::move(temp).error();
  remove_orphaned_dirs(*temp, kApplyDirPrefix, '_');
  // The preprocessing spill's too: a run that reads its corpus in the
  // workers never spills, and would otherwise never sweep them.
  Result<std::string> spill = temp_base(false);
  if (!spill) return std::move(spill).error();
  remove_orphaned_dirs(*spill, kSpillDirPrefix, '_');
  return Status::ok();
}

// Starts `count` workers, none sent anything yet.
Result<ProcPool> start_workers(const Trainer& trainer, size_t count) {
  Result<std::string> exe = current_executable();
  if (!exe) return std::move(exe).error();
  std::vector<std::pair<std::string, std::string>> env;
  if (auto hint = worker_thread_hint(count, logical_processors())) env.emplace_back("WORKER_THREADS", *hint);

  // With a Ray address the local child is a relay that hosts the real
  // worker in a Ray actor somewhere on the cluster: it speaks the same frames
  // and puts each step's files into the same local directory, so nothing
  // below knows the difference. Its argument is the worker's index, for its
  // log lines and the actor's name.
  const WorkerLaunch& launch = trainer.config.launch;
  if (launch.python && launch.ray_address)
    log_info("proc_pool", "workers hosted on the Ray cluster at " + debug_quote(*launch.ray_address));

  ProcPool pool;
  for (size_t i = 0; i < count; ++i) {
    const std::vector<std::string> args = worker_args(launch, i);
    Result<ChildProcess> child = ChildProcess::spawn(*exe, args, env);
    if (!child) return Error("spawn worker " + std::to_string(i) + " failed: " + child.error().joined());
    auto w = std::make_unique<WorkerProc>();
    w->child = std::move(*child);
    w->writer = std::make_unique<FdWriter>(w->child.stdin_fd());
    w->reader = std::make_unique<FdReader>(w->child.stdout_fd());
    w->index = i;
    pool.push_back(std::move(w));
  }
  return pool;
}

}  // namespace

Result<ProcPool> spawn_pool(Trainer& trainer) {
  TARVEX_TRY(check_run_settings());
  const size_t requested = requested_workers(trainer.config);
  // Round robin gives entry p to shard p when there are more shards than
  // entries, so only that many shards can be non-empty (and a huge
  // num_workers costs nothing here).
  std::vector<std::vector<SeqEntry>> shards(std::min(requested, trainer.entries.size()));
  {
    std::vector<SeqEntry> all = std::move(trainer.entries);
    trainer.entries.clear();
    for (size_t p = 0; p < all.size(); ++p) shards[p % requested].push_back(std::move(all[p]));
  }
  while (!shards.empty() && shards.back().empty()) shards.pop_back();
  std::vector<uint64_t> n_values(trainer.config.n_values.begin(), trainer.config.n_values.end());
  Result<ProcPool> pool = start_workers(trainer, shards.size());
  if (!pool) return std::move(pool).error();
  for (size_t i = 0; i < shards.size(); ++i) {
    WorkerProc& w = *(*pool)[i];
    WorkerRequest init = WorkerRequest::of(WorkerRequest::Kind::Init);
    init.entries = std::move(shards[i]);
    init.n_values = n_values;
    log_debug("proc_pool", "send Init to worker " + std::to_string(i));
    TARVEX_TRY(send_to(w, init));
    init = WorkerRequest();
    Result<WorkerResponse> r = ipc_recv_response(*w.reader, "worker:" + std::to_string(i) + ":ack");
    if (!r) return std::move(r).error();
    if (r->kind != WorkerResponse::Kind::Ack)
      return Error("worker " + std::to_string(i) + " init failed: " + debug_render(*r));
    log_debug("proc_pool", "worker " + std::to_string(i) + " ack received");
  }
  return pool;
}

namespace {

// The alphabet, agreed: every worker's symbols, in byte order of their
// UTF-8, which is code point order, the order a single process numbers its
// tokens in. Each worker then builds its shard in those ids.
Status agree_alphabet(ProcPool& pool, std::vector<WorkerResponse>& loaded, Trainer& trainer) {
  std::vector<std::string> symbols;
  for (WorkerResponse& r : loaded) {
    std::vector<std::string> merged;
    merged.reserve(symbols.size() + r.symbols.size());
    std::set_union(symbols.begin(), symbols.end(), r.symbols.begin(), r.symbols.end(), std::back_inserter(merged));
    symbols.swap(merged);
  }
  loaded.clear();
  WorkerRequest alphabet = WorkerRequest::of(WorkerRequest::Kind::Alphabet);
  alphabet.lines = symbols;
  Result<std::vector<WorkerResponse>> acks =
      exchange(pool, [&](size_t) -> const WorkerRequest& { return alphabet; }, WorkerResponse::Kind::Ack, "load");
  if (!acks) return std::move(acks).error();
  Vocab vocab;
  vocab.id_to_token = std::move(symbols);
  vocab.refresh_all();
  trainer.vocab = std::move(vocab);
  return Status::ok();
}

}  // namespace

Result<std::unique_ptr<TextShards>> TextShards::start(const Trainer& trainer) {
  TARVEX_TRY(check_run_settings());
  Result<ProcPool> pool = start_workers(trainer, requested_workers(trainer.config));
  if (!pool) return std::move(pool).error();
  auto shards = std::unique_ptr<TextShards>(new TextShards());
  shards->pool_ = std::move(*pool);
  shards->waiting_.assign(shards->pool_.size(), false);
  return shards;
}

Status TextShards::await(size_t w) {
  if (!waiting_[w]) return Status::ok();
  waiting_[w] = false;
  Result<WorkerResponse> r = ipc_recv_response(*pool_[w]->reader, "worker:" + std::to_string(w) + ":load");
  if (!r) return std::move(r).error();
  if (r->kind != WorkerResponse::Kind::Ack)
    return Error("worker " + std::to_string(w) + " init failed: " + debug_render(*r));
  return Status::ok();
}

void TextShards::send(std::vector<std::string>&& texts) {
  if (failed_) return;
  // The chunk in one slice per worker, so that even a single chunk spreads
  // over all of them; each worker's previous slice is acknowledged first,
  // so at most one chunk is on its way.
  const size_t n = pool_.size();
  for (size_t w = 0; w < n && !failed_; ++w) {
    const size_t from = texts.size() * w / n, to = texts.size() * (w + 1) / n;
    if (from == to) continue;
    if (Status st = await(w); !st) {
      failed_ = std::move(st).error();
      break;
    }
    WorkerRequest req = WorkerRequest::of(WorkerRequest::Kind::Texts);
    req.lines.assign(std::make_move_iterator(texts.begin() + static_cast<ptrdiff_t>(from)),
                     std::make_move_iterator(texts.begin() + static_cast<ptrdiff_t>(to)));
    if (Status st = send_to(*pool_[w], req); !st) {
      failed_ = std::move(st).error();
      break;
    }
    waiting_[w] = true;
  }
}

namespace {

// Once every worker has counted its texts: their symbols gathered, the
// workers that got no text let go, the alphabet agreed.
Result<ProcPool> agree_counted(ProcPool& pool, Trainer& trainer) {
  WorkerRequest symbols = WorkerRequest::of(WorkerRequest::Kind::Symbols);
  symbols.n_values.assign(trainer.config.n_values.begin(), trainer.config.n_values.end());
  Result<std::vector<WorkerResponse>> loaded =
      exchange(pool, [&](size_t) -> const WorkerRequest& { return symbols; }, WorkerResponse::Kind::Loaded, "load",
               true);
  if (!loaded) return std::move(loaded).error();
  ProcPool kept;
  std::vector<WorkerResponse> replies;
  for (size_t w = 0; w < pool.size(); ++w) {
    if ((*loaded)[w].kept == 0) {
      ProcPool idle;
      idle.push_back(std::move(pool[w]));
      shutdown_pool(idle);
      continue;
    }
    kept.push_back(std::move(pool[w]));
    replies.push_back(std::move((*loaded)[w]));
  }
  pool.clear();
  TARVEX_TRY(agree_alphabet(kept, replies, trainer));
  return kept;
}

}  // namespace

Result<ProcPool> TextShards::finish(Trainer& trainer) {
  if (failed_) return std::move(*failed_);
  for (size_t w = 0; w < pool_.size(); ++w) TARVEX_TRY(await(w));
  Result<ProcPool> kept = agree_counted(pool_, trainer);
  if (!kept) return std::move(kept).error();
  log_info("proc_pool", "workers counted the streamed texts workers=" + std::to_string(kept->size()) +
                            " symbols=" + std::to_string(trainer.vocab.size()));
  return kept;
}

Result<ProcPool> spawn_row_pool(Trainer& trainer, const RowPlan& plan, const std::string& empty_message) {
  TARVEX_TRY(check_run_settings());
  const auto start = std::chrono::steady_clock::now();
  if (plan.workers.empty()) return Error(empty_message);
  Result<ProcPool> pool = start_workers(trainer, plan.workers.size());
  if (!pool) return std::move(pool).error();
  size_t files = 0;
  std::vector<WorkerRequest> reads(plan.workers.size(), WorkerRequest::of(WorkerRequest::Kind::Rows));
  for (size_t i = 0; i < reads.size(); ++i) {
    for (const RowPiece& piece : plan.workers[i]) add_row_piece(reads[i], piece);
    files += plan.workers[i].size();
    reads[i].column = plan.column;
    reads[i].batch = plan.batch;
    reads[i].chunk = plan.chunk;
  }
  log_info("proc_pool", "workers read parquet rows pieces=" + std::to_string(files) +
                            " workers=" + std::to_string(reads.size()));
  std::vector<WorkerResponse> loaded;
  for (size_t i = 0; i < reads.size(); ++i) TARVEX_TRY(send_to(*(*pool)[i], reads[i]));
  TARVEX_TRY(await_replies(*pool, "load"));
  for (size_t i = 0; i < reads.size(); ++i) {
    Result<WorkerResponse> r = ipc_recv_response(*(*pool)[i]->reader, "worker:" + std::to_string(i) + ":load");
    if (!r) return std::move(r).error();
    // A value of the wrong type is the data's own fault, reported as a
    // single process reading the same rows reports it.
    if (r->kind == WorkerResponse::Kind::Error && r->message.starts_with("TypeError: ")) return Error(r->message);
    if (r->kind != WorkerResponse::Kind::Loaded)
      return Error("worker " + std::to_string(i) + " init failed: " + debug_render(*r));
    loaded.push_back(std::move(*r));
  }
  uint64_t rows = 0, kept = 0, chars = 0;
  for (const WorkerResponse& r : loaded) {
    rows += r.line_count;
    kept += r.kept;
    chars = add_sat_u64(chars, r.chars);
  }
  if (kept == 0) return Error(empty_message);
  trainer.total_chars = chars;
  Result<ProcPool> counted = agree_counted(*pool, trainer);
  if (!counted) return std::move(counted).error();
  log_info("proc_pool", "workers read parquet rows=" + std::to_string(rows) + " kept=" + std::to_string(kept) +
                            " chars=" + std::to_string(chars) + " workers=" + std::to_string(counted->size()) +
                            " symbols=" + std::to_string(trainer.vocab.size()) +
                            " elapsed=" + fmt_secs(secs_since(start), 2) + "s");
  return counted;
}

Result<ProcPool> spawn_reading_pool(Trainer& trainer, const std::string& path) {
  TARVEX_TRY(check_run_settings());
  const auto start = std::chrono::steady_clock::now();
  Result<FilePlan> plan = plan_file_parts(path, requested_workers(trainer.config));
  if (!plan) return std::move(plan).error();
  if (plan->parts.empty()) return Error("corpus is empty: " + path);
  Result<ProcPool> pool = start_workers(trainer, plan->parts.size());
  if (!pool) return std::move(pool).error();
  log_info("proc_pool", "workers read the corpus file bytes=" + std::to_string(plan->size) +
                            " parts=" + std::to_string(plan->parts.size()));

  std::vector<WorkerRequest> loads(plan->parts.size(), WorkerRequest::of(WorkerRequest::Kind::Load));
  for (size_t i = 0; i < loads.size(); ++i) {
    loads[i].path = path;
    loads[i].size = plan->size;
    loads[i].begin = plan->parts[i].begin;
    loads[i].end = plan->parts[i].end;
    loads[i].digest = plan->parts[i].digest;
    loads[i].n_values.assign(trainer.config.n_values.begin(), trainer.config.n_values.end());
  }
  Result<std::vector<WorkerResponse>> loaded =
      exchange(*pool, [&](size_t i) -> const WorkerRequest& { return loads[i]; }, WorkerResponse::Kind::Loaded, "load",
               true);
  if (!loaded) return std::move(loaded).error();
  // A line that is not valid UTF-8 is named by its number in the file, as
  // a single process reading the file names it: the lines of the parts
  // before it counted in.
  uint64_t lines_before = 0, kept = 0, chars = 0;
  for (const WorkerResponse& r : *loaded) {
    if (r.bad_line) return invalid_line_error(path, lines_before + r.bad_line);
    lines_before += r.line_count;
    kept += r.kept;
    chars += r.chars;
  }
  if (kept == 0) return Error("corpus is empty: " + path);
  trainer.total_chars = chars;
  TARVEX_TRY(agree_alphabet(*pool, *loaded, trainer));
  log_info("proc_pool", "workers read the corpus lines=" + std::to_string(lines_before) + " kept=" +
                            std::to_string(kept) + " chars=" + std::to_string(chars) + " symbols=" +
                            std::to_string(trainer.vocab.size()) + " elapsed=" + fmt_secs(secs_since(start), 2) + "s");
  return pool;
}

void shutdown_pool(ProcPool& pool) {
  for (auto& w : pool) (void)ipc_send(*w->writer, WorkerRequest::of(WorkerRequest::Kind::Shutdown));
  for (auto& w : pool) {
    (void)ipc_recv_response(*w->reader, "worker:shutdown");
    w->child.reap();
  }
}

namespace {

// Sums maps pairwise in rounds on the pool; the sum does not depend on
// the pairing.
StatsMap sum_maps(std::vector<StatsMap>& maps) {
  ThreadPool& pool = ThreadPool::global();
  for (size_t step = 1; step < maps.size(); step *= 2) {
    size_t pairs = (maps.size() + 2 * step - 1) / (2 * step);
    pool.parallel_for(pairs, [&](size_t p) {
      size_t a = p * 2 * step, b = a + step;
      if (b < maps.size()) add_into(maps[a], maps[b]);
    });
  }
  return maps.empty() ? StatsMap() : std::move(maps[0]);
}

}  // namespace

Result<StatsMap> broadcast_stats(ProcPool& pool) {
  const auto start = std::chrono::steady_clock::now();
  const size_t n = pool.size();
  log_debug("proc_pool", "stats broadcast workers=" + std::to_string(n));
  for (auto& w : pool) TARVEX_TRY(send_to(*w, WorkerRequest::of(WorkerRequest::Kind::Stats)));
  TARVEX_TRY(await_replies(pool, "stats"));
  // One reader per worker, so the replies of all workers are taken as they
  // come. Each result remembers when it arrived: the first error wins.
  struct Reply {
    std::optional<StatsMap> stats;
    std::optional<Error> error;
    size_t arrival = 0;
  };
  std::vector<Reply> replies(n);
  std::mutex mu;
  size_t arrived = 0;
  {
    std::vector<std::thread> readers;
    for (size_t i = 0; i < n; ++i)
      readers.emplace_back([&, i] {
        const auto t0 = std::chrono::steady_clock::now();
        Reply& out = replies[i];
        Result<WorkerResponse> r = ipc_recv_response(*pool[i]->reader, "worker:" + std::to_string(i) + ":stats");
        if (!r) {
          out.error = std::move(r).error();
        } else if (r->kind != WorkerResponse::Kind::Stats) {
          out.error = Error("unexpected stats reply: " + debug_render(*r));
        } else {
          log_debug("proc_pool", "stats " + std::to_string(i + 1) + "/" + std::to_string(n) +
                                     " reply_keys=" + std::to_string(r->stats.size()) +
                                     " elapsed=" + fmt_secs(secs_since(t0), 2) + "s");
          out.stats = std::move(r->stats);
        }
        std::lock_guard<std::mutex> lock(mu);
        out.arrival = arrived++;
      });
    for (std::thread& t : readers) t.join();
  }
  const Reply* first_error = nullptr;
  for (const Reply& r : replies)
    if (r.error && (!first_error || r.arrival < first_error->arrival)) first_error = &r;
  if (first_error) return *first_error->error;
  std::vector<StatsMap> maps;
  for (Reply& r : replies) maps.push_back(std::move(*r.stats));
  replies.clear();
  StatsMap merged = sum_maps(maps);
  merged.erase_where([](const SeqKey&, const Stat& s) { return s.freq < 2; });
  // Most keys are seen once: without this the coordinator would keep the
  // table of the full sum for the whole run.
  merged.shrink_to_fit();
  log_debug("proc_pool", "stats done keys=" + std::to_string(merged.size()) +
                             " elapsed=" + fmt_secs(secs_since(start), 2) + "s");
  return merged;
}

namespace {

std::string render_key(const Vocab& vocab, const SeqKey& k) {
  std::string s = "[";
  for (size_t i = 0; i < k.size(); ++i) {
    if (i) s += ", ";
    s += k[i] < vocab.size() ? debug_quote(vocab.id_to_token[k[i]]) : std::to_string(k[i]);
  }
  return s + "]";
}

std::string pair_text(const Stat& s) { return "(" + std::to_string(s.freq) + "," + std::to_string(s.score) + ")"; }

}  // namespace

void verify_stats(size_t step, const Vocab& vocab, const StatsMap& inc, const StatsMap& fresh, bool verbose,
                  uint32_t floor) {
  size_t mismatch = 0, missing = 0, extra = 0, printed = 0;
  const std::string at = "step " + std::to_string(step);
  auto detail = [&](const std::string& line) {
    if (verbose && printed < 5) {
      log_debug("verify_mp", line);
      ++printed;
    }
  };
  fresh.for_each([&](const SeqKey& k, const Stat& full) {
    const Stat* s = inc.empty() ? nullptr : inc.find(k.ids());
    if (s) {
      if (s->freq != full.freq || s->score != full.score) {
        ++mismatch;
        detail(at + " mismatch " + render_key(vocab, k) + " full=" + pair_text(full) + " inc=" + pair_text(*s));
      }
    } else if (full.freq >= floor) {
      ++missing;
      detail(at + " missing " + render_key(vocab, k) + " full=" + pair_text(full));
    }
  });
  inc.for_each([&](const SeqKey& k, const Stat& s) {
    if (fresh.contains(k.ids())) return;
    ++extra;
    detail(at + " extra " + render_key(vocab, k) + " inc=" + pair_text(s));
  });
  if (mismatch + missing + extra > 0)
    log_debug("verify_mp", at + " diff=" + std::to_string(mismatch) + ", missing=" + std::to_string(missing) +
                               ", extra=" + std::to_string(extra));
}

}  // namespace tarvex
