// Selection: which key the next merge takes. Three ways, one answer: the
// best admissible key of the statistics with freq >= 2 in the order of
// `better` (through the heap, through a pool of high scorers, or by a scan).
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "train/heap.hpp"
#include "train/stats.hpp"

namespace tarvex {

struct Trainer;

using Candidate = std::pair<SeqKey, Stat>;

// Keys that may hold the best score, for selection without the heap: every
// key of stats whose score is at least `floor` is listed, with a score at
// least its current one (the list may also hold repeats, and keys that fell
// below the floor or left stats). The list is a max-heap in the order of
// `better`, so a selection looks only at the top until it finds a key whose
// listed score is its current one, and rescans the map only when the list
// holds no admissible key at or above the floor. Scores only rise through
// additions, and whatever updates the statistics lists every key whose
// score rises to the floor with its new score, so a listed score never
// falls below the current one.
struct ScanPool {
  std::vector<HeapEntry> listed;
  uint64_t floor = 0;
  bool active = false;
  size_t target = 4096;  // keys to list at a refill (tests use a few)
  size_t distinct = 0;   // keys listed at the last refill

  // Lists a key whose score rose, when the pool is in use and it clears the floor.
  void list_if_high(const SeqKey& k, const Stat& s);
};

// The best admissible key of freq >= 2 by a parallel scan of stats.
std::optional<Candidate> scan_best(const Trainer& trainer, size_t effective_size);

// The same result as scan_best, from the pool of high-scoring keys; scans
// the whole map only to (re)fill the pool.
std::optional<Candidate> pool_best(const Trainer& trainer, ScanPool& pool, size_t effective_size);

// How a training loop picks: the heap (kept by offers as statistics
// change), the pool (kept by listing keys whose score rose), or a scan of
// statistics that were counted afresh.
struct Selector {
  enum class Mode { kHeap, kPool, kScan };
  Mode mode = Mode::kPool;
  ScanPool pool;

  explicit Selector(Mode m = Mode::kPool) : mode(m) {}
  // After trainer.stats was replaced as a whole.
  void reset(Trainer& t);
  // Keys whose count rose, for the pool.
  void rose(const std::vector<Candidate>& keys);
  std::optional<Candidate> pick(Trainer& t);
};

}  // namespace tarvex
