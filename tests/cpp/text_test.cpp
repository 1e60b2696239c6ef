/*
 * Tests text normalization. Each run of white space becomes a single word-end marker after the
 * word before it, and leading white space yields nothing. A literal marker in the input is read as
 * U+FDD0. normalize_chars and normalize_symbols must agree. The begins map ties each normalized
 * character to a position in the original, and decoded_text turns joined symbols back into text.
 * is_space_char and is_alnum_char are checked for every code point, and BackwardNormalizer must
 * produce the forward result in reverse.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "text/normalize.hpp"
#include "util/utf8.hpp"

using namespace tarvex;

namespace {

// Builds UTF-8 from code points so that expected outputs can be written as code points.
std::string utf8(std::initializer_list<uint32_t> cps) {
  std::string s;
  for (uint32_t c : cps) utf8_append(s, c);
  return s;
}

// Encodes normalize_chars output back to UTF-8 for comparison with expected strings.
std::string join_chars(const std::vector<uint32_t>& v) {
  std::string s;
  for (uint32_t c : v) utf8_append(s, c);
  return s;
}

}  // namespace

TEST(Normalize, Table) {
  const std::string G = "\xC4\xA0";
  const std::string L = "\xEF\xB7\x90";  // U+FDD0
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n ", ""},
      {"hello world", "hello" + G + "world" + G},
      {"  a   b  ", "a" + G + "b" + G},
      {utf8({'a', 0xA0, 'b'}), "a" + G + "b" + G},
      {utf8({'a', 0x3000, 'b'}), "a" + G + "b" + G},
      {utf8({'a', 0x200B, 'b'}), utf8({'a', 0x200B, 'b'}) + G},  // zero width space is a word character
      {utf8({'a', 0x1F, 'b'}), utf8({'a', 0x1F, 'b'}) + G},
      {utf8({'a', 0xFEFF, 'b', 0x180E}), utf8({'a', 0xFEFF, 'b', 0x180E}) + G},
      // A literal "Ġ" is a letter, read as U+FDD0 so that it is no word end.
      {"a" + G + "b c", "a" + L + "b" + G + "c" + G},
      {G, L + G},
      {G + " " + G + G + "x", L + G + L + L + "x" + G},
      {utf8({'x', 0x85, 'y', 0x2028, 'z', 0x205F, 'w', 0x1680, 'v'}),
       "x" + G + "y" + G + "z" + G + "w" + G + "v" + G},
  };
  for (const auto& c : cases) {
    // Both entry points must give the same text: one as code points, the other as symbol strings
    // whose concatenation matches.
    EXPECT_EQ(join_chars(normalize_chars(c.in)), c.out) << testing::PrintToString(c.in);
    std::string joined;
    for (const auto& s : normalize_symbols(c.in)) joined += s;
    EXPECT_EQ(joined, c.out);
  }
  // 5 + 1 + 5 + 1: each word gets its marker, and the space itself is not kept.
  EXPECT_EQ(normalize_chars("hello world").size(), 12u);
  // Four input code points give five symbols (a, b, marker, the multi-byte character, final
  // marker); a multi-byte character stays a single symbol.
  auto syms = normalize_symbols(utf8({'a', 'b', ' ', 0x1F600}));
  ASSERT_EQ(syms.size(), 5u);
  EXPECT_EQ(syms[0], "a");
  EXPECT_EQ(syms[2], G);
  EXPECT_EQ(syms[3], "\xF0\x9F\x98\x80");
}

// Where each normalized character begins in the original (in code points):
// a word end where the white space after its word begins, the final one and
// the closing entry where the last word ends.
TEST(Normalize, BeginsMapBackToTheOriginal) {
  // Worked case "  ab   c  ": a at 2, b at 3, the marker at 4 where the spaces begin, c at 7, the
  // final marker at 8, and the closing entry at 8. begins always has one entry more than chars, so
  // blank input gives {0}.
  struct Case {
    std::string in;
    std::vector<size_t> begins;
  } cases[] = {
      {"", {0}},
      {"  \t ", {0}},
      {"ab", {0, 1, 2, 2}},
      {"ab cd", {0, 1, 2, 3, 4, 5, 5}},
      {"  ab   c  ", {2, 3, 4, 7, 8, 8}},
      {utf8({0x1F600, 0x3000, 0xE9, 0x120}), {0, 1, 2, 3, 4, 4}},
      {"\xC4\xA0 x", {0, 1, 2, 3, 3}},
  };
  for (const auto& c : cases) {
    std::vector<uint32_t> chars;
    std::vector<size_t> begins;
    normalize_chars(c.in, chars, begins);
    // The output-parameter overload must produce the same characters as the returning one.
    EXPECT_EQ(chars, normalize_chars(c.in)) << testing::PrintToString(c.in);
    EXPECT_EQ(begins, c.begins) << testing::PrintToString(c.in);
  }
}

TEST(Normalize, DecodedText) {
  const std::string G = "\xC4\xA0", L = "\xEF\xB7\x90";
  struct Case {
    std::string joined, want;
  } cases[] = {
      {"", ""},
      {G, ""},
      {"ab" + G + "cd" + G, "ab cd"},
      {G + G + "a" + G + G + "b" + G, "a  b"},
      {"ka" + L + "to" + G, "ka" + G + "to"},
      {L + G, G},
      {"\x1f a\t" + G, "a"},
      {utf8({0x3000, 'x', 0x1C, 0x85}), "x"},
      {utf8({0x200B, 'x'}), utf8({0x200B, 'x'})},  // not white space, kept
  };
  for (const auto& c : cases) EXPECT_EQ(decoded_text(c.joined), c.want) << testing::PrintToString(c.joined);
}

TEST(Normalize, SpaceSetIsExactlyWhiteSpace) {
  // 14 listed code points plus the 11 from 0x2000 to 0x200A make 25. The zero width space 0x200B
  // and the control characters 0x1C to 0x1F are deliberately absent.
  std::set<uint32_t> want = {0x9, 0xA, 0xB, 0xC, 0xD, 0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (uint32_t c = 0x2000; c <= 0x200A; ++c) want.insert(c);
  ASSERT_EQ(want.size(), 25u);
  // Checks all 0x110000 code points, so any extra or missing member fails.
  for (uint32_t c = 0; c <= 0x10FFFF; ++c) ASSERT_EQ(is_space_char(c), want.count(c) == 1) << std::hex << c;
}

TEST(Normalize, AlnumTable) {
  struct Case {
    uint32_t c;
    bool alnum;
  } cases[] = {{'A', true}, {'z', true}, {'7', true}, {0xE9, true}, {0xDF, true}, {0x4E2D, true}, {0x663, true},
               {0xB2, true}, {0xAA, true}, {0x120, true}, {'_', false}, {'-', false}, {'\'', false}, {0xB7, false},
               {0xA6, false}, {0x80, false}, {0xA9, false}, {' ', false}, {0x1F600, false}};
  // Letters and digits of any script, including superscript two and the ordinal indicator, count
  // as alphanumeric; underscore, punctuation, symbols, space and emoji do not.
  for (const auto& c : cases) EXPECT_EQ(is_alnum_char(c.c), c.alnum) << std::hex << c.c;
}

// Checks every code point against the Unicode Character Database when
// Debian's unicode-data is installed (the version the table was made from).
TEST(Normalize, AlnumMatchesUnicodeDataForEveryCodePoint) {
  std::ifstream dcp("/usr/share/unicode/DerivedCoreProperties.txt"), ud("/usr/share/unicode/UnicodeData.txt");
  // The test skips rather than fails when the files are absent or their version differs from the
  // one reported by unicode_version().
  if (!dcp || !ud) GTEST_SKIP() << "unicode-data not installed";
  std::string first;
  std::getline(dcp, first);
  if (first.find(std::string("DerivedCoreProperties-") + unicode_version()) == std::string::npos)
    GTEST_SKIP() << "installed Unicode data is another version than " << unicode_version();
  std::vector<bool> want(0x110000, false);
  std::string line;
  // Strips comments, keeps only lines whose property is exactly Alphabetic, and reads either one
  // hex code point or a lo..hi range.
  while (std::getline(dcp, line)) {
    auto hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    auto semi = line.find(';');
    if (semi == std::string::npos || line.find("Alphabetic", semi) == std::string::npos) continue;
    std::string prop = line.substr(semi + 1);
    prop.erase(0, prop.find_first_not_of(' '));
    prop.erase(prop.find_last_not_of(' ') + 1);
    if (prop != "Alphabetic") continue;
    std::string cps = line.substr(0, semi);
    auto dots = cps.find("..");
    uint32_t lo = std::stoul(cps.substr(0, dots), nullptr, 16);
    uint32_t hi = dots == std::string::npos ? lo : std::stoul(cps.substr(dots + 2), nullptr, 16);
    for (uint32_t c = lo; c <= hi; ++c) want[c] = true;
  }
  uint32_t range_first = 0;
  // Large blocks appear as a pair of lines named ", First>" and ", Last>". The First code point is
  // remembered, and the category is applied to the whole range at the Last line.
  while (std::getline(ud, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string field;
    while (std::getline(ss, field, ';')) f.push_back(field);
    uint32_t cp = std::stoul(f[0], nullptr, 16);
    bool is_first = f[1].size() > 8 && f[1].compare(f[1].size() - 8, 8, ", First>") == 0;
    bool is_last = f[1].size() > 7 && f[1].compare(f[1].size() - 7, 7, ", Last>") == 0;
    if (is_first) {
      range_first = cp;
      continue;
    }
    uint32_t lo = is_last ? range_first : cp;
    // The number categories Nd, Nl and No count as alphanumeric alongside Alphabetic.
    if (f[2] == "Nd" || f[2] == "Nl" || f[2] == "No")
      for (uint32_t c = lo; c <= cp; ++c) want[c] = true;
  }
  // In ASCII, only A-Z, a-z and 0-9 count, whatever the database says.
  for (uint32_t c = 0; c < 0x80; ++c) want[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  want[kLiteralEndChar] = true;  // stands for U+0120, a letter
  for (uint32_t c = 0; c <= 0x10FFFF; ++c) ASSERT_EQ(is_alnum_char(c), want[c]) << std::hex << c;
}

// The backward reader the encoder uses gives exactly the normalized
// characters in reverse, on texts mixing words, every kind of white space,
// multi-byte characters and literal U+0120.
TEST(Normalize, BackwardReaderIsTheReverse) {
  const std::vector<uint32_t> pieces = {'a', 'b', ' ', '\t', 0xA0, 0x3000, 0x120, 0xE9, 0x4E2D, 0x1F600, 0x200B, 0x1F};
  // A fixed linear congruential seed makes the 2000 texts the same on every run; the high bits
  // choose lengths from 0 to 11 and the pieces.
  uint32_t seed = 12345;
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    seed = seed * 1103515245u + 12345u;
    size_t len = (seed >> 16) % 12;
    for (size_t k = 0; k < len; ++k) {
      seed = seed * 1103515245u + 12345u;
      utf8_append(text, pieces[(seed >> 16) % pieces.size()]);
    }
    std::vector<uint32_t> forward = normalize_chars(text);
    BackwardNormalizer back(text);
    std::vector<uint32_t> got(forward.size());
    // Fills got from the back: each prev() returns the character before the one it returned last,
    // so k runs down from the end.
    for (size_t k = forward.size(); k-- > 0;) got[k] = back.prev();
    ASSERT_EQ(got, forward) << testing::PrintToString(text);
  }
}
