/*
 * Writes and reads the per-bucket diff files and the manifest of a merge step. round_seed and
 * bucket_of hash a key with a per-merge seed and mask the hash by the bucket count.
 * write_bucket_file streams records through the buffered BucketFile, which throws on any failure.
 * read_bucket_file reads a whole file, deletes it, and parses it into a local map that is added to
 * the caller's map only if every byte checks out. The manifest is built in memory, written with
 * raw writes and read back through a stream, and it is rejected when its magic or bucket count
 * differs.
 */
#include "worker/bucket_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "worker/protocol.hpp"

namespace tarvex {

namespace {

constexpr char kManifestName[] = "diff_manifest.bin";
constexpr char kManifestMagic[] = "TXMF";

// An open file written through an 8 KiB buffer; every failure names what
// was being done and throws, since a bucket file that is missing or short
// would silently lose statistics.
class BucketFile {
 public:
  // `name` is opened relative to `dir_fd` when given: a step creates
  // hundreds of files in one directory, and walking the whole path for
  // each is a good part of what a file costs.
  explicit BucketFile(const std::string& path, int dir_fd = AT_FDCWD, const char* name = nullptr) : path_(path) {
    // Without a name, path itself is opened relative to dir_fd. O_TRUNC makes a rewrite replace
    // any older contents.
    fd_ = ::openat(dir_fd, name ? name : path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) fail("create bucket file", errno);
  }
  // The destructor only closes the file, so buffered bytes reach it only through flush or finish.
  ~BucketFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  BucketFile(const BucketFile&) = delete;
  BucketFile& operator=(const BucketFile&) = delete;

  void put(const void* p, size_t n, const char* what) {
    // Callers pass 4 or 8 bytes, so after a flush the item always fits in the empty buffer.
    if (len_ + n > sizeof buf_) flush(what);
    std::memcpy(buf_ + len_, p, n);
    len_ += n;
  }
  void u32(uint32_t v, const char* what) {
    unsigned char b[4];
    // The value is stored little-endian: 0x01020304 becomes 04 03 02 01.
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    put(b, 4, what);
  }
  void u64(uint64_t v, const char* what) {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    put(b, 8, what);
  }
  void flush(const char* what) {
    size_t at = 0;
    while (at < len_) {
      ssize_t r = ::write(fd_, buf_ + at, len_ - at);
      if (r < 0 && errno == EINTR) continue;
      // A write of zero bytes is reported as EIO, so the loop cannot spin.
      if (r <= 0) fail(what, r < 0 ? errno : EIO);
      at += static_cast<size_t>(r);
    }
    len_ = 0;
  }
  void finish(const char* what) {
    flush(what);
    int fd = fd_;
    // fd_ is cleared before close, so the destructor never closes it a second time, even when
    // close fails and throws.
    fd_ = -1;
    if (::close(fd) != 0) fail(what, errno);
  }

 private:
  [[noreturn]] void fail(const char* what, int err) {
    throw FatalError(std::string(what) + ": " + path_ + ": " + io_error_text(err));
  }
  std::string path_;
  int fd_ = -1;
  char buf_[8192];
  size_t len_ = 0;
};

uint64_t read_le(const unsigned char* p, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

uint64_t round_seed(std::span<const TokenId> key, TokenId new_id) {
  return mix64(hash_ids(key) ^ (static_cast<uint64_t>(new_id) * 0x9E3779B97F4A7C15ULL));
}

size_t bucket_of(std::span<const TokenId> ids, uint64_t seed, uint64_t buckets) {
  // Keeps the low bits: with 256 buckets, the low 8 bits of the mixed hash.
  return static_cast<size_t>(mix64(hash_ids(ids) ^ seed) & (buckets - 1));
}

std::string bucket_file_name(const char* direction, size_t b) {
  return std::string(direction) + "_" + std::to_string(b) + ".bin";
}

void write_bucket_file(const std::string& path, const std::vector<std::pair<const SeqKey*, Stat>>& records, int dir_fd, const char* name) {
  BucketFile f(path, dir_fd, name);
  // Each record takes 8 + 4·len + 4 + 8 bytes. A key of 2 ids takes 28 bytes.
  f.u64(records.size(), "write bucket record");
  for (const auto& [k, s] : records) {
    f.u64(k->size(), "write bucket record");
    for (TokenId t : k->ids()) f.u32(t, "write bucket record");
    f.u32(s.freq, "write bucket record");
    f.u64(s.score, "write bucket record");
  }
  f.finish("finish bucket file");
}

// Reads one announced file (name, in the directory dir_fd) into `into` and
// removes it; false when it cannot be read in full (then nothing of it is
// kept). Opened relative to its directory: a step reads hundreds of files
// from one directory, and walking the whole path for each costs more than
// reading it.
bool read_bucket_file(int dir_fd, const std::string& name, StatsMap& into, bool& touched) {
  std::string data;
  {
    // When the open or a read fails, the file is kept. It is removed once it has been read in
    // full, even if parsing then fails.
    int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[65536];
    for (;;) {
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        ::close(fd);
        return false;
      }
      if (r == 0) break;
      data.append(buf, static_cast<size_t>(r));
    }
    ::close(fd);
    ::unlinkat(dir_fd, name.c_str(), 0);
  }
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t len = data.size();
  if (len < 8) return false;
  const uint64_t count = read_le(p, 8);
  // touched follows the announced count, even when the records fail to parse afterwards.
  if (count) touched = true;
  StatsMap got;
  size_t at = 8;
  std::vector<TokenId> key;
  for (uint64_t r = 0; r < count; ++r) {
    // at never exceeds len, so len - at cannot wrap.
    if (len - at < 8) return false;
    const uint64_t n = read_le(p + at, 8);
    at += 8;
    // Compares n against the bytes left divided by 4 instead of computing 4·n, which could
    // overflow. The 12 bytes for freq and score must remain. With 20 bytes left and n = 2, 8 go to
    // ids and 12 remain, so the record is accepted.
    if (n > (len - at) / 4 || len - at - 4 * n < 12) return false;
    key.resize(static_cast<size_t>(n));
    for (size_t j = 0; j < n; ++j, at += 4) key[j] = static_cast<TokenId>(read_le(p + at, 4));
    // A key repeated within the file adds into one entry, and the sums saturate.
    Stat& s = got[std::span<const TokenId>(key)];
    s.freq = sat_add_u32(s.freq, read_le(p + at, 4));
    s.score = sat_add_u64(s.score, read_le(p + at + 4, 8));
    at += 12;
  }
  // Trailing bytes make the whole file count as malformed.
  if (at != len) return false;
  add_into(into, got);
  return true;
}

Status write_diff_manifest(const std::string& dir, uint64_t buckets, const std::vector<uint8_t>& old_bits,
                           const std::vector<uint8_t>& new_bits) {
  // One bit per bucket, rounded up: 10 buckets need 2 bytes.
  const size_t want = static_cast<size_t>((buckets + 7) / 8);
  if (old_bits.size() != want || new_bits.size() != want)
    return Error("diff manifest bits len mismatch: expect " + std::to_string(want) +
                 " got old=" + std::to_string(old_bits.size()) + " new=" + std::to_string(new_bits.size()));
  // Built from the array, the string stops at its terminator, so the body starts with exactly the
  // four magic bytes.
  std::string body = kManifestMagic;
  // Only the low 32 bits of buckets are stored, little-endian. read_manifest compares them with
  // the full value.
  for (int i = 0; i < 4; ++i) body.push_back(static_cast<char>(static_cast<uint32_t>(buckets) >> (8 * i)));
  body.append(old_bits.begin(), old_bits.end());
  body.append(new_bits.begin(), new_bits.end());
  const std::string path = dir + "/" + kManifestName;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error(path + ": " + io_error_text(errno));
  size_t at = 0;
  while (at < body.size()) {
    ssize_t r = ::write(fd, body.data() + at, body.size() - at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      int err = r < 0 ? errno : EIO;
      ::close(fd);
      return Error(path + ": " + io_error_text(err));
    }
    at += static_cast<size_t>(r);
  }
  if (::close(fd) != 0) return Error(path + ": " + io_error_text(errno));
  return Status::ok();
}

std::optional<DiffManifest> read_manifest(const std::string& dir, uint64_t buckets) {
  std::ifstream in(dir + "/" + kManifestName, std::ios::binary);
  if (!in) return std::nullopt;
  char head[8];
  // The 8-byte head holds the magic and the u32 bucket count.
  if (!in.read(head, 8) || std::string_view(head, 4) != kManifestMagic) return std::nullopt;
  uint32_t count = 0;
  for (int i = 0; i < 4; ++i) count |= static_cast<uint32_t>(static_cast<unsigned char>(head[4 + i])) << (8 * i);
  if (count != buckets) return std::nullopt;
  DiffManifest m;
  const size_t set = static_cast<size_t>((buckets + 7) / 8);
  m.old_bits.resize(set);
  m.new_bits.resize(set);
  // A file too short for either bitmap yields no manifest. Bytes after the bitmaps are not
  // checked.
  if (!in.read(reinterpret_cast<char*>(m.old_bits.data()), static_cast<std::streamsize>(set))) return std::nullopt;
  if (!in.read(reinterpret_cast<char*>(m.new_bits.data()), static_cast<std::streamsize>(set))) return std::nullopt;
  return m;
}

}  // namespace tarvex
