// One merge step, written once for every place that merges: the
// single-process trainer, the worker processes and the tests. The step
// rewrites the entries that hold the key and hands every window it changes
// to a *sink*; the sink decides what becomes of them (fold them into floored
// statistics, collect them for the coordinator, count them into a map).
//
// A step runs in phases, each a member of MergeStep:
//   1. gather:  the entries that may hold the key (take_candidates);
//   2. rewrite: every candidate, on the pool's threads, each task over a
//               contiguous range with a task sink of its own (EntryPass);
//   3. settle:  the sink settles the removed and the added windows
//               (Sink::settle);
//   4. regroup: the index follows the rewrites and entries that became
//               equal are combined (relist_and_regroup), after which the
//               sink sees the final entries (Sink::after_regroup);
//   5. tidy:    now and then the index drops its stale listings.
//
// A sink type provides:
//   struct Task {                     // one per rewrite task
//     static constexpr bool kPrunes;  // removed() may answer "not kept"
//     void prefetch_removed(uint64_t hash);
//     bool removed(std::span<const TokenId> w, uint64_t hash, uint32_t f);
//     void prefetch_added(uint64_t hash);
//     void added(std::span<const TokenId> w, uint64_t hash, uint32_t f);
//     void finish();                  // the task's range is done
//   };
//   size_t tasks(size_t candidates, const ThreadPool&) const;
//   void begin(size_t tasks, bool reused, TokenId new_id);
//   Task& task(size_t r);
//   void settle(ThreadPool&);
//   void after_regroup(const std::vector<SeqEntry>&, const EntryIndex&);
//
// removed() answering false says the window's key is not kept by the sink
// (its count lies below the sink's floor). When the merged token is new,
// that lets the pass leave out the windows that cannot be kept either (see
// EntryPass::take_removed and take_added); a sink without a floor answers
// true and sees every window.
#pragma once

#include <algorithm>
#include <span>
#include <vector>

#include "train/merge.hpp"
#include "util/thread_pool.hpp"

namespace tarvex {

namespace merge_detail {

// A window of an entry: its ids (a span into the entry's tokens), its hash
// and where it starts. Built in place through the constructor: a braced
// temporary is assembled on the stack with stores of mixed widths and then
// copied with wide loads that cannot be forwarded from them, which stalls
// the hottest loop of a step.
struct Window {
  std::span<const TokenId> ids;
  uint64_t hash;
  size_t a;
  Window(std::span<const TokenId> w, uint64_t h, size_t a_) : ids(w), hash(h), a(a_) {}
};

inline bool holds_pair(std::span<const TokenId> tokens, TokenId a, TokenId b) {
  for (size_t s = 0; s + 1 < tokens.size(); ++s)
    if (tokens[s] == a && tokens[s + 1] == b) return true;
  return false;
}

// The rewrite of one task's range of candidates: the per-entry rule. For
// each entry that holds the key it finds the occurrences, builds the new
// sequence, hands the sink every removed window (old windows touching an
// occurrence) and every added window (new windows holding a new token),
// each weighted by the entry's freq, writes the new sequence back and notes
// what the index must learn.
//
// The removed windows of an entry are looked up only once the next entry
// has been gathered: their hashes are computed and their first probe
// prefetched at gathering, so the probes have time to arrive and their
// cache misses overlap. The spans point into the entry's old tokens, which
// stay put until write_back.
template <typename TaskSink>
class EntryPass {
 public:
  EntryPass(std::vector<SeqEntry>& entries, const MergeCandidates& found, std::span<const TokenId> key,
            TokenId new_id, const std::vector<size_t>& n_values, TaskSink& sink, MergeRewrites& notes)
      : entries_(entries),
        found_(found),
        key_(key),
        k_(key.size()),
        new_id_(new_id),
        n_values_(n_values),
        n_min_(n_values.front()),
        n_top_(n_values.back()),
        prune_(TaskSink::kPrunes && !found.reused),
        sink_(sink),
        notes_(notes) {}

  // Everything a pass calls is folded into this one function (flatten):
  // the per-window work is a few dozen instructions, and calls between the
  // phases and into the sink would cost a good part of it.
  [[gnu::flatten]] void run(size_t begin, size_t end) {
    const std::vector<uint32_t>& cands = found_.entries;
    constexpr size_t kAhead = 8;  // entries whose memory is requested ahead
    for (size_t c = begin; c < end; ++c) {
      if (c + 2 * kAhead < end) __builtin_prefetch(&entries_[cands[c + 2 * kAhead]]);
      if (c + kAhead < end) __builtin_prefetch(entries_[cands[c + kAhead]].tokens.data());
      gather(cands[c]);
    }
    flush_prev();
    write_back();
    sink_.finish();
  }

 private:
  // What is known of the removed window of length n at old start x of the
  // entry whose windows wait: mark_[(n - n_min) * length + x]. A window that was not removed
  // proves nothing, so it counts as kept. A type of its own rather than
  // uint8_t: a store through an unsigned char may alias anything, so the
  // compiler would reload every member after each mark written.
  enum class Mark : uint8_t { kUnknown = 0, kStored = 1, kUnstored = 2 };
  enum class Out : uint8_t { kKept = 0, kLeftOut = 1 };


  // Phase 1 of an entry: its occurrences, its new sequence and its
  // shortest removed windows (hashed and prefetched); then the entry before
  // it is settled and this one waits.
  void gather(uint32_t i) {
    using namespace merge_detail;
    const SeqEntry& e = entries_[i];
    if (!e.freq) return;
    const TokenId* t = e.tokens.data();
    const size_t L = e.tokens.size();
    find_occurrences(t, L, key_, occ_);
    gone_.clear();
    if (!occ_.empty()) {
      rewrite(t, L, occ_, k_, new_id_, fresh_);
      for_window_starts(occ_, k_, n_min_, L, [&](size_t s) {
        std::span<const TokenId> ids(t + s, n_min_);
        const uint64_t h = hash_ids(ids);
        sink_.prefetch_removed(h);
        gone_.emplace_back(ids, h, s);
      });
    }
    flush_prev();
    write_back();
    prev_gone_.swap(gone_);
    prev_occ_.swap(occ_);
    prev_f_ = e.freq;
    prev_old_ = t;
    prev_len_ = L;
    if (prev_occ_.empty()) {
      // A two-id key is its scanned pair, and an entry without it keeps
      // none; a longer key's scanned pair can stand elsewhere.
      if (k_ > 2 && holds_pair(e.tokens, found_.scan_a, found_.scan_b)) notes_.still_holding.push_back(i);
      return;
    }
    note_new_pairs(i);
    prev_fresh_.swap(fresh_);  // the buffer, and the spans into it, stay put
    prev_i_ = i;
    pending_ = true;
  }

  // The pairs that hold the new token sit next to where it landed, each
  // listed once, left to right. A two-id key leaves no pair of it behind:
  // two such ids side by side outside an occurrence would have been taken
  // by the left-to-right search. Longer keys can leave their scanned pair.
  void note_new_pairs(uint32_t i) {
    const size_t L2 = fresh_.size();
    size_t listed_to = 0;  // pairs starting below this are listed
    for (size_t j = 0; j < prev_occ_.size(); ++j) {
      const size_t at = prev_occ_[j] - j * (k_ - 1);
      for (size_t s = at ? at - 1 : 0; s <= at && s + 1 < L2; ++s)
        if (s >= listed_to) {
          notes_.new_pairs.emplace_back(EntryIndex::pair_code(fresh_[s], fresh_[s + 1]), i);
          listed_to = s + 1;
        }
    }
    if (k_ > 2 && holds_pair(fresh_, found_.scan_a, found_.scan_b)) notes_.still_holding.push_back(i);
    notes_.rewritten.push_back(i);
  }

  // Once its windows are settled, an entry's new sequence replaces the old
  // one in place (it is never longer). Nothing before the first occurrence
  // changed: leaving it unwritten spares writing its cache lines back to
  // memory. The task touches only the entries of its own range.
  void write_back() {
    if (!pending_) return;
    std::vector<TokenId>& tokens = entries_[prev_i_].tokens;
    const auto from = static_cast<ptrdiff_t>(prev_occ_.front());
    std::copy(prev_fresh_.begin() + from, prev_fresh_.end(), tokens.begin() + from);
    tokens.resize(prev_fresh_.size());
    pending_ = false;
  }

  void flush_prev() {
    using namespace merge_detail;
    if (prev_occ_.empty()) return;
    take_removed();
    take_added();
    Mark* mark = mark_.data();
    const size_t len = prev_len_, n_min = n_min_;
    for (size_t n : n_values_)
      for_window_starts(prev_occ_, k_, n, len, [&](size_t s) { mark[(n - n_min) * len + s] = Mark::kUnknown; });
  }

  // The hot loops below work on local copies of the members they read: a
  // store through a pointer of the same type (a window's start, a mark)
  // would otherwise make the compiler reload every member after it.

  // Removed windows, one length at a time (n_values ascending). A window
  // one of whose windows one shorter is not kept has a smaller count, so it
  // is not kept either: it is marked so without being built or looked up,
  // which with a high floor spares most of the longer ones. The shortest
  // were hashed and prefetched when gathered; the others are built, hashed
  // and prefetched here, a length at a time, before their lookups.
  void take_removed() {
    using namespace merge_detail;
    const size_t len = prev_len_, n_min = n_min_, k = k_;
    const uint32_t f = prev_f_;
    const TokenId* old = prev_old_;
    const size_t want = (n_top_ - n_min + 1) * len;
    if (mark_.size() < want) mark_.resize(want);
    Mark* mark = mark_.data();
    TaskSink& sink = sink_;
    auto look_up = [&](const Window& w) {
      mark[(w.ids.size() - n_min) * len + w.a] = sink.removed(w.ids, w.hash, f) ? Mark::kStored : Mark::kUnstored;
    };
    for (const Window& w : prev_gone_) look_up(w);
    for (size_t v = 1; v < n_values_.size(); ++v) {
      const size_t n = n_values_[v];
      const bool shorter_counted = n_values_[v - 1] + 1 == n;
      const Mark* shorter = shorter_counted ? mark + (n - 1 - n_min) * len : nullptr;  // marks of length n - 1
      longer_.clear();
      for_window_starts(prev_occ_, k, n, len, [&](size_t s) {
        if (shorter && (shorter[s] == Mark::kUnstored || shorter[s + 1] == Mark::kUnstored)) {
          mark[(n - n_min) * len + s] = Mark::kUnstored;
          return;
        }
        std::span<const TokenId> ids(old + s, n);
        const uint64_t h = hash_ids(ids);
        sink.prefetch_removed(h);
        longer_.emplace_back(ids, h, s);
      });
      for (const Window& w : longer_) look_up(w);
    }
  }

  // Added windows: those of the new sequence that hold an occurrence of the
  // new token, each with the span [a, b] of the old sequence it was made
  // from. Unless the token was in use before, every occurrence of such a
  // window expands back to an occurrence of that span, so a window whose
  // span holds a removed window that is not kept occurs fewer times than
  // the sink's floor: its step total stays below it, and it is left out.
  // Checked are the longest windows at both ends of the span (both touch an
  // occurrence of the key, so they were looked up above), and, one length
  // down, the added windows inside: a window holding a left-out one occurs
  // no more often than it does.
  void take_added() {
    using namespace merge_detail;
    const size_t L2 = prev_fresh_.size(), len = prev_len_, n_min = n_min_, n_top = n_top_, k = k_;
    const bool prune = prune_;
    const TokenId* fresh = prev_fresh_.data();
    landed(prev_occ_, k, q_);
    const size_t* q = q_.data();
    const size_t nq = q_.size();
    if (prune && left_out_.size() < (n_top - n_min + 1) * L2) left_out_.resize((n_top - n_min + 1) * L2);
    Out* out = left_out_.data();
    const Mark* mark = mark_.data();
    auto stored = [&](size_t m, size_t x) { return mark[(m - n_min) * len + x] != Mark::kUnstored; };
    TaskSink& sink = sink_;
    keep_.clear();
    for (size_t v = 0; v < n_values_.size(); ++v) {
      const size_t n = n_values_[v];
      const bool shorter_counted = v > 0 && n_values_[v - 1] + 1 == n;
      Out* here = prune ? out + (n - n_min) * L2 : nullptr;
      const Out* shorter = shorter_counted && prune ? out + (n - 1 - n_min) * L2 : nullptr;
      size_t before = 0, upto = 0;  // occurrences with q < s, with q <= s + n - 1
      for_window_starts(q_, 1, n, L2, [&](size_t s) {
        while (before < nq && q[before] < s) ++before;
        while (upto < nq && q[upto] <= s + n - 1) ++upto;
        if (prune) {
          const size_t a = s + before * (k - 1), b = s + n - 1 + upto * (k - 1);
          const size_t m = std::min(n_top, b - a + 1);
          if ((shorter && (shorter[s] == Out::kLeftOut || shorter[s + 1] == Out::kLeftOut)) || !stored(m, a) ||
              !stored(m, b + 1 - m)) {
            here[s] = Out::kLeftOut;
            return;
          }
        }
        std::span<const TokenId> ids(fresh + s, n);
        const uint64_t h = hash_ids(ids);
        sink.prefetch_added(h);
        keep_.emplace_back(ids, h, s);
      });
    }
    const uint32_t f = prev_f_;
    for (const Window& w : keep_) sink.added(w.ids, w.hash, f);
    if (prune)
      for (size_t n : n_values_) for_window_starts(q_, 1, n, L2, [&](size_t s) { out[(n - n_min) * L2 + s] = Out::kKept; });
  }

  std::vector<SeqEntry>& entries_;
  const MergeCandidates& found_;
  const std::span<const TokenId> key_;
  const size_t k_;
  const TokenId new_id_;
  const std::vector<size_t>& n_values_;
  const size_t n_min_, n_top_;
  const bool prune_;
  TaskSink& sink_;
  MergeRewrites& notes_;

  // Where the key occurs in the entry being gathered (old starts, left to
  // right, never overlapping) and its new sequence; the prev_* buffers hold
  // the same for the entry whose windows wait. The buffers take turns, so a
  // step allocates nothing per entry.
  std::vector<size_t> occ_, prev_occ_, q_;
  std::vector<TokenId> fresh_, prev_fresh_;
  std::vector<Window> gone_, prev_gone_, longer_, keep_;
  uint32_t prev_i_ = 0, prev_f_ = 0;
  bool pending_ = false;              // prev_fresh_ holds a sequence for entry prev_i_
  const TokenId* prev_old_ = nullptr;  // old tokens of the entry whose windows wait
  size_t prev_len_ = 0;               // and their number
  std::vector<Mark> mark_;             // cleared after each entry
  std::vector<Out> left_out_;          // (n - n_min) * new length + start
};

}  // namespace merge_detail

template <typename Sink>
class MergeStep {
 public:
  MergeStep(std::vector<SeqEntry>& entries, EntryIndex& index, std::span<const TokenId> key, TokenId new_id,
            const std::vector<size_t>& n_values, size_t vocab_size)
      : entries_(entries), index_(index), key_(key), new_id_(new_id), n_values_(n_values), vocab_size_(vocab_size) {}

  // Whether the token counts as used before this step even where this
  // corpus holds none of it (a worker's shard, when another shard does):
  // nothing is then left out for being new.
  void treat_as_reused(bool reused) { reused_hint_ = reused; }

  // 1. The entries that may hold the key.
  void gather() {
    found_ = take_candidates(entries_, index_, key_, new_id_, vocab_size_);
    found_.reused = found_.reused || reused_hint_;
  }

  // 2. Every candidate rewritten, in contiguous ranges (one per task, as
  // many as the sink asks for), each with its own task sink and notes.
  // Nothing here depends on the split: the ranges rise, and the notes are
  // joined in range order.
  void rewrite(ThreadPool& pool, Sink& sink) {
    const std::vector<uint32_t>& cands = found_.entries;
    std::vector<Range> ranges = split_range(cands.size(), sink.tasks(cands.size(), pool));
    sink.begin(std::max<size_t>(ranges.size(), 1), found_.reused, new_id_);
    notes_.assign(ranges.size(), MergeRewrites{});
    pool.parallel_for(ranges.size(), [&](size_t r) {
      merge_detail::EntryPass<typename Sink::Task> pass(entries_, found_, key_, new_id_, n_values_, sink.task(r),
                                                        notes_[r]);
      pass.run(ranges[r].begin, ranges[r].end);
    });
  }

  // 3. The sink settles what the tasks handed it.
  void settle(ThreadPool& pool, Sink& sink) { sink.settle(pool); }

  // 4. The index follows the rewrites; entries that became equal are
  // combined. Returns the number combined away.
  size_t regroup(Sink& sink) {
    MergeRewrites done;
    for (MergeRewrites& n : notes_) {
      done.rewritten.insert(done.rewritten.end(), n.rewritten.begin(), n.rewritten.end());
      done.still_holding.insert(done.still_holding.end(), n.still_holding.begin(), n.still_holding.end());
      done.new_pairs.insert(done.new_pairs.end(), n.new_pairs.begin(), n.new_pairs.end());
    }
    notes_.clear();
    const size_t gone = relist_and_regroup(entries_, index_, found_, new_id_, done);
    sink.after_regroup(entries_, index_);
    return gone;
  }

  // 5. The index sheds its stale listings when they have piled up.
  void tidy(ThreadPool& pool) { index_.tidy(entries_, pool); }

  // The phases in order.
  size_t run(ThreadPool& pool, Sink& sink) {
    gather();
    rewrite(pool, sink);
    settle(pool, sink);
    const size_t gone = regroup(sink);
    tidy(pool);
    return gone;
  }

 private:
  std::vector<SeqEntry>& entries_;
  EntryIndex& index_;
  const std::span<const TokenId> key_;
  const TokenId new_id_;
  const std::vector<size_t>& n_values_;
  const size_t vocab_size_;
  bool reused_hint_ = false;
  MergeCandidates found_;
  std::vector<MergeRewrites> notes_;
};

// A sink that counts every window into two maps, weighted by freq: the
// step's deltas as they are, for tests and checks.
struct CountSink {
  struct Task {
    static constexpr bool kPrunes = false;
    StatsMap removed_map, added_map;
    void prefetch_removed(uint64_t) {}
    void prefetch_added(uint64_t) {}
    bool removed(std::span<const TokenId> w, uint64_t, uint32_t f) {
      add(removed_map, w, f);
      return true;
    }
    void added(std::span<const TokenId> w, uint64_t, uint32_t f) { add(added_map, w, f); }
    void finish() {}
    static void add(StatsMap& m, std::span<const TokenId> w, uint32_t f) {
      Stat& st = m[w];
      st.freq = sat_add_u32(st.freq, f);
      st.score = sat_add_u64(st.score, sat_mul_u64(w.size() - 1, f));
    }
  };
  std::vector<Task> parts;
  StatsMap removed, added;  // the sums, after settle

  size_t tasks(size_t candidates, const ThreadPool& pool) const { return candidates < 256 ? 1 : pool.size(); }
  void begin(size_t n, bool, TokenId) { parts.assign(n, Task{}); }
  Task& task(size_t r) { return parts[r]; }
  void settle(ThreadPool&) {
    for (Task& t : parts) {
      t.removed_map.for_each([&](const SeqKey& k, const Stat& s) { sum(removed, k, s); });
      t.added_map.for_each([&](const SeqKey& k, const Stat& s) { sum(added, k, s); });
    }
    parts.clear();
  }
  void after_regroup(const std::vector<SeqEntry>&, const EntryIndex&) {}
  static void sum(StatsMap& m, const SeqKey& k, const Stat& s) {
    Stat& st = m[k.ids()];
    st.freq = sat_add_u32(st.freq, s.freq);
    st.score = sat_add_u64(st.score, s.score);
  }
};

}  // namespace tarvex
