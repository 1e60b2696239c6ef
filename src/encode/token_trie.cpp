#include "encode/token_trie.hpp"

#include <algorithm>
#include <string_view>

#include "text/normalize.hpp"
#include "util/env.hpp"
#include "util/status.hpp"
#include "util/utf8.hpp"

namespace tarvex {

TrieFilter TrieFilter::from_env() {
  TrieFilter f;
  f.forbid_end_inner = env_flag("TARVEX_FORBID_END_INNER");
  // Forbidding end-inner tokens outright makes the cross-word rule moot, so
  // the variable is not even read then.
  if (!f.forbid_end_inner) f.cross_word_whole_only = env_flag("TARVEX_CROSS_WORD_WHOLE_ONLY");
  f.forbid_punct_tokens = env_flag("TARVEX_FORBID_PUNCT_TOKENS");
  return f;
}

TokenDecision decide_token(const std::u32string& chars, const TrieFilter& filter) {
  TokenDecision d;
  if (filter.forbid_punct_tokens && chars.size() >= 2) {
    for (uint32_t c : chars)
      if (c != kEndChar && !is_alnum_char(c)) return d;  // has hard punctuation
  }
  d.insert = true;
  if (chars.empty()) return d;
  bool end_inner = std::find(chars.begin(), chars.end() - 1, kEndChar) != chars.end() - 1;
  if (end_inner) {
    if (filter.forbid_end_inner) {
      d.insert = false;
    } else if (filter.cross_word_whole_only) {
      // Only whole words may be glued across a boundary, and only where a
      // word begins.
      if (chars.back() != kEndChar || chars.front() == kEndChar)
        d.insert = false;
      else
        d.word_start_only = true;
    }
  }
  return d;
}

namespace {

void decode_into(const std::string& s, std::u32string& out) {
  out.clear();
  for (size_t i = 0; i < s.size();) out.push_back(utf8_next(s, i));
}

// A kept token: its characters, reversed, at pool[off, off + len).
struct Tok {
  size_t off;
  uint32_t len;
  uint32_t id;
  size_t order;  // position in the vocabulary, so that a repeated token keeps its last id
};

// Nodes of one breadth-first level: the range of sorted tokens below each.
struct Pending {
  uint32_t lo, hi;
};

}  // namespace

TokenTrie TokenTrie::build(const VocabEntries& vocab, const TrieFilter& filter) {
  // The kept tokens, reversed into one pool of characters.
  std::vector<uint32_t> pool;
  std::vector<Tok> toks;
  std::vector<uint32_t> word_start_ids;
  {
    std::u32string chars;
    for (size_t k = 0; k < vocab.size(); ++k) {
      decode_into(vocab[k].first, chars);
      TokenDecision d = decide_token(chars, filter);
      if (!d.insert) continue;
      if (d.word_start_only) word_start_ids.push_back(vocab[k].second);
      if (chars.empty()) continue;  // matches nothing: every match advances
      if (chars.size() >= Match::kWordStartOnly) throw FatalError("vocabulary token longer than 2^31 - 1 characters");
      toks.push_back({pool.size(), static_cast<uint32_t>(chars.size()), vocab[k].second, k});
      pool.insert(pool.end(), chars.rbegin(), chars.rend());
    }
  }
  std::sort(word_start_ids.begin(), word_start_ids.end());
  if (toks.size() >= kNoNode) throw FatalError("vocabulary has too many tokens");

  // Sorted, a repeated token's copies are adjacent; the last one read wins.
  auto chars_of = [&](const Tok& t) { return std::u32string_view(reinterpret_cast<const char32_t*>(pool.data()) + t.off, t.len); };
  std::sort(toks.begin(), toks.end(), [&](const Tok& a, const Tok& b) {
    int c = chars_of(a).compare(chars_of(b));
    return c != 0 ? c < 0 : a.order < b.order;
  });
  {
    size_t w = 0;
    for (size_t r = 0; r < toks.size(); ++r) {
      if (r + 1 < toks.size() && chars_of(toks[r]) == chars_of(toks[r + 1])) continue;
      toks[w++] = toks[r];
    }
    toks.resize(w);
  }

  // One node per distinct prefix: sized exactly, so that a long token does
  // not pay for the slack of growing arrays.
  size_t nodes = 1;
  for (size_t r = 0; r < toks.size(); ++r) {
    size_t lcp = 0;
    if (r > 0) {
      auto a = chars_of(toks[r - 1]), b = chars_of(toks[r]);
      size_t m = std::min(a.size(), b.size());
      while (lcp < m && a[lcp] == b[lcp]) ++lcp;
    }
    nodes += toks[r].len - lcp;
  }
  if (nodes >= kNoNode) throw FatalError("vocabulary too large for the token trie");

  TokenTrie t;
  t.first_child_.assign(nodes + 1, 0);
  t.edge_char_.assign(nodes, 0);
  t.fail_.assign(nodes, 0);
  t.out_.assign(nodes, kNoNode);
  t.matches_.reserve(toks.size());
  t.root_direct_.assign(kRootDirect, kNoNode);

  for (const Tok& tok : toks) t.max_len_ = std::max(t.max_len_, tok.len);
  auto add_match = [&](uint32_t node, const Tok& tok) {
    uint32_t bits = tok.len;
    if (std::binary_search(word_start_ids.begin(), word_start_ids.end(), tok.id)) bits |= Match::kWordStartOnly;
    t.matches_.push_back({tok.id, bits, t.out_[t.fail_[node]]});
    t.out_[node] = static_cast<uint32_t>(t.matches_.size() - 1);
  };

  // Breadth-first, level by level: a node's children take the next free
  // indices in character order, and a child's failure link only looks at
  // shallower nodes, which are complete by then.
  std::vector<Pending> level = {{0, static_cast<uint32_t>(toks.size())}}, next_level;
  uint32_t next_index = 1;
  uint32_t x = 0;
  for (uint32_t depth = 0; !level.empty(); ++depth) {
    next_level.clear();
    for (const Pending& p : level) {
      uint32_t lo = p.lo;
      if (lo < p.hi && toks[lo].len == depth) ++lo;  // this node's own token, entered when it was made
      t.first_child_[x] = next_index;
      for (uint32_t g = lo; g < p.hi;) {
        const uint32_t c = pool[toks[g].off + depth];
        uint32_t end = g + 1;
        while (end < p.hi && pool[toks[end].off + depth] == c) ++end;
        const uint32_t y = next_index++;
        t.edge_char_[y] = c;
        t.fail_[y] = x == 0 ? 0 : t.step(t.fail_[x], c);
        if (x == 0 && c < kRootDirect) t.root_direct_[c] = y;
        if (toks[g].len == depth + 1) add_match(y, toks[g]);
        else t.out_[y] = t.out_[t.fail_[y]];
        next_level.push_back({g, end});
        g = end;
      }
      ++x;
    }
    std::swap(level, next_level);
  }
  t.first_child_[nodes] = next_index;
  return t;
}

uint32_t TokenTrie::find(const std::u32string& chars) const {
  if (chars.empty()) return kNoNode;
  uint32_t at = 0;
  for (size_t k = chars.size(); k-- > 0;) {
    at = child(at, chars[k]);
    if (at == kNoNode) return kNoNode;
  }
  uint32_t m = out_[at];
  return m != kNoNode && matches_[m].len() == chars.size() ? m : kNoNode;
}

}  // namespace tarvex
