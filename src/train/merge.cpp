#include "train/merge.hpp"

#include <algorithm>
#include <chrono>

#include "log/logger.hpp"
#include "train/fold_sink.hpp"
#include "train/merge_step.hpp"
#include "train/trainer.hpp"

namespace tarvex {

namespace {

// Entries whose sequences are equal are combined into the one with the
// lowest index; the others are left dead (freq 0, no tokens). Sorting by
// (hash, sequence, index) makes the survivor independent of visiting order.
// `keyed` holds (hash of the entry's tokens, entry index) pairs.
size_t regroup(std::vector<SeqEntry>& entries, std::vector<std::pair<uint64_t, uint32_t>> keyed) {
  if (keyed.size() < 2) return 0;
  size_t gone_count = 0;
  std::erase_if(keyed, [&](const auto& k) { return !entries[k.second].freq; });
  std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    const auto& ta = entries[a.second].tokens;
    const auto& tb = entries[b.second].tokens;
    if (ta != tb) return ta < tb;
    return a.second < b.second;
  });
  for (size_t i = 0; i < keyed.size();) {
    size_t j = i + 1;
    SeqEntry& keep = entries[keyed[i].second];
    while (j < keyed.size() && keyed[j].first == keyed[i].first && entries[keyed[j].second].tokens == keep.tokens) {
      SeqEntry& gone = entries[keyed[j].second];
      keep.freq = sat_add_u32(keep.freq, gone.freq);
      gone.freq = 0;
      std::vector<TokenId>().swap(gone.tokens);
      ++gone_count;
      ++j;
    }
    i = j;
  }
  return gone_count;
}


std::vector<uint32_t> sorted_unique(std::vector<uint32_t> v) {
  // Lists are mostly still in the entry order the index was built in (the
  // big ones of the first steps always are): checking is far cheaper than
  // sorting them again.
  if (!std::is_sorted(v.begin(), v.end())) std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

}  // namespace

std::vector<uint32_t> entries_holding(const std::vector<SeqEntry>& entries, TokenId id) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < entries.size(); ++i) {
    const SeqEntry& e = entries[i];
    if (e.freq && std::find(e.tokens.begin(), e.tokens.end(), id) != e.tokens.end())
      out.push_back(static_cast<uint32_t>(i));
  }
  return out;
}

MergeCandidates take_candidates(const std::vector<SeqEntry>& entries, EntryIndex& index, std::span<const TokenId> key,
                                TokenId new_id, size_t vocab_size) {
  MergeCandidates c;
  size_t need = std::max<size_t>(vocab_size, size_t{new_id} + 1);
  for (TokenId t : key) need = std::max<size_t>(need, size_t{t} + 1);
  if (index.in_use.size() < need) index.in_use.resize(need, 0);
  c.reused = index.in_use[new_id] != 0;
  if (key.size() < 2) {
    // A one-id key has no pair; the entries holding its token are the list.
    if (!key.empty()) c.entries = entries_holding(entries, key[0]);
    return c;
  }
  // The entries listed for the key's least listed pair (the first such
  // pair on a tie).
  size_t at = 0;
  uint32_t scan_list = index.pair_list(EntryIndex::pair_code(key[0], key[1]));
  for (size_t j = 1; j + 1 < key.size(); ++j) {
    uint32_t l = index.pair_list(EntryIndex::pair_code(key[j], key[j + 1]));
    if (index.pair_lists[l].size() < index.pair_lists[scan_list].size()) scan_list = l, at = j;
  }
  c.scan_list = scan_list;
  c.scan_a = key[at];
  c.scan_b = key[at + 1];
  const SmallList& listed = index.pair_lists[scan_list];
  c.entries = sorted_unique(std::vector<uint32_t>(listed.begin(), listed.end()));
  index.listed -= listed.size();
  index.pair_lists[scan_list].clear();
  return c;
}

size_t relist_and_regroup(std::vector<SeqEntry>& entries, EntryIndex& index, const MergeCandidates& c,
                          TokenId new_id, const MergeRewrites& done) {
  if (c.scan_list != MergeCandidates::kNoList) {
    index.pair_lists[c.scan_list].append(done.still_holding.begin(), done.still_holding.end());
    index.listed += done.still_holding.size();
  }
  for (auto [code, i] : done.new_pairs) index.list_pair(code, i);
  if (index.in_use.size() <= new_id) index.in_use.resize(size_t{new_id} + 1, 0);
  if (!done.rewritten.empty()) index.in_use[new_id] = 1;
  index.holders.clear();

  // Regroup. With a brand-new token nothing can have become equal: no
  // entry held the token, so expanding each occurrence of it back into the
  // key undoes the rewrite, and distinct entries (they are kept distinct)
  // stay distinct. A re-created token can make an entry equal to one that
  // already held it.
  if (!c.reused) return 0;
  std::vector<uint32_t> holding = entries_holding(entries, new_id);
  std::vector<std::pair<uint64_t, uint32_t>> keyed;
  keyed.reserve(holding.size());
  for (uint32_t i : holding) keyed.emplace_back(hash_ids(entries[i].tokens), i);
  const size_t gone = regroup(entries, std::move(keyed));
  std::erase_if(holding, [&](uint32_t i) { return !entries[i].freq; });
  index.holders = std::move(holding);
  return gone;
}

EntryMergeResult merge_entry(std::span<const TokenId> tokens, std::span<const TokenId> key, TokenId new_id,
                             const std::vector<size_t>& n_values) {
  EntryMergeResult r;
  auto count = [](StatsMap& m, std::span<const TokenId> w) {
    Stat& st = m[w];
    st.freq += 1;
    st.score += w.size() - 1;
  };
  bool hit = merge_windows(
      tokens, key, new_id, n_values, r.tokens, [&](std::span<const TokenId> w) { count(r.removed, w); },
      [&](std::span<const TokenId> w, size_t, size_t) { count(r.added, w); });
  if (!hit) r.tokens.assign(tokens.begin(), tokens.end());
  return r;
}

uint32_t EntryIndex::pair_list(uint64_t code) {
  const size_t owner = pair_owner(code);
  if (owner >= pair_slots.size()) pair_slots.resize(owner + 1);
  auto [slot, made] =
      pair_slots[owner].find_or_insert(pair_sub(code), [&] { return static_cast<uint32_t>(pair_lists.size()); });
  if (made) pair_lists.emplace_back();
  return *slot;
}

const SmallList* EntryIndex::find_pair(uint64_t code) const {
  const size_t owner = pair_owner(code);
  if (owner >= pair_slots.size()) return nullptr;
  const uint32_t* slot = pair_slots[owner].find(pair_sub(code));
  return slot ? &pair_lists[*slot] : nullptr;
}

void EntryIndex::list_pair(uint64_t code, uint32_t i) {
  SmallList& list = pair_lists[pair_list(code)];
  if (list.empty() || list.back() != i) {
    list.push_back(i);
    ++listed;
  }
}

void EntryIndex::tidy(const std::vector<SeqEntry>& entries, ThreadPool& pool) {
  if (++steps_untidied < tidy_every) return;
  steps_untidied = 0;
  size_t live = 0;  // an upper bound on the live listings: the entries' adjacent pairs
  for (const SeqEntry& e : entries)
    if (e.freq && e.tokens.size() > 1) live += e.tokens.size() - 1;
  if (listed <= 2 * live + tidy_slack) return;
  const auto start = std::chrono::steady_clock::now();
  const size_t was = listed;
  relist(entries, pool);
  ++relists;
  log_debug("index", "relisted " + std::to_string(was) + " -> " + std::to_string(listed) + " listings (" +
                         std::to_string(live) + " adjacent pairs) elapsed=" + fmt_secs(secs_since(start), 3) + "s");
}

EntryIndex EntryIndex::build(const std::vector<SeqEntry>& entries, size_t vocab_size, size_t num_workers) {
  EntryIndex ix;
  with_pool(num_workers, [&](ThreadPool& pool) { ix = build(entries, vocab_size, pool); });
  return ix;
}

EntryIndex EntryIndex::build(const std::vector<SeqEntry>& entries, size_t vocab_size, ThreadPool& pool) {
  EntryIndex ix;
  TokenId top = 0;
  for (const SeqEntry& e : entries)
    for (TokenId t : e.tokens) top = std::max(top, t);
  ix.in_use.assign(std::max<size_t>(vocab_size, entries.empty() ? 0 : size_t{top} + 1), 0);
  for (const SeqEntry& e : entries)
    if (e.freq)
      for (TokenId id : e.tokens) ix.in_use[id] = 1;
  ix.relist(entries, pool);
  return ix;
}

void EntryIndex::relist(const std::vector<SeqEntry>& entries, ThreadPool& pool) {
  std::vector<FlatMap<uint32_t, uint32_t>>().swap(pair_slots);
  std::vector<SmallList>().swap(pair_lists);
  listed = 0;
  if (entries.empty()) return;
  // Each task takes a contiguous range of entries. It first counts, per
  // pair, the entries of its range that hold it; the counts give every
  // task its place in each list (tasks in range order, so every list comes
  // out in entry order, as one pass over all entries would make it); then
  // each task writes its entries there.
  struct Seen {
    uint32_t count = 0;
    uint32_t last = UINT32_MAX;  // the last entry that counted (then: that was written)
    uint32_t list = 0;
    uint32_t at = 0;             // where the task writes next
  };
  {
    std::vector<Range> ranges = split_range(entries.size(), entries.size() < 4096 ? 1 : pool.size());
    std::vector<FlatMap<uint64_t, Seen>> pairs(ranges.size());
    pool.parallel_for(ranges.size(), [&](size_t r) {
      FlatMap<uint64_t, Seen>& mine = pairs[r];
      for (size_t i = ranges[r].begin; i < ranges[r].end; ++i) {
        if (!entries[i].freq) continue;
        const std::vector<TokenId>& t = entries[i].tokens;
        const uint32_t me = static_cast<uint32_t>(i);
        for (size_t s = 0; s + 1 < t.size(); ++s) {
          Seen& x = mine[pair_code(t[s], t[s + 1])];
          if (x.last != me) x.last = me, ++x.count;
        }
      }
    });
    // Lists and places, in range order.
    std::vector<uint32_t> filled;  // per list: entries placed so far
    pair_slots.resize(in_use.size());
    for (size_t r = 0; r < ranges.size(); ++r)
      pairs[r].for_each([&](const uint64_t& code, Seen& x) {
        x.list = pair_list(code);
        if (x.list >= filled.size()) filled.resize(x.list + 1, 0);
        x.at = filled[x.list];
        filled[x.list] += x.count;
        x.last = UINT32_MAX;
      });
    for (size_t l = 0; l < filled.size(); ++l) {
      pair_lists[l].resize(filled[l]);
      listed += filled[l];
    }
    // Each task writes only its own places.
    pool.parallel_for(ranges.size(), [&](size_t r) {
      FlatMap<uint64_t, Seen>& mine = pairs[r];
      for (size_t i = ranges[r].begin; i < ranges[r].end; ++i) {
        if (!entries[i].freq) continue;
        const std::vector<TokenId>& t = entries[i].tokens;
        const uint32_t me = static_cast<uint32_t>(i);
        for (size_t s = 0; s + 1 < t.size(); ++s) {
          Seen& x = *mine.find(pair_code(t[s], t[s + 1]));
          if (x.last != me) x.last = me, pair_lists[x.list][x.at++] = me;
        }
      }
    });
  }
}

void apply_merge(Trainer& trainer, EntryIndex& index, std::span<const TokenId> key, TokenId new_id, ScanPool* pool) {
  if (key.size() < 2) return;  // the trainer's keys have two ids or more
  with_pool(trainer.config.num_workers, [&](ThreadPool& threads) {
    FoldSink sink(trainer, index.scratch, pool, trainer.config.use_heap);
    MergeStep<FoldSink> step(trainer.entries, index, key, new_id, trainer.config.n_values, trainer.vocab.size());
    step.run(threads, sink);
  });
}

void apply_merge(Trainer& trainer, std::span<const TokenId> key, TokenId new_id) {
  EntryIndex index = EntryIndex::build(trainer.entries, trainer.vocab.size(), trainer.config.num_workers);
  apply_merge(trainer, index, key, new_id);
  compact_entries(trainer.entries);
}

void lay_out_in_order(std::vector<SeqEntry>& entries) {
  // Every copy is made before any old sequence is freed, so the allocator
  // hands out fresh memory one block after the other instead of refilling
  // the holes the old ones leave.
  std::vector<std::vector<TokenId>> fresh(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) fresh[i].assign(entries[i].tokens.begin(), entries[i].tokens.end());
  for (size_t i = 0; i < entries.size(); ++i) entries[i].tokens.swap(fresh[i]);
}

void compact_entries(std::vector<SeqEntry>& entries) {
  entries.erase(std::remove_if(entries.begin(), entries.end(), [](const SeqEntry& e) { return e.freq == 0; }),
                entries.end());
}

}  // namespace tarvex