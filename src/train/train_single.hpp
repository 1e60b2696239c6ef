// The single-process trainer: the corpus, its index and the statistics in
// this process, run by the merge loop (loop.hpp).
#pragma once

#include "train/stats.hpp"
#include "train/switches.hpp"

namespace tarvex {

struct Trainer;

// Runs the loop on a trainer whose stats are ready (rebuild_global_stats).
// Never fails; leaves the final vocabulary, entries and merge log behind,
// or sets trainer.interrupted when the host asked it to stop.
void train_single(Trainer& trainer, const Switches& switches = Switches::from_environment());

// Differences between two statistics that can change a selection: keys
// with freq >= 2 in at least one of the maps. `kept` is meant to hold the
// keys of `full` with freq >= floor (see Trainer::stats_floor), so a key
// below the floor is not missing from it.
struct StatsDiff {
  size_t diff = 0, missing = 0, extra = 0;
  bool any() const { return diff || missing || extra; }
};
StatsDiff compare_stats(const StatsMap& full, const StatsMap& kept, uint32_t floor = 2);

}  // namespace tarvex
