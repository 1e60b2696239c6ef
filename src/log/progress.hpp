// Progress of a training run for a supervising process, such as the
// command line's progress bar. When TARVEX_PROGRESS_FD names an open file
// descriptor (a pipe, usually), training writes short lines to it:
//
//   read bytes=<bytes read> total=<file size, 0 if unknown> file=<name>
//   start vocab=<size> aim=<aim_token_num> merges=<num_merges>
//   step <merges done> vocab=<size>
//   done steps=<merges done> vocab=<size> tokens=<corpus tokens> chars=<corpus chars>
//   stop reason=<aim|merges|exhausted>
//
// (aim: the vocabulary reached aim_token_num; merges: num_merges ran out;
// exhausted: no admissible sequence occurs twice any more.)
//
// Read and step lines come at most every 100 ms. Writes never block: a reader that
// falls behind misses updates instead of stalling training, and a reader
// that is gone costs nothing. Without the variable nothing is written.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarvex {

class Progress {
 public:
  Progress();
  // `force` writes the line whatever the time since the last one (the
  // last line of a file).
  void read(uint64_t bytes, uint64_t total, std::string_view name, bool force);
  void start(size_t vocab, size_t aim, size_t merges);
  void step(size_t steps, size_t vocab);
  void done(size_t steps, size_t vocab, uint64_t tokens, uint64_t chars);
  void stop(const char* reason);

 private:
  void emit(const char* line, size_t len);
  int fd_ = -1;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace tarvex
