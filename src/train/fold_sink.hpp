// The single-process trainer's merge sink: a step's windows folded into the
// floored statistics (Trainer::stats holds exactly the keys with freq at or
// above stats_floor, with exact counts), the selection structures kept up to
// date as they go.
#pragma once

#include <algorithm>
#include <atomic>
#include <span>
#include <vector>

#include "train/heap.hpp"
#include "train/merge.hpp"
#include "util/thread_pool.hpp"

namespace tarvex {

struct Trainer;
struct ScanPool;

// Which shard of a step's added windows a hash belongs to.
inline size_t shard_of(uint64_t h, size_t shards) { return static_cast<size_t>(((h >> 32) * shards) >> 32); }

class FoldSink {
 public:
  // One rewrite task's share. Removed windows are subtracted from stats on
  // the spot (only values change while the tasks run; no slot moves), so a
  // window whose key is not stored is known at once; added windows are
  // summed into delta maps (borrowed from the index's scratch), split into
  // shards by hash, so shard s of every task holds the same keys and the
  // shards can be summed and applied side by side.
  struct Task {
    static constexpr bool kPrunes = true;

    StatsMap* stats = nullptr;
    StatsMap* shard_maps = nullptr;  // this task's added windows, by shard
    size_t shards = 1;
    uint32_t floor = 2;
    bool shared = false;  // other tasks may hit the same Stat
    bool reused = false;  // the new token was in use before the step
    TokenId new_id = 0;
    std::vector<size_t> fallen;                // slots whose freq fell below the floor here
    std::vector<SeqKey> removed_holding_new;   // reused only: stored keys holding the token that lost windows

    void prefetch_removed(uint64_t h) const { stats->prefetch(h); }
    void prefetch_added(uint64_t h) const { shard_maps[shard_of(h, shards)].prefetch(h); }

    bool removed(std::span<const TokenId> w, uint64_t h, uint32_t f) {
      const size_t at = stats->find_index_hashed(w, h);
      if (at == StatsMap::npos) return false;
      take(at, f, sat_mul_u64(w.size() - 1, f));
      if (reused && std::find(w.begin(), w.end(), new_id) != w.end()) removed_holding_new.emplace_back(w);
      return true;
    }

    void added(std::span<const TokenId> w, uint64_t h, uint32_t f) {
      Stat& st = *shard_maps[shard_of(h, shards)].find_or_insert_hashed(w, h, [] { return Stat{}; }).first;
      st.freq = sat_add_u32(st.freq, f);
      st.score = sat_add_u64(st.score, sat_mul_u64(w.size() - 1, f));
    }

    // Subtracts what is still held back.
    void finish() {
      for (const Held& x : held)
        if (x.at != StatsMap::npos) settle(x);
      held.clear();
    }

    // With several tasks, removals are held back a while in a small table
    // by slot and summed there: the keys of a frequent merge's context (the
    // same few windows over and over) would otherwise have their Stat
    // written by both threads in turn, and the cache line would bounce
    // between cores on every window. Held-back sums are subtracted when
    // evicted and at the task's end; a floored subtraction of a sum equals
    // the floored subtractions one by one.
    struct Held {
      size_t at = StatsMap::npos;
      uint32_t f = 0;
      uint64_t score = 0;
    };
    static constexpr size_t kHeldBits = 10;
    std::vector<Held> held;

   private:
    void settle(const Held& x);
    void take(size_t at, uint32_t f, uint64_t score) {
      if (!shared) return settle(Held{at, f, score});
      Held& x = held[static_cast<size_t>((at * 0x9E3779B97F4A7C15ULL) >> (64 - kHeldBits))];
      if (x.at == at) {
        x.f = sat_add_u32(x.f, f);
        x.score = sat_add_u64(x.score, score);
        return;
      }
      if (x.at != StatsMap::npos) settle(x);
      x = Held{at, f, score};
    }
  };

  // `pool`, when given, is told of every key whose score rose; with
  // `offer_heap` the heap is offered every key that gained. `scratch`
  // holds the added-window maps between steps (an index's scratch).
  FoldSink(Trainer& trainer, std::vector<StatsMap>& scratch, ScanPool* pool, bool offer_heap)
      : trainer_(trainer), scratch_(scratch), pool_(pool), offer_heap_(offer_heap) {}
  // Every key this sink inserts into stats is also appended to `keys`
  // (a caller mirroring the stored set elsewhere).
  void record_inserted(std::vector<SeqKey>* keys) { inserted_ = keys; }

  size_t tasks(size_t candidates, const ThreadPool& pool) const { return candidates < 256 ? 1 : pool.size(); }
  void begin(size_t tasks, bool reused, TokenId new_id);
  Task& task(size_t r) { return parts_[r]; }
  // The added shards summed and applied, each on its own thread; then the
  // keys that fell below the floor and stayed there dropped, and the new
  // keys inserted (see fold_sink.cpp).
  void settle(ThreadPool& pool);
  // A re-created token: the keys the deltas cannot settle alone, recounted
  // from the entries that hold it (recount_keys, count_holders,
  // apply_exact); then done().
  void after_regroup(const std::vector<SeqEntry>& entries, const EntryIndex& index);

  // When the merged text was already a token, windows holding it existed
  // before this step, and a key that was below the floor (so not stored)
  // can have grown past it. The keys to recount: the stored keys holding
  // the token that lost windows in this step and the added keys holding it,
  // each with a zero count, in ascending key order.
  std::vector<SeqKey> recount_keys() const;
  // Their exact counts replace what stats holds: kept at the floor or
  // above, erased below it.
  void apply_exact(std::span<const SeqKey> keys, std::span<const uint64_t> freqs);
  // The step's maps emptied for the next.
  void done();

 private:
  Trainer& trainer_;
  std::vector<StatsMap>& scratch_;
  ScanPool* pool_;
  const bool offer_heap_;
  std::vector<SeqKey>* inserted_ = nullptr;
  std::vector<Task> parts_;
  size_t shards_ = 1;
  bool reused_ = false;
  TokenId new_id_ = 0;
};

}  // namespace tarvex
