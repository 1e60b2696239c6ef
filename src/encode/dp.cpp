#include "encode/dp.hpp"

#include <algorithm>

#include "text/normalize.hpp"

namespace tarvex {

namespace {


inline uint32_t plus_one(uint32_t v) { return v == 0xFFFFFFFFu ? v : v + 1; }

// Per-thread scratch, reused across texts so a batch of short lines does
// not allocate two arrays per line.
struct Scratch {
  // Fewest tokens from each position to the end. A position only reads the
  // counts of the next max_len positions, so a ring of a power of two above
  // that holds them (small and in cache for a real vocabulary, and no
  // per-character array for a long text).
  std::vector<uint32_t> dp;
  std::vector<uint32_t> pick;  // per position: the chosen match entry, or kUnk

  // One very long text must not pin its buffers for the thread's lifetime.
  void trim() {
    if (dp.capacity() > kKeep) std::vector<uint32_t>().swap(dp);
    if (pick.capacity() > kKeep) std::vector<uint32_t>().swap(pick);
  }
  static constexpr size_t kKeep = size_t{1} << 20;
};

constexpr uint32_t kUnk = 0xFFFFFFFFu;

// The DP over n characters, which `prev()` hands out from the last to the
// first. Only the word-start variant reads `s` (the characters as an array).
template <bool kWordStart, typename Prev>
void run(const TokenTrie& trie, size_t n, Prev&& prev, std::span<const uint32_t> s, uint32_t unk_id,
         std::vector<uint32_t>& out, std::vector<uint32_t>* lens) {
  thread_local Scratch sc;
  size_t ring = 2;
  while (ring <= std::min<size_t>(n, trie.max_len())) ring <<= 1;
  const size_t mask = ring - 1;
  sc.dp.resize(ring);
  sc.pick.resize(n);
  uint32_t* dp = sc.dp.data();
  uint32_t* pick = sc.pick.data();
  dp[n & mask] = 0;
  // The automaton reads the text backwards; after s[i] its state lists every
  // token that starts at i, longest first, so a strict improvement keeps the
  // longest first token among equal counts.
  TokenTrie::Walker walk(trie);
  for (size_t i = n; i-- > 0;) {
    const uint32_t first = walk.step(prev());
    const bool word_start = !kWordStart || i == 0 || s[i - 1] == kEndChar;
    uint32_t best = 0xFFFFFFFFu, best_pick = kUnk;
    for (uint32_t m = first; m != kNoNode;) {
      const TokenTrie::Match& mt = trie.match(m);
      if (!kWordStart || word_start || !mt.word_start_only()) {
        uint32_t c = plus_one(dp[(i + mt.len()) & mask]);
        if (c < best) {
          best = c;
          best_pick = m;
        }
      }
      m = mt.next;
    }
    if (best_pick == kUnk) best = plus_one(dp[(i + 1) & mask]);
    dp[i & mask] = best;
    pick[i] = best_pick;
  }
  out.reserve(dp[0]);
  if (lens) lens->reserve(dp[0]);
  for (size_t at = 0; at < n;) {
    uint32_t len = 1;
    if (pick[at] == kUnk) {
      out.push_back(unk_id);
    } else {
      const TokenTrie::Match& mt = trie.match(pick[at]);
      out.push_back(mt.id);
      len = mt.len();
    }
    if (lens) lens->push_back(len);
    at += len;
  }
  sc.trim();
}

}  // namespace

void dp_min_ids(const TokenTrie& trie, std::span<const uint32_t> s, uint32_t unk_id, bool word_start_variant,
                std::vector<uint32_t>& out, std::vector<uint32_t>* lens) {
  out.clear();
  if (lens) lens->clear();
  if (s.empty()) return;
  size_t at = s.size();
  auto prev = [&] { return s[--at]; };
  if (word_start_variant)
    run<true>(trie, s.size(), prev, s, unk_id, out, lens);
  else
    run<false>(trie, s.size(), prev, s, unk_id, out, lens);
}

void dp_min_ids_of_text(const TokenTrie& trie, std::string_view text, uint32_t unk_id, std::vector<uint32_t>& out) {
  out.clear();
  size_t n = 0;
  for_each_normalized(text, [&](uint32_t, size_t, std::string_view) { ++n; });
  if (n == 0) return;
  // The characters are made backwards as the DP reads them, so a text never
  // becomes an array of 4 bytes a character.
  BackwardNormalizer chars(text);
  run<false>(trie, n, [&] { return chars.prev(); }, {}, unk_id, out, nullptr);
}

}  // namespace tarvex
