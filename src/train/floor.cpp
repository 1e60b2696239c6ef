#include "train/floor.hpp"

#include <algorithm>
#include <functional>
#include <vector>

#include "train/trainer.hpp"

namespace tarvex {

uint64_t unstored_bound(const Trainer& trainer) {
  return sat_mul_u64(trainer.config.n_values.back() - 1, trainer.stats_floor - 1);
}

// A larger span means fewer recounts and a fuller map while the floor lasts.
uint32_t floor_for_span(uint64_t best_score, size_t longest, uint64_t span) {
  const uint64_t per = std::max<uint64_t>(1, sat_mul_u64(longest > 0 ? longest - 1 : 0, span));
  return static_cast<uint32_t>(std::clamp<uint64_t>(best_score / per + 1, 2, UINT32_MAX));
}

uint32_t floor_for(const Trainer& trainer, uint64_t best_score) {
  return floor_for_span(best_score, trainer.config.n_values.back(), trainer.config.stats_floor_span);
}

std::optional<uint32_t> floor_to_lower(const Trainer& trainer, const std::optional<Candidate>& chosen, size_t step) {
  if (trainer.stats_floor <= 2 || (chosen && chosen->second.score > unstored_bound(trainer))) return std::nullopt;
  const uint64_t best = chosen ? chosen->second.score : 0;
  return std::min(trainer.stats_floor - 1, lowered_floor(trainer, best, merges_left(trainer, step)));
}

// floor_for leaves room for the best score to fall to a stats_floor_span-th
// of it, which near the end of a run is far more than the run will use: the
// `left` merges still to make take roughly the best `left` keys of now, so
// the left-th best stored score tells about where the run ends. The floor
// then goes no lower than what a best score of half that needs (merges also
// wear down the keys they overlap), and no lower than what this step's best
// needs with the same room. That spares counting, storing and updating the
// many keys of the lowest counts.
uint32_t lowered_floor(const Trainer& trainer, uint64_t best_score, size_t left) {
  const uint32_t floor = floor_for(trainer, best_score);
  if (left == 0 || trainer.stats.size() <= left) return floor;
  std::vector<uint64_t> scores;
  scores.reserve(trainer.stats.size());
  trainer.stats.for_each([&](const SeqKey&, const Stat& s) {
    if (s.freq >= 2) scores.push_back(s.score);
  });
  if (scores.size() <= left) return floor;
  std::nth_element(scores.begin(), scores.begin() + static_cast<ptrdiff_t>(left), scores.end(), std::greater<>());
  const uint64_t room = 2 * std::max<uint64_t>(1, trainer.config.n_values.back() - 1);
  const uint64_t guess = std::min(scores[left], best_score) / room + 1;
  return static_cast<uint32_t>(std::clamp<uint64_t>(guess, floor, UINT32_MAX));
}

size_t merges_left(const Trainer& trainer, size_t step) {
  size_t left = trainer.config.num_merges - std::min(trainer.config.num_merges, step);
  if (trainer.config.aim_token_num) {
    const size_t eff = effective_vocab_size(trainer.vocab);
    left = std::min(left, trainer.config.aim_token_num - std::min(trainer.config.aim_token_num, eff));
  }
  return left;
}

bool floor_off(const Trainer& trainer, bool keep_every_key) {
  return keep_every_key || trainer.config.n_values.empty() || trainer.config.stats_floor_span == 0;
}

uint32_t start_floor(const Trainer& trainer, uint64_t best_score, bool keep_every_key) {
  return floor_off(trainer, keep_every_key) ? 2 : floor_for(trainer, best_score);
}

}  // namespace tarvex
