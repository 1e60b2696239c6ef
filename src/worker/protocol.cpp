/*
 * Implements the worker wire protocol: buffered reads and writes on raw descriptors, the byte
 * encoding of each message, length-prefixed frames and a debug rendering of replies. Each message
 * kind's fields are named once, in request_fields or response_fields, and three visitors walk that
 * same list. Sizer computes the exact body size, Encoder writes into a buffer of that size, and
 * Decoder reads the fields back with bounds and UTF-8 checks. Sending is encode_body followed by
 * an 8-byte length and a flush. Receiving is read_frame, then decode_request or decode_response,
 * which check the variant index before reading any fields.
 */
#include "worker/protocol.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <type_traits>

#include "encode/dp_tokenizer.hpp"
#include "util/utf8.hpp"

namespace tarvex {

// An err of 0 stands for end of stream, since read_exact passes 0 when read returns nothing. Any
// other value gives the strerror text followed by its number, e.g. err 5 becomes strerror(5) + "
// (os error 5)".
std::string io_error_text(int err) {
  if (err == 0) return "failed to fill whole buffer";
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// Serves bytes from the buffer first and refills it only when it is empty, retrying on EINTR.
// `got` is set on every exit, failure included, so read_frame can count the bytes that did arrive
// before an error.
Status FdReader::read_exact(char* out, size_t n, size_t* got) {
  size_t done = 0;
  auto fail = [&](int err) -> Status {
    if (got) *got = done;
    return Error(io_error_text(err));
  };
  while (done < n) {
    if (pos_ == end_) {
      // Large reads skip the buffer.
      if (n - done >= sizeof buf_) {
        ssize_t r = ::read(fd_, out + done, n - done);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return fail(errno);
        // A read of 0 bytes means the peer closed the stream. fail(0) reports it as "failed to
        // fill whole buffer".
        if (r == 0) return fail(0);
        done += static_cast<size_t>(r);
        continue;
      }
      ssize_t r = ::read(fd_, buf_, sizeof buf_);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail(errno);
      if (r == 0) return fail(0);
      pos_ = 0;
      end_ = static_cast<size_t>(r);
    }
    // Copies whatever part of the request the buffer holds. For example, with 10 bytes wanted and
    // 3 buffered, it copies 3, and the next pass refills the buffer for the other 7.
    size_t take = std::min(n - done, end_ - pos_);
    std::memcpy(out + done, buf_ + pos_, take);
    pos_ += take;
    done += take;
  }
  if (got) *got = done;
  return Status::ok();
}

// write may accept only part of the data, so this loops until all n bytes are out. EINTR is
// retried, and a write of 0 bytes is treated as an error so the loop cannot spin forever.
Status FdWriter::write_direct(const char* data, size_t n) {
  while (n) {
    ssize_t r = ::write(fd_, data, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error(io_error_text(errno));
    if (r == 0) return Error("failed to write whole buffer");
    data += r;
    n -= static_cast<size_t>(r);
  }
  return Status::ok();
}

// Data that does not fit behind what is already buffered forces a flush first. After that flush,
// data of at least the buffer's size goes straight to the descriptor, and the order of bytes is
// kept. For example, with len_ 8000 and n 500, the 8000 bytes are flushed and then the 500 are
// copied in.
Status FdWriter::write(const char* data, size_t n) {
  if (len_ + n > sizeof buf_) {
    TARVEX_TRY(flush());
    if (n >= sizeof buf_) return write_direct(data, n);
  }
  std::memcpy(buf_ + len_, data, n);
  len_ += n;
  return Status::ok();
}

// len_ is cleared before the write, so after a failed write the buffer starts empty and those
// bytes are not sent again.
Status FdWriter::flush() {
  size_t n = len_;
  len_ = 0;
  return write_direct(buf_, n);
}

std::string debug_quote(std::string_view s) { return quoted_token(s); }

// Stores the five numbers in the order size, digest, rows, begin, end. row_pieces reads them back
// at these same offsets.
void add_row_piece(WorkerRequest& req, RowPiece piece) {
  req.spans.insert(req.spans.end(), {piece.size, piece.digest, piece.rows, piece.begin, piece.end});
  req.lines.push_back(std::move(piece.location));
}

// Needs exactly five numbers per location and begin <= end <= rows for each file. For example,
// rows 100 with begin 40 and end 120 fails. An empty request yields an empty list.
Result<std::vector<RowPiece>> row_pieces(const WorkerRequest& req) {
  if (req.spans.size() != 5 * req.lines.size())
    return Error("Rows request holds " + std::to_string(req.lines.size()) + " files but " +
                 std::to_string(req.spans.size()) + " numbers (five per file)");
  std::vector<RowPiece> out;
  for (size_t i = 0; i < req.lines.size(); ++i) {
    const uint64_t* n = req.spans.data() + 5 * i;
    if (n[3] > n[4] || n[4] > n[2])
      return Error("Rows request reads rows " + std::to_string(n[3]) + " to " + std::to_string(n[4]) + " of a file of " +
                   std::to_string(n[2]));
    out.push_back(RowPiece{req.lines[i], n[0], n[1], n[2], n[3], n[4]});
  }
  return out;
}

namespace {

// ---- the fields of each message ----------------------------------------
//
// Each message's fields are listed once, here, in wire order; the sizer,
// the encoder and the decoder below are visitors that each handle one
// field of a given type. `M` is the message, const when encoding.

template <typename M, typename V>
Status request_fields(M& m, V& v) {
  using K = WorkerRequest::Kind;
  // The order of the field calls in each case is the wire order for sizing, encoding and decoding
  // alike, so reordering them changes the format on both sides. Kinds that have no fields break
  // out and return ok.
  switch (m.kind) {
    case K::Init:
      TARVEX_TRY(v.field(m.entries));
      return v.field(m.n_values);
    case K::Preprocess:
      return v.field(m.lines);
    case K::ApplyMerge:
      TARVEX_TRY(v.field(m.key));
      TARVEX_TRY(v.field(m.new_id));
      TARVEX_TRY(v.field(m.recompute_each_step));
      TARVEX_TRY(v.field(m.use_diff));
      TARVEX_TRY(v.field(m.buckets));
      return v.field(m.part_dir);
    case K::Merge:
      TARVEX_TRY(v.field(m.key));
      TARVEX_TRY(v.field(m.new_id));
      TARVEX_TRY(v.field(m.reused));
      TARVEX_TRY(v.field(m.prune));
      TARVEX_TRY(v.field(m.watch_reset));
      return v.field(m.watch);
    case K::CountFloor:
      TARVEX_TRY(v.field(m.floor));
      return v.field(m.parts);
    case K::CountKeys:
      return v.field(m.key_list);
    case K::Load:
      TARVEX_TRY(v.field(m.path));
      TARVEX_TRY(v.field(m.size));
      TARVEX_TRY(v.field(m.begin));
      TARVEX_TRY(v.field(m.end));
      TARVEX_TRY(v.field(m.digest));
      return v.field(m.n_values);
    // Alphabet and Texts share Preprocess's layout: a single list of strings.
    case K::Alphabet:
    case K::Texts:
      return v.field(m.lines);
    case K::Symbols:
      return v.field(m.n_values);
    case K::Rows:
      TARVEX_TRY(v.field(m.lines));
      TARVEX_TRY(v.field(m.spans));
      TARVEX_TRY(v.field(m.column));
      TARVEX_TRY(v.field(m.batch));
      return v.field(m.chunk);
    // These kinds carry nothing beyond their variant index.
    case K::Stats:
    case K::Dump:
    case K::Shutdown:
    case K::Totals:
      break;
  }
  return Status::ok();
}

template <typename M, typename V>
Status response_fields(M& m, V& v) {
  using K = WorkerResponse::Kind;
  // Same scheme as request_fields: one case per reply kind, with fields called in wire order. Ack
  // has no fields.
  switch (m.kind) {
    case K::Ack:
      break;
    case K::PreStats:
      return v.field(m.pre_stats);
    case K::Stats:
      return v.field(m.stats);
    case K::ApplyResult:
      return v.field(m.entry_count);
    case K::Entries:
      return v.field(m.entries);
    case K::Error:
      return v.field(m.message);
    case K::MergeDelta:
      TARVEX_TRY(v.field(m.entry_count));
      TARVEX_TRY(v.field(m.micros));
      TARVEX_TRY(v.field(m.removed));
      return v.field(m.added);
    case K::Counted:
      TARVEX_TRY(v.field(m.best));
      TARVEX_TRY(v.field(m.floor));
      TARVEX_TRY(v.field(m.keep));
      return v.field(m.counted);
    case K::Counts:
      return v.field(m.freqs);
    case K::Totals:
      TARVEX_TRY(v.field(m.entry_count));
      return v.field(m.tokens);
    case K::Loaded:
      TARVEX_TRY(v.field(m.line_count));
      TARVEX_TRY(v.field(m.kept));
      TARVEX_TRY(v.field(m.chars));
      TARVEX_TRY(v.field(m.bad_line));
      return v.field(m.symbols);
  }
  return Status::ok();
}

// ---- sizing -------------------------------------------------------------

struct Sizer {
  // The count starts at 4 for the u32 variant index that encode_body writes before the fields.
  // Each overload must add exactly the bytes that the matching Encoder overload writes.
  size_t n = 4;  // the variant index
  Status field(bool) { return add(1); }
  Status field(uint32_t) { return add(4); }
  Status field(uint64_t) { return add(8); }
  Status field(const std::string& s) { return add(8 + s.size()); }
  Status field(const std::vector<TokenId>& v) { return add(8 + 4 * v.size()); }
  Status field(const std::vector<uint64_t>& v) { return add(8 + 8 * v.size()); }
  Status field(const std::vector<std::string>& v) {
    for (const std::string& s : v) n += 8 + s.size();
    return add(8);
  }
  // Each entry takes its 8-byte token count, 4 bytes per token and a 4-byte freq, so an entry with
  // 3 tokens costs 12 + 12 = 24 bytes.
  Status field(const std::vector<SeqEntry>& v) {
    for (const SeqEntry& e : v) n += 12 + 4 * e.tokens.size();
    return add(8);
  }
  // Each key costs 8 bytes of length plus 4 of freq, which is the 12. The flat ids add 4 bytes
  // each.
  Status field(const KeyList& v) { return add(8 + 12 * v.size() + 4 * v.ids.size()); }
  Status field(const std::vector<PreStat>& v) {
    // A PreStat is its list of strings, sized by the overload above, plus its u32 count.
    for (const PreStat& p : v) (void)field(p.first), n += 4;
    return add(8);
  }
  Status field(const StatsMap& m) {
    // Each map entry takes 8 bytes of key length, 4 of freq and 8 of score, which is the 20, plus
    // 4 bytes per key id.
    m.for_each([&](const SeqKey& k, const Stat&) { n += 20 + 4 * k.size(); });
    return add(8);
  }
  // Never fails. The Status return only matches the interface that the shared field lists expect
  // of every visitor.
  Status add(size_t k) {
    n += k;
    return Status::ok();
  }
};

// ---- encoding -----------------------------------------------------------

// Writes into a buffer sized beforehand; never grows it.
class Encoder {
 public:
  // The buffer is sized once. Writes index it without bounds checks, so every overload must agree
  // byte for byte with Sizer.
  explicit Encoder(size_t size) { out_.resize(size); }
  Status field(bool v) { return u8(v), Status::ok(); }
  Status field(uint32_t v) { return u32(v), Status::ok(); }
  Status field(uint64_t v) { return u64(v), Status::ok(); }
  Status field(const std::string& s) { return str(s), Status::ok(); }
  Status field(const std::vector<TokenId>& v) { return ids(v), Status::ok(); }
  Status field(const std::vector<uint64_t>& v) {
    u64(v.size());
    for (uint64_t x : v) u64(x);
    return Status::ok();
  }
  Status field(const std::vector<std::string>& v) {
    u64(v.size());
    for (const std::string& s : v) str(s);
    return Status::ok();
  }
  Status field(const std::vector<SeqEntry>& v) {
    u64(v.size());
    for (const SeqEntry& e : v) {
      ids(e.tokens);
      u32(e.freq);
    }
    return Status::ok();
  }
  Status field(const KeyList& v) {
    u64(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      ids(v.key(i));
      u32(v.freqs[i]);
    }
    return Status::ok();
  }
  Status field(const std::vector<PreStat>& v) {
    u64(v.size());
    for (const PreStat& p : v) {
      (void)field(p.first);
      u32(p.second);
    }
    return Status::ok();
  }
  Status field(const StatsMap& m) {
    u64(m.size());
    m.for_each([&](const SeqKey& k, const Stat& s) {
      ids(k.ids());
      u32(s.freq);
      u64(s.score);
    });
    return Status::ok();
  }
  // Moves the buffer out, so each Encoder produces one body.
  std::string finish() { return std::move(out_); }

  // Raw writes; the buffer was sized for them (encoded_size).
  void u8(uint8_t v) { out_[at_++] = static_cast<char>(v); }
  // Little-endian: 0x01020304 is written as the bytes 04 03 02 01.
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out_[at_++] = static_cast<char>(v >> (8 * i));
  }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) out_[at_++] = static_cast<char>(v >> (8 * i));
  }

 private:
  void ids(std::span<const TokenId> v) {
    u64(v.size());
    for (TokenId t : v) u32(t);
  }
  // Writes the length and then the raw bytes. No UTF-8 check is made here; the Decoder's str does
  // that on receipt.
  void str(std::string_view s) {
    u64(s.size());
    std::memcpy(out_.data() + at_, s.data(), s.size());
    at_ += s.size();
  }

  std::string out_;
  size_t at_ = 0;
};

// ---- decoding -----------------------------------------------------------

constexpr size_t kSeqReserveBytes = size_t{1} << 20;  // at most 1 MiB of elements reserved up front

// Reads from a view of the body without copying it. at_ only moves forward, and only after need or
// need_count has confirmed the bytes are there.
class Decoder {
 public:
  explicit Decoder(std::string_view b) : b_(b) {}

  // b_.size() - at_ cannot wrap, because at_ never passes b_.size().
  Status need(size_t n) {
    if (b_.size() - at_ < n) return Error("io error: unexpected end of file");
    return Status::ok();
  }
  Result<uint8_t> u8() {
    TARVEX_TRY(need(1));
    return static_cast<uint8_t>(b_[at_++]);
  }
  Result<uint32_t> u32() {
    TARVEX_TRY(need(4));
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(b_[at_++])) << (8 * i);
    return v;
  }
  Result<uint64_t> u64() {
    TARVEX_TRY(need(8));
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(b_[at_++])) << (8 * i);
    return v;
  }
  // Only 0 and 1 are accepted; any other byte is an error, not true.
  Result<bool> boolean() {
    Result<uint8_t> v = u8();
    if (!v) return std::move(v).error();
    if (*v > 1)
      return Error("invalid u8 while decoding bool, expected 0 or 1, found " + std::to_string(*v));
    return *v == 1;
  }
  // Checks that the announced length fits in what is left before taking the slice. It then rejects
  // any string that is not valid UTF-8, naming the first bad index.
  Result<std::string> str() {
    Result<uint64_t> n = u64();
    if (!n) return std::move(n).error();
    TARVEX_TRY(need_count(*n, 1));
    std::string_view s = b_.substr(at_, *n);
    at_ += *n;
    size_t ok = utf8_valid_up_to(s);
    if (ok != s.size()) {
      // The fault's shape as the decoder reports it: a sequence cut off by
      // the end of the string, or a bad byte inside it.
      size_t lead = utf8_len_of_lead(static_cast<unsigned char>(s[ok]));
      // The sequence is reported as cut off when its lead byte is in the multi-byte range, its
      // expected length runs past the end of the string, and every byte after it is a continuation
      // byte. For example, a string ending in E2 82 is incomplete, while E2 followed by an ASCII
      // byte is an invalid sequence.
      bool cut = static_cast<unsigned char>(s[ok]) >= 0xC2 && static_cast<unsigned char>(s[ok]) <= 0xF4 &&
                 ok + lead > s.size();
      if (cut) {
        for (size_t j = ok + 1; j < s.size(); ++j)
          if ((static_cast<unsigned char>(s[j]) & 0xC0) != 0x80) cut = false;
      }
      return Error(cut ? "string is not valid utf8: incomplete utf-8 byte sequence from index " + std::to_string(ok)
                       : "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index " +
                             std::to_string(ok));
    }
    return std::string(s);
  }
  // Fails early when even the smallest encoding of `count` elements cannot
  // fit in what is left.
  Status need_count(uint64_t count, size_t min_each) {
    // Dividing the bytes left, rather than multiplying the count, avoids overflow on a huge count.
    // For example, with 100 bytes left and min_each 4, a count of 26 fails. A min_each of 0 skips
    // the check.
    if (min_each && count > (b_.size() - at_) / min_each) return Error("io error: unexpected end of file");
    return Status::ok();
  }
  Result<std::vector<TokenId>> ids() {
    Result<uint64_t> n = u64();
    if (!n) return std::move(n).error();
    TARVEX_TRY(need_count(*n, 4));
    std::vector<TokenId> v(static_cast<size_t>(*n));
    // need_count has already shown that 4 bytes per id remain, so each u32 read here succeeds.
    for (TokenId& t : v) t = u32().value();
    return v;
  }
  Result<std::vector<SeqEntry>> entries() {
    Result<uint64_t> n = u64();
    if (!n) return std::move(n).error();
    std::vector<SeqEntry> v;
    // The count is not checked against the remaining bytes here, so the up-front reservation is
    // capped at 1 MiB worth of elements. Each element's read still checks its own bytes.
    v.reserve(std::min<uint64_t>(*n, kSeqReserveBytes / sizeof(SeqEntry)));
    for (uint64_t i = 0; i < *n; ++i) {
      Result<std::vector<TokenId>> t = ids();
      if (!t) return std::move(t).error();
      Result<uint32_t> f = u32();
      if (!f) return std::move(f).error();
      v.push_back(SeqEntry{std::move(*t), *f});
    }
    return v;
  }
  Result<KeyList> keys() {
    Result<uint64_t> n = u64();
    if (!n) return std::move(n).error();
    // Each key takes at least 12 bytes.
    TARVEX_TRY(need_count(*n, 12));
    KeyList v;
    v.ends.reserve(static_cast<size_t>(*n));
    v.freqs.reserve(static_cast<size_t>(*n));
    for (uint64_t i = 0; i < *n; ++i) {
      Result<uint64_t> len = u64();
      if (!len) return std::move(len).error();
      // Each key's ids are checked against the bytes left before they are appended to the flat
      // array. ends records the running total of ids after each key.
      TARVEX_TRY(need_count(*len, 4));
      for (uint64_t j = 0; j < *len; ++j) v.ids.push_back(u32().value());
      v.ends.push_back(v.ids.size());
      Result<uint32_t> f = u32();
      if (!f) return std::move(f).error();
      v.freqs.push_back(*f);
    }
    return v;
  }
  Result<std::vector<uint64_t>> u64s() {
    Result<uint64_t> n = u64();
    if (!n) return std::move(n).error();
    TARVEX_TRY(need_count(*n, 8));
    std::vector<uint64_t> v(static_cast<size_t>(*n));
    for (uint64_t& x : v) x = u64().value();
    return v;
  }
  Result<std::vector<std::string>> strings() {
    Result<uint64_t> n = u64();
    if (!n) return std::move(n).error();
    std::vector<std::string> v;
    // Same cap on the up-front reservation as for entries, since strings vary in size.
    v.reserve(std::min<uint64_t>(*n, kSeqReserveBytes / sizeof(std::string)));
    for (uint64_t i = 0; i < *n; ++i) {
      Result<std::string> s = str();
      if (!s) return std::move(s).error();
      v.push_back(std::move(*s));
    }
    return v;
  }
  Result<StatsMap> stats() {
    Result<uint64_t> n = u64();
    if (!n) return std::move(n).error();
    // Every entry takes at least 20 bytes, so a count the body cannot hold
    // fails here, before anything is reserved. A count that fits is
    // reserved in full: replies list their keys in the sender's slot order,
    // and a table of the same hash growing while they arrive would pile
    // them into ever longer probe runs (minutes for a shard's millions of
    // keys). What is reserved is bounded by the bytes that arrived.
    TARVEX_TRY(need_count(*n, 20));
    StatsMap m;
    m.reserve(static_cast<size_t>(*n));
    for (uint64_t i = 0; i < *n; ++i) {
      Result<std::vector<TokenId>> k = ids();
      if (!k) return std::move(k).error();
      Result<uint32_t> f = u32();
      if (!f) return std::move(f).error();
      Result<uint64_t> s = u64();
      if (!s) return std::move(s).error();
      m[std::span<const TokenId>(*k)] = Stat{*f, *s};  // a repeated key keeps the later value
    }
    return m;
  }
  Result<std::vector<PreStat>> pre_stats() {
    Result<uint64_t> n = u64();
    if (!n) return std::move(n).error();
    std::vector<PreStat> v;
    // Same 1 MiB cap on the reservation. Each symbol list and its count are read with their own
    // checks.
    v.reserve(std::min<uint64_t>(*n, kSeqReserveBytes / sizeof(PreStat)));
    for (uint64_t i = 0; i < *n; ++i) {
      Result<std::vector<std::string>> syms = strings();
      if (!syms) return std::move(syms).error();
      Result<uint32_t> c = u32();
      if (!c) return std::move(c).error();
      v.emplace_back(std::move(*syms), *c);
    }
    return v;
  }
  template <typename T>
  Result<T> read() {
    // Chooses the reader by field type at compile time. The last branch handles StatsMap, the only
    // type left in the field lists.
    if constexpr (std::is_same_v<T, bool>) return boolean();
    else if constexpr (std::is_same_v<T, uint32_t>) return u32();
    else if constexpr (std::is_same_v<T, uint64_t>) return u64();
    else if constexpr (std::is_same_v<T, std::string>) return str();
    else if constexpr (std::is_same_v<T, std::vector<TokenId>>) return ids();
    else if constexpr (std::is_same_v<T, std::vector<uint64_t>>) return u64s();
    else if constexpr (std::is_same_v<T, std::vector<std::string>>) return strings();
    else if constexpr (std::is_same_v<T, std::vector<SeqEntry>>) return entries();
    else if constexpr (std::is_same_v<T, KeyList>) return keys();
    else if constexpr (std::is_same_v<T, std::vector<PreStat>>) return pre_stats();
    else return stats();
  }
  // One field of a message, read into `out` (see request_fields).
  template <typename T>
  Status field(T& out) {
    // `out` is assigned only when the read succeeds; on failure the error is returned and `out` is
    // left as it was.
    Result<T> v = read<T>();
    if (!v) return std::move(v).error();
    out = std::move(*v);
    return Status::ok();
  }
  // Rejects an index of kinds or more before the caller casts it to the enum. For example, with 15
  // request kinds, the value 15 fails.
  Result<uint32_t> variant(uint32_t kinds) {
    Result<uint32_t> v = u32();
    if (!v) return v;
    if (*v >= kinds)
      return Error("invalid value: integer `" + std::to_string(*v) + "`, expected variant index 0 <= i < " +
                   std::to_string(kinds));
    return v;
  }

 private:
  std::string_view b_;
  size_t at_ = 0;
};

// Evaluates `expr` once, returns its error from the enclosing function, and otherwise moves the
// value into `var`.
#define TARVEX_GET(var, expr)                 \
  do {                                        \
    auto tarvex_get_ = (expr);                \
    if (!tarvex_get_) return std::move(tarvex_get_).error(); \
    var = std::move(*tarvex_get_);            \
  } while (0)

}  // namespace

// The Status from walking the fields is dropped because Sizer never fails.
size_t encoded_size(const WorkerRequest& m) {
  Sizer z;
  (void)request_fields(m, z);
  return z.n;
}

size_t encoded_size(const WorkerResponse& m) {
  Sizer z;
  (void)response_fields(m, z);
  return z.n;
}

// The body is exactly encoded_size(m) bytes: the u32 kind first, then the fields in request_fields
// order.
std::string encode_body(const WorkerRequest& m) {
  Encoder e(encoded_size(m));
  e.u32(static_cast<uint32_t>(m.kind));
  (void)request_fields(m, e);
  return e.finish();
}

std::string encode_body(const WorkerResponse& m) {
  Encoder e(encoded_size(m));
  e.u32(static_cast<uint32_t>(m.kind));
  (void)response_fields(m, e);
  return e.finish();
}

// kind must be set before request_fields runs, since the field list switches on it. Bytes after
// the last field are left unread.
Result<WorkerRequest> decode_request(std::string_view body) {
  Decoder d(body);
  WorkerRequest m;
  uint32_t v = 0;
  TARVEX_GET(v, d.variant(WorkerRequest::kKinds));
  m.kind = static_cast<WorkerRequest::Kind>(v);
  TARVEX_TRY(request_fields(m, d));
  return m;
}

Result<WorkerResponse> decode_response(std::string_view body) {
  Decoder d(body);
  WorkerResponse m;
  uint32_t v = 0;
  TARVEX_GET(v, d.variant(WorkerResponse::kKinds));
  m.kind = static_cast<WorkerResponse::Kind>(v);
  TARVEX_TRY(response_fields(m, d));
  return m;
}

namespace {

// Writes the 8-byte little-endian body length, then the body, then flushes, so the peer receives
// the whole frame without waiting for later messages.
template <typename Msg>
Status send_frame(FdWriter& w, const Msg& m) {
  std::string body = encode_body(m);
  char len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<char>(static_cast<uint64_t>(body.size()) >> (8 * i));
  TARVEX_TRY(w.write(len, 8));
  TARVEX_TRY(w.write(body.data(), body.size()));
  return w.flush();
}

}  // namespace

Status ipc_send(FdWriter& w, const WorkerRequest& m) { return send_frame(w, m); }
Status ipc_send(FdWriter& w, const WorkerResponse& m) { return send_frame(w, m); }

// Errors from the length read and from the body read are both prefixed with the label.
Result<std::string> read_frame(FdReader& r, const std::string& label) {
  char len_bytes[8];
  Status st = r.read_exact(len_bytes, 8);
  if (!st) return Error("[ipc:" + label + "] read len failed: " + st.error().joined());
  uint64_t len = 0;
  for (int i = 0; i < 8; ++i) len |= static_cast<uint64_t>(static_cast<unsigned char>(len_bytes[i])) << (8 * i);
  auto body_failed = [&](const std::string& cause) {
    return Error("[ipc:" + label + "] read body failed (want " + std::to_string(len) + " bytes): " + cause);
  };
  // Grown as the bytes arrive (doubling from 1 MiB), never sized from the
  // announced length alone.
  std::string body;
  try {
    size_t have = 0;
    while (have < len) {
      // The buffer grows to min(len, max(1 MiB, 2 × have)). For example, a 5 MiB body is read into
      // sizes of 1, 2, 4 and then 5 MiB, so an announced length with no bytes behind it never gets
      // the full allocation.
      size_t cap = static_cast<size_t>(std::min<uint64_t>(len, std::max<uint64_t>(size_t{1} << 20, 2 * have)));
      body.resize(cap);
      size_t got = 0;
      Status rs = r.read_exact(body.data() + have, cap - have, &got);
      // `got` counts the bytes that arrived even on failure, so `have` stays accurate when the
      // error is reported.
      have += got;
      if (!rs) return body_failed(rs.error().joined());
    }
  } catch (const std::bad_alloc&) {
    return body_failed("out of memory");
  } catch (const std::length_error&) {
    return body_failed("out of memory");
  }
  return body;
}

// Read errors already carry the label from read_frame; only decode errors get the "deserialize
// failed" prefix here.
Result<WorkerRequest> ipc_recv_request(FdReader& r, const std::string& label) {
  Result<std::string> body = read_frame(r, label);
  if (!body) return std::move(body).error();
  Result<WorkerRequest> m = decode_request(*body);
  if (!m) return Error("[ipc:" + label + "] deserialize failed: " + m.error().joined());
  return m;
}

Result<WorkerResponse> ipc_recv_response(FdReader& r, const std::string& label) {
  Result<std::string> body = read_frame(r, label);
  if (!body) return std::move(body).error();
  Result<WorkerResponse> m = decode_response(*body);
  if (!m) return Error("[ipc:" + label + "] deserialize failed: " + m.error().joined());
  return m;
}

// An empty span gives "[]".
std::string format_ids(std::span<const TokenId> ids) {
  std::string s = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(ids[i]);
  }
  return s + "]";
}

namespace {

// Keys with their counts: "[[5, 9]: 3, [7, 7]: 2]".
std::string render_list(const std::vector<SeqEntry>& list) {
  std::string s = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) s += ", ";
    s += format_ids(list[i].tokens) + ": " + std::to_string(list[i].freq);
  }
  return s + "]";
}

}  // namespace

// Each reply kind is written as its name followed by its fields. The symbol lists and messages use
// quoted strings, and Counted lists its keys through KeyList::entries.
std::string debug_render(const WorkerResponse& m) {
  using K = WorkerResponse::Kind;
  switch (m.kind) {
    case K::Ack:
      return "Ack";
    case K::PreStats: {
      std::string s = "PreStats { stats: [";
      for (size_t i = 0; i < m.pre_stats.size(); ++i) {
        if (i) s += ", ";
        s += "([";
        const auto& syms = m.pre_stats[i].first;
        for (size_t j = 0; j < syms.size(); ++j) {
          if (j) s += ", ";
          s += debug_quote(syms[j]);
        }
        s += "], " + std::to_string(m.pre_stats[i].second) + ")";
      }
      return s + "] }";
    }
    case K::Stats: {
      std::string s = "Stats { stats: {";
      bool first = true;
      m.stats.for_each([&](const SeqKey& k, const Stat& v) {
        if (!first) s += ", ";
        first = false;
        s += format_ids(k.ids()) + ": Stat { freq: " + std::to_string(v.freq) + ", score: " + std::to_string(v.score) +
             " }";
      });
      return s + "} }";
    }
    case K::ApplyResult:
      return "ApplyResult { entry_count: " + std::to_string(m.entry_count) + " }";
    case K::Entries: {
      std::string s = "Entries { entries: [";
      for (size_t i = 0; i < m.entries.size(); ++i) {
        if (i) s += ", ";
        s += "SeqEntry { tokens: " + format_ids(m.entries[i].tokens) + ", freq: " + std::to_string(m.entries[i].freq) +
             " }";
      }
      return s + "] }";
    }
    case K::Error:
      return "Error(" + debug_quote(m.message) + ")";
    case K::MergeDelta:
      return "MergeDelta { entry_count: " + std::to_string(m.entry_count) + ", micros: " + std::to_string(m.micros) +
             ", removed: " + render_list(m.removed) +
             ", added: " + render_list(m.added) + " }";
    case K::Counted:
      return "Counted { best: " + std::to_string(m.best) + ", floor: " + std::to_string(m.floor) +
             ", keep: " + std::to_string(m.keep) + ", counted: " + render_list(m.counted.entries()) + " }";
    case K::Counts: {
      std::string s = "Counts { freqs: [";
      for (size_t i = 0; i < m.freqs.size(); ++i) s += (i ? ", " : "") + std::to_string(m.freqs[i]);
      return s + "] }";
    }
    case K::Totals:
      return "Totals { entry_count: " + std::to_string(m.entry_count) + ", tokens: " + std::to_string(m.tokens) + " }";
    case K::Loaded: {
      std::string s = "Loaded { line_count: " + std::to_string(m.line_count) + ", kept: " + std::to_string(m.kept) +
                      ", chars: " + std::to_string(m.chars) + ", bad_line: " + std::to_string(m.bad_line) +
                      ", symbols: [";
      for (size_t i = 0; i < m.symbols.size(); ++i) s += (i ? ", " : "") + debug_quote(m.symbols[i]);
      return s + "] }";
    }
  }
  // Reached only for a kind value that is outside the enum.
  return "?";
}

}  // namespace tarvex
