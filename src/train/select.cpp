#include "train/select.hpp"

#include <algorithm>
#include <bit>

#include "train/admissible.hpp"
#include "train/trainer.hpp"
#include "util/thread_pool.hpp"

namespace tarvex {

namespace {

constexpr size_t kNoSlot = SIZE_MAX;

// Fills the pool with every key of freq >= 2 whose score is at least a
// power of two chosen so that about pool.target keys qualify, and below
// `below` (the floor that just failed).
void refill_pool(const StatsMap& stats, ScanPool& pool, uint64_t below) {
  size_t at_least[66] = {};  // at_least[b]: keys with score >= 2^b (b = 0..64; [65] = 0)
  stats.for_each([&](const SeqKey&, const Stat& s) {
    if (s.freq >= 2) ++at_least[std::bit_width(s.score)];  // bit_width: 0 for score 0
  });
  for (int b = 64; b >= 0; --b) at_least[b] += at_least[b + 1];
  // at_least[b] now counts keys with bit_width >= b, i.e. score >= 2^(b-1).
  uint64_t floor = 0;
  for (int b = 64; b >= 1; --b) {
    uint64_t t = uint64_t{1} << (b - 1);
    if (t >= below) continue;
    if (at_least[b] >= pool.target) {
      floor = t;
      break;
    }
  }
  pool.listed.clear();
  stats.for_each([&](const SeqKey& k, const Stat& s) {
    if (s.freq >= 2 && s.score >= floor) pool.listed.push_back(HeapEntry{s.score, k});
  });
  std::make_heap(pool.listed.begin(), pool.listed.end(), heap_below);
  pool.floor = floor;
  pool.active = true;
  pool.distinct = pool.listed.size();
}

}  // namespace

void ScanPool::list_if_high(const SeqKey& k, const Stat& s) {
  if (!active || s.score < floor) return;
  listed.push_back(HeapEntry{s.score, k});
  std::push_heap(listed.begin(), listed.end(), heap_below);
}

std::optional<Candidate> scan_best(const Trainer& trainer, size_t effective_size) {
  const StatsMap& stats = trainer.stats;
  ThreadPool& pool = ThreadPool::global();
  const size_t cap = stats.capacity();
  auto beats = [&](size_t a, size_t b) {  // slot a better than slot b
    return b == kNoSlot ||
           better(stats.key_at(a).ids(), stats.value_at(a).score, stats.key_at(b).ids(), stats.value_at(b).score);
  };
  // Each task keeps its own best slot; the partial bests are reduced with
  // the same total order, so the result is the unique best.
  size_t best = map_reduce<size_t>(
      pool, cap, cap < 4096 ? 1 : pool.size() * 4,
      [&](size_t b, size_t e) {
        size_t top = kNoSlot;
        for (size_t i = b; i < e; ++i) {
          if (!stats.occupied(i)) continue;
          const Stat& s = stats.value_at(i);
          if (s.freq < 2) continue;
          if (top != kNoSlot && s.score < stats.value_at(top).score) continue;
          // Admissibility is the costly test: only for keys that would win.
          if (!beats(i, top)) continue;
          if (!is_admissible(stats.key_at(i).ids(), trainer.vocab, trainer.config, effective_size)) continue;
          top = i;
        }
        return top;
      },
      [&](size_t& acc, size_t& part) {
        if (part != kNoSlot && beats(part, acc)) acc = part;
      });
  if (cap == 0 || best == kNoSlot) return std::nullopt;
  return std::make_pair(stats.key_at(best), stats.value_at(best));
}

std::optional<Candidate> pool_best(const Trainer& trainer, ScanPool& pool, size_t effective_size) {
  // Repeats pile up as scores rise step after step; a refill sheds them.
  if (!pool.active || pool.listed.size() > 2 * pool.distinct + 4096) refill_pool(trainer.stats, pool, UINT64_MAX);
  std::vector<HeapEntry>& heap = pool.listed;
  auto push = [&](HeapEntry&& e) {
    heap.push_back(std::move(e));
    std::push_heap(heap.begin(), heap.end(), heap_below);
  };
  for (;;) {
    // Keys whose listed score is their current one but which are not
    // admissible now stay listed: the vocabulary may grow into them.
    std::vector<HeapEntry> waiting;
    std::optional<Candidate> best;
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), heap_below);
      HeapEntry e = std::move(heap.back());
      heap.pop_back();
      const Stat* s = trainer.stats.find(e.key.ids());
      // Gone or below the floor: listed again if it rises to the floor.
      if (!s || s->freq < 2 || s->score < pool.floor) continue;
      if (s->score != e.score) {
        e.score = s->score;
        push(std::move(e));
        continue;
      }
      // Every key listed above this one scores less than it is listed
      // at, so this is the best key whose listed score is current: the best
      // admissible one if it is admissible.
      const bool ok = is_admissible(e.key.ids(), trainer.vocab, trainer.config, effective_size);
      if (ok) best = std::make_pair(e.key, *s);
      // A key that no vocabulary size makes admissible (only the hold on
      // tokens spanning words lifts as the vocabulary grows) leaves the
      // pool: kept, it would be popped and pushed again at every step, and
      // with a filter on, the best scorers are mostly such keys. It comes
      // back only if its score rises or the pool is refilled, and then
      // leaves again at its first pop.
      if (ok || is_admissible(e.key.ids(), trainer.vocab, trainer.config, SIZE_MAX)) waiting.push_back(std::move(e));
      if (ok) break;
    }
    for (HeapEntry& e : waiting) push(std::move(e));
    // Every key outside the pool scores below the floor, so a best at or
    // above it is the best of the whole map.
    if (best) return best;
    if (pool.floor == 0) return std::nullopt;  // the pool held every key
    refill_pool(trainer.stats, pool, pool.floor);
  }
}

void Selector::reset(Trainer& t) {
  pool.listed.clear();
  pool.active = false;
  if (mode == Mode::kHeap)
    build_heap(t);
  else
    std::vector<HeapEntry>().swap(t.heap);
}

void Selector::rose(const std::vector<Candidate>& keys) {
  if (mode != Mode::kPool) return;
  for (const auto& [k, s] : keys) pool.list_if_high(k, s);
}

std::optional<Candidate> Selector::pick(Trainer& t) {
  const size_t eff = effective_vocab_size(t.vocab);
  switch (mode) {
    case Mode::kHeap: {
      // Candidates spanning words were left out while the vocabulary was
      // below cross_word_start_vocab; once it is reached, build again so
      // they compete. Stale hints are also shed when they outgrow the map.
      const bool held_back = t.config.cross_word_start_vocab > t.heap_built_vocab && eff >= t.config.cross_word_start_vocab;
      if (held_back || t.heap.size() > 2 * t.stats.size() + 4096) build_heap(t);
      return pop_best(t);
    }
    case Mode::kPool:
      return pool_best(t, pool, eff);
    case Mode::kScan:
      return scan_best(t, eff);
  }
  return std::nullopt;
}

}  // namespace tarvex
