// The coordinator's side of the merge loop: a backend whose corpus lives in
// worker processes and whose statistics are folded from their diffs.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>

#include "coord/coord.hpp"
#include "log/logger.hpp"
#include "train/floor.hpp"
#include "train/fold_sink.hpp"
#include "train/loop.hpp"
#include "train/merge.hpp"
#include "util/release_memory.hpp"
#include "util/thread_pool.hpp"

namespace tarvex {

namespace {

using Clock = std::chrono::steady_clock;

std::string bool_str(bool b) { return b ? "true" : "false"; }

// How the statistics follow the merges: folded from the workers' diff
// files (incremental), or counted afresh before every pick.
bool incremental(const TrainConfig& cfg, const Switches& sw) {
  return !cfg.recompute_each_step && !sw.low_mem() && (sw.force_incremental || !sw.no_incremental);
}

// The default path: the statistics at a floor, as in a single process, and
// each step's changes in the workers' replies. MP_BUCKETS selects the
// bucket files instead, MP_NO_DIFF (forced incremental) a recount per step.
bool on_the_wire(const TrainConfig& cfg, const Switches& sw) {
  return incremental(cfg, sw) && !sw.no_diff && !sw.bucket_files;
}

class WorkerPool final : public MergeBackend {
 public:
  WorkerPool(const Switches& sw, ProcPool* loaded) : sw_(sw), loaded_(loaded) {}

  // On every way out, the workers are reaped first and only then the step
  // directories of failed steps removed: a worker still finishing its step
  // would otherwise write them again.
  ~WorkerPool() override {
    pool_.clear();
    for (const std::string& d : leftover_) {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
  }

  const char* target() const override { return "train_mp"; }
  const char* tag() const override { return "mp"; }

  Status begin(Trainer& t, Selector& sel) override {
    const TrainConfig& cfg = t.config;
    incremental_ = incremental(cfg, sw_);
    wire_ = on_the_wire(cfg, sw_);
    begun_ = Clock::now();
    t.stats_floor = 2;
    if (loaded_) {
      pool_ = std::move(*loaded_);
    } else {
      Result<ProcPool> spawned = spawn_pool(t);
      if (!spawned) return std::move(spawned).error();
      pool_ = std::move(*spawned);
    }
    // The corpus now lives in the workers.
    release_free_memory();
    log_info("train_mp", "start merges=" + std::to_string(cfg.num_merges) + " n_values=" + format_list(cfg.n_values) +
                             " workers=" + std::to_string(requested_workers(cfg)) +
                             " recompute_each_step=" + bool_str(cfg.recompute_each_step));
    const auto t0 = Clock::now();
    if (wire_) {
      TARVEX_TRY(count_at(t, 0));
    } else {
      Result<StatsMap> first = broadcast_stats(pool_);
      if (!first) return std::move(first).error();
      t.stats = std::move(*first);
    }
    log_info("train_mp", "initial stats done elapsed=" + fmt_secs(secs_since(t0), 2) +
                             "s entries=" + std::to_string(t.entries.size()) +
                             " stats_keys=" + std::to_string(t.stats.size()));
    sel.reset(t);
    if (sw_.low_mem()) StatsMap().swap(t.stats);
    loop_start_ = Clock::now();
    log_resources("after_initial_stats", loop_start_);
    return Status::ok();
  }

  Result<bool> prepare(Trainer& t, Selector& sel, size_t step, double) override {
    if (!incremental_) {
      Result<StatsMap> fresh = broadcast_stats(pool_);
      if (!fresh) return std::move(fresh).error();
      t.stats = std::move(*fresh);
    }
    if (wire_ && t.stats.empty() && t.stats_floor > 2) {
      TARVEX_TRY(count_at(t, 2));
      sel.reset(t);
    }
    if (t.stats.empty()) return false;
    if (step % 10 == 0) {
      const std::string elapsed = fmt_secs(secs_since(loop_start_), 2);
      log_debug("train_mp", "step " + std::to_string(step) + " stats_ready size=" + std::to_string(t.stats.size()) +
                                " elapsed_total=" + elapsed + "s");
      log_info("train_mp", "step=" + std::to_string(step) + " stats_len=" + std::to_string(t.stats.size()) +
                               " heap_len=" + std::to_string(t.heap.size()) +
                               " use_incremental=" + bool_str(incremental_) +
                               " mp_use_heap=" + bool_str(sw_.mp_use_heap) + " elapsed_total=" + elapsed + "s");
      log_resources("train_mp_step", loop_start_);
    }
    return true;
  }

  // On the default path the statistics are floored: a pick that does not
  // provably beat every key left out brings the floor down first.
  Result<bool> accept(Trainer& t, Selector& sel, const std::optional<Candidate>& chosen, size_t step) override {
    if (!wire_) return true;
    std::optional<uint32_t> lower = floor_to_lower(t, chosen, step);
    if (!lower) return true;
    TARVEX_TRY(count_at(t, *lower));
    sel.reset(t);
    return false;
  }

  Result<bool> apply(Trainer& t, Selector& sel, std::span<const TokenId> key, TokenId new_id, bool reused,
                     size_t step) override {
    bool changed = false;
    if (wire_) {
      Result<bool> folded = apply_on_the_wire(t, sel, key, new_id, reused);
      if (!folded) return std::move(folded).error();
      changed = *folded;
    } else {
      Result<ApplyRound> round =
          broadcast_apply(pool_, key, new_id, t.config.recompute_each_step, !sw_.no_diff, &leftover_);
      if (!round) return std::move(round).error();
      if (incremental_ && round->use_diff) {
        rose_.clear();
        const bool heap = sel.mode == Selector::Mode::kHeap;
        FoldOutcome fold = apply_deltas_incremental(*round, t, heap, heap ? nullptr : &rose_);
        changed = fold.changed;
        round->remove_dir();
        // A re-created token can lift keys that were below 2 (and so not
        // kept) above it; a file that could not be read lost records.
        // Either way the fold alone is not exact: count afresh.
        if (reused || !fold.complete) {
          if (!fold.complete) log_warn("train_mp", "step " + std::to_string(step) + " recount after unreadable diff files");
          TARVEX_TRY(recount(t, sel));
        } else {
          sel.rose(rose_);
        }
      } else if (incremental_) {
        // Forced incremental without diff files: nothing tells what the
        // merge changed, so the statistics are counted afresh. The chosen
        // key was counted on these shards, so it occurred.
        round->remove_dir();
        changed = true;
        TARVEX_TRY(recount(t, sel));
      } else {
        changed = detect_change_full(*round);
      }
    }
    if (changed && incremental_ && sw_.recomp_every && (step + 1) % sw_.recomp_every == 0) TARVEX_TRY(recount(t, sel));
    return changed;
  }

  Status after_merge(Trainer& t, size_t step) override {
    if (!incremental_ || !sw_.verify_mp) return Status::ok();
    Result<StatsMap> fresh = broadcast_stats(pool_);
    if (!fresh) return std::move(fresh).error();
    verify_stats(step, t.vocab, t.stats, *fresh, sw_.verify_mp_verbose, t.stats_floor);
    return Status::ok();
  }

  Result<bool> after_no_op(Trainer& t, Selector& sel, std::span<const TokenId> key, size_t step) override {
    log_warn("train_mp", "step " + std::to_string(step) + " no-op merge for " + format_ids(key) +
                             ", recompute stats once");
    if (!incremental_) return false;
    TARVEX_TRY(recount(t, sel));
    if (t.stats.empty()) {
      log_warn("train_mp", "stats empty after recompute, stop");
      return false;
    }
    return true;
  }

  // On the default path the corpus's tokens come from the workers' totals
  // and a final recount is the workers' own; the bucket-file and recount
  // paths collect the rewritten corpus, as before.
  Result<uint64_t> finish(Trainer& t) override {
    if (wire_) log_step_cost(t);
    std::vector<HeapEntry>().swap(t.heap);
    if (!sw_.final_rebuild) StatsMap().swap(t.stats);
    if (wire_) {
      // The final recount, when asked for, is the workers' own count of
      // their shards, summed: the corpus never comes back.
      if (sw_.final_rebuild) {
        Result<StatsMap> fresh = broadcast_stats(pool_);
        if (!fresh) return std::move(fresh).error();
        t.stats = std::move(*fresh);
        log_info("train_mp", "final stats recount keys=" + std::to_string(t.stats.size()));
      }
      Result<uint64_t> tokens = pool_tokens(pool_);
      if (!tokens) return std::move(tokens).error();
      shutdown_pool(pool_);
      return *tokens;
    }
    for (auto& w : pool_) TARVEX_TRY(send_to(*w, WorkerRequest::of(WorkerRequest::Kind::Dump)));
    std::map<std::vector<TokenId>, uint32_t> combined;
    for (auto& w : pool_) {
      Result<WorkerResponse> r = ipc_recv_response(*w->reader, "worker:dump");
      if (!r) return std::move(r).error();
      if (r->kind != WorkerResponse::Kind::Entries) return Error("unexpected entries reply: " + debug_render(*r));
      for (SeqEntry& e : r->entries) {
        uint32_t& f = combined[std::move(e.tokens)];
        f = sat_add_u32(f, e.freq);
      }
    }
    // In token order, as the in-process path leaves them: nothing downstream
    // then depends on which worker held what.
    t.entries.clear();
    t.entries.reserve(combined.size());
    for (auto& [tokens, f] : combined) t.entries.push_back(SeqEntry{tokens, f});
    combined.clear();
    shutdown_pool(pool_);
    if (sw_.final_rebuild) {
      StatsMap().swap(t.stats);
      rebuild_global_stats(t);
    }
    return total_tokens(t.entries);
  }

 private:
  void log_step_cost(const Trainer& t) const {
    const double loop = secs_since(begun_);
    const StepCost& c = cost_;
    auto s = [](double v) { return fmt_secs(v, 3) + "s"; };
    log_info("train_mp", "step cost rounds=" + std::to_string(c.rounds) + " round_trip=" + s(c.round_trip) +
                             " worker=" + s(c.worker) + " wire=" + s(c.round_trip - c.worker) +
                             " bytes_out=" + std::to_string(c.bytes_out) + " bytes_in=" + std::to_string(c.bytes_in) +
                             " fold=" + s(c.fold) + " recounts=" + std::to_string(c.recounts) + " recount=" +
                             s(c.recount) + " counts=" + std::to_string(c.counts) + " count=" + s(c.count) +
                             " pick_and_rest=" + s(loop - c.round_trip - c.fold - c.recount - c.count) +
                             " loop=" + s(loop) + " stored_keys=" + std::to_string(t.stats.size()));
  }

  // Replaces the statistics by a fresh count from the workers (at the
  // present floor on the default path).
  Status recount(Trainer& t, Selector& sel) {
    if (wire_) {
      TARVEX_TRY(count_at(t, t.stats_floor));
    } else {
      Result<StatsMap> fresh = broadcast_stats(pool_);
      if (!fresh) return std::move(fresh).error();
      t.stats = std::move(*fresh);
    }
    sel.reset(t);
    return Status::ok();
  }

  // The statistics counted afresh at `floor` (0: the floor the best score
  // calls for, as when a single process starts). The workers' watched
  // sets start over with the next merge.
  Status count_at(Trainer& t, uint32_t floor) {
    const auto start = Clock::now();
    const uint32_t was = t.stats_floor;
    StatsMap().swap(t.stats);
    if (floor == 0) {
      const bool keep_all = floor_off(t, sw_.debug_pair_set);
      Result<uint64_t> best = keep_all ? Result<uint64_t>(uint64_t{0}) : pool_best_score(pool_);
      if (!best) return std::move(best).error();
      floor = start_floor(t, *best, keep_all);
    }
    Result<FloorCount> c = count_at_floor(pool_, floor);
    if (!c) return std::move(c).error();
    ++cost_.counts;
    cost_.count += secs_since(start);
    release_free_memory();  // the shards' lists of the count
    t.stats = std::move(c->stats);
    t.stats_floor = c->floor;
    watch_reset_ = true;
    inserted_.clear();
    log_debug("train_mp", "stats floor " + std::to_string(was) + " -> " + std::to_string(t.stats_floor) +
                              " keys=" + std::to_string(t.stats.size()) + " elapsed=" + fmt_secs(secs_since(start), 3) +
                              "s");
    return Status::ok();
  }

  // One step on the default path: the merge to every worker, its removed
  // and added windows folded into the floored statistics exactly as the
  // single-process step folds its own, and a re-created token's keys
  // counted afresh. With a floor above 2 each worker prunes as the single
  // process does, from a mirror of the stored keys: the first merge after
  // a count sends them all, every later one the keys stored since.
  Result<bool> apply_on_the_wire(Trainer& t, Selector& sel, std::span<const TokenId> key, TokenId new_id,
                                 bool reused) {
    WorkerRequest req = WorkerRequest::of(WorkerRequest::Kind::Merge);
    req.key.assign(key.begin(), key.end());
    req.new_id = new_id;
    req.reused = reused;
    req.prune = t.stats_floor > 2;
    if (req.prune) {
      if (watch_reset_) {
        req.watch_reset = true;
        req.watch.reserve(t.stats.size());
        t.stats.for_each([&](const SeqKey& k, const Stat&) { req.watch.push_back(hash_ids(k.ids())); });
        watch_reset_ = false;
      } else {
        for (const SeqKey& k : inserted_) req.watch.push_back(hash_ids(k.ids()));
      }
      // In order, so the request's bytes do not depend on the table's.
      std::sort(req.watch.begin(), req.watch.end());
    }
    inserted_.clear();
    const auto sent = Clock::now();
    Result<std::vector<WorkerResponse>> got =
        exchange(pool_, [&](size_t) -> const WorkerRequest& { return req; }, WorkerResponse::Kind::MergeDelta, "apply");
    if (!got) return std::move(got).error();
    std::vector<WorkerResponse>& replies = *got;
    cost_.round_trip += secs_since(sent);
    ++cost_.rounds;
    cost_.bytes_out += encoded_size(req) * replies.size();
    req = WorkerRequest();
    uint64_t slowest = 0;
    for (const WorkerResponse& r : replies) {
      slowest = std::max(slowest, r.micros);
      cost_.bytes_in += encoded_size(r);
    }
    cost_.worker += static_cast<double>(slowest) / 1e6;
    const auto fold_start = Clock::now();
    bool changed = false;
    for (size_t w = 0; w < replies.size(); ++w) {
      changed |= !replies[w].removed.empty() || !replies[w].added.empty();
      if (live_.size() <= w) live_.resize(w + 1, UINT64_MAX);
      changed |= live_[w] != UINT64_MAX && live_[w] != replies[w].entry_count;
      live_[w] = replies[w].entry_count;
    }
    const bool heap = sel.mode == Selector::Mode::kHeap;
    FoldSink sink(t, scratch_, sel.mode == Selector::Mode::kPool ? &sel.pool : nullptr, heap);
    sink.record_inserted(t.stats_floor > 2 ? &inserted_ : nullptr);
    // One task per reply on the pool's threads when there is much to fold;
    // otherwise one task here (waking threads would cost more). The fold's
    // result does not depend on the split.
    size_t records = 0;
    for (const WorkerResponse& r : replies) records += r.removed.size() + r.added.size();
    ThreadPool& threads = ThreadPool::global();
    const size_t tasks = records < 16384 ? 1 : replies.size();
    sink.begin(tasks, reused, new_id);
    auto fold = [&](size_t w, FoldSink::Task& task) {
      for (const SeqEntry& r : replies[w].removed) {
        const std::span<const TokenId> ids(r.tokens);
        task.removed(ids, hash_ids(ids), r.freq);
      }
      for (const SeqEntry& a : replies[w].added) {
        const std::span<const TokenId> ids(a.tokens);
        task.added(ids, hash_ids(ids), a.freq);
      }
    };
    if (tasks == 1) {
      for (size_t w = 0; w < replies.size(); ++w) fold(w, sink.task(0));
      sink.task(0).finish();
    } else {
      threads.parallel_for(replies.size(), [&](size_t w) {
        fold(w, sink.task(w));
        sink.task(w).finish();
      });
    }
    sink.settle(threads);
    replies.clear();
    cost_.fold += secs_since(fold_start);
    if (reused) {
      const auto recount_start = Clock::now();
      const std::vector<SeqKey> keys = sink.recount_keys();
      if (!keys.empty()) {
        Result<std::vector<uint64_t>> exact = count_keys(pool_, keys);
        if (!exact) return std::move(exact).error();
        sink.apply_exact(keys, *exact);
        ++cost_.recounts;
      }
      cost_.recount += secs_since(recount_start);
    }
    sink.done();
    return changed;
  }

  const Switches sw_;
  ProcPool* loaded_;
  bool incremental_ = false;
  bool wire_ = false;
  // Default path: keys stored since the last merge request (for the
  // workers' mirrors), whether the mirrors start over, the fold's maps, and
  // each worker's live entries after the last step.
  std::vector<SeqKey> inserted_;
  bool watch_reset_ = true;
  std::vector<StatsMap> scratch_;
  std::vector<uint64_t> live_;
  // What the default path's rounds cost, summed over the run and logged at
  // its end: the round trips of the merge requests (and within them the
  // slowest worker's own time, the rest being the pipe and the codec), the
  // bytes each way, the fold into the statistics, the exact recounts of a
  // re-created token's keys, and the counts at a floor.
  struct StepCost {
    size_t rounds = 0, recounts = 0, counts = 0;
    double round_trip = 0, worker = 0, fold = 0, recount = 0, count = 0;
    uint64_t bytes_out = 0, bytes_in = 0;
  } cost_;
  ProcPool pool_;
  std::vector<std::string> leftover_;  // step directories of failed steps
  std::vector<Candidate> rose_;
  Clock::time_point loop_start_, begun_;
};

}  // namespace

Status train_mp(Trainer& trainer, const Switches& switches, ProcPool* loaded) {
  if (!loaded && trainer.entries.empty()) return Status::ok();
  // Selection: the heap, or the pool kept by the fold, or a scan of fresh
  // statistics when they are counted afresh every step. All three pick
  // what a scan of the full statistics picks.
  Selector sel(!incremental(trainer.config, switches) ? Selector::Mode::kScan
               : switches.mp_use_heap                 ? Selector::Mode::kHeap
                                                      : Selector::Mode::kPool);
  WorkerPool backend(switches, loaded);
  TARVEX_TRY(run_merge_loop(trainer, backend, sel));
  if (trainer.interrupted) return Error("training interrupted");
  return Status::ok();
}

}  // namespace tarvex
