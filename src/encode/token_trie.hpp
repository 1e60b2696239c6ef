// The token automaton the encoder runs. Built once from the vocabulary, then
// read-only and shared by every encoding thread.
//
// The encoder fills its table from the end of the text towards the start and
// at every position needs every token that starts there. Walking a trie of
// the tokens from each position costs the length of the longest partial
// match, so one long token (a line of 5000 "=") over a long run of the same
// character made the walk quadratic. Instead the trie holds every token
// reversed and carries failure links (Aho-Corasick): reading the text
// backwards, one character at a time, the current state names the longest
// text piece starting here that ends some token, and its match chain lists
// exactly the tokens that start here, longest first. The work is linear in
// the text plus the matches reported.
//
// Layout: nodes addressed by index (0 is the root) in breadth-first order,
// so the children of a node are one contiguous, character-sorted run (16
// bytes a node in all), and parallel arrays hold the character of the edge into each node, its failure
// link and the first entry of its match chain. The root also has a direct
// table for the Basic Multilingual Plane, since every fallback ends there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "encode/vocab_json.hpp"

namespace tarvex {

inline constexpr uint32_t kNoNode = 0xFFFFFFFFu;

// Which vocabulary entries may be matched; read from the environment by
// `TrieFilter::from_env`.
struct TrieFilter {
  bool forbid_end_inner = false;
  bool cross_word_whole_only = false;
  bool forbid_punct_tokens = false;

  // TARVEX_FORBID_END_INNER, then (only when that is off)
  // TARVEX_CROSS_WORD_WHOLE_ONLY, then TARVEX_FORBID_PUNCT_TOKENS; each is on
  // when present with a valid UTF-8 value, whatever the value.
  static TrieFilter from_env();
};

class TokenTrie {
 public:
  // One token a state matches: its id, its length in characters, and the
  // next shorter token of the same chain (kNoNode at the end).
  struct Match {
    uint32_t id;
    uint32_t len_bits;  // length, and kWordStartOnly in the top bit
    uint32_t next;

    uint32_t len() const { return len_bits & ~kWordStartOnly; }
    // The id is marked "word start only" (cross-word tokens under
    // TARVEX_CROSS_WORD_WHOLE_ONLY). The mark belongs to the id, so every
    // token sharing that id carries it.
    bool word_start_only() const { return (len_bits & kWordStartOnly) != 0; }
    static constexpr uint32_t kWordStartOnly = 0x80000000u;
  };

  // Builds the automaton over the entries the filter keeps. Tokens longer
  // than 2^31 - 1 characters cannot occur (vocab.json entries are far
  // shorter than that).
  static TokenTrie build(const VocabEntries& vocab, const TrieFilter& filter);

  // The state after reading character `c` (text read backwards) in `state`.
  uint32_t step(uint32_t state, uint32_t c) const {
    for (;;) {
      uint32_t k = child(state, c);
      if (k != kNoNode) return k;
      if (state == 0) return 0;
      state = fail_[state];
    }
  }
  // The longest token the state matches, or kNoNode; follow Match::next.
  uint32_t first_match(uint32_t state) const { return out_[state]; }
  const Match& match(uint32_t m) const { return matches_[m]; }

  size_t node_count() const { return edge_char_.size(); }
  // The longest token's length in characters (0 without tokens).
  uint32_t max_len() const { return max_len_; }

  // Looks a whole token up; its match entry, or kNoNode when the token is
  // not in the automaton (for tests).
  uint32_t find(const std::u32string& chars) const;

 private:
  static constexpr uint32_t kRootDirect = 0x10000;

  // Index of the child of `node` for character `c`, or kNoNode.
  uint32_t child(uint32_t node, uint32_t c) const {
    if (node == 0 && c < kRootDirect) return root_direct_[c];
    const uint32_t first = first_child_[node];
    const uint32_t count = first_child_[node + 1] - first;
    const uint32_t* kids = edge_char_.data() + first;
    if (count <= 8) {
      for (uint32_t k = 0; k < count; ++k)
        if (kids[k] == c) return first + k;
      return kNoNode;
    }
    // Branch-free lower bound: the halving steps compile to conditional
    // moves, so wide nodes (the first levels) cost no mispredictions.
    const uint32_t* base = kids;
    for (uint32_t len = count; len > 1;) {
      uint32_t half = len / 2;
      base = base[half - 1] < c ? base + half : base;
      len -= half;
    }
    return *base == c ? first + static_cast<uint32_t>(base - kids) : kNoNode;
  }

  // Per node: index of its first child; children are contiguous, so the
  // next node's entry ends the run (one extra entry closes the last).
  std::vector<uint32_t> first_child_;
  std::vector<uint32_t> edge_char_;    // per node: the character of the edge from its parent
  std::vector<uint32_t> fail_;         // per node: the longest proper suffix state
  std::vector<uint32_t> out_;          // per node: its longest match, or kNoNode
  std::vector<Match> matches_;         // one per token node
  std::vector<uint32_t> root_direct_;  // kRootDirect entries, kNoNode when absent
  uint32_t max_len_ = 0;
};

// The filter's decision for one token: whether to insert it and whether its
// id becomes "word start only".
struct TokenDecision {
  bool insert = false;
  bool word_start_only = false;
};
TokenDecision decide_token(const std::u32string& chars, const TrieFilter& filter);

}  // namespace tarvex
