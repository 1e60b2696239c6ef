// The statistics' floor: the single-process trainer stores only keys whose
// freq reaches it (see Trainer::stats_floor). Keys far below the best score
// cannot be chosen for many steps, and the first steps, which merge the
// most occurrences, then move far fewer stored keys. The floor comes down
// (with a recount) whenever the best stored key no longer provably beats
// every key left out, so every step chooses what full statistics would. A
// wrong guess of where to put it costs a recount, never a different choice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "train/select.hpp"

namespace tarvex {

struct Trainer;

// The floor a run starts from when the best score is `best_score`: what is
// left out scores at most a stats_floor_span-th of it. 2 (every selectable
// key) when `keep_every_key`.
uint32_t start_floor(const Trainer& trainer, uint64_t best_score, bool keep_every_key);

// Whether the floor is off: stats_floor_span 0, no window lengths, or the
// caller traces a key's stored value (keep_every_key).
bool floor_off(const Trainer& trainer, bool keep_every_key);

// The floor for a best score, with the room start_floor leaves.
uint32_t floor_for(const Trainer& trainer, uint64_t best_score);
// The same rule from its parts: `longest` is the longest window length and
// `span` the trainer's stats_floor_span (a worker has no trainer).
uint32_t floor_for_span(uint64_t best_score, size_t longest, uint64_t span);

// When a pick does not provably beat every key left out of stats (the
// floor is above 2 and the pick's score is not above unstored_bound), the
// lower floor to recount at before picking again; nothing when the pick
// stands. `step` is the step about to be made.
std::optional<uint32_t> floor_to_lower(const Trainer& trainer, const std::optional<Candidate>& chosen, size_t step);

// The most any key left out of stats can score: freq below the floor, at
// the longest length. A best above it is the best of full statistics.
uint64_t unstored_bound(const Trainer& trainer);

// The floor to come down to when the best stored score no longer clears
// unstored_bound, with `left` merges still to make.
uint32_t lowered_floor(const Trainer& trainer, uint64_t best_score, size_t left);

// Merges still to make after `step` merges: to the aim, when one is set,
// and to num_merges.
size_t merges_left(const Trainer& trainer, size_t step);

}  // namespace tarvex
