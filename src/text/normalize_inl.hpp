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

template <typename Fn>
void for_each_symbol(std::string_view text, Fn&& fn) {
  for_each_normalized(text, [&](uint32_t, size_t, std::string_view symbol) { fn(symbol); });
}

}  // namespace tarvex
