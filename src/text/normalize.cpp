/*
 * Classifies code points as white space or alphanumeric, and builds on for_each_normalized to
 * collect normalized characters (with or without their original positions) and to split text into
 * symbol strings. It also turns joined token texts back into text. The space tests use constant
 * bit tables, and the alphanumeric test above ASCII binary-searches a range table.
 */
#include "text/normalize.hpp"

#include <algorithm>
#include <string>

namespace tarvex {

namespace {

struct AlnumRange {
  uint32_t lo, hi;
};
#include "text/unicode_alnum_table.inc"

// Bit 0: white space in U+0080..U+00FF. Bit 1: white space in
// U+2000..U+20FF, indexed by the low byte.
constexpr auto kSpaceFlags = [] {
  struct Table {
    uint8_t v[256]{};
  } t;
  t.v[0x85] |= 1;
  t.v[0xA0] |= 1;
  for (int i = 0x00; i <= 0x0A; ++i) t.v[i] |= 2;
  t.v[0x28] |= 2;
  t.v[0x29] |= 2;
  t.v[0x2F] |= 2;
  t.v[0x5F] |= 2;
  return t;
}();

// Bit c is set for the ASCII white space code points 9 through 13 and 32, so one shift and mask
// tests any c up to 0x20. For example, c = 0x20 reads bit 32 and gives true.
constexpr uint64_t kAsciiSpace = (1ull << 9) | (1ull << 10) | (1ull << 11) | (1ull << 12) | (1ull << 13) | (1ull << 32);

}  // namespace

bool is_space_char(uint32_t c) {
  if (c <= 0x20) return (kAsciiSpace >> c) & 1;
  if (c < 0x80) return false;
  if (c <= 0xFF) return kSpaceFlags.v[c] & 1;
  if (c >= 0x2000 && c <= 0x20FF) return kSpaceFlags.v[c & 0xFF] & 2;
  return c == 0x1680 || c == 0x3000;
}

bool is_alnum_char(uint32_t c) {
  // The stand-in for a literal U+0120 is the letter it stands for.
  if (c == kLiteralEndChar) return true;
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  if (c < 0xAA) return false;
  const AlnumRange* end = kAlnumRanges + sizeof(kAlnumRanges) / sizeof(kAlnumRanges[0]);
  // upper_bound returns the first range whose lo exceeds c, so the range before it is the last one
  // starting at or below c. c counts only if it also lies at or below that range's hi, which needs
  // the table sorted by lo.
  const AlnumRange* it = std::upper_bound(kAlnumRanges, end, c, [](uint32_t v, const AlnumRange& r) { return v < r.lo; });
  return it != kAlnumRanges && c <= (it - 1)->hi;
}

const char* unicode_version() { return TARVEX_UNICODE_VERSION; }

void normalize_chars(std::string_view text, std::vector<uint32_t>& out) {
  out.clear();
  for_each_normalized(text, [&](uint32_t c, size_t, std::string_view) { out.push_back(c); });
}

void normalize_chars(std::string_view text, std::vector<uint32_t>& out, std::vector<size_t>& begins) {
  out.clear();
  begins.clear();
  for_each_normalized(text, [&](uint32_t c, size_t at, std::string_view) {
    out.push_back(c);
    begins.push_back(at);
  });
  // A non-empty text always ends in a word end, which spans nothing.
  begins.push_back(begins.empty() ? 0 : begins.back());
}

std::vector<uint32_t> normalize_chars(std::string_view text) {
  std::vector<uint32_t> out;
  out.reserve(text.size() + 1);
  normalize_chars(text, out);
  return out;
}

std::string decoded_text(std::string_view joined) {
  std::string out;
  out.reserve(joined.size());
  size_t keep_from = std::string::npos, keep_to = 0;  // bytes of out between the stripped ends
  for (size_t i = 0; i < joined.size();) {
    const size_t start = i;
    const uint32_t c = utf8_next(joined, i);
    // Word ends become blanks, which are white space, so they never move keep_from or keep_to. For
    // example, "abĠ" gives out "ab " with kept span [0, 2), so "ab" is returned.
    if (c == kEndChar) {
      out += ' ';
      continue;
    }
    if (c == kLiteralEndChar)
      out += kEndToken;
    else
      out.append(joined.substr(start, i - start));
    if (!is_space_char(c) && !(c >= 0x1C && c <= 0x1F)) {
      if (keep_from == std::string::npos) keep_from = out.size() - (c == kLiteralEndChar ? kEndToken.size() : i - start);
      keep_to = out.size();
    }
  }
  if (keep_from == std::string::npos) return {};
  return out.substr(keep_from, keep_to - keep_from);
}

std::vector<std::string> normalize_symbols(std::string_view text) {
  std::vector<std::string> out;
  for_each_symbol(text, [&](std::string_view s) { out.emplace_back(s); });
  return out;
}

}  // namespace tarvex
