// A uniform random sample of a stream of unknown length, in one pass and in
// memory bounded by the sample (reservoir sampling, Vitter's algorithm R).
// It answers "my corpus is larger than memory": train on N texts drawn
// uniformly from all of them. The generator is this file's own, so the
// same seed picks the same texts on every run, build and platform.
#pragma once

#include <cstdint>
#include <optional>

namespace tarvex {

class Reservoir {
 public:
  // `size` >= 1 texts are kept; `seed` picks the sample.
  Reservoir(uint64_t size, uint64_t seed) : size_(size), state_(seed) {}

  // Offers the next text of the stream: the slot of the sample it goes
  // into (replacing what was there), or nothing when it is left out.
  // The first `size` texts fill slots 0, 1, ...; afterwards the i-th text
  // (counting from 0) is kept with probability size / (i + 1).
  std::optional<uint64_t> offer() {
    const uint64_t i = seen_++;
    if (i < size_) return i;
    const uint64_t j = below(i + 1);
    if (j < size_) return j;
    return std::nullopt;
  }

  uint64_t seen() const { return seen_; }
  uint64_t size() const { return size_; }

 private:
  // splitmix64: small, fast and the same everywhere.
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  // Uniform in [0, n), n >= 1, without modulo bias: draws that fall in the
  // incomplete last block of 2^64 are drawn again.
  uint64_t below(uint64_t n) {
    const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
    uint64_t x;
    do x = next();
    while (x >= limit);
    return x % n;
  }

  uint64_t size_;
  uint64_t state_;
  uint64_t seen_ = 0;
};

}  // namespace tarvex
