/*
 * Tests the collection of training texts: TextCollector admits texts, counts their normalized word
 * forms chunk by chunk on a thread pool, and tracks raw character and accepted-document totals.
 * The collect helper drives the call order the collector expects: admit each text, flush when
 * chunk_full, and flush once more at the end. Several tests run with different chunk sizes and
 * thread counts and require equal results. Further tests cover the saturating add_sat_u64 and
 * merge_counts helpers, and the seeded Reservoir sampler that TextCollector can use to count only
 * a sample.
 */
#include "train/text_collector.hpp"

#include <gtest/gtest.h>

#include <map>

#include "train/preprocess.hpp"
#include "train/reservoir.hpp"

namespace tarvex {
namespace {

using Counts = std::map<std::string, uint32_t>;

// Copies into a std::map so that results compare independently of FlatMap's iteration order and
// print sorted by key.
Counts sorted(const FlatMap<std::string, uint32_t>& m) {
  Counts out;
  m.for_each([&](const std::string& k, const uint32_t& v) { out[k] = v; });
  return out;
}

// The outcome of one collect run, with counts already in sorted form.
struct Collected {
  Counts counts;
  uint64_t total_chars, accepted;
  size_t taken;  // texts handed to admit before it asked to stop
};

// Feeds texts the way the Python sources do: stop when admit says so, count
// a chunk whenever it is full, count the rest at the end.
Collected collect(const std::vector<std::string>& texts, uint64_t max_docs, size_t chunk_size,
                  size_t threads = 2) {
  ThreadPool pool(threads);
  TextCollector c(pool, max_docs, chunk_size, chunk_size);
  size_t taken = 0;
  for (const std::string& t : texts) {
    ++taken;
    // admit returns false on the text that brings accepted up to max_docs, and that text is still
    // counted; taken includes it.
    if (!c.admit(t)) break;
    // Flushing as soon as a chunk is full keeps pending below chunk_size, which the next line
    // checks.
    if (c.chunk_full()) c.flush_chunk();
    EXPECT_LT(c.pending(), chunk_size);
  }
  // A break skips the in-loop flush, so this final flush also counts the text that stopped the
  // loop.
  c.flush_chunk();
  EXPECT_EQ(c.pending(), 0u);
  return {sorted(c.word_counts()), c.total_chars(), c.accepted(), taken};
}

const std::string G = "\xC4\xA0";  // END_TOKEN

TEST(TextCollectorTest, CountsNormalizedForms) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    Counts counts;
    uint64_t total_chars;
  };
  // total_chars counts the raw text of each non-blank text, surrounding white space included (3 +
  // 4 + 5, and 6 for " abcd "), while blank texts add neither characters nor counts.
  const std::vector<Case> cases = {
      {"repeats share one entry", {"ab", "ab", "ab"}, {{"ab" + G, 3}}, 6},
      {"white space variants share one entry", {"a b", "a  b", " a\tb\n"}, {{"a" + G + "b" + G, 3}}, 3 + 4 + 5},
      {"blank texts count nothing", {"", " ", "\t\n", "\xE3\x80\x80", "x"}, {{"x" + G, 1}}, 1},
      {"surrounding space counts, untrimmed", {" abcd "}, {{"abcd" + G, 1}}, 6},
      {"characters, not bytes", {"ab \xC3\xA7"}, {{"ab" + G + "\xC3\xA7" + G, 1}}, 4},
      {"nothing kept", {" ", ""}, {}, 0},
  };
  for (const Case& c : cases) {
    // Chunk 1 flushes every text alone, chunk 2 flushes pairs, and 4096 leaves everything for the
    // final flush; all three must agree.
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{4096}}) {
      SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
      // max_docs 0 sets no limit, so every text is taken.
      Collected got = collect(c.texts, 0, chunk);
      EXPECT_EQ(got.counts, c.counts);
      EXPECT_EQ(got.total_chars, c.total_chars);
      EXPECT_EQ(got.taken, c.texts.size());
    }
  }
}

TEST(TextCollectorTest, SameCountsForEveryChunkSizeAndThreadCount) {
  std::vector<std::string> texts;
  // 500 texts with 37 distinct numbers, two thirds of them ending in " tail" (i % 3 nonzero).
  for (int i = 0; i < 500; ++i) texts.push_back("text " + std::to_string(i % 37) + (i % 3 ? " tail" : ""));
  // The reference is a single flush on one thread.
  Collected base = collect(texts, 0, 4096, 1);
  EXPECT_EQ(base.accepted, 500u);
  // Chunks 499, 500 and 501 straddle the 500 texts, so the final flush handles one text, none, or
  // all of them.
  for (size_t chunk : {1, 7, 64, 499, 500, 501})
    for (size_t threads : {1, 2, 5}) {
      SCOPED_TRACE("chunk " + std::to_string(chunk) + ", threads " + std::to_string(threads));
      Collected got = collect(texts, 0, chunk, threads);
      EXPECT_EQ(got.counts, base.counts);
      EXPECT_EQ(got.total_chars, base.total_chars);
    }
}

TEST(TextCollectorTest, MaxDocsStopsAtTheLimitIgnoringBlanks) {
  // Blanks sit at positions 0 and 2 and never count toward max_docs. With max_docs 2, "b" is the
  // fourth text taken and the second accepted.
  const std::vector<std::string> texts = {" ", "a", "", "b", "c", "d"};
  struct Case {
    uint64_t max_docs;
    size_t taken;
    Counts counts;
  };
  const std::vector<Case> cases = {
      {1, 2, {{"a" + G, 1}}},
      {2, 4, {{"a" + G, 1}, {"b" + G, 1}}},
      {4, 6, {{"a" + G, 1}, {"b" + G, 1}, {"c" + G, 1}, {"d" + G, 1}}},
      {5, 6, {{"a" + G, 1}, {"b" + G, 1}, {"c" + G, 1}, {"d" + G, 1}}},
  };
  for (const Case& c : cases)
    for (size_t chunk : {size_t{1}, size_t{3}}) {
      SCOPED_TRACE("max_docs " + std::to_string(c.max_docs) + ", chunk " + std::to_string(chunk));
      Collected got = collect(texts, c.max_docs, chunk);
      EXPECT_EQ(got.taken, c.taken);
      EXPECT_EQ(got.counts, c.counts);
      // Only four texts are non-blank, so max_docs 5 is never reached and the loop simply runs
      // out.
      EXPECT_EQ(got.accepted, std::min<uint64_t>(c.max_docs, 4));
    }
}

TEST(TextCollectorTest, CountsSaturate) {
  EXPECT_EQ(add_sat_u64(UINT64_MAX - 1, 1), UINT64_MAX);
  EXPECT_EQ(add_sat_u64(UINT64_MAX - 1, 5), UINT64_MAX);
  EXPECT_EQ(add_sat_u64(3, 4), 7u);

  FlatMap<std::string, uint32_t> into, from;
  into[std::string("a")] = UINT32_MAX - 1;
  into[std::string("b")] = 1;
  from[std::string("a")] = 5;
  from[std::string("c")] = 2;
  // Sums from into into, clamping "a" at UINT32_MAX and inserting keys found only in from; from is
  // left empty.
  merge_counts(into, from);
  EXPECT_EQ(sorted(into), (Counts{{"a", UINT32_MAX}, {"b", 1}, {"c", 2}}));
  EXPECT_EQ(from.size(), 0u);
}


// The sample: each of n items is kept with probability size / n, the same
// items for the same seed, and slots are filled in order before any is
// replaced.
TEST(ReservoirTest, SlotsFillFirstThenReplace) {
  // The first three offers fill slots 0, 1, 2 in order. Each later offer yields no slot or a slot
  // below 3, and seen counts all 103 offers.
  Reservoir r(3, 1);
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(r.offer(), std::optional<uint64_t>(i));
  for (int i = 0; i < 100; ++i) {
    std::optional<uint64_t> slot = r.offer();
    if (slot) {
      EXPECT_LT(*slot, 3u);
    }
  }
  EXPECT_EQ(r.seen(), 103u);
}

// Replays a sample as item indices: a slot equal to kept.size() is one still being filled, so it
// is appended; any other slot replaces its holder.
std::vector<uint64_t> sample_of(uint64_t n, uint64_t size, uint64_t seed) {
  Reservoir r(size, seed);
  std::vector<uint64_t> kept;
  for (uint64_t i = 0; i < n; ++i) {
    std::optional<uint64_t> slot = r.offer();
    if (!slot) continue;
    if (*slot == kept.size())
      kept.push_back(i);
    else
      kept[*slot] = i;
  }
  return kept;
}

TEST(ReservoirTest, SameSeedSameSampleAndUniform) {
  EXPECT_EQ(sample_of(1000, 50, 7), sample_of(1000, 50, 7));
  EXPECT_NE(sample_of(1000, 50, 7), sample_of(1000, 50, 8));
  EXPECT_EQ(sample_of(10, 50, 7).size(), 10u);  // fewer than the sample: all of them
  // 2000 seeds, 10 of 100 items: each item about 200 times; the first and
  // the last tenth alike.
  std::vector<int> hits(100, 0);
  // 2000 seeds times 10 kept items give 20000 hits over 100 items, about 200 each. Each tenth
  // should get about 2000, so the bounds catch a bias toward early or late items.
  for (uint64_t seed = 0; seed < 2000; ++seed)
    for (uint64_t i : sample_of(100, 10, seed)) ++hits[i];
  int first = 0, last = 0;
  for (int i = 0; i < 10; ++i) first += hits[i], last += hits[90 + i];
  EXPECT_GT(first, 1600);
  EXPECT_LT(first, 2400);
  EXPECT_GT(last, 1600);
  EXPECT_LT(last, 2400);
  for (int h : hits) EXPECT_GT(h, 120);
}

TEST(TextCollectorTest, SampleCountsOnlyTheSample) {
  ThreadPool pool(2);
  std::vector<std::string> texts;
  // Every text is distinct, so the number of word_counts entries equals the number of texts
  // counted.
  for (int i = 0; i < 200; ++i) texts.push_back("t" + std::to_string(i));
  auto collect = [&](uint64_t sample, uint64_t seed, uint64_t max_docs) {
    TextCollector c(pool, max_docs, 7, 7, sample, seed);
    for (const auto& t : texts)
      if (!c.admit(t)) break;
    // finish stands in for the final flush of the sampled texts.
    c.finish();
    return std::make_pair(c.word_counts().size(), c.total_chars());
  };
  EXPECT_EQ(collect(20, 3, 0).first, 20u);
  EXPECT_EQ(collect(20, 3, 0), collect(20, 3, 0));
  // A sample larger than the 200 texts keeps them all.
  EXPECT_EQ(collect(500, 3, 0).first, 200u);
  // With max_docs 30 and a sample of 20, only the 20 sampled texts are counted.
  EXPECT_EQ(collect(20, 3, 30).first, 20u);
  // Sample 0 turns sampling off, so all 200 texts are counted.
  EXPECT_EQ(collect(0, 3, 0).first, 200u);
}

}  // namespace
}  // namespace tarvex
