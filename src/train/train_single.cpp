#include "train/train_single.hpp"

#include <algorithm>
#include <chrono>

#include "log/logger.hpp"
#include "train/floor.hpp"
#include "train/loop.hpp"
#include "train/merge.hpp"
#include "train/trainer.hpp"

namespace tarvex {

namespace {

using Clock = std::chrono::steady_clock;

std::string bool_str(bool b) { return b ? "true" : "false"; }

// The stored statistics leave out keys seen once. The loop's "stats empty"
// stop means that no key at all is counted, once-seen ones included, so an
// empty map alone is not enough: a window that no merge of this run has
// touched (all its ids predate the run) still holds a once-seen key, and
// then the loop ends at selection, silently, instead.
bool holds_unseen_singles(const std::vector<SeqEntry>& entries, size_t start_vocab,
                          const std::vector<size_t>& n_values) {
  if (n_values.empty()) return false;
  const size_t n_min = *std::min_element(n_values.begin(), n_values.end());
  for (const SeqEntry& e : entries) {
    if (!e.freq) continue;
    size_t run = 0;
    for (TokenId t : e.tokens) {
      run = t < start_vocab ? run + 1 : 0;
      if (run >= n_min) return true;
    }
  }
  return false;
}

// Stats at a new floor. A floor that comes down needs a recount: the keys
// between the two floors were not kept. The caller resets the selection.
void set_floor(Trainer& trainer, uint32_t floor) {
  const auto start = Clock::now();
  const uint32_t was = trainer.stats_floor;
  if (floor < trainer.stats_floor) {
    StatsMap().swap(trainer.stats);
    trainer.stats = count_stats_floor(trainer.entries, trainer.config.n_values, trainer.config.num_workers, floor);
  } else if (floor > trainer.stats_floor) {
    // Copied into a map of their own size: the point of the floor is a
    // table small enough to stay in cache, which a sparse big one is not.
    StatsMap kept;
    size_t n = 0;
    trainer.stats.for_each([&](const SeqKey&, const Stat& s) { n += s.freq >= floor; });
    kept.reserve(n);
    trainer.stats.for_each([&](const SeqKey& k, const Stat& s) {
      if (s.freq >= floor) kept.find_or_insert(k.ids(), [&] { return s; });
    });
    trainer.stats.swap(kept);
  }
  trainer.stats_floor = floor;
  log_debug("train_single", "stats floor " + std::to_string(was) + " -> " + std::to_string(floor) +
                                " keys=" + std::to_string(trainer.stats.size()) +
                                " elapsed=" + fmt_secs(secs_since(start), 3) + "s");
}

// This process holds the corpus, its index and the floored statistics; a
// merge is a MergeStep folding into them.
class InProcess final : public MergeBackend {
 public:
  explicit InProcess(const Switches& sw) : sw_(sw) {}

  const char* target() const override { return "train_single"; }
  const char* tag() const override { return "single"; }

  Status begin(Trainer& t, Selector& sel) override {
    const TrainConfig& cfg = t.config;
    log_info("train_single", "start merges=" + std::to_string(cfg.num_merges) + " n_values=" +
                                 format_list(cfg.n_values) + " recompute_each_step=" +
                                 bool_str(cfg.recompute_each_step) + " use_heap=" + bool_str(cfg.use_heap) +
                                 " num_workers=" + std::to_string(cfg.num_workers));
    // The statistics usually come at the right floor already (the floor
    // policy was given to their count).
    const bool keep_all = floor_off(t, sw_.debug_pair_set);
    uint32_t floor = t.stats_floor;
    if (keep_all) {
      floor = 2;
    } else if (!t.stats.empty()) {
      if (std::optional<Candidate> first = scan_best(t, effective_vocab_size(t.vocab)))
        floor = std::max(floor, floor_for(t, first->second.score));
    }
    if (floor != t.stats_floor) set_floor(t, floor);
    sel.reset(t);
    index_ = EntryIndex::build(t.entries, t.vocab.size(), cfg.num_workers);
    pool_ = sel.mode == Selector::Mode::kPool ? &sel.pool : nullptr;
    start_vocab_ = t.vocab.size();
    return Status::ok();
  }

  Result<bool> prepare(Trainer& t, Selector& sel, size_t step, double elapsed) override {
    debug_ids_.reset();
    if (sw_.debug_pair) {
      debug_ids_.emplace(t.vocab.intern(sw_.debug_pair->first), t.vocab.intern(sw_.debug_pair->second));
      log_debug("train_single", "[debug-pair-ids] step " + std::to_string(step) + " ids=(" +
                                    std::to_string(debug_ids_->first) + ", " + std::to_string(debug_ids_->second) + ")");
    }
    if (sw_.verify_pre) verify(t, "[verify-pre]", step);
    if (t.stats.empty() && t.stats_floor > 2) {
      set_floor(t, 2);
      sel.reset(t);
    }
    if (t.stats.empty() && !holds_unseen_singles(t.entries, start_vocab_, t.config.n_values)) {
      log_info("train_single",
               "step " + std::to_string(step) + " stats empty, stop (elapsed_total=" + fmt_secs(elapsed, 2) + "s)");
      return false;
    }
    return true;
  }

  // A key left out of stats could tie or beat a best at or below the
  // bound; a best above it is the best of full statistics. Otherwise the
  // floor comes down and the loop picks again.
  Result<bool> accept(Trainer& t, Selector& sel, const std::optional<Candidate>& chosen, size_t step) override {
    if (std::optional<uint32_t> lower = floor_to_lower(t, chosen, step)) {
      set_floor(t, *lower);
      sel.reset(t);
      return false;
    }
    if (debug_ids_) trace_debug_pair(t, sel, chosen, step);
    return true;
  }

  Result<bool> apply(Trainer& t, Selector&, std::span<const TokenId> key, TokenId new_id, bool, size_t) override {
    apply_merge(t, index_, key, new_id, pool_);
    return true;
  }

  Status after_merge(Trainer& t, size_t step) override {
    if (sw_.verify_stats) verify(t, "[verify]", step);
    return Status::ok();
  }

  Result<uint64_t> finish(Trainer& t) override {
    compact_entries(t.entries);
    return total_tokens(t.entries);
  }

 private:
  static void verify(const Trainer& t, const char* tag, size_t step) {
    StatsMap full = count_stats(t.entries, t.config.n_values, t.config.num_workers);
    StatsDiff d = compare_stats(full, t.stats, t.stats_floor);
    if (d.any())
      log_debug("train_single", std::string(tag) + " step " + std::to_string(step) + " diff=" +
                                    std::to_string(d.diff) + ", missing=" + std::to_string(d.missing) +
                                    ", extra=" + std::to_string(d.extra));
  }

  // DEBUG_PAIR's lines: the heap's pick when it is the pair, and the pair's
  // stored value.
  void trace_debug_pair(const Trainer& t, const Selector& sel, const std::optional<Candidate>& chosen,
                        size_t step) const {
    const auto [a, b] = *debug_ids_;
    if (sel.mode == Selector::Mode::kHeap && chosen && chosen->first.size() == 2 && chosen->first[0] == a &&
        chosen->first[1] == b)
      log_debug("train_single", "[debug-pair] step " + std::to_string(step) + " pair [" + std::to_string(a) + ", " +
                                    std::to_string(b) + "] freq=" + std::to_string(chosen->second.freq) +
                                    " score=" + std::to_string(chosen->second.score));
    if (!chosen) return;
    const TokenId pair[2] = {a, b};
    const Stat* s = t.stats.find(std::span<const TokenId>(pair, 2));
    log_debug("train_single", "[debug-pair-lookup] step " + std::to_string(step) +
                                  (s ? " freq=" + std::to_string(s->freq) + " score=" + std::to_string(s->score)
                                     : std::string(" not found")));
  }

  const Switches sw_;
  EntryIndex index_;
  ScanPool* pool_ = nullptr;
  size_t start_vocab_ = 0;
  std::optional<std::pair<TokenId, TokenId>> debug_ids_;  // this step's DEBUG_PAIR ids
};

}  // namespace

StatsDiff compare_stats(const StatsMap& full, const StatsMap& kept, uint32_t floor) {
  StatsDiff d;
  full.for_each([&](const SeqKey& k, const Stat& f) {
    const Stat* s = kept.find(k.ids());
    if (s) {
      if (!(*s == f) && (s->freq >= 2 || f.freq >= 2)) ++d.diff;
    } else if (f.freq >= std::max<uint32_t>(floor, 2)) {
      ++d.missing;
    }
  });
  kept.for_each([&](const SeqKey& k, const Stat& s) {
    if (s.freq >= 2 && !full.contains(k.ids())) ++d.extra;
  });
  return d;
}

void train_single(Trainer& trainer, const Switches& switches) {
  InProcess backend(switches);
  Selector sel(trainer.config.use_heap ? Selector::Mode::kHeap : Selector::Mode::kPool);
  // In-process steps never fail: the only way out early is the interrupt.
  (void)run_merge_loop(trainer, backend, sel);
}

}  // namespace tarvex
