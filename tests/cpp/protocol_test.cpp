/*
 * Tests the worker protocol's body encoder, decoder and pipe framing. Each case builds a request
 * or response with WorkerRequest::of or WorkerResponse::of, encodes it with encode_body and
 * compares it against a little-endian byte string built by hand. It then decodes it back and
 * checks the fields, the debug_render text and the encoded_size prediction. Framing tests send
 * frames through a Pipe using FdWriter, FdReader, ipc_send and the ipc_recv functions, and check
 * that each error names the label the receiver was given. The last test mutates valid bodies of
 * many kinds and only requires that every decode returns.
 */
#include "worker/protocol.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <thread>

namespace tarvex {
namespace {

using RK = WorkerRequest::Kind;
using AK = WorkerResponse::Kind;

// Renders each byte as two lowercase hex digits, separated by spaces, so a failed comparison shows
// which byte differs; for example "\x05\xff" gives "05 ff" and an empty input gives an empty
// string.
std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    // The high nibble comes first. Because c is unsigned char, a byte of 0xFF indexes d[15] rather
    // than a negative position.
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Each int is narrowed to one char, so values 0 to 255 become that raw byte; DecodingErrors relies
// on this to write 0xFF.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// Always eight bytes, least significant first: le64(300) is 2c 01 00 00 00 00 00 00, since 300 is
// 0x12C.
std::string le64(uint64_t v) {
  std::string s;
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

// A pipe with both ends closed when the test is done.
struct Pipe {
  // -1 marks an end that is already closed, so close_read, close_write and the destructor can each
  // run more than once without closing a descriptor twice.
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    // A failed pipe() aborts the whole test binary rather than failing only the current test.
    if (::pipe(fds) != 0) std::abort();
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (r >= 0) ::close(r), r = -1;
  }
  void close_write() {
    if (w >= 0) ::close(w), w = -1;
  }
  // A short write aborts. Only a few bytes are ever put: with nothing reading, a write larger than
  // the pipe's buffer would block.
  void put(const std::string& s) {
    if (::write(w, s.data(), s.size()) != static_cast<ssize_t>(s.size())) std::abort();
  }
};

// Fixes new_id at 9, use_diff at true and buckets at 64, so the byte test and the round trip can
// check those exact values.
WorkerRequest apply_merge_request(std::vector<TokenId> key, std::string part_dir) {
  WorkerRequest m = WorkerRequest::of(RK::ApplyMerge);
  m.key = std::move(key);
  m.new_id = 9;
  m.use_diff = true;
  m.buckets = 64;
  m.part_dir = std::move(part_dir);
  return m;
}

// The layouts below show a 4-byte variant index, then 8-byte counts and string lengths, 4-byte
// token ids and one-byte bools. Request and response kinds number independently: a Stats request
// and a Stats reply both start with 2.
TEST(ProtocolTest, BodiesAreByteExact) {
  WorkerResponse applied = WorkerResponse::of(AK::ApplyResult);
  applied.entry_count = 5;
  WorkerResponse error = WorkerResponse::error("x");
  WorkerRequest init = WorkerRequest::of(RK::Init);
  init.entries = {SeqEntry{{5, 9}, 3}};
  init.n_values = {2};
  WorkerResponse stats = WorkerResponse::of(AK::Stats);
  // In the encoding this becomes the key length 2 (8 bytes), ids 1 and 2 (4 bytes each), freq 3 in
  // 4 bytes and score 3 in 8 bytes, for 40 bytes in all.
  stats.stats[std::vector<TokenId>{1, 2}] = Stat{3, 3};
  struct Case {
    const char* what;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"Stats request", encode_body(WorkerRequest::of(RK::Stats)), bytes({2, 0, 0, 0})},
      {"Ack", encode_body(WorkerResponse::of(AK::Ack)), bytes({0, 0, 0, 0})},
      {"ApplyResult", encode_body(applied), bytes({3, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0})},
      {"Error", encode_body(error), bytes({5, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 'x'})},
      {"Init", encode_body(init),
       bytes({0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 9, 0, 0, 0, 3, 0, 0, 0,  //
              1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0})},
      {"Stats reply", encode_body(stats),
       bytes({2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0,  //
              3, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0})},
      {"empty Stats reply", encode_body(WorkerResponse::of(AK::Stats)), bytes({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"empty Entries", encode_body(WorkerResponse::of(AK::Entries)), bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"ApplyMerge", encode_body(apply_merge_request({1, 2}, "abc")),
       bytes({3, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 9, 0, 0, 0, 0, 1,  //
              64, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'})},
  };
  // Comparing hex renderings rather than raw strings makes a mismatch readable in the failure
  // message.
  for (const Case& c : cases) EXPECT_EQ(hex(c.body), hex(c.want)) << c.what;
  // 45 = 4 (index) + 8 (key length) + 8 (two ids) + 4 (new_id) + 2 (flag bytes 0 then 1) + 8
  // (buckets) + 8 (path length) + 3 ("abc").
  EXPECT_EQ(encode_body(apply_merge_request({1, 2}, "abc")).size(), 45u);
}

// The kinds of the default merge path: each body byte for byte, then back
// through the decoder to the same fields.
TEST(ProtocolTest, MergePathBodiesAreByteExact) {
  WorkerRequest merge = WorkerRequest::of(RK::Merge);
  merge.key = {1, 2};
  merge.new_id = 9;
  merge.reused = true;
  merge.prune = true;
  // Watch ids encode as 8 bytes each, as le64(7) shows below.
  merge.watch = {7};
  WorkerRequest count = WorkerRequest::of(RK::CountFloor);
  count.floor = 300;
  count.parts = 2;
  WorkerRequest keys = WorkerRequest::of(RK::CountKeys);
  // Each listed key is written as a count, a length and its ids, followed by the second argument
  // as a 4-byte number, here 0.
  keys.key_list.push_back(std::vector<TokenId>{3, 4}, 0);
  WorkerResponse delta = WorkerResponse::of(AK::MergeDelta);
  delta.entry_count = 4;
  delta.micros = 300;
  delta.removed = {SeqEntry{{1, 2}, 6}};
  WorkerResponse counted = WorkerResponse::of(AK::Counted);
  counted.best = 7;
  counted.floor = 3;
  counted.keep = 2;
  counted.counted.push_back(std::vector<TokenId>{5}, 2);
  WorkerResponse counts = WorkerResponse::of(AK::Counts);
  counts.freqs = {1, 258};
  WorkerResponse totals = WorkerResponse::of(AK::Totals);
  totals.entry_count = 2;
  totals.tokens = 10;
  WorkerRequest load = WorkerRequest::of(RK::Load);
  load.path = "c";
  load.size = 99;
  load.begin = 10;
  load.end = 50;
  load.digest = 7;
  load.n_values = {2};
  WorkerRequest alphabet = WorkerRequest::of(RK::Alphabet);
  alphabet.lines = {"a"};
  WorkerRequest texts = WorkerRequest::of(RK::Texts);
  texts.lines = {"ab"};
  WorkerRequest symbols = WorkerRequest::of(RK::Symbols);
  symbols.n_values = {2};
  WorkerRequest rows = WorkerRequest::of(RK::Rows);
  // The path goes into lines and the five numbers into spans, which is why the Rows bytes show a
  // spans count of 5 followed by 90, 7, 20, 5 and 9.
  add_row_piece(rows, RowPiece{"p", 90, 7, 20, 5, 9});
  rows.column = "t";
  rows.batch = 3;
  rows.chunk = 2;
  WorkerResponse loaded = WorkerResponse::of(AK::Loaded);
  loaded.line_count = 4;
  loaded.kept = 3;
  loaded.chars = 12;
  loaded.symbols = {"a"};
  // Shorthands for the 8-byte counts 0, 1 and 2 that recur in the layouts.
  const std::string zero8 = le64(0), one8 = le64(1), two8 = le64(2);
  struct Case {
    const char* what;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"Merge", encode_body(merge),
       bytes({6, 0, 0, 0}) + two8 + bytes({1, 0, 0, 0, 2, 0, 0, 0, 9, 0, 0, 0, 1, 1, 0}) + one8 + le64(7)},
      {"CountFloor", encode_body(count), bytes({7, 0, 0, 0}) + le64(300) + two8},
      {"CountKeys", encode_body(keys), bytes({8, 0, 0, 0}) + one8 + two8 + bytes({3, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0})},
      {"Totals request", encode_body(WorkerRequest::of(RK::Totals)), bytes({9, 0, 0, 0})},
      {"MergeDelta", encode_body(delta),
       bytes({6, 0, 0, 0}) + le64(4) + le64(300) + one8 + two8 + bytes({1, 0, 0, 0, 2, 0, 0, 0, 6, 0, 0, 0}) + zero8},
      {"Counted", encode_body(counted),
       bytes({7, 0, 0, 0}) + le64(7) + le64(3) + two8 + one8 + one8 + bytes({5, 0, 0, 0, 2, 0, 0, 0})},
      {"Counts", encode_body(counts), bytes({8, 0, 0, 0}) + two8 + le64(1) + le64(258)},
      {"Totals", encode_body(totals), bytes({9, 0, 0, 0}) + two8 + le64(10)},
      {"Load", encode_body(load),
       bytes({10, 0, 0, 0}) + one8 + "c" + le64(99) + le64(10) + le64(50) + le64(7) + one8 + two8},
      {"Alphabet", encode_body(alphabet), bytes({11, 0, 0, 0}) + one8 + one8 + "a"},
      {"Texts", encode_body(texts), bytes({12, 0, 0, 0}) + one8 + two8 + "ab"},
      {"Symbols", encode_body(symbols), bytes({13, 0, 0, 0}) + one8 + two8},
      {"Rows", encode_body(rows),
       bytes({14, 0, 0, 0}) + one8 + one8 + "p" + le64(5) + le64(90) + le64(7) + le64(20) + le64(5) + le64(9) + one8 +
           "t" + le64(3) + two8},
      {"Loaded", encode_body(loaded), bytes({10, 0, 0, 0}) + le64(4) + le64(3) + le64(12) + zero8 + one8 + one8 + "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(c.body), hex(c.want)) << c.what;

  Result<WorkerRequest> m = decode_request(encode_body(merge));
  ASSERT_TRUE(m.is_ok()) << m.error().joined();
  EXPECT_EQ(m->key, merge.key);
  // The three flag bytes 1, 1, 0 in the Merge body must decode back as reused and prune set and
  // watch_reset clear.
  EXPECT_TRUE(m->reused && m->prune && !m->watch_reset);
  EXPECT_EQ(m->watch, merge.watch);
  Result<WorkerResponse> d = decode_response(encode_body(delta));
  ASSERT_TRUE(d.is_ok()) << d.error().joined();
  EXPECT_EQ(d->removed, delta.removed);
  // The MergeDelta body ends in an 8-byte zero count, so added decodes as empty.
  EXPECT_TRUE(d->added.empty());
  EXPECT_EQ(debug_render(*d), "MergeDelta { entry_count: 4, micros: 300, removed: [[1, 2]: 6], added: [] }");
  Result<WorkerResponse> c = decode_response(encode_body(counted));
  ASSERT_TRUE(c.is_ok());
  EXPECT_EQ(c->counted, counted.counted);
  EXPECT_EQ(c->keep, 2u);
  // encoded_size must predict the exact body length for every kind with variable-length fields,
  // without encoding.
  for (const WorkerResponse* r : {&delta, &counted, &counts, &totals, &loaded})
    EXPECT_EQ(encode_body(*r).size(), encoded_size(*r));
  for (const WorkerRequest* r : {&merge, &count, &keys, &load, &alphabet, &rows})
    EXPECT_EQ(encode_body(*r).size(), encoded_size(*r));
  Result<WorkerRequest> rd = decode_request(encode_body(rows));
  ASSERT_TRUE(rd.is_ok());
  // row_pieces rebuilds each piece from one entry of lines plus five numbers of spans.
  Result<std::vector<RowPiece>> pieces = row_pieces(*rd);
  ASSERT_TRUE(pieces.is_ok()) << pieces.error().joined();
  EXPECT_EQ(*pieces, std::vector<RowPiece>{(RowPiece{"p", 90, 7, 20, 5, 9})});
  EXPECT_EQ(rd->column, "t");
  Result<WorkerRequest> l = decode_request(encode_body(load));
  ASSERT_TRUE(l.is_ok());
  EXPECT_EQ(l->path, "c");
  EXPECT_EQ(l->end, 50u);
  EXPECT_EQ(debug_render(loaded), "Loaded { line_count: 4, kept: 3, chars: 12, bad_line: 0, symbols: [\"a\"] }");
}

TEST(ProtocolTest, SizesMatchEncodings) {
  WorkerRequest pre = WorkerRequest::of(RK::Preprocess);
  // This covers an empty line, a line with a space and a two-byte UTF-8 sequence, so sizes must
  // count bytes, not characters.
  pre.lines = {"", "ab c", "\xC4\xA0"};
  WorkerResponse ps = WorkerResponse::of(AK::PreStats);
  ps.pre_stats = {{{"a", "\xC4\xA0"}, 2}, {{}, 1}};
  WorkerResponse en = WorkerResponse::of(AK::Entries);
  en.entries = {SeqEntry{{}, 1}, SeqEntry{{1, 2, 3}, 7}};
  EXPECT_EQ(encode_body(pre).size(), encoded_size(pre));
  EXPECT_EQ(encode_body(ps).size(), encoded_size(ps));
  EXPECT_EQ(encode_body(en).size(), encoded_size(en));
}

TEST(ProtocolTest, RoundTripsThroughAPipe) {
  Pipe p;
  FdWriter w(p.w);
  FdReader r(p.r);
  WorkerRequest init = WorkerRequest::of(RK::Init);
  // Each entry encodes to 8 + 12 + 4 = 24 bytes, so the body is about 72,000 bytes. A send on this
  // thread would block with no reader.
  for (uint32_t i = 0; i < 3000; ++i) init.entries.push_back(SeqEntry{{i, i + 1, i + 2}, i + 1});
  init.n_values = {2, 3};
  // Bigger than a pipe's buffer: written on a thread of its own.
  std::thread sender([&] { ASSERT_TRUE(ipc_send(w, init).is_ok()); });
  // "t" is the label that any framing error would carry.
  Result<WorkerRequest> got = ipc_recv_request(r, "t");
  sender.join();
  ASSERT_TRUE(got.is_ok()) << got.error().joined();
  EXPECT_EQ(got->entries, init.entries);
  EXPECT_EQ(got->n_values, init.n_values);

  WorkerResponse pre = WorkerResponse::of(AK::PreStats);
  pre.pre_stats = {{{"a", "b", "\xC4\xA0"}, 2}, {{}, 1}};
  // This reply is small enough for the pipe to hold, so it is sent and then read on one thread.
  ASSERT_TRUE(ipc_send(w, pre).is_ok());
  Result<WorkerResponse> back = ipc_recv_response(r, "t");
  ASSERT_TRUE(back.is_ok());
  EXPECT_EQ(back->pre_stats, pre.pre_stats);

  // The same reader and writer carry frame after frame, and the length prefix keeps their
  // boundaries.
  ASSERT_TRUE(ipc_send(w, apply_merge_request({4, 5, 6}, "/tmp/x")).is_ok());
  Result<WorkerRequest> am = ipc_recv_request(r, "t");
  ASSERT_TRUE(am.is_ok());
  EXPECT_EQ(am->key, (std::vector<TokenId>{4, 5, 6}));
  EXPECT_TRUE(am->use_diff);
  EXPECT_FALSE(am->recompute_each_step);
  EXPECT_EQ(am->buckets, 64u);
  EXPECT_EQ(am->part_dir, "/tmp/x");
}

// Each body below fails to decode as a request; the expected texts are the decoder's own messages.
TEST(ProtocolTest, DecodingErrors) {
  struct Case {
    const char* what;
    std::string body;
    std::string want;
  };
  // Index 15 is rejected because the valid request indexes run from 0 to 14. In "bool 2", index 3
  // is followed by an empty key (8 bytes) and new_id 9 (4 bytes), so the next byte, 2, is read as
  // a bool.
  const Case cases[] = {
      {"shorter than an index", bytes({2, 0}), "io error: unexpected end of file"},
      {"variant 15", bytes({15, 0, 0, 0}), "invalid value: integer `15`, expected variant index 0 <= i < 15"},
      {"variant u32 max", bytes({0xFF, 0xFF, 0xFF, 0xFF}),
       "invalid value: integer `4294967295`, expected variant index 0 <= i < 15"},
      {"bool 2", bytes({3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 2}),
       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"bad utf-8",
       bytes({1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 'a', 0xFF, 'b'}),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"cut utf-8", bytes({1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 'a', 0xC4}),
       "string is not valid utf8: incomplete utf-8 byte sequence from index 1"},
      {"huge entry count", bytes({0, 0, 0, 0}) + le64(uint64_t{1} << 60) + bytes({1, 2, 3}),
       "io error: unexpected end of file"},
      {"huge id count", bytes({0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}) + le64(UINT64_MAX),
       "io error: unexpected end of file"},
  };
  for (const Case& c : cases) {
    Result<WorkerRequest> r = decode_request(c.body);
    ASSERT_FALSE(r.is_ok()) << c.what;
    EXPECT_EQ(r.error().joined(), c.want) << c.what;
  }
  // Extra bytes after the last field are ignored.
  EXPECT_TRUE(decode_request(bytes({2, 0, 0, 0, 7, 7, 7})).is_ok());
  // A map key given twice keeps the later value.
  std::string twice = bytes({2, 0, 0, 0}) + le64(2);
  for (int v : {3, 4}) twice += le64(1) + bytes({8, 0, 0, 0, v, 0, 0, 0}) + le64(0);
  Result<WorkerResponse> r = decode_response(twice);
  ASSERT_TRUE(r.is_ok());
  ASSERT_EQ(r->stats.size(), 1u);
  EXPECT_EQ(r->stats.find(std::vector<TokenId>{8})->freq, 4u);
}

// A frame is an 8-byte little-endian length followed by that many body bytes. Each error text
// starts with "[ipc:" plus the label.
TEST(ProtocolTest, FramingErrorsNameTheLabel) {
  {
    Pipe p;
    p.close_write();
    FdReader r(p.r);
    Result<WorkerRequest> m = ipc_recv_request(r, "worker:req");
    ASSERT_FALSE(m.is_ok());
    EXPECT_EQ(m.error().joined(), "[ipc:worker:req] read len failed: failed to fill whole buffer");
  }
  {
    Pipe p;
    // The prefix promises 100 bytes, but the writer closes after 10.
    p.put(le64(100) + "0123456789");
    p.close_write();
    FdReader r(p.r);
    Result<WorkerResponse> m = ipc_recv_response(r, "worker:0:ack");
    ASSERT_FALSE(m.is_ok());
    EXPECT_EQ(m.error().joined(), "[ipc:worker:0:ack] read body failed (want 100 bytes): failed to fill whole buffer");
  }
  {
    // A length no machine could hold fails on the missing bytes, not on
    // an allocation.
    Pipe p;
    p.put(le64(uint64_t{1} << 62) + "abc");
    p.close_write();
    FdReader r(p.r);
    Result<WorkerResponse> m = ipc_recv_response(r, "w");
    ASSERT_FALSE(m.is_ok());
    // 4611686018427387904 is 1 << 62, the length written above.
    EXPECT_EQ(m.error().joined(), "[ipc:w] read body failed (want 4611686018427387904 bytes): failed to fill whole buffer");
  }
  {
    Pipe p;
    // The write end stays open here: the full 2-byte body arrives, so the read never waits for end
    // of file, and the failure comes from decoding.
    p.put(le64(2) + "ab");
    FdReader r(p.r);
    Result<WorkerResponse> m = ipc_recv_response(r, "w");
    ASSERT_FALSE(m.is_ok());
    EXPECT_EQ(m.error().joined(), "[ipc:w] deserialize failed: io error: unexpected end of file");
  }
}

// Ack renders bare, and Error renders its text quoted with quotes and newlines escaped.
TEST(ProtocolTest, DebugRendering) {
  WorkerResponse applied = WorkerResponse::of(AK::ApplyResult);
  applied.entry_count = 12;
  WorkerResponse entries = WorkerResponse::of(AK::Entries);
  entries.entries = {SeqEntry{{5, 9}, 3}};
  WorkerResponse stats = WorkerResponse::of(AK::Stats);
  stats.stats[std::vector<TokenId>{5, 9}] = Stat{3, 3};
  WorkerResponse pre = WorkerResponse::of(AK::PreStats);
  pre.pre_stats = {{{"a", "\""}, 2}};
  struct Case {
    WorkerResponse m;
    std::string want;
  };
  const Case cases[] = {
      {WorkerResponse::of(AK::Ack), "Ack"},
      {applied, "ApplyResult { entry_count: 12 }"},
      {entries, "Entries { entries: [SeqEntry { tokens: [5, 9], freq: 3 }] }"},
      {stats, "Stats { stats: {[5, 9]: Stat { freq: 3, score: 3 }} }"},
      {WorkerResponse::error("worker not initialized"), "Error(\"worker not initialized\")"},
      {WorkerResponse::error("a\"b\n"), "Error(\"a\\\"b\\n\")"},
      {pre, "PreStats { stats: [([\"a\", \"\\\"\"], 2)] }"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_render(c.m), c.want);
}

// A Rows request whose numbers do not fit its files, or whose rows lie
// outside the file, is refused before anything is read.
TEST(ProtocolTest, RowPiecesAreChecked) {
  struct Case {
    const char* what;
    size_t files;
    std::vector<uint64_t> spans;
    const char* error;
  };
  // Each file needs five spans; the third is the file's row count and the fourth and fifth are the
  // first and end rows. "fits" shows that a begin equal to the end, as in rows 5 to 5 of 5, is
  // accepted.
  const Case cases[] = {
      {"fits", 2, {1, 2, 10, 0, 10, 1, 2, 5, 5, 5}, nullptr},
      {"a number short", 1, {1, 2, 10, 0}, "Rows request holds 1 files but 4 numbers (five per file)"},
      {"no files, numbers", 0, {1}, "Rows request holds 0 files but 1 numbers (five per file)"},
      {"begin after end", 1, {1, 2, 10, 6, 5}, "Rows request reads rows 6 to 5 of a file of 10"},
      {"end past the file", 1, {1, 2, 10, 0, 11}, "Rows request reads rows 0 to 11 of a file of 10"},
  };
  for (const Case& c : cases) {
    WorkerRequest req = WorkerRequest::of(RK::Rows);
    // Only the number of lines matters here, checked against five spans per file.
    req.lines.assign(c.files, "f");
    req.spans = c.spans;
    Result<std::vector<RowPiece>> got = row_pieces(req);
    if (!c.error) {
      EXPECT_TRUE(got.is_ok()) << c.what;
      EXPECT_EQ(got->size(), c.files) << c.what;
    } else {
      ASSERT_FALSE(got.is_ok()) << c.what;
      EXPECT_EQ(got.error().joined(), c.error) << c.what;
    }
  }
}

// Corrupted, truncated and re-sized bodies of every kind: the decoder
// returns a value or an error, and never reads or allocates past what it
// was given (the sanitizers watch).
TEST(ProtocolTest, DecoderSurvivesCorruption) {
  std::vector<std::string> seeds;
  WorkerRequest init = WorkerRequest::of(RK::Init);
  init.entries = {SeqEntry{{1, 2, 3}, 2}, SeqEntry{{4}, 1}};
  init.n_values = {2, 3};
  WorkerRequest pre = WorkerRequest::of(RK::Preprocess);
  pre.lines = {"ab c", "\xC4\xA0x"};
  WorkerResponse stats = WorkerResponse::of(AK::Stats);
  stats.stats[std::vector<TokenId>{1, 2}] = Stat{2, 2};
  stats.stats[std::vector<TokenId>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}] = Stat{2, 20};
  WorkerResponse ps = WorkerResponse::of(AK::PreStats);
  ps.pre_stats = {{{"a", "b"}, 3}};
  WorkerRequest merge = WorkerRequest::of(RK::Merge);
  merge.key = {1, 2};
  merge.watch = {5, 1ull << 60};
  WorkerRequest floor = WorkerRequest::of(RK::CountFloor);
  floor.floor = 9;
  WorkerResponse delta = WorkerResponse::of(AK::MergeDelta);
  delta.removed = {SeqEntry{{1, 2}, 3}};
  delta.added = {SeqEntry{{9, 2}, 3}, SeqEntry{{9, 2, 5}, 1}};
  WorkerResponse counted = WorkerResponse::of(AK::Counted);
  counted.counted.push_back(std::vector<TokenId>{1, 2}, 30);
  WorkerResponse counts = WorkerResponse::of(AK::Counts);
  counts.freqs = {4, 5, 6};
  WorkerRequest load = WorkerRequest::of(RK::Load);
  load.path = "/x/\xC4\xA0";
  load.n_values = {2, 3};
  WorkerResponse loaded = WorkerResponse::of(AK::Loaded);
  loaded.symbols = {"a", "\xC4\xA0"};
  WorkerRequest rows = WorkerRequest::of(RK::Rows);
  add_row_piece(rows, RowPiece{"s3://b/\xC4\xA0.parquet", 1000, 3, 50, 0, 50});
  add_row_piece(rows, RowPiece{"/x", 10, 4, 5, 1, 2});
  rows.column = "text";
  seeds = {encode_body(init),  encode_body(pre),  encode_body(apply_merge_request({1, 2}, "d")),
           encode_body(stats), encode_body(ps),   encode_body(WorkerResponse::error("e")),
           encode_body(WorkerRequest::of(RK::Dump)), encode_body(merge), encode_body(floor), encode_body(delta),
           encode_body(counted), encode_body(counts), encode_body(load), encode_body(loaded), encode_body(rows)};
  // The fixed seed makes every run apply the same mutations.
  std::mt19937_64 rng(12345);
  size_t decoded = 0;
  for (int round = 0; round < 200000; ++round) {
    std::string b = seeds[rng() % seeds.size()];
    switch (rng() % 4) {
      case 0:  // truncate
        // The new size is anywhere from 0 up to the full length, so bodies shorter than the 4-byte
        // index are tried too.
        b.resize(rng() % (b.size() + 1));
        break;
      case 1:  // flip bytes
        for (int j = 0, n = 1 + static_cast<int>(rng() % 4); j < n && !b.empty(); ++j)
          b[rng() % b.size()] = static_cast<char>(rng());
        break;
      case 2: {  // overwrite an 8-byte field with a large count
        if (b.size() >= 12) {
          // With a size of at least 12, at ranges from 4 to size - 8, so the 8 replaced bytes
          // always lie after the index and inside the body.
          size_t at = 4 + rng() % (b.size() - 11);
          // Shifting by a random amount from 0 to 63 spreads the values from small counts to near
          // 2^64.
          std::string big = le64(rng() >> (rng() % 64));
          b.replace(at, 8, big);
        }
        break;
      }
      default:  // random bytes after a valid index
        // The seed's index bytes stay in place and 0 to 63 random bytes follow them.
        b.resize(4 + rng() % 64);
        for (size_t j = 4; j < b.size(); ++j) b[j] = static_cast<char>(rng());
        break;
    }
    // Each mutated body is tried as both a request and a response, so every kind also meets bytes
    // laid out for other kinds.
    decoded += decode_request(b).is_ok();
    decoded += decode_response(b).is_ok();
  }
  EXPECT_GT(decoded, 0u);  // the mutations leave some bodies valid
}

}  // namespace
}  // namespace tarvex
