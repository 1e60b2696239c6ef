#include "train/fold_sink.hpp"

#include <tuple>

#include "train/admissible.hpp"
#include "train/select.hpp"
#include "train/trainer.hpp"

namespace tarvex {

namespace {

// Visits m's pairs in slot order as fn(key, value, hash). The hashes of a
// batch are computed first and their first probe into `target` prefetched,
// so the batch's cache misses on the big map overlap instead of queueing.
// fn may change `target` (a prefetch is only a hint) but not m.
template <typename Fn>
void for_each_prefetched(const StatsMap& m, const StatsMap& target, Fn&& fn) {
  constexpr size_t kBatch = 16;
  size_t slot[kBatch];
  uint64_t hash[kBatch];
  size_t n = 0;
  auto flush = [&] {
    for (size_t j = 0; j < n; ++j) fn(m.key_at(slot[j]), m.value_at(slot[j]), hash[j]);
    n = 0;
  };
  for (size_t i = 0; i < m.capacity(); ++i) {
    if (!m.occupied(i)) continue;
    hash[n] = hash_ids(m.key_at(i).ids());
    target.prefetch(hash[n]);
    slot[n++] = i;
    if (n == kBatch) flush();
  }
  flush();
}

// Adds part into acc and empties part, keeping its table for the next step.
void sum_into(StatsMap& acc, StatsMap& part) {
  if (part.size() > acc.size()) acc.swap(part);
  acc.reserve(acc.size() + part.size());  // no growth while summing
  for_each_prefetched(part, acc, [&](const SeqKey& k, const Stat& v, uint64_t h) {
    Stat& st = *acc.find_or_insert_hashed(k.ids(), h, [] { return Stat{}; }).first;
    st.freq = sat_add_u32(st.freq, v.freq);
    st.score = sat_add_u64(st.score, v.score);
  });
  part.reset();
}

// Takes f occurrences of one removed window (n - 1 tokens each) off its
// stored Stat, both floored at 0. Subtractions floored at 0 compose into the
// floored subtraction of their sum, so this gives what subtracting the
// step's summed removed map would. Stored keys hold exact counts, so the
// floor is a guard only. `shared`: other tasks may hit the same Stat, so
// the update is atomic. Returns whether this subtraction took freq from the
// floor or above to below it, which happens once per key and step, so each
// fallen key is listed by exactly one task.
bool subtract_window(Stat& st, uint32_t f, uint64_t d_score, bool shared, uint32_t floor) {
  if (!shared) {
    uint32_t old = st.freq;
    st.freq = old > f ? old - f : 0;
    st.score = st.score > d_score ? st.score - d_score : 0;
    return old >= floor && st.freq < floor;
  }
  std::atomic_ref<uint32_t> freq(st.freq);
  uint32_t old = freq.load(std::memory_order_relaxed), now;
  do {
    now = old > f ? old - f : 0;
  } while (!freq.compare_exchange_weak(old, now, std::memory_order_relaxed));
  std::atomic_ref<uint64_t> score(st.score);
  uint64_t old_score = score.load(std::memory_order_relaxed), new_score;
  do {
    new_score = old_score > d_score ? old_score - d_score : 0;
  } while (!score.compare_exchange_weak(old_score, new_score, std::memory_order_relaxed));
  return old >= floor && now < floor;
}

// What applying one shard's added deltas leaves for the sequential pass.
struct ShardEdits {
  std::vector<std::tuple<const SeqKey*, uint64_t, Stat>> insert;  // key, hash, value
  std::vector<std::pair<const SeqKey*, Stat>> listed;            // keys kept or inserted, with their new value
  std::vector<HeapEntry> offers;
};

// Adds one shard's summed added windows to stats. Every added window holds
// the new token, so unless that token was already in use (`reused`) no added
// key is stored yet and the lookup is skipped: a key enters with a total at
// the floor or above and is otherwise left out (its total is then its whole
// count). A stored key (reused case) gets its total whatever its size; if it
// fell below the floor in this step it is on the step's list of fallen keys,
// which settles it after all additions, so a key that loses and regains
// occurrences in one step keeps its exact net count.
//
// Runs for all shards at once while nothing inserts into or erases from
// stats: a key lives in exactly one shard, so each stored value is written
// by one thread only, and the other threads' probes read control bytes and
// keys, never values. Inserts, which move slots, are left in `edits`.
void apply_added(const Trainer& trainer, StatsMap& stats, const StatsMap& added, bool reused, bool offer,
                 size_t eff, ShardEdits& edits) {
  const uint32_t floor = trainer.stats_floor;
  auto settle = [&](const SeqKey& k, const Stat& d, uint64_t h) {
    Stat now;
    if (Stat* s = reused ? stats.find_hashed(k.ids(), h) : nullptr) {
      s->freq = sat_add_u32(s->freq, d.freq);
      s->score = sat_add_u64(s->score, d.score);
      if (s->freq < floor) return;
      now = *s;
    } else {
      if (d.freq < floor) return;
      now = d;
      edits.insert.emplace_back(&k, h, now);
    }
    edits.listed.emplace_back(&k, now);
    // Offered after the addition, so keys new in this step reach the heap.
    if (offer && is_admissible(k.ids(), trainer.vocab, trainer.config, eff))
      edits.offers.push_back(HeapEntry{now.score, k});
  };
  if (reused) {
    for_each_prefetched(added, stats, settle);
  } else {
    added.for_each([&](const SeqKey& k, const Stat& d) {
      if (d.freq >= floor) settle(k, d, hash_ids(k.ids()));
    });
  }
}

// Orders key edits of stats by home slot (the table's multiplicative hash
// before its shift), then by ids: the table is then walked front to back
// instead of at random, and the order, hence the table's layout, does not
// depend on which task produced which edit.
uint64_t home_order(uint64_t h) { return h * 0x9E3779B97F4A7C15ULL; }
bool ids_less(std::span<const TokenId> a, std::span<const TokenId> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// The sequential rest of the update, shard by shard.
void apply_edits(Trainer& trainer, std::vector<ShardEdits>& edits, ScanPool* pool, std::vector<SeqKey>* inserted) {
  for (ShardEdits& e : edits) {
    std::sort(e.insert.begin(), e.insert.end(), [](const auto& a, const auto& b) {
      uint64_t ha = home_order(std::get<1>(a)), hb = home_order(std::get<1>(b));
      if (ha != hb) return ha < hb;
      return ids_less(std::get<0>(a)->ids(), std::get<0>(b)->ids());
    });
    for (const auto& [k, h, v] : e.insert) {
      *trainer.stats.find_or_insert_hashed(k->ids(), h, [] { return Stat{}; }).first = v;
      if (inserted) inserted->push_back(*k);
    }
    for (const auto& [k, v] : e.listed) if (pool) pool->list_if_high(*k, v);
    for (HeapEntry& he : e.offers) {
      trainer.heap.push_back(std::move(he));
      std::push_heap(trainer.heap.begin(), trainer.heap.end(), heap_below);
    }
  }
}

// Adds to each key of `exact` its windows in the entries listed in
// `holders`. Every key holds the token `id`, so only the windows over one
// of its positions are looked up, each window once however many of the
// token it holds.
void count_holders(const std::vector<SeqEntry>& entries, const std::vector<size_t>& n_values,
                   const std::vector<uint32_t>& holders, TokenId id, StatsMap& exact) {
  std::vector<size_t> at;
  for (uint32_t i : holders) {
    const SeqEntry& e = entries[i];
    if (!e.freq) continue;
    const size_t L = e.tokens.size();
    at.clear();
    for (size_t x = 0; x < L; ++x)
      if (e.tokens[x] == id) at.push_back(x);
    for (size_t n : n_values) {
      if (n > L) continue;
      size_t next = 0;  // first start not yet looked up
      for (size_t x : at) {
        size_t lo = std::max(x + 1 >= n ? x + 1 - n : 0, next), hi = std::min(x, L - n);
        for (size_t s = lo; s <= hi; ++s)
          if (Stat* st = exact.find(std::span<const TokenId>(e.tokens.data() + s, n))) {
            st->freq = sat_add_u32(st->freq, e.freq);
            st->score = sat_add_u64(st->score, sat_mul_u64(n - 1, e.freq));
          }
        next = std::max(next, hi + 1);
      }
    }
  }
}

}  // namespace

void FoldSink::Task::settle(const Held& x) {
  if (subtract_window(stats->value_at(x.at), x.f, x.score, shared, floor)) fallen.push_back(x.at);
}

void FoldSink::begin(size_t tasks, bool reused, TokenId new_id) {
  shards_ = tasks;
  reused_ = reused;
  new_id_ = new_id;
  // Task r's added shards at scratch[shards * r ..].
  if (scratch_.size() < shards_ * tasks) scratch_.resize(shards_ * tasks);
  parts_.assign(tasks, Task{});
  for (size_t r = 0; r < tasks; ++r) {
    Task& t = parts_[r];
    t.stats = &trainer_.stats;
    t.shard_maps = &scratch_[shards_ * r];
    t.shards = shards_;
    t.floor = trainer_.stats_floor;
    t.shared = tasks > 1;
    t.reused = reused;
    t.new_id = new_id;
    t.held.assign(t.shared ? size_t{1} << Task::kHeldBits : 0, Task::Held{});
  }
}

void FoldSink::settle(ThreadPool& pool) {
  // Shard s of every task into task 0's shard s, then the shard's added
  // deltas into stats, each shard on its own thread (see apply_added for
  // why the writes do not collide).
  const bool offer = offer_heap_;
  const size_t eff = offer ? effective_vocab_size(trainer_.vocab) : 0;
  std::vector<ShardEdits> edits(shards_);
  pool.parallel_for(shards_, [&](size_t sh) {
    for (size_t r = 1; r < parts_.size(); ++r) sum_into(parts_[0].shard_maps[sh], parts_[r].shard_maps[sh]);
    apply_added(trainer_, trainer_.stats, parts_[0].shard_maps[sh], reused_, offer, eff, edits[sh]);
  });
  // The keys that fell below the floor and stayed there are buried, not
  // erased: nothing moves, so the slots the tasks listed stay valid, and no
  // run of the table is shifted per key (sweeping the buried slots out now
  // and then costs far less).
  for (const Task& t : parts_)
    for (size_t at : t.fallen)
      if (trainer_.stats.value_at(at).freq < trainer_.stats_floor) trainer_.stats.bury_at(at);
  apply_edits(trainer_, edits, pool_, inserted_);
}

std::vector<SeqKey> FoldSink::recount_keys() const {
  std::vector<SeqKey> keys;
  for (const Task& t : parts_) keys.insert(keys.end(), t.removed_holding_new.begin(), t.removed_holding_new.end());
  for (size_t sh = 0; sh < shards_; ++sh)
    parts_[0].shard_maps[sh].for_each([&](const SeqKey& k, const Stat&) {
      if (std::find(k.ids().begin(), k.ids().end(), new_id_) != k.ids().end()) keys.push_back(k);
    });
  std::sort(keys.begin(), keys.end(), [](const SeqKey& a, const SeqKey& b) { return ids_less(a.ids(), b.ids()); });
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

void FoldSink::apply_exact(std::span<const SeqKey> keys, std::span<const uint64_t> freqs) {
  const size_t eff = offer_heap_ ? effective_vocab_size(trainer_.vocab) : 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    const SeqKey& k = keys[i];
    const uint32_t f = static_cast<uint32_t>(std::min<uint64_t>(freqs[i], UINT32_MAX));
    if (f >= trainer_.stats_floor) {
      const Stat v{f, sat_mul_u64(k.size() - 1, f)};
      trainer_.stats[k.ids()] = v;
      if (inserted_) inserted_->push_back(k);
      if (pool_) pool_->list_if_high(k, v);
      if (offer_heap_) push_candidate(trainer_, k.ids(), eff);
    } else {
      trainer_.stats.erase(k.ids());
    }
  }
}

void FoldSink::done() {
  for (StatsMap& m : scratch_) m.reset();
  parts_.clear();
}

void FoldSink::after_regroup(const std::vector<SeqEntry>& entries, const EntryIndex& index) {
  if (reused_) {
    const std::vector<SeqKey> keys = recount_keys();
    if (!keys.empty()) {
      StatsMap exact;
      exact.reserve(keys.size());
      for (const SeqKey& k : keys) exact[k.ids()];
      count_holders(entries, trainer_.config.n_values, index.holders, new_id_, exact);
      std::vector<uint64_t> freqs;
      freqs.reserve(keys.size());
      for (const SeqKey& k : keys) freqs.push_back(exact.find(k.ids())->freq);
      apply_exact(keys, freqs);
    }
  }
  done();
}

}  // namespace tarvex
