// Minimum-token segmentation of a normalized character sequence.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "encode/token_trie.hpp"

namespace tarvex {

// Fewest tokens over `s`; among equally short segmentations the longest
// first token wins at every position. A position where no inserted token
// starts becomes one `unk_id`; the fallback never competes with a match.
// With `word_start_variant`, terminals marked "word start only" are ignored
// at positions that do not begin a word (i > 0 and s[i-1] is not END_TOKEN).
// Appends the ids to `out` (which is cleared first) and, when `lens` is
// given, each token's length in characters to it (cleared first too).
void dp_min_ids(const TokenTrie& trie, std::span<const uint32_t> s, uint32_t unk_id, bool word_start_variant,
                std::vector<uint32_t>& out, std::vector<uint32_t>* lens = nullptr);

// The same as dp_min_ids(normalize_chars(text)) without word starts, reading
// the normalized characters straight from the UTF-8 text (valid UTF-8).
void dp_min_ids_of_text(const TokenTrie& trie, std::string_view text, uint32_t unk_id, std::vector<uint32_t>& out);

}  // namespace tarvex
