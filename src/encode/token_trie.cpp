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

TokenDecision decide_token(std::string_view token, const TrieFilter& filter) {
  TokenDecision d;
  size_t n = 0;
  uint32_t first = 0, last = 0;
  bool punct = false, end_inner = false;
  for (size_t i = 0; i < token.size();) {
    uint32_t c = utf8_next(token, i);
    if (filter.forbid_punct_tokens && !punct && c != kEndChar && !is_alnum_char(c)) punct = true;
    if (n > 0 && last == kEndChar) end_inner = true;  // an end mark before another character
    if (n == 0) first = c;
    last = c;
    ++n;
  }
  if (filter.forbid_punct_tokens && n >= 2 && punct) return d;  // has hard punctuation
  d.insert = true;
  if (n == 0) return d;
  if (end_inner) {
    if (filter.forbid_end_inner) {
      d.insert = false;
    } else if (filter.cross_word_whole_only) {
      // Only whole words may be glued across a boundary, and only where a
      // word begins.
      if (last != kEndChar || first == kEndChar)
        d.insert = false;
      else
        d.word_start_only = true;
    }
  }
  return d;
}

namespace {

// A kept token. A short one is reversed into the build's pool of characters
// at pool[off, off + len); a long one is long_tokens_[off].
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

// A long part node still to be given children.
struct LongPending {
  uint32_t node, lo, hi, depth;
};

// A long part edge being given failure links, one character per round.
struct EdgeWalk {
  uint32_t node;         // the node the edge leads to
  uint32_t edge;         // its entry in edges_, or kNoNode for one character
  uint32_t done;         // characters of the edge behind
  uint32_t fail;         // failure link of the state reached
  uint32_t short_state;  // and the short state of its text
};

}  // namespace

uint32_t TokenTrie::long_char(uint32_t token, size_t j) const {
  const LongToken& t = long_tokens_[token];
  const unsigned char* p = long_text_.data() + t.off + (t.len - 1 - j) * t.width;
  switch (t.width) {
    case 1: return p[0];
    case 2: return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
    default:
      return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
             static_cast<uint32_t>(p[3]) << 24;
  }
}

size_t TokenTrie::edge_at(uint32_t state, size_t guess) const {
  if (guess < edges_.size() && state >= edges_[guess].base && state - edges_[guess].base < edges_[guess].len - 1)
    return guess;
  auto it = std::upper_bound(edges_.begin(), edges_.end(), state, [](uint32_t s, const Edge& e) { return s < e.base; });
  return static_cast<size_t>(it - edges_.begin()) - 1;
}

const TokenTrie::Run& TokenTrie::run_at(size_t edge, uint32_t off) const {
  const Run* lo;
  const Run* hi;
  if (!building_runs_.empty()) {
    lo = building_runs_[edge].data();
    hi = lo + building_runs_[edge].size();
  } else {
    lo = runs_.data() + edges_[edge].runs;
    hi = runs_.data() + (edge + 1 < edges_.size() ? edges_[edge + 1].runs : runs_.size());
  }
  return *(std::upper_bound(lo, hi, off, [](uint32_t o, const Run& r) { return o < r.from; }) - 1);
}

uint32_t TokenTrie::inner_fail(size_t edge, uint32_t off) const {
  const Run& r = run_at(edge, off);
  return r.fail == kToShort ? kToShort : r.fail + (off - r.from);
}

uint32_t TokenTrie::inner_match(const Cursor& cur) const {
  const size_t e = edge_at(cur.state, cur.edge);
  uint32_t off = cur.state - edges_[e].base + 1;
  for (;;) {
    const Run& r = run_at(e, off);
    if (r.match != kFollow) return r.match != kNoNode ? r.match : out_[cur.short_state];
    // A state inside an edge has no token of its own, so it matches what
    // its failure link matches; here that is `back` states earlier on the
    // same edge all through the run (a periodic token), so whole periods
    // are stepped back at once, to a state before the run. The short state
    // stays that of every state on the way: all are longer than the short
    // depth.
    const uint32_t back = r.from - (r.fail - edges_[e].base + 1);
    off = r.from - back + (off - r.from) % back;
  }
}

uint32_t TokenTrie::next_state(uint32_t s, uint32_t short_state, uint32_t c, uint32_t& edge) const {
  for (;;) {
    if (s == kToShort) s = short_state;
    if (s < nodes_) {
      uint32_t k = child(s, c);
      if (k != kNoNode) {
        if (k >= short_ && long_edge_[k - short_] != kNoNode) edge = long_edge_[k - short_];
        return enter(k);
      }
      if (s == 0) return 0;
      s = fail_[s];
    } else {
      const size_t ei = edge_at(s, edge);
      const Edge& e = edges_[ei];
      uint32_t off = s - e.base + 1;  // characters of the edge behind
      if (long_char(e.token, e.start + off) == c) {
        edge = static_cast<uint32_t>(ei);
        return off + 1 == e.len ? e.node : s + 1;
      }
      s = inner_fail(ei, off);
    }
  }
}

uint32_t TokenTrie::next_short(uint32_t s, uint32_t c) const {
  for (;;) {
    // Children of the deepest short nodes are long, so not looked at.
    if (s < short_edge_) {
      uint32_t k = child(s, c);
      if (k != kNoNode) return k;
    }
    if (s == 0) return 0;
    s = fail_[s];
  }
}

TokenTrie::Cursor TokenTrie::step_long(Cursor cur, uint32_t c) const {
  const uint32_t short_state = cur.state < short_ ? cur.state : cur.short_state;
  uint32_t edge = cur.edge;
  uint32_t s = next_state(cur.state, short_state, c, edge);
  return {s, s < short_ ? s : next_short(short_state, c), edge};
}

size_t TokenTrie::memory_bytes() const {
  size_t b = sizeof(*this);
  b += (first_child_.capacity() + edge_char_.capacity() + fail_.capacity() + out_.capacity() +
        root_direct_.capacity() + long_edge_.capacity()) * sizeof(uint32_t);
  b += matches_.capacity() * sizeof(Match) + long_text_.capacity() + long_tokens_.capacity() * sizeof(LongToken);
  b += edges_.capacity() * sizeof(Edge) + runs_.capacity() * sizeof(Run);
  return b;
}

TokenTrie TokenTrie::build(const VocabEntries& vocab, const TrieFilter& filter, uint32_t short_depth) {
  const uint32_t L = std::max<uint32_t>(short_depth, 1);
  TokenTrie t;

  // First pass: which entries are kept, and the room their characters take,
  // so that every array below is allocated once at its final size (a long
  // token must not pay for the slack of growing arrays).
  std::vector<uint8_t> kind(vocab.size(), 0);  // 0 dropped, 1 short, else the width of a long one
  std::vector<uint32_t> word_start_ids;
  size_t pool_size = 0, long_bytes = 0, long_count = 0, kept = 0;
  for (size_t k = 0; k < vocab.size(); ++k) {
    const std::string& tok = vocab[k].first;
    TokenDecision d = decide_token(tok, filter);
    if (!d.insert) continue;
    if (d.word_start_only) word_start_ids.push_back(vocab[k].second);
    size_t n = 0;
    uint32_t top = 0;
    for (size_t i = 0; i < tok.size(); ++n) top = std::max(top, utf8_next(tok, i));
    if (n == 0) continue;  // matches nothing: every match advances
    if (n >= Match::kWordStartOnly) throw FatalError("vocabulary token longer than 2^31 - 1 characters");
    ++kept;
    if (n <= L) {
      kind[k] = 1;
      pool_size += n;
    } else {
      kind[k] = top < 0x100 ? 1 : top < 0x10000 ? 2 : 4;
      kind[k] |= 8;
      long_bytes += n * (kind[k] & 7);
      ++long_count;
    }
  }
  std::sort(word_start_ids.begin(), word_start_ids.end());
  if (kept >= kNoNode || long_count >= kNoNode) throw FatalError("vocabulary has too many tokens");

  std::vector<uint32_t> pool(pool_size);
  std::vector<Tok> toks;
  toks.reserve(kept);
  t.long_text_.resize(long_bytes);
  t.long_tokens_.reserve(long_count);
  {
    size_t at = 0, long_at = 0;
    for (size_t k = 0; k < vocab.size(); ++k) {
      if (!kind[k]) continue;
      const std::string& tok = vocab[k].first;
      const uint32_t n = static_cast<uint32_t>(utf8_count(tok));
      if (!(kind[k] & 8)) {
        size_t w = at + n;
        for (size_t i = 0; i < tok.size();) pool[--w] = utf8_next(tok, i);
        toks.push_back({at, n, vocab[k].second, k});
        at += n;
      } else {
        const uint32_t width = kind[k] & 7;
        unsigned char* p = t.long_text_.data() + long_at;
        for (size_t i = 0; i < tok.size(); p += width) {
          uint32_t c = utf8_next(tok, i);
          for (uint32_t b = 0; b < width; ++b) p[b] = static_cast<unsigned char>(c >> (8 * b));
        }
        toks.push_back({t.long_tokens_.size(), n, vocab[k].second, k});
        t.long_tokens_.push_back({long_at, n, width});
        long_at += size_t{n} * width;
      }
    }
  }
  std::vector<uint8_t>().swap(kind);

  // The j-th character of a token, reversed.
  auto rc = [&](const Tok& a, size_t j) { return a.len <= L ? pool[a.off + j] : t.long_char(static_cast<uint32_t>(a.off), j); };
  // Characters the two have in common from `from` on, counted from the start.
  auto lcp = [&](const Tok& a, const Tok& b, size_t from) {
    size_t m = std::min(a.len, b.len), j = from;
    if (a.len <= L && b.len <= L) {
      while (j < m && pool[a.off + j] == pool[b.off + j]) ++j;
    } else {
      while (j < m && rc(a, j) == rc(b, j)) ++j;
    }
    return j;
  };
  // Sorted, a repeated token's copies are adjacent; the last one read wins.
  std::sort(toks.begin(), toks.end(), [&](const Tok& a, const Tok& b) {
    size_t j = lcp(a, b, 0);
    if (j < a.len && j < b.len) return rc(a, j) < rc(b, j);
    return a.len != b.len ? a.len < b.len : a.order < b.order;
  });
  {
    size_t w = 0;
    for (size_t r = 0; r < toks.size(); ++r) {
      if (r + 1 < toks.size() && toks[r].len == toks[r + 1].len && lcp(toks[r], toks[r + 1], 0) == toks[r].len) continue;
      toks[w++] = toks[r];
    }
    toks.resize(w);
  }

  // Nodes: one per distinct prefix up to the short depth, and in the long
  // part at most two per long token (its end, and where it branches off).
  size_t nodes = 1, long_tokens = 0;
  for (size_t r = 0; r < toks.size(); ++r) {
    size_t common = r > 0 ? lcp(toks[r - 1], toks[r], 0) : 0;
    nodes += std::min<size_t>(toks[r].len, L) - std::min<size_t>(common, L);
    if (toks[r].len > L) ++long_tokens;
  }
  nodes += 2 * long_tokens;
  if (nodes >= kToShort) throw FatalError("vocabulary too large for the token trie");

  t.first_child_.assign(nodes + 1, 0);
  t.edge_char_.assign(nodes, 0);
  t.fail_.assign(nodes, 0);
  t.out_.assign(nodes, kNoNode);
  t.matches_.reserve(toks.size());
  t.root_direct_.assign(kRootDirect, kNoNode);
  t.nodes_ = t.short_ = t.short_edge_ = kToShort;  // while building the short part, every node is walked as short

  for (const Tok& tok : toks) t.max_len_ = std::max(t.max_len_, tok.len);
  auto add_match = [&](uint32_t node, const Tok& tok, uint32_t next) {
    uint32_t bits = tok.len;
    if (std::binary_search(word_start_ids.begin(), word_start_ids.end(), tok.id)) bits |= Match::kWordStartOnly;
    t.matches_.push_back({tok.id, bits, next});
    t.out_[node] = static_cast<uint32_t>(t.matches_.size() - 1);
  };

  // The short part, breadth-first, level by level: a node's children take
  // the next free indices in character order, and a child's failure link
  // only looks at shallower nodes, which are complete by then.
  std::vector<Pending> level = {{0, static_cast<uint32_t>(toks.size())}}, next_level;
  uint32_t next_index = 1;
  uint32_t x = 0;
  for (uint32_t depth = 0; depth < L && !level.empty(); ++depth) {
    next_level.clear();
    for (const Pending& p : level) {
      uint32_t lo = p.lo;
      if (lo < p.hi && toks[lo].len == depth) ++lo;  // this node's own token, entered when it was made
      t.first_child_[x] = next_index;
      for (uint32_t g = lo; g < p.hi;) {
        const uint32_t c = rc(toks[g], depth);
        uint32_t end = g + 1;
        while (end < p.hi && rc(toks[end], depth) == c) ++end;
        const uint32_t y = next_index++;
        t.edge_char_[y] = c;
        t.fail_[y] = x == 0 ? 0 : t.next_short(t.fail_[x], c);
        if (x == 0 && c < kRootDirect) t.root_direct_[c] = y;
        if (toks[g].len == depth + 1) add_match(y, toks[g], t.out_[t.fail_[y]]);
        else t.out_[y] = t.out_[t.fail_[y]];
        next_level.push_back({g, end});
        g = end;
      }
      ++x;
    }
    std::swap(level, next_level);
  }
  // Nodes x .. next_index - 1 are at the full short depth (when the loop ran
  // that far); their children start the long part.
  t.short_ = next_index;
  t.short_edge_ = level.empty() ? next_index : x;

  // The long part's shape, breadth-first over nodes: each edge runs to the
  // next branch or token end.
  std::vector<LongPending> queue;
  if (!level.empty()) {
    for (size_t i = 0; i < level.size(); ++i) queue.push_back({x + static_cast<uint32_t>(i), level[i].lo, level[i].hi, L});
  }
  std::vector<Pending>().swap(level);
  std::vector<Pending>().swap(next_level);
  size_t inner = 0;  // states inside edges so far
  std::vector<uint32_t> long_edge;
  for (size_t q = 0; q < queue.size(); ++q) {
    const LongPending p = queue[q];
    uint32_t lo = p.lo;
    if (lo < p.hi && toks[lo].len == p.depth) ++lo;
    t.first_child_[p.node] = next_index;
    for (uint32_t g = lo; g < p.hi;) {
      const uint32_t c = rc(toks[g], p.depth);
      uint32_t end = g + 1;
      while (end < p.hi && rc(toks[end], p.depth) == c) ++end;
      // Sorted, the first of the group is the shortest; the group shares
      // what its first and last share.
      const uint32_t reach =
          end - g == 1 ? toks[g].len : static_cast<uint32_t>(lcp(toks[g], toks[end - 1], p.depth + 1));
      const uint32_t y = next_index++;
      t.edge_char_[y] = c;
      if (reach - p.depth > 1) {
        long_edge.push_back(static_cast<uint32_t>(t.edges_.size()));
        t.edges_.push_back({y, static_cast<uint32_t>(inner), reach - p.depth, static_cast<uint32_t>(toks[g].off), p.depth, 0});
        inner += reach - p.depth - 1;
      } else {
        long_edge.push_back(kNoNode);
      }
      queue.push_back({y, g, end, reach});
      g = end;
    }
  }
  t.nodes_ = next_index;
  t.first_child_[t.nodes_] = next_index;
  if (size_t{t.nodes_} + inner >= kToShort) throw FatalError("vocabulary too large for the token trie");
  for (Edge& e : t.edges_) e.base += t.nodes_;
  t.first_child_.resize(t.nodes_ + 1);
  t.edge_char_.resize(t.nodes_);
  t.fail_.resize(t.nodes_);
  t.out_.resize(t.nodes_);
  t.long_edge_ = std::move(long_edge);

  // Failure links and matches of the long part, one character of depth at a
  // time over every edge at once, since a link may lead anywhere shallower.
  // The state after an edge's next character fails to where the failure link
  // of the state before it leads with that character, and the short state
  // follows along.
  std::vector<uint32_t> own(t.nodes_ - t.short_, kNoNode);  // a long node's token, as an index in toks
  for (const LongPending& p : queue) {
    if (p.node >= t.short_ && p.lo < p.hi && toks[p.lo].len == p.depth) own[p.node - t.short_] = p.lo;
  }
  std::vector<LongPending>().swap(queue);
  t.building_runs_.resize(t.edges_.size());
  std::vector<EdgeWalk> walks, next_walks;
  auto start_children = [&](uint32_t node, uint32_t fail, uint32_t short_state, std::vector<EdgeWalk>& into) {
    for (uint32_t y = t.first_child_[node]; y < t.first_child_[node + 1]; ++y)
      into.push_back({y, t.long_edge_[y - t.short_], 0, fail, short_state});
  };
  for (uint32_t n = t.short_edge_; n < t.short_; ++n) start_children(n, t.fail_[n], n, walks);
  while (!walks.empty()) {
    next_walks.clear();
    for (EdgeWalk w : walks) {
      const uint32_t len = w.edge == kNoNode ? 1 : t.edges_[w.edge].len;
      const uint32_t c = w.edge == kNoNode ? t.edge_char_[w.node]
                                           : t.long_char(t.edges_[w.edge].token, t.edges_[w.edge].start + w.done);
      uint32_t guess = 0;
      const uint32_t f = t.next_state(w.fail, w.short_state, c, guess);
      const uint32_t sh = t.next_short(w.short_state, c);
      const uint32_t link = f < t.short_ ? kToShort : f;
      // The longest token ending here is this state's own, else the one its
      // failure link matches (with a short link: the short state's).
      auto below = [&] { return t.first_match({f, sh, guess}); };
      ++w.done;
      if (w.done < len) {
        std::vector<Run>& rs = t.building_runs_[w.edge];
        bool links_follow = false, same = false;
        if (!rs.empty()) {
          const Run& r = rs.back();
          links_follow = link == kToShort ? r.fail == kToShort : r.fail != kToShort && link == r.fail + (w.done - r.from);
          same = links_follow && r.match == kFollow;  // holds whatever the match
        }
        if (!same) {
          uint32_t m = kNoNode;  // a short link matches only short tokens
          if (link != kToShort) {
            const uint32_t b = below();
            if (b != kNoNode && t.matches_[b].len() > L) m = b;
          }
          same = links_follow && rs.back().match == m;
          if (!same) {
            // A link back into the same edge (a token that overlaps itself)
            // makes the matches repeat with the overlap's period, whatever
            // they are: one run then covers them all ("ab" * 5000000 beside
            // "ab" * 40 would otherwise change run at every character).
            const Edge& e = t.edges_[w.edge];
            const bool self = link != kToShort && link >= e.base && link - e.base + 1 < w.done;
            rs.push_back({w.done, link, self ? kFollow : m});
          }
        }
        w.fail = f;
        w.short_state = sh;
        next_walks.push_back(w);
      } else {
        t.fail_[w.node] = link;
        uint32_t tok = own[w.node - t.short_];
        if (tok != kNoNode) add_match(w.node, toks[tok], below());
        else t.out_[w.node] = below();
        start_children(w.node, f, sh, next_walks);
      }
    }
    std::swap(walks, next_walks);
  }
  size_t runs = 0;
  for (const auto& rs : t.building_runs_) runs += rs.size();
  if (runs >= kNoNode) throw FatalError("vocabulary too large for the token trie");
  t.runs_.reserve(runs);
  for (size_t e = 0; e < t.edges_.size(); ++e) {
    t.edges_[e].runs = static_cast<uint32_t>(t.runs_.size());
    t.runs_.insert(t.runs_.end(), t.building_runs_[e].begin(), t.building_runs_[e].end());
    std::vector<Run>().swap(t.building_runs_[e]);
  }
  std::vector<std::vector<Run>>().swap(t.building_runs_);
  return t;
}

uint32_t TokenTrie::find(const std::u32string& chars) const {
  if (chars.empty()) return kNoNode;
  uint32_t s = 0;
  for (size_t k = chars.size(); k-- > 0;) {
    if (s < nodes_) {
      uint32_t y = child(s, chars[k]);
      if (y == kNoNode) return kNoNode;
      s = enter(y);
    } else {
      const Edge& e = edges_[edge_at(s, 0)];
      uint32_t off = s - e.base + 1;
      if (long_char(e.token, e.start + off) != chars[k]) return kNoNode;
      s = off + 1 == e.len ? e.node : s + 1;
    }
  }
  if (s >= nodes_) return kNoNode;
  uint32_t m = out_[s];
  return m != kNoNode && matches_[m].len() == chars.size() ? m : kNoNode;
}

}  // namespace tarvex
