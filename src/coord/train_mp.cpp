// The coordinator's side of the merge loop: a backend whose corpus lives in
// worker processes and whose statistics are folded from their diffs.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>

#include "coord/coord.hpp"
#include "log/logger.hpp"
#include "train/loop.hpp"
#include "train/merge.hpp"

namespace tarvex {

namespace {

using Clock = std::chrono::steady_clock;

std::string bool_str(bool b) { return b ? "true" : "false"; }

// How the statistics follow the merges: folded from the workers' diff
// files (incremental), or counted afresh before every pick.
bool incremental(const TrainConfig& cfg, const Switches& sw) {
  return !cfg.recompute_each_step && !sw.low_mem() && (sw.force_incremental || !sw.no_incremental);
}

class WorkerPool final : public MergeBackend {
 public:
  explicit WorkerPool(const Switches& sw) : sw_(sw) {}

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
    t.stats_floor = 2;
    Result<ProcPool> spawned = spawn_pool(t);
    if (!spawned) return std::move(spawned).error();
    pool_ = std::move(*spawned);
    log_info("train_mp", "start merges=" + std::to_string(cfg.num_merges) + " n_values=" + format_list(cfg.n_values) +
                             " workers=" + std::to_string(requested_workers(cfg)) +
                             " recompute_each_step=" + bool_str(cfg.recompute_each_step));
    const auto t0 = Clock::now();
    {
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

  Result<bool> prepare(Trainer& t, Selector&, size_t step, double) override {
    if (!incremental_) {
      Result<StatsMap> fresh = broadcast_stats(pool_);
      if (!fresh) return std::move(fresh).error();
      t.stats = std::move(*fresh);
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

  Result<bool> apply(Trainer& t, Selector& sel, std::span<const TokenId> key, TokenId new_id, bool reused,
                     size_t step) override {
    bool changed = false;
    {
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
    verify_stats(step, t.vocab, t.stats, *fresh, sw_.verify_mp_verbose);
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

  // The rewritten corpus comes back from the workers.
  Result<uint64_t> finish(Trainer& t) override {
    std::vector<HeapEntry>().swap(t.heap);
    if (!sw_.final_rebuild) StatsMap().swap(t.stats);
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
  // Replaces the statistics by a fresh count from the workers.
  Status recount(Trainer& t, Selector& sel) {
    Result<StatsMap> fresh = broadcast_stats(pool_);
    if (!fresh) return std::move(fresh).error();
    t.stats = std::move(*fresh);
    sel.reset(t);
    return Status::ok();
  }

  const Switches sw_;
  bool incremental_ = false;
  ProcPool pool_;
  std::vector<std::string> leftover_;  // step directories of failed steps
  std::vector<Candidate> rose_;
  Clock::time_point loop_start_;
};

}  // namespace

Status train_mp(Trainer& trainer, const Switches& switches) {
  if (trainer.entries.empty()) return Status::ok();
  // Selection: the heap, or the pool kept by the fold, or a scan of fresh
  // statistics when they are counted afresh every step. All three pick
  // what a scan of the full statistics picks.
  Selector sel(!incremental(trainer.config, switches) ? Selector::Mode::kScan
               : switches.mp_use_heap                 ? Selector::Mode::kHeap
                                                      : Selector::Mode::kPool);
  WorkerPool backend(switches);
  TARVEX_TRY(run_merge_loop(trainer, backend, sel));
  if (trainer.interrupted) return Error("training interrupted");
  return Status::ok();
}

}  // namespace tarvex
