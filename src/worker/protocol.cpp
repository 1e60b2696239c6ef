#include "worker/protocol.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "encode/dp_tokenizer.hpp"
#include "util/utf8.hpp"

namespace tarvex {

std::string io_error_text(int err) {
  if (err == 0) return "failed to fill whole buffer";
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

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
    size_t take = std::min(n - done, end_ - pos_);
    std::memcpy(out + done, buf_ + pos_, take);
    pos_ += take;
    done += take;
  }
  if (got) *got = done;
  return Status::ok();
}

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

Status FdWriter::write(const char* data, size_t n) {
  if (len_ + n > sizeof buf_) {
    TARVEX_TRY(flush());
    if (n >= sizeof buf_) return write_direct(data, n);
  }
  std::memcpy(buf_ + len_, data, n);
  len_ += n;
  return Status::ok();
}

Status FdWriter::flush() {
  size_t n = len_;
  len_ = 0;
  return write_direct(buf_, n);
}

std::string debug_quote(std::string_view s) { return quoted_token(s); }

namespace {

// ---- sizing -------------------------------------------------------------

size_t size_of(const std::string& s) { return 8 + s.size(); }
size_t size_of(const SeqEntry& e) { return 12 + 4 * e.tokens.size(); }
size_t size_of_entries(const std::vector<SeqEntry>& v) {
  size_t n = 8;
  for (const SeqEntry& e : v) n += size_of(e);
  return n;
}

// ---- encoding -----------------------------------------------------------

// Writes into a buffer sized beforehand; never grows it.
class Encoder {
 public:
  explicit Encoder(size_t size) { out_.resize(size); }
  void u8(uint8_t v) { out_[at_++] = static_cast<char>(v); }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out_[at_++] = static_cast<char>(v >> (8 * i));
  }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) out_[at_++] = static_cast<char>(v >> (8 * i));
  }
  void ids(std::span<const TokenId> v) {
    u64(v.size());
    for (TokenId t : v) u32(t);
  }
  void str(std::string_view s) {
    u64(s.size());
    std::memcpy(out_.data() + at_, s.data(), s.size());
    at_ += s.size();
  }
  void entries(const std::vector<SeqEntry>& v) {
    u64(v.size());
    for (const SeqEntry& e : v) {
      ids(e.tokens);
      u32(e.freq);
    }
  }
  std::string finish() { return std::move(out_); }

 private:
  std::string out_;
  size_t at_ = 0;
};

// ---- decoding -----------------------------------------------------------

constexpr size_t kSeqReserveBytes = size_t{1} << 20;  // at most 1 MiB of elements reserved up front

class Decoder {
 public:
  explicit Decoder(std::string_view b) : b_(b) {}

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
  Result<bool> boolean() {
    Result<uint8_t> v = u8();
    if (!v) return std::move(v).error();
    if (*v > 1)
      return Error("invalid u8 while decoding bool, expected 0 or 1, found " + std::to_string(*v));
    return *v == 1;
  }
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
    if (min_each && count > (b_.size() - at_) / min_each) return Error("io error: unexpected end of file");
    return Status::ok();
  }
  Result<std::vector<TokenId>> ids() {
    Result<uint64_t> n = u64();
    if (!n) return std::move(n).error();
    TARVEX_TRY(need_count(*n, 4));
    std::vector<TokenId> v(static_cast<size_t>(*n));
    for (TokenId& t : v) t = u32().value();
    return v;
  }
  Result<std::vector<SeqEntry>> entries() {
    Result<uint64_t> n = u64();
    if (!n) return std::move(n).error();
    std::vector<SeqEntry> v;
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
  Result<uint32_t> variant() {
    Result<uint32_t> v = u32();
    if (!v) return v;
    if (*v >= 6)
      return Error("invalid value: integer `" + std::to_string(*v) + "`, expected variant index 0 <= i < 6");
    return v;
  }

 private:
  std::string_view b_;
  size_t at_ = 0;
};

#define TARVEX_GET(var, expr)                 \
  do {                                        \
    auto tarvex_get_ = (expr);                \
    if (!tarvex_get_) return std::move(tarvex_get_).error(); \
    var = std::move(*tarvex_get_);            \
  } while (0)

}  // namespace

size_t encoded_size(const WorkerRequest& m) {
  using K = WorkerRequest::Kind;
  size_t n = 4;
  switch (m.kind) {
    case K::Init:
      n += size_of_entries(m.entries) + 8 + 8 * m.n_values.size();
      break;
    case K::Preprocess:
      n += 8;
      for (const std::string& l : m.lines) n += size_of(l);
      break;
    case K::ApplyMerge:
      n += 8 + 4 * m.key.size() + 4 + 1 + 1 + 8 + size_of(m.part_dir);
      break;
    case K::Stats:
    case K::Dump:
    case K::Shutdown:
      break;
  }
  return n;
}

size_t encoded_size(const WorkerResponse& m) {
  using K = WorkerResponse::Kind;
  size_t n = 4;
  switch (m.kind) {
    case K::Ack:
      break;
    case K::PreStats:
      n += 8;
      for (const PreStat& p : m.pre_stats) {
        n += 8 + 4;
        for (const std::string& s : p.first) n += size_of(s);
      }
      break;
    case K::Stats:
      n += 8;
      m.stats.for_each([&](const SeqKey& k, const Stat&) { n += 20 + 4 * k.size(); });
      break;
    case K::ApplyResult:
      n += 8;
      break;
    case K::Entries:
      n += size_of_entries(m.entries);
      break;
    case K::Error:
      n += size_of(m.message);
      break;
  }
  return n;
}

std::string encode_body(const WorkerRequest& m) {
  using K = WorkerRequest::Kind;
  Encoder e(encoded_size(m));
  e.u32(static_cast<uint32_t>(m.kind));
  switch (m.kind) {
    case K::Init:
      e.entries(m.entries);
      e.u64(m.n_values.size());
      for (uint64_t v : m.n_values) e.u64(v);
      break;
    case K::Preprocess:
      e.u64(m.lines.size());
      for (const std::string& l : m.lines) e.str(l);
      break;
    case K::ApplyMerge:
      e.ids(m.key);
      e.u32(m.new_id);
      e.u8(m.recompute_each_step);
      e.u8(m.use_diff);
      e.u64(m.buckets);
      e.str(m.part_dir);
      break;
    case K::Stats:
    case K::Dump:
    case K::Shutdown:
      break;
  }
  return e.finish();
}

std::string encode_body(const WorkerResponse& m) {
  using K = WorkerResponse::Kind;
  Encoder e(encoded_size(m));
  e.u32(static_cast<uint32_t>(m.kind));
  switch (m.kind) {
    case K::Ack:
      break;
    case K::PreStats:
      e.u64(m.pre_stats.size());
      for (const PreStat& p : m.pre_stats) {
        e.u64(p.first.size());
        for (const std::string& s : p.first) e.str(s);
        e.u32(p.second);
      }
      break;
    case K::Stats:
      e.u64(m.stats.size());
      m.stats.for_each([&](const SeqKey& k, const Stat& s) {
        e.ids(k.ids());
        e.u32(s.freq);
        e.u64(s.score);
      });
      break;
    case K::ApplyResult:
      e.u64(m.entry_count);
      break;
    case K::Entries:
      e.entries(m.entries);
      break;
    case K::Error:
      e.str(m.message);
      break;
  }
  return e.finish();
}

Result<WorkerRequest> decode_request(std::string_view body) {
  using K = WorkerRequest::Kind;
  Decoder d(body);
  WorkerRequest m;
  uint32_t v = 0;
  TARVEX_GET(v, d.variant());
  m.kind = static_cast<K>(v);
  switch (m.kind) {
    case K::Init:
      TARVEX_GET(m.entries, d.entries());
      TARVEX_GET(m.n_values, d.u64s());
      break;
    case K::Preprocess:
      TARVEX_GET(m.lines, d.strings());
      break;
    case K::ApplyMerge:
      TARVEX_GET(m.key, d.ids());
      TARVEX_GET(m.new_id, d.u32());
      TARVEX_GET(m.recompute_each_step, d.boolean());
      TARVEX_GET(m.use_diff, d.boolean());
      TARVEX_GET(m.buckets, d.u64());
      TARVEX_GET(m.part_dir, d.str());
      break;
    case K::Stats:
    case K::Dump:
    case K::Shutdown:
      break;
  }
  return m;
}

Result<WorkerResponse> decode_response(std::string_view body) {
  using K = WorkerResponse::Kind;
  Decoder d(body);
  WorkerResponse m;
  uint32_t v = 0;
  TARVEX_GET(v, d.variant());
  m.kind = static_cast<K>(v);
  switch (m.kind) {
    case K::Ack:
      break;
    case K::PreStats:
      TARVEX_GET(m.pre_stats, d.pre_stats());
      break;
    case K::Stats:
      TARVEX_GET(m.stats, d.stats());
      break;
    case K::ApplyResult:
      TARVEX_GET(m.entry_count, d.u64());
      break;
    case K::Entries:
      TARVEX_GET(m.entries, d.entries());
      break;
    case K::Error:
      TARVEX_GET(m.message, d.str());
      break;
  }
  return m;
}

namespace {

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
      size_t cap = static_cast<size_t>(std::min<uint64_t>(len, std::max<uint64_t>(size_t{1} << 20, 2 * have)));
      body.resize(cap);
      size_t got = 0;
      Status rs = r.read_exact(body.data() + have, cap - have, &got);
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

std::string format_ids(std::span<const TokenId> ids) {
  std::string s = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(ids[i]);
  }
  return s + "]";
}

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
  }
  return "?";
}

}  // namespace tarvex
