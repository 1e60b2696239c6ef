/*
 * Tests the coordinator's side of a training round. One group covers settings read from
 * environment variables: bucket count, bucket batch, whether diff files are written, and the
 * worker thread hint. Another covers reading diff manifests. HandRound writes workers' bucket
 * files and manifests by hand, which lets tests fold them with apply_deltas_incremental, check
 * detect_change_full, and spoil files to see the fold report incompleteness. Further tests check
 * that an ApplyRound removes its directory and check the lines verify_stats prints.
 */
#include "coord/coord.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "temp_dir.hpp"
#include "train/switches.hpp"
#include "train_fixture.hpp"
#include "worker/worker.hpp"

namespace tarvex {
namespace {

namespace fs = std::filesystem;
using testing::sorted_stats;
using testing::TempDir;
using Stats = std::vector<std::pair<std::vector<TokenId>, Stat>>;

// Unsetting for a null value keeps one case's setting from leaking into the next.
void set_or_unset(const char* name, const char* value) { value ? setenv(name, value, 1) : unsetenv(name); }

// Unset gives 1024 for two workers but 2048 for 2000. Set values round up to a power of two, as
// 100 to 128 and 5000 to 8192. Values below 64 count as 64.
TEST(CoordTest, BucketAndBatchRules) {
  struct BucketCase {
    const char* env;
    size_t workers;
    uint64_t want;
  };
  const BucketCase buckets[] = {
      {nullptr, 2, 1024}, {"100", 2, 128},        {"0", 2, 64},   {"1", 2, 64},
      {"5000", 2, 8192},  {nullptr, 2000, 2048},  {"+64", 2, 64}, {"16777215", 2, 16777216},
      {"16777216", 2, 16777216},
  };
  for (const BucketCase& c : buckets) {
    set_or_unset("MP_BUCKETS", c.env);
    Result<std::optional<uint64_t>> setting = mp_buckets_setting();
    ASSERT_TRUE(setting) << setting.error().joined();
    EXPECT_EQ(diff_buckets(c.workers, *setting), c.want) << (c.env ? c.env : "unset") << " " << c.workers;
  }
  // Text that is no count, and counts above the bound, fail naming the
  // variable, the value and the range instead of quietly meaning 1024.
  for (const char* bad : {"abc", "-1", "", " 100", "100 ", "16777217", "18446744073709551616", "1e3"}) {
    setenv("MP_BUCKETS", bad, 1);
    Result<std::optional<uint64_t>> setting = mp_buckets_setting();
    ASSERT_FALSE(setting) << bad;
    EXPECT_EQ(setting.error().joined(), "MP_BUCKETS=\"" + std::string(bad) +
                                            "\" is not a bucket count: set a whole number from 0 to 16777216 "
                                            "(below 64 counts as 64), or unset it");
  }
  unsetenv("MP_BUCKETS");
  struct BatchCase {
    const char* env;
    size_t want;
  };
  // Unlike MP_BUCKETS, a negative batch falls back to the default of 256 instead of failing. 0
  // becomes 1 and 100000 is cut to 8192.
  const BatchCase batches[] = {{nullptr, 256}, {"0", 1}, {"100000", 8192}, {"-5", 256}, {"17", 17}};
  for (const BatchCase& c : batches) {
    set_or_unset("MP_BUCKET_BATCH", c.env);
    EXPECT_EQ(bucket_batch(), c.want) << (c.env ? c.env : "unset");
  }
  unsetenv("MP_BUCKET_BATCH");
}

TEST(CoordTest, DiffSwitchesAndBaseDirectory) {
  struct Case {
    const char *no_diff, *low_mem;
    bool want;
  };
  // Setting MP_NO_DIFF to any value, even empty, turns diff files off. So does MP_LOW_MEM set to
  // "0".
  const Case cases[] = {{nullptr, nullptr, true}, {"", nullptr, false}, {nullptr, "0", false}, {"1", "1", false}};
  for (const Case& c : cases) {
    set_or_unset("MP_NO_DIFF", c.no_diff);
    set_or_unset("MP_LOW_MEM", c.low_mem);
    EXPECT_EQ(!Switches::from_environment().no_diff, c.want);  // diff files written
  }
  unsetenv("MP_NO_DIFF");
  unsetenv("MP_LOW_MEM");
}

TEST(CoordTest, ThreadHint) {
  struct Case {
    const char* env;
    size_t workers, procs;
    std::optional<std::string> want;
  };
  // Only the listed pairs are fixed: 2 workers on 16 processors get "4", the others "1". An
  // explicit WORKER_THREADS gives no hint at all.
  const Case cases[] = {
      {nullptr, 8, 8, "1"}, {nullptr, 2, 16, "4"}, {nullptr, 2, 2, "1"}, {nullptr, 3, 1, "1"}, {"7", 2, 16, std::nullopt},
  };
  for (const Case& c : cases) {
    set_or_unset("WORKER_THREADS", c.env);
    EXPECT_EQ(worker_thread_hint(c.workers, c.procs), c.want) << c.workers << "/" << c.procs;
  }
  unsetenv("WORKER_THREADS");
}

// A manifest is returned only if it exists, was written for the requested bucket count, has the
// expected magic and is complete.
TEST(CoordTest, ManifestsThatDoNotFitAreAbsent) {
  TempDir t;
  const std::string dir = t.path.string();
  EXPECT_FALSE(read_manifest(dir, 64).has_value());  // no file
  std::vector<uint8_t> bits(8, 0);
  // Marks bucket 10 (byte 1, bit 2) in the old set, so the round trip can be checked bit for bit.
  bits[1] = 0x04;
  ASSERT_TRUE(write_diff_manifest(dir, 64, bits, std::vector<uint8_t>(8, 0)).is_ok());
  std::optional<DiffManifest> m = read_manifest(dir, 64);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->old_bits, bits);
  EXPECT_FALSE(read_manifest(dir, 128).has_value());  // another bucket count
  std::ofstream(t.path / "diff_manifest.bin", std::ios::binary) << "TXMX" << std::string(20, '\0');
  EXPECT_FALSE(read_manifest(dir, 64).has_value());  // wrong magic
  std::ofstream(t.path / "diff_manifest.bin", std::ios::binary) << "TXMF" << std::string("\x40\0\0\0", 4) << "abc";
  EXPECT_FALSE(read_manifest(dir, 64).has_value());  // cut short
}

// A round written by hand: workers' bucket files and manifests, as a
// worker writes them.
struct HandRound {
  // Owns the temporary directory, so the round's files live only as long as the fixture.
  TempDir t;
  ApplyRound round;
  explicit HandRound(size_t workers, uint64_t buckets = 64) {
    round.apply_dir = (t.path / "tx_apply_test").string();
    round.buckets = buckets;
    round.use_diff = true;
    for (size_t w = 0; w < workers; ++w) {
      round.part_dirs.push_back(round.apply_dir + "/w" + std::to_string(w));
      fs::create_directories(round.part_dirs.back());
    }
  }
  // Records for worker w, bucket b; old or new.
  std::vector<std::vector<uint8_t>> old_bits, new_bits;
  std::vector<std::vector<std::pair<SeqKey, Stat>>> pending;
  // The view holds pointers into recs, which stays alive until write_bucket_file returns. Bucket
  // 7, for example, sets bit 7 of byte 0.
  void put(size_t w, size_t b, bool is_new, std::vector<std::pair<SeqKey, Stat>> recs) {
    std::vector<std::pair<const SeqKey*, Stat>> view;
    for (auto& [k, s] : recs) view.emplace_back(&k, s);
    write_bucket_file(round.part_dirs[w] + "/" + (is_new ? "new_" : "old_") + std::to_string(b) + ".bin", view);
    bits(w, is_new)[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
  }
  // On first use, sizes the sets for every worker at once, each (buckets + 7) / 8 bytes: 8 bytes
  // for 64 buckets.
  std::vector<uint8_t>& bits(size_t w, bool is_new) {
    auto& sets = is_new ? new_bits : old_bits;
    if (sets.size() <= w) sets.resize(round.part_dirs.size(), std::vector<uint8_t>((round.buckets + 7) / 8));
    return sets[w];
  }
  // Writes a manifest for every worker, including ones that received no files, whose bits are all
  // zero.
  void finish() {
    for (size_t w = 0; w < round.part_dirs.size(); ++w)
      ASSERT_TRUE(write_diff_manifest(round.part_dirs[w], round.buckets, bits(w, false), bits(w, true)).is_ok());
  }
};

TEST(CoordTest, BucketsFoldAsOneNetChangePerKey) {
  Trainer t;
  t.config.n_values = make_n_values(2, 3);
  t.vocab.intern("a");
  t.vocab.intern("b");
  t.vocab.intern("c");
  const SeqKey ab{0, 1}, bc{1, 2}, abc{0, 1, 2}, ca{2, 0};
  // The two fields of each Stat are given equal values here; abc below gets different ones.
  t.stats[ab.ids()] = Stat{3, 3};
  t.stats[bc.ids()] = Stat{5, 5};
  HandRound h(2);
  // ab: present with 3, loses 2 and gains 1 in one bucket -> 2 remain.
  h.put(0, 7, false, {{ab, {2, 2}}});
  h.put(1, 7, true, {{ab, {1, 1}}});
  // bc: loses all 5 over two workers -> gone.
  h.put(0, 9, false, {{bc, {3, 3}}});
  h.put(1, 9, false, {{bc, {2, 2}}});
  // abc: absent, gains 1 on each of two workers in the same bucket -> enters with 2.
  h.put(0, 3, true, {{abc, {1, 2}}});
  h.put(1, 3, true, {{abc, {1, 2}}});
  // ca: absent, gains 1 only -> stays out.
  h.put(1, 4, true, {{ca, {1, 1}}});
  h.finish();
  std::vector<std::pair<SeqKey, Stat>> rose;
  // Expected results: ab ends at 3 - 2 + 1 = 2, and bc at 5 - 3 - 2 = 0, so it leaves. abc sums to
  // {2, 4} and enters, which is the only key reported in rose. ca at 1 stays out.
  FoldOutcome out = apply_deltas_incremental(h.round, t, false, &rose);
  EXPECT_TRUE(out.changed);
  EXPECT_TRUE(out.complete);
  EXPECT_EQ(sorted_stats(t.stats), (Stats{{{0, 1}, {2, 2}}, {{0, 1, 2}, {2, 4}}}));
  ASSERT_EQ(rose.size(), 1u);
  EXPECT_EQ(rose[0].first, abc);
  // Every file read is gone.
  for (const std::string& d : h.round.part_dirs)
    for (const auto& f : fs::directory_iterator(d)) EXPECT_EQ(f.path().filename(), "diff_manifest.bin");
}

// Each case spoils the one announced file in a different way. The fold must then report itself
// incomplete and leave the stats untouched, even though the file's other records could be read.
TEST(CoordTest, AnnouncedFilesThatCannotBeReadAreReported) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> spoil;
  };
  const Case cases[] = {
      {"missing", [](const fs::path& f) { fs::remove(f); }},
      {"cut short", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) - 3); }},
      {"count only", [](const fs::path& f) { fs::resize_file(f, 8); }},
      {"trailing bytes", [](const fs::path& f) { std::ofstream(f, std::ios::app | std::ios::binary) << "x"; }},
  };
  for (const Case& c : cases) {
    Trainer t;
    HandRound h(1);
    h.put(0, 5, true, {{SeqKey{1, 2}, {3, 3}}, {SeqKey{2, 3}, {4, 4}}});
    h.finish();
    c.spoil(fs::path(h.round.part_dirs[0]) / "new_5.bin");
    FoldOutcome out = apply_deltas_incremental(h.round, t, false);
    EXPECT_FALSE(out.complete) << c.what;
    EXPECT_TRUE(t.stats.empty()) << c.what;
  }
  {
    // No manifest at all: nothing to go by.
    Trainer t;
    HandRound h(1);
    h.put(0, 5, true, {{SeqKey{1, 2}, {3, 3}}});
    FoldOutcome out = apply_deltas_incremental(h.round, t, false);
    EXPECT_FALSE(out.complete);
  }
}

TEST(CoordTest, ChangeDetectionFromManifests) {
  {
    HandRound h(2);
    h.finish();
    // With every manifest bit zero, the round shows no change.
    EXPECT_FALSE(detect_change_full(h.round));  // all bits zero
  }
  {
    HandRound h(2);
    // Bucket 63 is the top bit of the last byte, so the end of the bit set is checked too.
    h.put(1, 63, false, {{SeqKey{1, 2}, {2, 2}}});
    h.finish();
    EXPECT_TRUE(detect_change_full(h.round));
  }
  {
    HandRound h(1);
    h.round.use_diff = false;  // nothing written: the chosen key occurred
    EXPECT_TRUE(detect_change_full(h.round));
  }
}

// A move alone must not delete the directory. Once both the moved-from and moved-to rounds are
// destroyed, the directory and its files are gone.
TEST(CoordTest, RoundRemovesItsDirectory) {
  TempDir t;
  std::string dir = (t.path / "tx_apply_x").string();
  fs::create_directories(dir + "/w0");
  std::ofstream(dir + "/w0/old_1.bin") << "x";
  {
    ApplyRound r;
    r.apply_dir = dir;
    ApplyRound moved = std::move(r);
    EXPECT_TRUE(fs::exists(dir));
  }
  EXPECT_FALSE(fs::exists(dir));
}

TEST(CoordTest, VerificationLines) {
  if (!testing::debug_logging()) GTEST_SKIP() << "debug lines need a process of their own";
  Trainer t;
  for (const char* s : {"a", "b", "c", "d", "e", "f", "g", "h", "i"}) t.vocab.intern(s);
  StatsMap inc, fresh;
  // All seven keys {i, 8} differ between the two maps in both fields, and none is missing or
  // extra.
  for (TokenId i = 0; i < 7; ++i) {
    fresh[std::vector<TokenId>{i, 8}] = Stat{3, 3};
    inc[std::vector<TokenId>{i, 8}] = Stat{2, 2};
  }
  ::testing::internal::CaptureStderr();
  verify_stats(4, t.vocab, inc, inc, true);  // identical: silent
  verify_stats(4, t.vocab, inc, fresh, true);
  std::string err = ::testing::internal::GetCapturedStderr();
  // Counts the detail lines: seven differences produce five.
  size_t details = 0;
  for (size_t at = err.find(" mismatch "); at != std::string::npos; at = err.find(" mismatch ", at + 1)) ++details;
  EXPECT_EQ(details, 5u) << err;
  EXPECT_NE(err.find("[verify_mp] step 4 diff=7, missing=0, extra=0"), std::string::npos) << err;
  EXPECT_NE(err.find("[verify_mp] step 4 mismatch [\""), std::string::npos) << err;
  // The key is printed as token texts, ending with the text interned for id 8, together with the
  // full and incremental values.
  EXPECT_NE(err.find("\", \"i\"] full=(3,3) inc=(2,2)"), std::string::npos) << err;
}

}  // namespace
}  // namespace tarvex
