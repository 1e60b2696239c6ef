/*
 * Defines the normalization walk in both directions. Going forwards, it tracks whether a word is
 * open so that each run of white space yields one word end. Going backwards, it produces the same
 * characters in reverse order.
 */
#pragma once

#include "util/utf8.hpp"

namespace tarvex {

template <typename Fn>
void for_each_normalized(std::string_view text, Fn&& fn) {
  size_t i = 0, n = text.size(), at = 0;
  bool in_word = false;
  for (; i < n; ++at) {
    const size_t start = i;
    uint32_t c = utf8_next(text, i);
    if (is_space_char(c)) {
      // A run of white space gives a single word end, and leading white space gives none.
      if (in_word) fn(kEndChar, at, kEndToken);
      in_word = false;
    } else if (c == kEndChar) {
      fn(kLiteralEndChar, at, kLiteralEndToken);
      in_word = true;
    } else {
      fn(c, at, text.substr(start, i - start));
      in_word = true;
    }
  }
  if (in_word) fn(kEndChar, at, kEndToken);
}

inline uint32_t BackwardNormalizer::prev() {
  if (have_held_) {
    have_held_ = false;
    return held_;
  }
  // Reading backwards, white space gives nothing and a word's last character
  // comes right after (before, in text order) its word end.
  bool after_space = i_ == text_.size();
  for (;;) {
    size_t start = i_ - 1;
    uint32_t c = static_cast<unsigned char>(text_[start]);
    if (c >= 0x80) {
      while (start > 0 && (static_cast<unsigned char>(text_[start]) & 0xC0) == 0x80) --start;
      size_t j = start;
      c = utf8_next(text_, j);
    }
    i_ = start;
    if (is_space_char(c)) {
      after_space = true;
      continue;
    }
    if (c == kEndChar) c = kLiteralEndChar;
    // For "ab c", successive calls return Ġ, c, Ġ, b, a, which is the reverse of the forward order
    // a, b, Ġ, c, Ġ.
    if (!after_space) return c;
    held_ = c;
    have_held_ = true;
    return kEndChar;
  }
}

template <typename Fn>
void for_each_symbol(std::string_view text, Fn&& fn) {
  for_each_normalized(text, [&](uint32_t, size_t, std::string_view symbol) { fn(symbol); });
}

}  // namespace tarvex
