// Progress of a training run for a supervising process, such as the
// command line's progress bar. When TARVEX_PROGRESS_FD names an open file
// descriptor (a pipe, usually), training writes short lines to it:
//
//   start vocab=<size> aim=<aim_token_num> merges=<num_merges>
//   step <merges done> vocab=<size>
//   done steps=<merges done> vocab=<size> tokens=<corpus tokens> chars=<corpus chars>
//
// Step lines come at most every 100 ms. Writes never block: a reader that
// falls behind misses updates instead of stalling training, and a reader
// that is gone costs nothing. Without the variable nothing is written.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarvex {

class Progress {
 public:
  Progress();
  void start(size_t vocab, size_t aim, size_t merges);
  void step(size_t steps, size_t vocab);
  void done(size_t steps, size_t vocab, uint64_t tokens, uint64_t chars);

 private:
  void emit(const char* line, size_t len);
  int fd_ = -1;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace tarvex
