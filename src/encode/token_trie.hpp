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
// Short part. Every state up to `short_depth` characters deep is a node
// addressed by index (0 is the root) in breadth-first order, so the children
// of a node are one contiguous, character-sorted run (16 bytes a node in
// all), and parallel arrays hold the character of the edge into each node,
// its failure link and the first entry of its match chain. The root also has
// a direct table for the Basic Multilingual Plane, since every fallback ends
// there. Real vocabularies live almost entirely here.
//
// Long part. Below that depth only the states where something happens are
// nodes (a branch, a token's end); a run of single-child states between them
// is one edge whose characters are read from the token's own text, kept once
// at 1, 2 or 4 bytes a character. A 10 MB token is then a few nodes and its
// text instead of ten million nodes. The states inside an edge still need
// failure links and matches, which are kept per edge as runs:
// - where the longest proper suffix in the trie is short, the link is not
//   stored at all: the walk carries, beside its state, the state of the same
//   text in the short part alone (the longest suffix of at most
//   `short_depth` characters in the trie), which is exactly that suffix;
// - where it is long, consecutive states of an edge mostly fail to
//   consecutive states of one edge (a run of "=" fails into its own edge one
//   character back), so a run stores its first target and the rest follow.
// A run also names the longest long token ending there, if any (shorter
// matches come from the short state), or, where its links lead back into
// its own edge, says that its states match what those states match. A run
// ends where its links stop following each other or its match changes, so
// vocabularies built to break runs at every character cost about 12 bytes a
// character of the long part; real and repetitive ones need a few runs. The
// walk stays linear: the short state is an ordinary automaton walk of its
// own, and the long state's failure steps only ever shorten it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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

  // Where a walk stands: its state, and the state of the same text in the
  // short part (kept only while the state is long: else it is the state).
  struct Cursor {
    uint32_t state = 0;
    uint32_t short_state = 0;
    uint32_t edge = 0;  // a guess at the edge holding a state inside one
  };

  // States up to this many characters deep are all nodes of their own.
  static constexpr uint32_t kShortDepth = 32;

  // Builds the automaton over the entries the filter keeps. Tokens longer
  // than 2^31 - 1 characters cannot occur (vocab.json entries are far
  // shorter than that). `short_depth` (at least 1) is for tests, which
  // reach the long part with short tokens.
  static TokenTrie build(const VocabEntries& vocab, const TrieFilter& filter, uint32_t short_depth = kShortDepth);

  class Walker;

  // The longest token the walk matches, or kNoNode.
  uint32_t first_match(const Cursor& cur) const {
    return cur.state < nodes_ ? out_[cur.state] : inner_match(cur);
  }
  const Match& match(uint32_t m) const { return matches_[m]; }

  // Nodes (states inside long edges are not nodes).
  size_t node_count() const { return nodes_; }
  // Bytes held by the automaton.
  size_t memory_bytes() const;
  // The longest token's length in characters (0 without tokens).
  uint32_t max_len() const { return max_len_; }

  // Looks a whole token up; its match entry, or kNoNode when the token is
  // not in the automaton (for tests).
  uint32_t find(const std::u32string& chars) const;

 private:
  static constexpr uint32_t kRootDirect = 0x10000;
  // A failure link to the walk's short state.
  static constexpr uint32_t kToShort = 0xFFFFFFFEu;

  // A long token's text, forwards, at `width` bytes a character.
  struct LongToken {
    size_t off;
    uint32_t len;
    uint32_t width;
  };
  // A long part edge of more than one character, into node `node`: its
  // characters are those of reversed long token `token` from `start` on.
  // The states inside it (after 1 .. len - 1 of its characters) are numbered
  // from `base` on, above every node.
  struct Edge {
    uint32_t node, base, len, token, start;
    uint32_t runs;  // its first run in runs_
  };
  // From `from` characters into an edge on: the failure link (kToShort, or
  // the state that advances by one with each character) and the longest long
  // token matched (kNoNode: the short state's matches; kFollow: what the
  // state the link leads to matches, for a link back into the same edge).
  struct Run {
    uint32_t from, fail, match;
  };
  static constexpr uint32_t kFollow = 0xFFFFFFFEu;

  uint32_t long_char(uint32_t token, size_t j) const;  // j-th character of the reversed token
  // The edge holding a state inside an edge; `guess` is tried first.
  size_t edge_at(uint32_t state, size_t guess) const;
  const Run& run_at(size_t edge, uint32_t off) const;
  uint32_t inner_fail(size_t edge, uint32_t off) const;
  uint32_t inner_match(const Cursor& cur) const;
  // The state a walk takes on entering node k's edge.
  uint32_t enter(uint32_t k) const {
    if (k < short_) return k;
    uint32_t e = long_edge_[k - short_];
    return e == kNoNode ? k : edges_[e].base;
  }
  // The state after `c` from `state`, whose text's short state is
  // `short_state`; `edge` is the guess for `state` and becomes the edge of
  // the state returned when that is inside one.
  uint32_t next_state(uint32_t state, uint32_t short_state, uint32_t c, uint32_t& edge) const;
  // The short state after `c` from short state `s`.
  uint32_t next_short(uint32_t s, uint32_t c) const;
  // By value, so that the caller's cursor can stay in registers.
  Cursor step_long(Cursor cur, uint32_t c) const;

  // Index of the child of `node` for character `c`, or kNoNode.
  // The arrays a walk reads at every character.
  struct Hot {
    const uint32_t* first_child;
    const uint32_t* edge_char;
    const uint32_t* fail;
    const uint32_t* out;
    const uint32_t* root_direct;
    uint32_t short_count;

    // Index of the child of `node` for character `c`, or kNoNode.
    uint32_t child(uint32_t node, uint32_t c) const {
      if (node == 0 && c < kRootDirect) return root_direct[c];
      const uint32_t first = first_child[node];
      const uint32_t count = first_child[node + 1] - first;
      const uint32_t* kids = edge_char + first;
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
  };
  Hot hot() const {
    return {first_child_.data(), edge_char_.data(), fail_.data(), out_.data(), root_direct_.data(), short_};
  }
  uint32_t child(uint32_t node, uint32_t c) const { return hot().child(node, c); }

  // Per node: index of its first child; children are contiguous, so the
  // next node's entry ends the run (one extra entry closes the last).
  std::vector<uint32_t> first_child_;
  std::vector<uint32_t> edge_char_;    // per node: the character of the edge from its parent
  std::vector<uint32_t> fail_;         // per node: the longest proper suffix state
  std::vector<uint32_t> out_;          // per node: its longest match, or kNoNode
  std::vector<Match> matches_;         // one per token node
  std::vector<uint32_t> root_direct_;  // kRootDirect entries, kNoNode when absent
  uint32_t max_len_ = 0;
  uint32_t nodes_ = 0;
  uint32_t short_ = 0;       // nodes below it are the short part
  uint32_t short_edge_ = 0;  // short nodes from here on are at the short part's full depth

  std::vector<unsigned char> long_text_;
  std::vector<LongToken> long_tokens_;
  std::vector<Edge> edges_;          // by base
  std::vector<uint32_t> long_edge_;  // per long node: its edge, or kNoNode for a one-character edge
  std::vector<Run> runs_;
  std::vector<std::vector<Run>> building_runs_;  // per edge, while building only
};

// One walk over a text, read backwards. It holds the arrays it reads at
// every character itself, so that they stay in registers across the
// encoder's own stores.
class TokenTrie::Walker {
 public:
  explicit Walker(const TokenTrie& t) : t_(t), h_(t.hot()) {}

  // Reads character `c`; returns the longest token the walk then matches,
  // or kNoNode (follow Match::next for the rest).
  uint32_t step(uint32_t c) {
    uint32_t s = cur_.state;
    if (s < h_.short_count) {
      for (;;) {
        uint32_t k = h_.child(s, c);
        if (k < h_.short_count) {  // kNoNode is above every node
          cur_.state = k;
          return h_.out[k];
        }
        if (k != kNoNode) break;  // into the long part
        if (s == 0) {
          cur_.state = 0;
          return h_.out[0];
        }
        s = h_.fail[s];
      }
    }
    cur_ = t_.step_long(cur_, c);
    return t_.first_match(cur_);
  }

 private:
  const TokenTrie& t_;
  const Hot h_;
  Cursor cur_;
};

// The filter's decision for one token: whether to insert it and whether its
// id becomes "word start only".
struct TokenDecision {
  bool insert = false;
  bool word_start_only = false;
};
TokenDecision decide_token(std::string_view token, const TrieFilter& filter);

}  // namespace tarvex
