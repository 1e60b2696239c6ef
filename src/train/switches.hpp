// The environment switches of a training run, read once when the run
// starts: a switch changed while a run goes on does not change that run,
// and each is read at this one place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tarvex {

struct Switches {
  // Single-process self-checks and tracing.
  bool verify_stats = false;  // VERIFY_STATS: recount after every merge
  bool verify_pre = false;    // VERIFY_PRE: recount before every pick
  // DEBUG_PAIR=A,B: the pair traced at every step. Set at all, it makes
  // the trainer keep every key, so that the pair's stored value is its count.
  bool debug_pair_set = false;
  std::optional<std::pair<std::string, std::string>> debug_pair;

  // Multi-process statistics.
  bool mp_use_heap = false;        // MP_USE_HEAP
  bool force_incremental = false;  // MP_FORCE_INCREMENTAL
  bool no_incremental = false;     // MP_FULL_RECOMPUTE or MP_NO_INCREMENTAL
  bool no_diff = false;            // MP_NO_DIFF or MP_LOW_MEM
  uint64_t recomp_every = 0;       // MP_RECOMP_EVERY (ignored when forced incremental)
  bool verify_mp = false;          // VERIFY_STATS_MP
  bool verify_mp_verbose = false;  // VERIFY_STATS_MP_VERBOSE
  bool final_rebuild = false;      // FINAL_REBUILD_GLOBAL_STATS
  // MP_BUCKETS set (whatever its value): each step's changes travel through
  // bucket files instead of the workers' replies.
  bool bucket_files = false;

  // No diff files and no incremental statistics, unless forced.
  bool low_mem() const { return !force_incremental && no_diff; }

  static Switches from_environment();
};

}  // namespace tarvex
