// The coordinator's merge loop.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>

#include "coord/coord.hpp"
#include "log/logger.hpp"
#include "train/heap.hpp"
#include "train/merge.hpp"
#include "train/train_single.hpp"
#include "util/env.hpp"
#include "util/interrupt.hpp"

namespace tarvex {

namespace {

using Clock = std::chrono::steady_clock;

std::string bool_str(bool b) { return b ? "true" : "false"; }

struct RunFlags {
  bool force_incremental, incremental_allowed, mp_use_heap, low_mem, use_incremental;
  uint64_t recomp_every = 0;
};

RunFlags read_flags(const TrainConfig& cfg) {
  RunFlags f{};
  f.force_incremental = env_flag("MP_FORCE_INCREMENTAL");
  f.incremental_allowed = !env_flag("MP_FULL_RECOMPUTE") && !env_flag("MP_NO_INCREMENTAL");
  f.mp_use_heap = env_flag("MP_USE_HEAP");
  f.low_mem = !f.force_incremental && (env_flag("MP_NO_DIFF") || env_flag("MP_LOW_MEM"));
  f.use_incremental = !cfg.recompute_each_step && !f.low_mem && (f.force_incremental || f.incremental_allowed);
  if (!f.force_incremental) f.recomp_every = env_unsigned("MP_RECOMP_EVERY").value_or(0);
  return f;
}

// How the loop picks its candidate: through the heap, through a pool of
// high-scoring keys kept up to date by the fold, or by a scan of fresh
// statistics (full recompute). All three pick what a scan of the full
// statistics picks, as the single-process trainer does.
struct Selector {
  bool heap = false;
  bool incremental = false;
  ScanPool pool;

  // After trainer.stats was replaced as a whole.
  void reset(Trainer& t) {
    pool.listed.clear();
    pool.active = false;
    if (heap)
      build_heap(t);
    else
      std::vector<HeapEntry>().swap(t.heap);
  }
  void rose(const std::vector<std::pair<SeqKey, Stat>>& keys) {
    if (heap || !pool.active) return;
    for (const auto& [k, s] : keys) {
      if (s.score < pool.floor) continue;
      pool.listed.push_back(HeapEntry{s.score, k.size(), k});
      std::push_heap(pool.listed.begin(), pool.listed.end(), heap_below);
    }
  }
  std::optional<std::pair<SeqKey, Stat>> pick(Trainer& t) {
    const size_t eff = effective_vocab_size(t.vocab);
    if (heap) {
      // Candidates spanning words were left out while the vocabulary was
      // below cross_word_start_vocab; once it is reached, build again so
      // they compete. Stale hints are also shed when they outgrow the map.
      const bool held_back = t.config.cross_word_start_vocab > t.heap_built_vocab && eff >= t.config.cross_word_start_vocab;
      if (held_back || t.heap.size() > 2 * t.stats.size() + 4096) build_heap(t);
      return pop_best(t);
    }
    if (incremental) return pool_best(t, pool, eff);
    return scan_best(t, eff);
  }
};

// Replaces the statistics by a fresh count from the workers.
Status recount(ProcPool& pool, Trainer& t, Selector& sel) {
  Result<StatsMap> fresh = broadcast_stats(pool);
  if (!fresh) return std::move(fresh).error();
  t.stats = std::move(*fresh);
  sel.reset(t);
  return Status::ok();
}

}  // namespace

Status train_mp(Trainer& trainer) {
  if (trainer.entries.empty()) return Status::ok();
  const auto run_start = Clock::now();
  const TrainConfig& cfg = trainer.config;
  const RunFlags flags = read_flags(cfg);
  trainer.stats_floor = 2;

  Result<ProcPool> spawned = spawn_pool(trainer);
  if (!spawned) return std::move(spawned).error();
  ProcPool pool = std::move(*spawned);
  // On every way out, the workers are reaped first and only then the step
  // directories of failed steps removed: a worker still finishing its step
  // would otherwise write them again.
  struct Cleanup {
    ProcPool& pool;
    std::vector<std::string> dirs;
    ~Cleanup() {
      pool.clear();
      for (const std::string& d : dirs) {
        std::error_code ec;
        std::filesystem::remove_all(d, ec);
      }
    }
  } cleanup{pool, {}};
  log_info("train_mp", "start merges=" + std::to_string(cfg.num_merges) + " n_values=" + format_list(cfg.n_values) +
                           " workers=" + std::to_string(requested_workers(cfg)) +
                           " recompute_each_step=" + bool_str(cfg.recompute_each_step));

  Selector sel;
  sel.heap = flags.use_incremental && flags.mp_use_heap;
  sel.incremental = flags.use_incremental;
  const auto t0 = Clock::now();
  {
    Result<StatsMap> first = broadcast_stats(pool);
    if (!first) return std::move(first).error();
    trainer.stats = std::move(*first);
  }
  log_info("train_mp", "initial stats done elapsed=" + fmt_secs(secs_since(t0), 2) +
                           "s entries=" + std::to_string(trainer.entries.size()) +
                           " stats_keys=" + std::to_string(trainer.stats.size()));
  sel.reset(trainer);
  if (flags.low_mem) StatsMap().swap(trainer.stats);
  const auto loop_start = Clock::now();
  log_resources("after_initial_stats", loop_start);

  const bool verify = env_flag("VERIFY_STATS_MP");
  const bool verbose = env_flag("VERIFY_STATS_MP_VERBOSE");
  std::vector<std::pair<SeqKey, Stat>> rose;
  Progress progress;
  progress.start(effective_vocab_size(trainer.vocab), cfg.aim_token_num, cfg.num_merges);
  size_t steps_done = 0;
  for (size_t step = 0; step < cfg.num_merges; ++step) {
    if (interrupt_requested()) return Error("training interrupted");
    const auto step_start = Clock::now();
    if (!flags.use_incremental) {
      Result<StatsMap> fresh = broadcast_stats(pool);
      if (!fresh) return std::move(fresh).error();
      trainer.stats = std::move(*fresh);
    }
    if (trainer.stats.empty()) break;
    if (step % 10 == 0) {
      log_debug("train_mp", "step " + std::to_string(step) + " stats_ready size=" + std::to_string(trainer.stats.size()) +
                                " elapsed_total=" + fmt_secs(secs_since(loop_start), 2) + "s");
      log_info("train_mp", "step=" + std::to_string(step) + " stats_len=" + std::to_string(trainer.stats.size()) +
                               " heap_len=" + std::to_string(trainer.heap.size()) +
                               " use_incremental=" + bool_str(flags.use_incremental) +
                               " mp_use_heap=" + bool_str(flags.mp_use_heap) +
                               " elapsed_total=" + fmt_secs(secs_since(loop_start), 2) + "s");
      log_resources("train_mp_step", loop_start);
    }
    std::optional<std::pair<SeqKey, Stat>> chosen = sel.pick(trainer);
    if (!chosen) break;
    const SeqKey key = std::move(chosen->first);
    const Stat stat = chosen->second;
    const size_t vocab_before = trainer.vocab.size();
    const TokenId new_id = trainer.vocab.intern(key_text(trainer.vocab, key.ids()));
    const bool reused = trainer.vocab.size() == vocab_before;
    const double t_stats = secs_since(step_start);
    const auto apply_start = Clock::now();

    bool changed = false;
    {
      Result<ApplyRound> round = broadcast_apply(pool, key.ids(), new_id, cfg.recompute_each_step, &cleanup.dirs);
      if (!round) return std::move(round).error();
      if (flags.use_incremental && round->use_diff) {
        rose.clear();
        FoldOutcome fold = apply_deltas_incremental(*round, trainer, sel.heap, sel.heap ? nullptr : &rose);
        changed = fold.changed;
        round->remove_dir();
        // A re-created token can lift keys that were below 2 (and so not
        // kept) above it; a file that could not be read lost records.
        // Either way the fold alone is not exact: count afresh.
        if (reused || !fold.complete) {
          if (!fold.complete) log_warn("train_mp", "step " + std::to_string(step) + " recount after unreadable diff files");
          TARVEX_TRY(recount(pool, trainer, sel));
        } else {
          sel.rose(rose);
        }
      } else if (flags.use_incremental) {
        // Forced incremental without diff files: nothing tells what the
        // merge changed, so the statistics are counted afresh. The chosen
        // key was counted on these shards, so it occurred.
        round->remove_dir();
        changed = true;
        TARVEX_TRY(recount(pool, trainer, sel));
      } else {
        changed = detect_change_full(*round);
      }
    }

    if (changed) {
      if (flags.use_incremental && flags.recomp_every && (step + 1) % flags.recomp_every == 0)
        TARVEX_TRY(recount(pool, trainer, sel));
      record_merge(trainer, key.ids(), new_id, stat, step, t_stats, secs_since(apply_start), secs_since(loop_start),
                   "mp");
      steps_done = step + 1;
      if (reached_aim(trainer, steps_done, secs_since(loop_start), "train_mp", progress)) break;
      if (flags.use_incremental && verify) {
        Result<StatsMap> fresh = broadcast_stats(pool);
        if (!fresh) return std::move(fresh).error();
        verify_stats(step, trainer.vocab, trainer.stats, *fresh, verbose);
      }
      continue;
    }
    log_warn("train_mp", "step " + std::to_string(step) + " no-op merge for " + format_ids(key.ids()) +
                             ", recompute stats once");
    if (!flags.use_incremental) break;
    TARVEX_TRY(recount(pool, trainer, sel));
    if (trainer.stats.empty()) {
      log_warn("train_mp", "stats empty after recompute, stop");
      break;
    }
  }

  // Final phase: the rewritten corpus comes back from the workers.
  const bool rebuild = env_flag("FINAL_REBUILD_GLOBAL_STATS");
  std::vector<HeapEntry>().swap(trainer.heap);
  if (!rebuild) StatsMap().swap(trainer.stats);
  for (auto& w : pool) TARVEX_TRY(send_to(*w, WorkerRequest::of(WorkerRequest::Kind::Dump)));
  std::map<std::vector<TokenId>, uint32_t> combined;
  for (auto& w : pool) {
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
  trainer.entries.clear();
  trainer.entries.reserve(combined.size());
  for (auto& [tokens, f] : combined) trainer.entries.push_back(SeqEntry{tokens, f});
  combined.clear();
  shutdown_pool(pool);
  if (rebuild) {
    StatsMap().swap(trainer.stats);
    rebuild_global_stats(trainer);
  }
  const uint64_t tokens = total_tokens(trainer.entries);
  const float tpc = trainer.total_chars ? static_cast<float>(tokens) / static_cast<float>(trainer.total_chars) : 0.0f;
  char tpc_text[64];
  std::snprintf(tpc_text, sizeof tpc_text, "%.6f", static_cast<double>(tpc));
  log_info("tpc", "total_tokens=" + std::to_string(tokens) + " total_chars=" + std::to_string(trainer.total_chars) +
                      " tpc=" + tpc_text + " tok/char elapsed=" + fmt_secs(secs_since(run_start), 3) + "s [mp]");
  progress.done(steps_done, effective_vocab_size(trainer.vocab), tokens, trainer.total_chars);
  return Status::ok();
}

}  // namespace tarvex
