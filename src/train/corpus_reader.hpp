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

// The error for a line that is not valid UTF-8 (`line_no` counts from 1 at
// the start of the file).
Error invalid_line_error(const std::string& path, uint64_t line_no);

// A digest of bytes fed in pieces: the same bytes give the same value
// however they are cut. A coordinator announces each worker's part of a
// corpus file by it, and the worker checks what it read against it.
class ByteDigest {
 public:
  void feed(const char* data, size_t n);
  uint64_t value() const;

 private:
  uint64_t h_ = 0xcbf29ce484222325ULL;
  uint64_t n_ = 0;
};

// One worker's part of a corpus file: bytes [begin, end), starting and
// ending at line starts (or the file's end), with their digest.
struct FilePart {
  uint64_t begin = 0, end = 0, digest = 0;
};
struct FilePlan {
  uint64_t size = 0;
  std::vector<FilePart> parts;  // non-empty, in file order
};
// Cuts the file into at most `parts` parts of about equal size at line
// starts, reading it once to digest each part (in constant memory). Fails
// as read_corpus_file does on a file that cannot be read.
Result<FilePlan> plan_file_parts(const std::string& path, size_t parts);

// What reading one part found: its lines (all of them, blank ones too), its
// kept lines' characters, and the first line (counted from 1 within the
// part) that is not valid UTF-8, or 0.
struct PartLines {
  std::vector<std::string> kept;
  uint64_t lines = 0;
  uint64_t chars = 0;
  uint64_t bad_line = 0;
};
// Reads part [begin, end) of the file by the same line rules as
// read_corpus_file. Fails when the file cannot be read, is not `size`
// bytes long, or the part's bytes do not have `digest` (the file differs
// from the one the parts were planned on, or changed while being read).
Result<PartLines> read_file_part(const std::string& path, uint64_t size, const FilePart& part);

}  // namespace tarvex
