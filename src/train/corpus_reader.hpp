// Reads a corpus file: one text per line, LF or CRLF line ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/status.hpp"

namespace tarvex {

struct CorpusLines {
  std::vector<std::string> lines;  // kept lines, in file order
  size_t total_chars = 0;          // Unicode scalar values over kept lines
};

// Keeps the lines that are not empty after trimming Unicode white space
// (the kept text itself is not trimmed). Fails on an unreadable file, on a
// line that is not valid UTF-8 (naming the 1-based line number) and on a
// file with no kept line ("corpus is empty: " + path).
//
// With `sample_docs` > 0 only a uniform random sample of that many kept
// lines (all of them when there are fewer) is held and returned, chosen by
// `seed` (see Reservoir); total_chars counts the sample's characters.
Result<CorpusLines> read_corpus_file(const std::string& path, uint64_t sample_docs = 0, uint64_t seed = 0);

// True when the text holds a character that is not Unicode white space.
bool has_non_space(std::string_view text);

}  // namespace tarvex
