#include "worker/preprocess_mp.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tarvex {
namespace {

TEST(PreprocessMp, ChunkSizeAndCount) {
  struct Case {
    size_t lines, workers, chunk_size, chunks;
  };
  const Case cases[] = {
      {10000, 8, 4000, 3},      // 1250 per worker, raised to the minimum; last chunk 2000
      {1000000, 8, 20000, 50},  // 125000 per worker, capped
      {80000, 8, 10000, 8},     // in range: exactly lines / workers
      {80001, 8, 10001, 8},     // rounded up, so no ninth chunk of one line
      {4000, 1, 4000, 1},
      {50000, 1, 20000, 3},  // one worker still gets bounded chunks
      {0, 8, 4000, 0},
      {1, 0, 4000, 1},  // no workers counts as one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lines << " lines, " << c.workers << " workers");
    size_t size = preprocess_chunk_size(c.lines, c.workers);
    EXPECT_EQ(size, c.chunk_size);
    EXPECT_EQ(preprocess_chunk_count(c.lines, size), c.chunks);
  }
}

TEST(PreprocessMp, Buckets) {
  struct Case {
    std::optional<uint64_t> mp_buckets;
    size_t workers;
    uint64_t buckets;
  };
  const Case cases[] = {
      {std::nullopt, 8, 256},
      {std::nullopt, 1, 256},
      {std::nullopt, 256, 256},
      {std::nullopt, 257, 512},
      {std::nullopt, 1000, 1024},
      {std::nullopt, std::numeric_limits<size_t>::max(), uint64_t{1} << 63},  // no overflow past the top bit
      {10, 8, 64},    // raised to the minimum
      {64, 8, 64},
      {100, 8, 100},  // taken as given, not rounded to a power of two
      {0, 1000, 64},
      {100, 1000, 100},  // the setting wins over the workers
      {uint64_t{1} << 24, 8, uint64_t{1} << 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "MP_BUCKETS=" << (c.mp_buckets ? std::to_string(*c.mp_buckets) : "unset")
                                    << ", " << c.workers << " workers");
    EXPECT_EQ(preprocess_buckets(c.workers, c.mp_buckets), c.buckets);
  }
}

TEST(PreprocessMp, SpillDirectoryName) {
  struct Case {
    long pid;
    float seconds;
    const char* name;
  };
  const Case cases[] = {
      {42, 0.0f, "tx_tok_buckets_42_0"},
      {42, 1.0f, "tx_tok_buckets_42_1065353216"},  // 0x3F800000
      {7, 0.5f, "tx_tok_buckets_7_1056964608"},    // 0x3F000000
      {123456, 2.0f, "tx_tok_buckets_123456_1073741824"},
  };
  for (const Case& c : cases) EXPECT_EQ(token_spill_dir_name(c.pid, c.seconds), c.name);
}

}  // namespace
}  // namespace tarvex
