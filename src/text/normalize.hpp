// The single normalization rule shared by training and encoding: text splits
// into words at Unicode white space and every word is followed by END_TOKEN.
// Nothing else changes (no case folding, no normalization form).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex {

// U+0120, "Ġ": the end-of-word marker.
inline constexpr uint32_t kEndChar = 0x120;
inline constexpr std::string_view kEndToken = "\xC4\xA0";

// A literal U+0120 in a text (a Maltese letter) is not a word end: it is read
// as U+FDD0, a noncharacter Unicode reserves for a program's own use, so that
// the vocabulary and the encoder tell the two apart; decoding turns it back
// into U+0120. A text without U+0120 is read exactly as before.
inline constexpr uint32_t kLiteralEndChar = 0xFDD0;
inline constexpr std::string_view kLiteralEndToken = "\xEF\xB7\x90";

inline bool ends_with_end(std::string_view s) {
  return s.size() >= 2 && s[s.size() - 2] == '\xC4' && s[s.size() - 1] == '\xA0';
}
inline bool starts_with_end(std::string_view s) {
  return s.size() >= 2 && s[0] == '\xC4' && s[1] == '\xA0';
}

// Unicode White_Space (25 code points).
bool is_space_char(uint32_t c);

// A-Z, a-z, 0-9; above U+007F: Alphabetic or general category Nd/Nl/No.
bool is_alnum_char(uint32_t c);

// The Unicode version behind is_alnum_char.
const char* unicode_version();

// Calls fn(uint32_t c, size_t at, std::string_view symbol) for each
// character of the normalized text in order: `c` is the character (kEndChar
// for a word end, kLiteralEndChar for a literal U+0120), `symbol` its UTF-8
// (a view into `text`, kEndToken or kLiteralEndToken) and `at` the index, in
// code points of `text`, where it begins in the original: a word end after
// the last word begins where that word ends, one between words where the
// white space after it begins. Input is valid UTF-8. The one place that
// defines normalization.
template <typename Fn>
void for_each_normalized(std::string_view text, Fn&& fn);

// The characters of for_each_normalized from the last to the first, one per
// call of prev() (as many calls as there are characters), for a reader that
// goes backwards without building them all.
class BackwardNormalizer {
 public:
  explicit BackwardNormalizer(std::string_view text) : text_(text), i_(text.size()) {}
  uint32_t prev();

 private:
  std::string_view text_;
  size_t i_;
  uint32_t held_ = 0;    // a word's last character, due after its word end
  bool have_held_ = false;
};

// Input is valid UTF-8. Appends to `out` (which is cleared first).
void normalize_chars(std::string_view text, std::vector<uint32_t>& out);
std::vector<uint32_t> normalize_chars(std::string_view text);
// The same, with `begins` (cleared first) holding one entry more than `out`:
// where each character begins in the original text (as above) and, last,
// where the final word end ends (it spans no character). The original
// characters behind out[a, b) are text[begins[a], begins[b]) in code points:
// a word and the white space after it, up to the next word.
void normalize_chars(std::string_view text, std::vector<uint32_t>& out, std::vector<size_t>& begins);

// Text from the joined texts of tokens, as every decoder of this tokenizer
// turns them back: each word end becomes a blank, each stand-in for a
// literal U+0120 becomes U+0120 again, and the ends are stripped of what
// Python's str.strip() strips (White_Space and U+001C..U+001F). Input is
// valid UTF-8.
std::string decoded_text(std::string_view joined);

// One string per character, "Ġ" after every word.
std::vector<std::string> normalize_symbols(std::string_view text);

// Calls fn(std::string_view symbol) for each symbol of normalize_symbols
// without building the strings; the views point into `text`, kEndToken or
// kLiteralEndToken.
template <typename Fn>
void for_each_symbol(std::string_view text, Fn&& fn);

}  // namespace tarvex

#include "text/normalize_inl.hpp"
