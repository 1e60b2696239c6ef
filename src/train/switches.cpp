/*
 * Builds the run's Switches from environment variables, each read once here: flags through
 * env_flag, DEBUG_PAIR and MP_BUCKETS through env_string, MP_RECOMP_EVERY through env_unsigned.
 */
#include "train/switches.hpp"

#include "util/env.hpp"

namespace tarvex {

Switches Switches::from_environment() {
  Switches s;
  s.verify_stats = env_flag("VERIFY_STATS");
  s.verify_pre = env_flag("VERIFY_PRE");
  // "A,B" or "A,B,..." (what follows a second comma is ignored).
  if (std::optional<std::string> v = env_string("DEBUG_PAIR")) {
    // A value with no comma still sets debug_pair_set but leaves debug_pair empty.
    s.debug_pair_set = true;
    const size_t comma = v->find(',');
    if (comma != std::string::npos) {
      // For "x,y,z": comma is 1, end is 3, so the second name is substr(2, 1), which is "y".
      const size_t end = v->find(',', comma + 1);
      s.debug_pair.emplace(v->substr(0, comma),
                           v->substr(comma + 1, end == std::string::npos ? std::string::npos : end - comma - 1));
    }
  }
  s.mp_use_heap = env_flag("MP_USE_HEAP");
  s.force_incremental = env_flag("MP_FORCE_INCREMENTAL");
  s.no_incremental = env_flag("MP_FULL_RECOMPUTE") || env_flag("MP_NO_INCREMENTAL");
  s.no_diff = env_flag("MP_NO_DIFF") || env_flag("MP_LOW_MEM");
  // With force_incremental set, recomp_every stays 0 whatever MP_RECOMP_EVERY holds.
  if (!s.force_incremental) s.recomp_every = env_unsigned("MP_RECOMP_EVERY").value_or(0);
  s.verify_mp = env_flag("VERIFY_STATS_MP");
  s.verify_mp_verbose = env_flag("VERIFY_STATS_MP_VERBOSE");
  s.final_rebuild = env_flag("FINAL_REBUILD_GLOBAL_STATS");
  s.bucket_files = env_string("MP_BUCKETS").has_value();
  return s;
}

}  // namespace tarvex
