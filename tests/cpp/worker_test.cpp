/*
 * Tests the worker side of distributed training against plain rules and the single-process
 * trainer. Covered are window counting over a shard, merges that rewrite and regroup entries,
 * bucketed diff files with their manifest, request handling through WorkerLoop, and parquet rows
 * read through a registered reader. Helpers build shards and ApplyMerge requests, decode diff
 * files into summed StatsMap values, and compute the per-entry deltas a merge should give. The two
 * trainer-comparison tests apply every merge to the trainer and to both shards in the same order,
 * and check shards and trainer after each step. All tests share one two-thread pool.
 */
#include "worker/worker.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "train/merge.hpp"
#include "train/select.hpp"
#include "train/train_single.hpp"
#include "temp_dir.hpp"
#include "train_fixture.hpp"

namespace tarvex {
namespace {

namespace fs = std::filesystem;
using testing::make_trainer;
using testing::TempDir;
using testing::random_lines;
using testing::sorted_stats;
using Stats = std::vector<std::pair<std::vector<TokenId>, Stat>>;
using Multiset = std::map<std::vector<TokenId>, uint32_t>;

// live counts the entries with nonzero freq, so freqs {3, 0, 1} give 2.
WorkerShard make_shard(std::vector<SeqEntry> entries, std::vector<size_t> n_values) {
  WorkerShard s;
  s.entries = std::move(entries);
  s.n_values = std::move(n_values);
  for (const SeqEntry& e : s.entries) s.live += e.freq != 0;
  return s;
}

// use_diff is on only when a directory is given, so calls without one ask for no diff files and
// their bucket count goes unchecked.
WorkerRequest merge_request(std::vector<TokenId> key, TokenId new_id, const fs::path& dir = {}, uint64_t buckets = 64) {
  WorkerRequest r = WorkerRequest::of(WorkerRequest::Kind::ApplyMerge);
  r.key = std::move(key);
  r.new_id = new_id;
  r.use_diff = !dir.empty();
  r.buckets = buckets;
  r.part_dir = dir.string();
  return r;
}

// Folds entries into token sequence → summed freq and drops dead ones. Entries {9,3}×1 and {9,3}×4
// compare as one key with 5, so regrouped shards compare regardless of entry order or splitting.
Multiset live(const std::vector<SeqEntry>& entries) {
  Multiset m;
  for (const SeqEntry& e : entries)
    if (e.freq) m[e.tokens] += e.freq;
  return m;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened reads as an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Little-endian decode of width bytes starting at at, so bytes 40 00 00 00 with width 4 give 64.
// Each byte is cast to unsigned char first so bytes ≥ 0x80 do not sign-extend into higher bits.
uint64_t le(const std::string& s, size_t at, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

// Records of every old_*/new_* file a manifest announces, summed per key;
// also checks that the manifest announces exactly the files present.
struct Diff {
  // Sums for the old_* and new_* files across every read_diff call given this Diff; files counts
  // the bucket files read.
  StatsMap old_w, new_w;
  size_t files = 0;
};
// The manifest is "TXMF", a 4-byte bucket count, then an old and a new bitset. A bucket file is an
// 8-byte record count, then records of an 8-byte length, that many 4-byte ids, a 4-byte freq and
// an 8-byte score. Every file and the manifest are removed after reading, so a directory can be
// reused and nothing is counted twice.
void read_diff(const fs::path& dir, uint64_t buckets, Diff& out) {
  std::string man = read_all(dir / "diff_manifest.bin");
  // Bytes per bitset, rounded up: 64 buckets give 8, so the manifest is 8 + 16 = 24 bytes; 1000
  // buckets give 125.
  const size_t set = (buckets + 7) / 8;
  ASSERT_EQ(man.size(), 8 + 2 * set);
  ASSERT_EQ(man.substr(0, 4), "TXMF");
  ASSERT_EQ(le(man, 4, 4), buckets);
  for (int dir_i = 0; dir_i < 2; ++dir_i) {
    const char* prefix = dir_i ? "new_" : "old_";
    StatsMap& into = dir_i ? out.new_w : out.old_w;
    for (uint64_t b = 0; b < buckets; ++b) {
      // Bit b sits in byte b / 8 of its set, lowest bit first: bucket 10 is bit 2 of the set's
      // second byte.
      bool bit = (static_cast<unsigned char>(man[8 + dir_i * set + b / 8]) >> (b % 8)) & 1;
      fs::path f = dir / (prefix + std::to_string(b) + ".bin");
      ASSERT_EQ(bit, fs::exists(f)) << f;
      if (!bit) continue;
      ++out.files;
      std::string d = read_all(f);
      uint64_t n = le(d, 0, 8);
      // A file the manifest announces must hold at least one record.
      ASSERT_GT(n, 0u);
      size_t at = 8;
      for (uint64_t r = 0; r < n; ++r) {
        uint64_t len = le(d, at, 8);
        at += 8;
        std::vector<TokenId> k;
        for (uint64_t j = 0; j < len; ++j, at += 4) k.push_back(static_cast<TokenId>(le(d, at, 4)));
        Stat& s = into[std::span<const TokenId>(k)];
        s.freq += static_cast<uint32_t>(le(d, at, 4));
        s.score += le(d, at + 4, 8);
        // A record takes 8 + 4·len + 12 bytes: key {1,2} takes 28, a one-id key 24.
        at += 12;
      }
      // The records must use up the file exactly, with no trailing bytes.
      ASSERT_EQ(at, d.size()) << f;
      fs::remove(f);
    }
  }
  fs::remove(dir / "diff_manifest.bin");
}

// The removed and added windows the plain per-entry rule gives for one
// merge over all entries, weighted by each entry's freq.
void rule_deltas(const std::vector<SeqEntry>& entries, const std::vector<TokenId>& key, TokenId new_id,
                 const std::vector<size_t>& nv, StatsMap& removed, StatsMap& added) {
  // merge_entry gives the windows one occurrence loses and gains; each is scaled by freq because
  // an entry stands for freq equal sequences. Dead entries add nothing.
  for (const SeqEntry& e : entries) {
    if (!e.freq) continue;
    EntryMergeResult r = merge_entry(e.tokens, key, new_id, nv);
    auto weigh = [&](StatsMap& into, const StatsMap& from) {
      from.for_each([&](const SeqKey& k, const Stat& s) {
        Stat& d = into[k.ids()];
        d.freq += s.freq * e.freq;
        d.score += s.score * e.freq;
      });
    };
    weigh(removed, r.removed);
    weigh(added, r.added);
  }
}

ThreadPool& test_pool() {
  // A function-local static, built once and shared by all tests; two threads so the parallel paths
  // run.
  static ThreadPool pool(2);
  return pool;
}

TEST(WorkerTest, ThreadsAndChunkFromTheEnvironment) {
  struct Case {
    const char* threads_env;  // nullptr: unset
    const char* chunk_env;
    size_t entries, threads;
    size_t want_threads, want_chunk;
  };
  // Unset or unparsable WORKER_THREADS ("3 " with its space) falls back to the processor count,
  // "0" gives 1 and "+3" is accepted. A WORKER_CHUNK of "10" comes back as 1024. The default
  // chunks fit entries / (4 × threads) held between 8192 and 20000, e.g. 100000 over 2 threads
  // gives 12500.
  const size_t procs = logical_processors();
  const Case cases[] = {
      {nullptr, nullptr, 1000000, 8, procs, 20000},
      {"0", nullptr, 100000, 8, 1, 8192},
      {"+3", "10", 0, 8, 3, 1024},
      {"3 ", "abc", 400000, 4, procs, 20000},
      {"7", "+50000", 10, 1, 7, 50000},
      {nullptr, nullptr, 100000, 2, procs, 12500},
      {nullptr, nullptr, 10, SIZE_MAX / 2, procs, 8192},
  };
  for (const Case& c : cases) {
    // Each case sets or clears both variables so an earlier case's value cannot leak into it.
    c.threads_env ? setenv("WORKER_THREADS", c.threads_env, 1) : unsetenv("WORKER_THREADS");
    c.chunk_env ? setenv("WORKER_CHUNK", c.chunk_env, 1) : unsetenv("WORKER_CHUNK");
    EXPECT_EQ(worker_threads(), c.want_threads) << (c.threads_env ? c.threads_env : "unset");
    EXPECT_EQ(worker_chunk_size(c.entries, c.threads), c.want_chunk) << c.entries << " " << c.threads;
  }
  // Cleared afterwards so later tests see the defaults.
  unsetenv("WORKER_THREADS");
  unsetenv("WORKER_CHUNK");
}

TEST(WorkerTest, StatsCountEveryWindowWithoutPruning) {
  struct Case {
    const char* what;
    std::vector<SeqEntry> entries;
    std::vector<size_t> n_values;
    Stats want;
  };
  // Each Stat is {freq, score}, and score is (length − 1) × freq. In 1 2 1 2 with freq 3 the
  // window {1,2} occurs twice, giving {6, 6}; a length-3 window with freq 2 gives {2, 4}.
  const Case cases[] = {
      {"empty shard", {}, {2}, {}},
      {"shorter than every length", {{{1}, 5}}, {2, 3}, {}},
      {"1 2 1 2", {{{1, 2, 1, 2}, 1}}, {2}, {{{1, 2}, {2, 2}}, {{2, 1}, {1, 1}}}},
      {"1 2 1 2, freq 3", {{{1, 2, 1, 2}, 3}}, {2}, {{{1, 2}, {6, 6}}, {{2, 1}, {3, 3}}}},
      {"seen once in two entries", {{{5, 6}, 1}, {{5, 6, 7}, 1}}, {2}, {{{5, 6}, {2, 2}}, {{6, 7}, {1, 1}}}},
      {"lengths in any order", {{{1, 2, 3}, 2}}, {3, 2}, {{{1, 2}, {2, 2}}, {{1, 2, 3}, {2, 4}}, {{2, 3}, {2, 2}}}},
      {"dead entries skipped", {{{1, 2}, 0}, {{3, 4}, 1}}, {2}, {{{3, 4}, {1, 1}}}},
  };
  for (const Case& c : cases) {
    WorkerShard s = make_shard(c.entries, c.n_values);
    // sorted_stats puts both sides in key order, so the map's iteration order does not matter.
    EXPECT_EQ(sorted_stats(worker_stats(s, test_pool())), c.want) << c.what;
  }
}

TEST(WorkerTest, MergeRewritesAndRegroups) {
  struct Case {
    const char* what;
    std::vector<SeqEntry> entries;
    std::vector<TokenId> key;
    TokenId new_id;
    Multiset want;
    uint64_t want_count;
  };
  // want_count is the number of distinct live entries left. In the re-created case {1,2,3} becomes
  // {9,3} and joins the existing {9,3}×4 as one entry ×5, so the count is 1.
  const Case cases[] = {
      {"two occurrences", {{{7, 8, 8, 7, 8}, 2}}, {7, 8}, 99, {{{99, 8, 99}, 2}}, 1},
      {"leftmost wins in a run", {{{5, 5, 5}, 1}}, {5, 5}, 99, {{{99, 5}, 1}}, 1},
      {"re-created token combines entries", {{{1, 2, 3}, 1}, {{9, 3}, 4}}, {1, 2}, 9, {{{9, 3}, 5}}, 1},
      {"shorter than the key", {{{1}, 1}, {{1, 2}, 1}}, {1, 2, 3}, 9, {{{1}, 1}, {{1, 2}, 1}}, 2},
      {"one-id key", {{{4, 5, 4}, 1}, {{6}, 2}}, {4}, 7, {{{7, 5, 7}, 1}, {{6}, 2}}, 2},
      {"no entry holds it", {{{1, 2}, 1}}, {2, 1}, 9, {{{1, 2}, 1}}, 1},
  };
  for (const Case& c : cases) {
    WorkerShard s = make_shard(c.entries, {2, 3});
    Result<uint64_t> n = worker_apply(s, merge_request(c.key, c.new_id), test_pool());
    ASSERT_TRUE(n.is_ok()) << c.what;
    EXPECT_EQ(*n, c.want_count) << c.what;
    EXPECT_EQ(live(s.entries), c.want) << c.what;
  }
}

TEST(WorkerTest, RejectsRequestsItCannotServe) {
  struct Case {
    WorkerRequest req;
    const char* want;
  };
  TempDir t;
  // Bucket counts are checked only when a diff directory is given, so the bad bucket cases pass
  // one.
  const Case cases[] = {
      {merge_request({}, 9), "merge key is empty"},
      {merge_request({1, 2}, 9, t.path, 0), "buckets must be a power of two up to 16777216, got 0"},
      {merge_request({1, 2}, 9, t.path, 1000), "buckets must be a power of two up to 16777216, got 1000"},
      {merge_request({1, 2}, UINT32_MAX), "new token id 4294967295 is out of range"},
      {merge_request({1, UINT32_MAX}, 9), "token id 4294967295 in the merge key is out of range"},
  };
  for (const Case& c : cases) {
    WorkerShard s = make_shard({{{1, 2}, 1}}, {2});
    Result<uint64_t> n = worker_apply(s, c.req, test_pool());
    ASSERT_FALSE(n.is_ok()) << c.want;
    EXPECT_EQ(n.error().joined(), c.want);
    // A rejected request leaves the shard's entries untouched.
    EXPECT_EQ(live(s.entries), (Multiset{{{1, 2}, 1}}));
  }
  WorkerLoop loop(-1, -1);
  WorkerRequest init = WorkerRequest::of(WorkerRequest::Kind::Init);
  init.n_values = {2, 17};
  WorkerResponse r = loop.handle(init);
  // Init rejects a window length above 16.
  EXPECT_EQ(debug_render(r), "Error(\"n_values holds 17: window lengths must be 1 to 16\")");
  WorkerRequest stats = WorkerRequest::of(WorkerRequest::Kind::Stats);
  // The failed Init left the loop uninitialized, so a later Stats request is refused.
  EXPECT_EQ(debug_render(loop.handle(stats)), "Error(\"worker not initialized\")");
}

// Parquet rows reach the worker through the reader its process registers;
// the worker counts what the reader admits, piece by piece, and reports
// the rows, the texts kept and their characters.
TEST(WorkerTest, RowsAreCountedThroughTheRegisteredReader) {
  WorkerRequest rows = WorkerRequest::of(WorkerRequest::Kind::Rows);
  // The last two fields are the row range the reader is handed: piece a covers rows 0 to 3, piece
  // b rows 7 to 9.
  add_row_piece(rows, RowPiece{"a", 1, 2, 4, 0, 3});
  add_row_piece(rows, RowPiece{"b", 1, 2, 9, 7, 9});
  rows.column = "text";
  rows.batch = 2;
  rows.chunk = 1;
  {
    // With no reader registered, a Rows request is refused outright.
    set_row_reader(nullptr);
    WorkerLoop loop(-1, -1);
    EXPECT_EQ(debug_render(loop.handle(rows)),
              "Error(\"this worker cannot read parquet: its process registered no reader\")");
  }
  std::vector<std::string> seen;
  set_row_reader([&](const RowPiece& piece, const std::string& column, uint64_t batch, TextCollector& c) -> Status {
    seen.push_back(piece.location + ":" + std::to_string(piece.begin) + "-" + std::to_string(piece.end) + ":" +
                   column + ":" + std::to_string(batch));
    if (piece.location == "bad") return Error("parquet file bad is not there on this machine");
    // Odd rows admit "ab a" and even rows two spaces. Piece a has rows 0–2 and piece b rows 7–8:
    // five rows, two non-blank texts of four characters each, matching line_count 5, kept 2 and
    // chars 8.
    for (uint64_t r = piece.begin; r < piece.end; ++r) c.admit(r % 2 ? "ab a" : "  ");
    return Status::ok();
  });
  WorkerLoop loop(-1, -1);
  EXPECT_EQ(debug_render(loop.handle(rows)),
            "Loaded { line_count: 5, kept: 2, chars: 8, bad_line: 0, symbols: [] }");
  // The reader is called once per piece, in order, with the request's column and batch.
  EXPECT_EQ(seen, (std::vector<std::string>{"a:0-3:text:2", "b:7-9:text:2"}));
  WorkerRequest symbols = WorkerRequest::of(WorkerRequest::Kind::Symbols);
  symbols.n_values = {2};
  // Symbols with window lengths {2} returns the distinct symbols of the kept text, the word-end
  // marker included.
  EXPECT_EQ(debug_render(loop.handle(symbols)),
            "Loaded { line_count: 0, kept: 1, chars: 0, bad_line: 0, symbols: [\"a\", \"b\", \"\xC4\xA0\"] }");
  WorkerRequest bad = WorkerRequest::of(WorkerRequest::Kind::Rows);
  add_row_piece(bad, RowPiece{"bad", 1, 2, 4, 0, 3});
  // The reader's error message reaches the reply unchanged.
  EXPECT_EQ(debug_render(WorkerLoop(-1, -1).handle(bad)),
            "Error(\"parquet file bad is not there on this machine\")");
  // Unregistered so later tests start with no reader.
  set_row_reader(nullptr);
}

TEST(WorkerTest, DiffFilesAndManifest) {
  {
    TempDir t;
    WorkerShard s = make_shard({{{1, 2, 3}, 1}}, {2});
    ASSERT_TRUE(worker_apply(s, merge_request({1, 2}, 9, t.path), test_pool()).is_ok());
    Diff d;
    read_diff(t.path, 64, d);
    // Merging {1,2} into 9 over 1 2 3 removes windows {1,2} and {2,3} and adds {9,3}.
    EXPECT_EQ(sorted_stats(d.old_w), (Stats{{{1, 2}, {1, 1}}, {{2, 3}, {1, 1}}}));
    EXPECT_EQ(sorted_stats(d.new_w), (Stats{{{9, 3}, {1, 1}}}));
  }
  {
    // Nothing holds the key: no bucket file, an all-zero manifest.
    TempDir t;
    WorkerShard s = make_shard({{{1, 2, 3}, 1}}, {2});
    ASSERT_TRUE(worker_apply(s, merge_request({3, 1}, 9, t.path), test_pool()).is_ok());
    // With 64 buckets the count is 0x40 plus three zero bytes, followed by two 8-byte bitsets of
    // zeros; the manifest is the directory's only file.
    EXPECT_EQ(read_all(t.path / "diff_manifest.bin"), std::string("TXMF") + '\x40' + std::string(3 + 16, '\0'));
    EXPECT_EQ(std::distance(fs::directory_iterator(t.path), fs::directory_iterator()), 1);
  }
  {
    // A bucket file: its count, then the records.
    TempDir t;
    SeqKey k1{1, 2}, k2{3};
    // k1 is passed twice and the writer does not combine the two, so the count is 3. Sizes: 28 +
    // 28 for k1 and 24 for the one-id k2.
    write_bucket_file((t.path / "b.bin").string(), {{&k1, Stat{2, 2}}, {&k2, Stat{1, 0}}, {&k1, Stat{5, 5}}});
    std::string f = read_all(t.path / "b.bin");
    EXPECT_EQ(f.size(), 8u + 2 * (20 + 8) + (20 + 4));
    EXPECT_EQ(f.substr(0, 8), std::string("\x03\0\0\0\0\0\0\0", 8));
  }
  {
    // Manifest bits: 1000 buckets take 125 bytes a set.
    TempDir t;
    std::vector<uint8_t> bits(125);
    // 0x81 sets buckets 0 and 7.
    bits[0] = 0x81;
    ASSERT_TRUE(write_diff_manifest(t.path.string(), 1000, bits, bits).is_ok());
    EXPECT_EQ(read_all(t.path / "diff_manifest.bin").size(), 8u + 250);
    // 64 buckets need 8 bytes per set, so the 125-byte old set is refused.
    Status bad = write_diff_manifest(t.path.string(), 64, bits, std::vector<uint8_t>(8));
    ASSERT_FALSE(bad.is_ok());
    EXPECT_EQ(bad.error().joined(), "diff manifest bits len mismatch: expect 8 got old=125 new=8");
  }
}

TEST(WorkerTest, UnwritableBucketFileIsFatal) {
  TempDir t;
  fs::path blocker = t.path / "file";
  std::ofstream(blocker) << "x";
  WorkerShard s = make_shard({{{1, 2, 3}, 1}}, {2});
  try {
    (void)worker_apply(s, merge_request({1, 2}, 9, blocker / "part"), test_pool());
    FAIL() << "no failure";
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("create bucket file: ", 0), 0u) << e.what();
  }
}

// Two workers holding the halves of a corpus follow the single-process
// trainer's merges: their statistics sum to the full count, their diff
// records sum to the per-entry deltas of every step, and their entries stay
// equal to the trainer's. One corpus is segmented unevenly first, so that
// merges re-create tokens some entries already hold.
TEST(WorkerTest, WorkersFollowTheSingleProcessTrainer) {
  testing::quiet_log_file();
  size_t reused_steps = 0;
  for (uint32_t seed : {1u, 2u}) {
    Trainer t = make_trainer(random_lines(seed, 300, 6, seed == 1 ? "aabbc" : "abcdefgh"));
    if (seed == 1) {
      // Resegmenting can give entries the same tokens; folding them through live leaves one entry
      // per sequence.
      testing::resegment_some(t, seed);
      Multiset m = live(t.entries);
      t.entries.clear();
      for (auto& [tokens, f] : m) t.entries.push_back(SeqEntry{tokens, f});
    }
    const std::vector<size_t> nv = t.config.n_values;
    std::vector<WorkerShard> shards(2);
    // Entries alternate between the two shards.
    for (size_t i = 0; i < t.entries.size(); ++i) shards[i % 2].entries.push_back(t.entries[i]);
    for (WorkerShard& s : shards) {
      s.n_values = nv;
      s.live = s.entries.size();
    }
    StatsMap summed;
    for (WorkerShard& s : shards) {
      StatsMap part = worker_stats(s, test_pool());
      add_into(summed, part);
    }
    // With floor 1, the two shards' counts add up to the trainer's full count.
    EXPECT_EQ(sorted_stats(summed), sorted_stats(count_stats(t.entries, nv, 1)));

    t.stats = count_stats_floor(t.entries, nv, 1, 2);
    EntryIndex index = EntryIndex::build(t.entries, t.vocab.size());
    for (int step = 0; step < 300; ++step) {
      auto best = scan_best(t, effective_vocab_size(t.vocab));
      if (!best) break;
      const std::vector<TokenId> key = best->first.to_vector();
      std::string text;
      for (TokenId id : key) text += t.vocab.id_to_token[id];
      const size_t before = t.vocab.size();
      // intern returns the existing id when the merged text is already a token, and the vocab size
      // then stays the same.
      const TokenId new_id = t.vocab.intern(text);
      reused_steps += t.vocab.size() == before;

      // The deltas the per-entry rule gives, weighted by freq.
      StatsMap want_old, want_new;
      // Computed before apply_merge, since the deltas must come from the entries as they were
      // before the step.
      rule_deltas(t.entries, key, new_id, nv, want_old, want_new);
      apply_merge(t, index, key, new_id);

      TempDir tmp;
      Diff got;
      for (size_t w = 0; w < shards.size(); ++w) {
        fs::path dir = tmp.path / ("w" + std::to_string(w));
        // Each worker writes into its own directory, and read_diff sums both into got.
        Result<uint64_t> n = worker_apply(shards[w], merge_request(key, new_id, dir, 128), test_pool());
        ASSERT_TRUE(n.is_ok());
        // The reply is the number of distinct live entries after regrouping.
        ASSERT_EQ(*n, live(shards[w].entries).size());
        read_diff(dir, 128, got);
      }
      ASSERT_EQ(sorted_stats(got.old_w), sorted_stats(want_old)) << "seed " << seed << " step " << step;
      ASSERT_EQ(sorted_stats(got.new_w), sorted_stats(want_new)) << "seed " << seed << " step " << step;
      Multiset workers;
      for (WorkerShard& s : shards)
        for (auto& [tokens, f] : live(s.entries)) workers[tokens] += f;
      ASSERT_EQ(workers, live(t.entries)) << "seed " << seed << " step " << step;
    }
  }
  EXPECT_GT(reused_steps, 0u) << "the corpora should re-create tokens";
}

// The default path's worker side, against the single-process trainer on
// the same corpus split in two: without pruning a Merge reports every
// removed and added window (summed by key, sorted); with pruning from the
// trainer's stored keys, the sums over both shards of what they report
// give exactly the trainer's floored statistics after the step. Counts at
// a floor and of given keys are the shards' exact counts.
TEST(WorkerTest, MergeRepliesFollowTheSingleProcessTrainer) {
  testing::quiet_log_file();
  for (uint32_t seed : {3u, 4u}) {
    Trainer t = make_trainer(random_lines(seed, 400, 6, seed == 3 ? "aabbc" : "abcdefgh"));
    const std::vector<size_t> nv = t.config.n_values;
    // Two copies of the shards: one merged without pruning, one with.
    std::vector<WorkerShard> plain(2), pruned(2);
    for (size_t i = 0; i < t.entries.size(); ++i) {
      plain[i % 2].entries.push_back(t.entries[i]);
      pruned[i % 2].entries.push_back(t.entries[i]);
    }
    for (auto* shards : {&plain, &pruned})
      for (WorkerShard& s : *shards) {
        s.n_values = nv;
        s.live = s.entries.size();
      }
    const uint32_t floor = 3;
    t.stats = count_stats_floor(t.entries, nv, 1, floor);
    t.stats_floor = floor;
    EntryIndex index = EntryIndex::build(t.entries, t.vocab.size());
    std::vector<SeqKey> stored_since;
    // At the start every stored key counts as newly stored.
    t.stats.for_each([&](const SeqKey& k, const Stat&) { stored_since.push_back(k); });
    for (int step = 0; step < 150; ++step) {
      // Counts at the floor and of given keys, summed over the shards.
      StatsMap want_full = count_stats(t.entries, nv, 1);
      for (WorkerShard& s : plain) {
        WorkerRequest c = WorkerRequest::of(WorkerRequest::Kind::CountFloor);
        c.floor = floor;
        c.parts = 2;
        WorkerResponse r = worker_count_floor(s, c, test_pool());
        // The reply's keep is 2 here, and the counted list must be exactly the shard's windows
        // with freq ≥ 2, sorted by tokens.
        ASSERT_EQ(r.keep, 2u);
        StatsMap local = count_stats(s.entries, nv, 1);
        std::vector<SeqEntry> want;
        local.for_each([&](const SeqKey& k, const Stat& v) {
          if (v.freq >= 2) want.push_back(SeqEntry{k.to_vector(), v.freq});
        });
        std::sort(want.begin(), want.end(), [](const SeqEntry& a, const SeqEntry& b) { return a.tokens < b.tokens; });
        ASSERT_EQ(r.counted.entries(), want) << "seed " << seed << " step " << step;
        WorkerRequest k = WorkerRequest::of(WorkerRequest::Kind::CountKeys);
        for (auto& [key, st] : sorted_stats(want_full)) k.key_list.push_back(key, 0);
        // An id past kMaxWindow occurs in no entry, so its count must come back 0; freqs line up
        // with key_list by index.
        k.key_list.push_back(std::vector<TokenId>{static_cast<TokenId>(kMaxWindow + 1000)}, 0);  // in no entry
        WorkerResponse counts = worker_count_keys(s, k, test_pool());
        ASSERT_EQ(counts.freqs.size(), k.key_list.size());
        for (size_t i = 0; i < k.key_list.size(); ++i) {
          const Stat* v = local.find(k.key_list.key(i));
          ASSERT_EQ(counts.freqs[i], v ? v->freq : 0u) << format_ids(k.key_list.key(i));
        }
      }

      auto best = scan_best(t, effective_vocab_size(t.vocab));
      // Stops once the best candidate falls below the floor, as the trainer would.
      if (!best || best->second.freq < floor) break;
      const std::vector<TokenId> key = best->first.to_vector();
      std::string text;
      for (TokenId id : key) text += t.vocab.id_to_token[id];
      const size_t before = t.vocab.size();
      const TokenId new_id = t.vocab.intern(text);
      const bool reused = t.vocab.size() == before;
      StatsMap want_old, want_new;
      rule_deltas(t.entries, key, new_id, nv, want_old, want_new);
      // A snapshot of the stored statistics before the step. It tells which removals must be
      // reported in full, and which keys are newly stored afterwards.
      const StatsMap stored_before = [&] {
        StatsMap m;
        t.stats.for_each([&](const SeqKey& k, const Stat& v) { m[k.ids()] = v; });
        return m;
      }();
      apply_merge(t, index, key, new_id);

      StatsMap got_old, got_new, pruned_old, pruned_new;
      // Reply lists must be sorted by tokens. They carry only freq, so score is rebuilt as (length
      // − 1) × freq to compare with the rule's deltas.
      auto sum = [](StatsMap& into, const std::vector<SeqEntry>& list) {
        ASSERT_TRUE(std::is_sorted(list.begin(), list.end(),
                                   [](const SeqEntry& a, const SeqEntry& b) { return a.tokens < b.tokens; }));
        for (const SeqEntry& e : list) {
          Stat& d = into[std::span<const TokenId>(e.tokens)];
          d.freq += e.freq;
          d.score += (e.tokens.size() - 1) * e.freq;
        }
      };
      for (size_t w = 0; w < 2; ++w) {
        WorkerRequest m = WorkerRequest::of(WorkerRequest::Kind::Merge);
        m.key = key;
        m.new_id = new_id;
        m.reused = reused;
        Result<WorkerResponse> r = worker_merge(plain[w], m, test_pool());
        ASSERT_TRUE(r.is_ok()) << r.error().joined();
        sum(got_old, r->removed);
        sum(got_new, r->added);
        // The pruned copy watches the hashes of keys stored since the last step; watch_reset is
        // set on the first step only.
        m.prune = true;
        m.watch_reset = step == 0;
        for (const SeqKey& k : stored_since) m.watch.push_back(hash_ids(k.ids()));
        Result<WorkerResponse> p = worker_merge(pruned[w], m, test_pool());
        ASSERT_TRUE(p.is_ok());
        sum(pruned_old, p->removed);
        sum(pruned_new, p->added);
      }
      ASSERT_EQ(sorted_stats(got_old), sorted_stats(want_old)) << "seed " << seed << " step " << step;
      ASSERT_EQ(sorted_stats(got_new), sorted_stats(want_new)) << "seed " << seed << " step " << step;
      // Pruned: every stored key's removals are reported in full, and every
      // added key that reaches the floor is reported in full.
      stored_before.for_each([&](const SeqKey& k, const Stat&) {
        const Stat* w = want_old.find(k.ids());
        const Stat* g = pruned_old.find(k.ids());
        ASSERT_EQ(w ? w->freq : 0u, g ? g->freq : 0u) << format_ids(k.ids());
      });
      want_new.for_each([&](const SeqKey& k, const Stat& w) {
        // Added windows below the floor may be left out, unless the merge re-created an existing
        // token.
        if (w.freq < floor && !reused) return;
        const Stat* g = pruned_new.find(k.ids());
        ASSERT_TRUE(g && g->freq == w.freq) << format_ids(k.ids()) << " step " << step;
      });
      // Next step watches only the keys this step newly stored.
      stored_since.clear();
      t.stats.for_each([&](const SeqKey& k, const Stat&) {
        if (!stored_before.contains(k.ids())) stored_since.push_back(k);
      });
    }
  }
}

TEST(WorkerTest, KeysLandInTheSameBucketOnEveryWorker) {
  // Different shards, same round: a key's bucket depends on the round only.
  const std::vector<TokenId> key{1, 2};
  const uint64_t seed = round_seed(key, 9);
  // The seed depends only on the key and the round number, so shards agree on it without talking
  // to each other.
  EXPECT_EQ(seed, round_seed(key, 9));
  EXPECT_NE(seed, round_seed(key, 10));
  TempDir t;
  // Both shards produce window {9,3}, so both must write it into the same bucket file.
  WorkerShard a = make_shard({{{1, 2, 3}, 1}}, {2}), b = make_shard({{{4, 1, 2, 3}, 1}}, {2});
  ASSERT_TRUE(worker_apply(a, merge_request(key, 9, t.path / "a", 1024), test_pool()).is_ok());
  ASSERT_TRUE(worker_apply(b, merge_request(key, 9, t.path / "b", 1024), test_pool()).is_ok());
  const std::vector<TokenId> shared{9, 3};
  fs::path file = "new_" + std::to_string(bucket_of(shared, seed, 1024)) + ".bin";
  EXPECT_TRUE(fs::exists(t.path / "a" / file));
  EXPECT_TRUE(fs::exists(t.path / "b" / file));
}

TEST(WorkerTest, PreprocessCountsSymbolLists) {
  // Text splits into symbol lists with the word-end marker E after each word. Extra spaces are
  // ignored, so " ab  c " equals "ab c" and the pair counts 2; an empty line gives an empty list.
  std::vector<PreStat> got = preprocess_count({"ab c", " ab  c ", "c", ""});
  const std::string E = "\xC4\xA0";
  std::vector<PreStat> want = {{{"a", "b", E, "c", E}, 2}, {{"c", E}, 1}, {{}, 1}};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace tarvex
