// Merge application: rewriting entries with a new token and moving the
// statistics along without recounting the corpus.
#pragma once

#include <algorithm>
#include <span>
#include <vector>

#include "train/stats.hpp"
#include "util/small_list.hpp"
#include "util/thread_pool.hpp"

namespace tarvex {

struct Trainer;
struct ScanPool;

// The rewrite of one entry and the windows it changed.
struct EntryMergeResult {
  std::vector<TokenId> tokens;
  StatsMap removed;  // affected windows of the old sequence, each counted once
  StatsMap added;    // affected windows of the new sequence
  uint32_t freq = 0;
};

// The merge rule stated plainly, for tests to check the merge step against
// (MergeStep is the one that runs). Rewrites one sequence: non-overlapping
// occurrences of `key`, left to right,
// become `new_id`. Calls on_removed(window) for every distinct window of the
// old sequence that touches an occurrence and on_added(window, a, b) for
// every distinct window of the new sequence that holds a new token, for each
// length in n_values; [a, b] is the span of the old sequence the new window
// replaces (its new tokens expanded back to the key). `out` receives the new
// sequence. Returns whether the key occurred; when it did not, `out` is left
// untouched and no callback runs.
template <typename OnRemoved, typename OnAdded>
bool merge_windows(std::span<const TokenId> t, std::span<const TokenId> key, TokenId new_id,
                   const std::vector<size_t>& n_values, std::vector<TokenId>& out, OnRemoved&& on_removed,
                   OnAdded&& on_added);

// The per-entry rule on its own; never touches global state.
EntryMergeResult merge_entry(std::span<const TokenId> tokens, std::span<const TokenId> key, TokenId new_id,
                             const std::vector<size_t>& n_values);

// Where a merge step looks for its key. Two lists of entries (indices into
// trainer.entries):
// - per adjacent pair of ids, the entries that hold the pair. A step reads
//   the list of its key's least listed pair and prunes it, so it visits
//   little more than the entries that hold the key, not every entry that
//   holds one of its tokens;
// - per token id, whether some entry held it: a merge that re-creates a
//   token in use finds the entries holding it by a pass over the corpus.
//   That is rare (a handful of steps in a run, if any), while a list of
//   entries per token would cost four bytes per corpus position, as much
//   as the corpus itself, to serve those steps.
// Every live entry is listed under every pair it holds; lists may also name
// entries that lost them, or dead entries (freq 0, left by regrouping),
// which readers skip.
struct EntryIndex {
  std::vector<uint8_t> in_use;  // token id -> 1 once an entry held it
  // After a step that re-created a token in use: the live entries holding
  // it once equal ones were combined, ascending (the recount reads them).
  std::vector<uint32_t> holders;
  // pair_code -> index into pair_lists, in one small table per token: a
  // pair is filed under the greater of its two ids. Every pair a merge
  // makes holds the new token, which is the greatest id unless it is
  // re-created, so a step fills one small table that stays in cache, and
  // no table of millions of pairs ever has to grow (each doubling of one
  // cost as much as listing the pairs of thousands of late steps). Within
  // its owner's table a pair is named by the other id and which side the
  // owner stands on (pair_sub): half the width of the whole code, and
  // these tables hold millions of pairs.
  std::vector<FlatMap<uint32_t, uint32_t>> pair_slots;
  std::vector<SmallList> pair_lists;
  // Entries listed over all lists, stale ones included; the steps since
  // the last look at how many of them are stale (tidy), and how many times
  // the lists were made anew.
  size_t listed = 0;
  size_t steps_untidied = 0;
  size_t relists = 0;
  // When tidy looks (every tidy_every steps) and how many stale listings
  // it lets pass (more than the live ones plus tidy_slack).
  size_t tidy_every = 256;
  size_t tidy_slack = 65536;
  // Added-window delta maps of the step's tasks (in hash shards, per task),
  // kept between steps so that consecutive steps of similar size do not
  // regrow them.
  std::vector<StatsMap> scratch;

  static uint64_t pair_code(TokenId a, TokenId b) { return (static_cast<uint64_t>(a) << 32) | b; }
  // The token whose table files the pair: the greater of its two ids.
  static size_t pair_owner(uint64_t code) { return std::max(code >> 32, code & 0xFFFFFFFFu); }
  // The pair's name in its owner's table: the smaller id, doubled, plus 1
  // when the owner comes second. Ids stay below 2^31 (a vocabulary is far
  // smaller), so it fits 32 bits.
  static uint32_t pair_sub(uint64_t code) {
    const auto a = static_cast<uint32_t>(code >> 32), b = static_cast<uint32_t>(code);
    return (std::min(a, b) << 1) | (a < b ? 1u : 0u);
  }
  // The list of a pair, made empty when the pair is new. The index stays
  // valid when other lists are added; a reference would not.
  uint32_t pair_list(uint64_t code);
  // The list of a pair, or null when the pair was never listed.
  const SmallList* find_pair(uint64_t code) const;
  // Lists entry i under the pair unless it was the last one listed there.
  void list_pair(uint64_t code, uint32_t i);

  // Built on a pool of num_workers threads (0: the default pool); the
  // lists are the same for any number.
  static EntryIndex build(const std::vector<SeqEntry>& entries, size_t vocab_size, size_t num_workers = 1);
  static EntryIndex build(const std::vector<SeqEntry>& entries, size_t vocab_size, ThreadPool& pool);

  // Lists are only pruned when a step scans them, so the entries that lost
  // a pair to a merge stay listed under it: by the end of a run most of
  // what is listed is stale (on a 20 MB corpus, 16.5 million listings for
  // 4 million positions), which costs memory and, at each step, visits of
  // entries that no longer hold the pair. Every tidy_every steps the
  // listings are compared with the live positions; once they are more than
  // twice as many (and tidy_slack), the pair lists are made anew from the
  // entries (in_use, which remembers tokens held once, and the scratch maps
  // stay). Which entries a step rewrites does not depend on it: every live
  // entry stays listed under every pair it holds.
  void tidy(const std::vector<SeqEntry>& entries, ThreadPool& pool);

 private:
  // The pair lists made anew from the live entries.
  void relist(const std::vector<SeqEntry>& entries, ThreadPool& pool);
};

// The pieces of a merge step that concern the index (the step itself, its
// phases and its sinks are in merge_step.hpp).

// The entries that may hold a key: the list of its least listed adjacent
// pair (emptied here; relist_and_regroup puts back the entries that still
// hold the pair), or for a one-id key the entries holding that token (a
// pass over `entries`).
struct MergeCandidates {
  static constexpr uint32_t kNoList = UINT32_MAX;
  std::vector<uint32_t> entries;  // ascending, each once; may name entries without the key
  uint32_t scan_list = kNoList;
  TokenId scan_a = 0, scan_b = 0;  // the pair of scan_list
  bool reused = false;             // the new token was held by some entry before the step
};
MergeCandidates take_candidates(const std::vector<SeqEntry>& entries, EntryIndex& index, std::span<const TokenId> key,
                                TokenId new_id, size_t vocab_size);

// The live entries whose tokens hold `id`, ascending.
std::vector<uint32_t> entries_holding(const std::vector<SeqEntry>& entries, TokenId id);

// What the rewrite phase tells the index, in candidate order.
struct MergeRewrites {
  std::vector<uint32_t> rewritten;      // entries given a new sequence
  std::vector<uint32_t> still_holding;  // entries that keep the scanned pair
  std::vector<std::pair<uint64_t, uint32_t>> new_pairs;  // pair code, entry: pairs holding the new token
};
// Files the rewritten entries under the new pairs and marks the new token
// in use, puts back the candidates that still hold the scanned pair, and
// when the token was in use before the step combines entries that became
// equal into the lowest-indexed one, leaving the others dead (freq 0, no
// tokens), and leaves the holders of the token in index.holders. Returns
// the number of entries combined away.
size_t relist_and_regroup(std::vector<SeqEntry>& entries, EntryIndex& index, const MergeCandidates& c,
                          TokenId new_id, const MergeRewrites& done);

// One merge step of the single-process trainer (a MergeStep with the
// FoldSink): rewrites every entry holding the key, updates stats as the
// step's summed deltas would (the added keys are offered to the heap with
// use_heap), and combines entries that became equal. Combined-away entries
// stay in trainer.entries with freq 0 until compact_entries.
// `pool`, when given, is told of every key whose score rose.
void apply_merge(Trainer& trainer, EntryIndex& index, std::span<const TokenId> key, TokenId new_id,
                 ScanPool* pool = nullptr);

// The same without a kept index (builds one for this call) and with the
// entries compacted afterwards.
void apply_merge(Trainer& trainer, std::span<const TokenId> key, TokenId new_id);

// Moves every entry's tokens into fresh memory in entry order. Counting and
// merge steps visit entries in index order; once the entries have been
// sorted, their sequences lie wherever they were first allocated, and
// nearly every visit misses the cache. Laid out in order, a visit finds
// its tokens where the last one ended.
void lay_out_in_order(std::vector<SeqEntry>& entries);

// Drops the dead entries.
void compact_entries(std::vector<SeqEntry>& entries);

}  // namespace tarvex

#include "train/merge_inl.hpp"
