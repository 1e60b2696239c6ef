#include "train/corpus_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <sys/stat.h>

#include "log/progress.hpp"
#include "text/normalize.hpp"
#include "train/reservoir.hpp"
#include "util/flat_map.hpp"
#include "util/utf8.hpp"

namespace tarvex {

namespace {

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool has_non_space(std::string_view text) {
  size_t i = 0;
  while (i < text.size())
    if (!is_space_char(utf8_next(text, i))) return true;
  return false;
}

Error invalid_line_error(const std::string& path, uint64_t line_no) {
  return Error("line " + std::to_string(line_no) + ": stream did not contain valid UTF-8").wrap("read corpus file " + path);
}

namespace {

// Splits bytes fed in pieces into lines: a line feed ends a line and a
// carriage return before it is dropped; the last line needs no line feed.
// Each line is checked for UTF-8 and offered to `take` (with its 1-based
// number) when it is not blank. Stops at the first invalid line.
class LineSplitter {
 public:
  template <typename Take>
  bool feed(const char* buf, size_t n, Take&& take) {
    size_t start = 0;
    for (;;) {
      const void* nl = std::memchr(buf + start, '\n', n - start);
      if (!nl) {
        line_.append(buf + start, n - start);
        return true;
      }
      const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - buf);
      line_.append(buf + start, at - start);
      if (!finish_line(true, take)) return false;
      start = at + 1;
    }
  }
  template <typename Take>
  bool finish(Take&& take) {
    return line_.empty() || finish_line(false, take);
  }
  uint64_t lines() const { return lines_; }
  uint64_t bad_line() const { return bad_; }

 private:
  template <typename Take>
  bool finish_line(bool had_newline, Take&& take) {
    ++lines_;
    if (had_newline && !line_.empty() && line_.back() == '\r') line_.pop_back();
    if (!utf8_valid(line_)) {
      bad_ = lines_;
      return false;
    }
    if (has_non_space(line_)) take(std::move(line_));
    line_.clear();
    return true;
  }

  std::string line_;
  uint64_t lines_ = 0, bad_ = 0;
};

Status read_error(const std::string& path, int err) { return Error(os_error(err)).wrap("read corpus file " + path); }

// Reads [from, to) of an open file in pieces, calling fn(data, n, bytes
// read so far) for each; fn returns false to stop early. With `to` at
// UINT64_MAX it reads on from the descriptor's position to the end, which
// works for a pipe too.
template <typename Fn>
Status read_span(int fd, const std::string& path, uint64_t from, uint64_t to, Fn&& fn) {
  static thread_local char buf[1 << 16];
  uint64_t at = from;
  while (at < to) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, to - at));
    ssize_t got = to == UINT64_MAX ? ::read(fd, buf, want) : ::pread(fd, buf, want, static_cast<off_t>(at));
    if (got < 0) {
      if (errno == EINTR) continue;
      return read_error(path, errno);
    }
    if (got == 0) break;
    at += static_cast<uint64_t>(got);
    if (!fn(buf, static_cast<size_t>(got), at)) break;
  }
  return Status::ok();
}

}  // namespace

Result<CorpusLines> read_corpus_file(const std::string& path, uint64_t sample_docs, uint64_t seed) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return Error(os_error(errno)).wrap("open corpus file " + path);

  CorpusLines out;
  std::optional<Reservoir> sampler;
  if (sample_docs) sampler.emplace(sample_docs, seed);
  auto take = [&](std::string&& line) {
    if (!sampler) {
      out.total_chars += utf8_count(line);
      out.lines.push_back(std::move(line));
    } else if (std::optional<uint64_t> slot = sampler->offer()) {
      if (*slot == out.lines.size())
        out.lines.push_back(std::move(line));
      else
        out.lines[*slot] = std::move(line);
    }
  };

  // A large corpus takes a while to read: the progress channel (when a
  // supervisor set one up) hears how far reading has got.
  Progress progress;
  struct stat st;
  const uint64_t total = ::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  LineSplitter split;
  bool valid = true;
  uint64_t read = 0;
  TARVEX_TRY(read_span(f.fd, path, 0, UINT64_MAX, [&](const char* buf, size_t n, uint64_t done) {
    read = done;
    progress.read(done, total, path, false);
    return valid = split.feed(buf, n, take);
  }));
  if (valid) valid = split.finish(take);
  if (!valid) return invalid_line_error(path, split.bad_line());
  progress.read(read, total, path, true);
  if (sampler)
    for (const std::string& l : out.lines) out.total_chars += utf8_count(l);
  if (out.lines.empty()) return Error("corpus is empty: " + path);
  return out;
}

void ByteDigest::feed(const char* data, size_t n) {
  for (size_t i = 0; i < n; ++i) h_ = (h_ ^ static_cast<unsigned char>(data[i])) * 0x100000001b3ULL;
  n_ += n;
}

uint64_t ByteDigest::value() const { return mix64(h_ ^ n_); }

Result<FilePlan> plan_file_parts(const std::string& path, size_t parts) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return Error(os_error(errno)).wrap("open corpus file " + path);
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return read_error(path, errno);
  FilePlan plan;
  plan.size = static_cast<uint64_t>(st.st_size);
  parts = std::max<size_t>(parts, 1);
  // Cut points: the first line start at or after each equal share.
  std::vector<uint64_t> cuts{0};
  for (size_t k = 1; k < parts; ++k) {
    uint64_t at = std::max(cuts.back(), plan.size / parts * k);
    if (at == 0 || at >= plan.size) break;
    bool found = false;
    // The line start after the first line feed at or after at - 1.
    TARVEX_TRY(read_span(f.fd, path, at - 1, plan.size, [&](const char* buf, size_t n, uint64_t done) {
      const void* nl = std::memchr(buf, '\n', n);
      if (!nl) return true;
      at = done - n + static_cast<uint64_t>(static_cast<const char*>(nl) - buf) + 1;
      found = true;
      return false;
    }));
    if (!found || at >= plan.size) break;
    if (at > cuts.back()) cuts.push_back(at);
  }
  cuts.push_back(plan.size);
  for (size_t k = 0; k + 1 < cuts.size(); ++k)
    if (cuts[k + 1] > cuts[k]) plan.parts.push_back(FilePart{cuts[k], cuts[k + 1], 0});
  for (FilePart& p : plan.parts) {
    ByteDigest d;
    TARVEX_TRY(read_span(f.fd, path, p.begin, p.end, [&](const char* buf, size_t n, uint64_t) {
      d.feed(buf, n);
      return true;
    }));
    p.digest = d.value();
  }
  return plan;
}

Result<PartLines> read_file_part(const std::string& path, uint64_t size, const FilePart& part) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return Error(os_error(errno)).wrap("open corpus file " + path);
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return read_error(path, errno);
  if (static_cast<uint64_t>(st.st_size) != size)
    return Error("corpus file " + path + " has " + std::to_string(st.st_size) + " bytes here, not the " +
                 std::to_string(size) + " the coordinator read: it differs on this machine or changed");
  PartLines out;
  auto take = [&](std::string&& line) {
    out.chars += utf8_count(line);
    out.kept.push_back(std::move(line));
  };
  LineSplitter split;
  ByteDigest digest;
  bool valid = true;
  TARVEX_TRY(read_span(f.fd, path, part.begin, part.end, [&](const char* buf, size_t n, uint64_t) {
    digest.feed(buf, n);
    return valid = split.feed(buf, n, take);
  }));
  if (valid) valid = split.finish(take);
  out.lines = split.lines();
  if (!valid) {
    out.bad_line = split.bad_line();
    out.kept.clear();
    return out;
  }
  if (digest.value() != part.digest)
    return Error("corpus file " + path + " differs from the one the coordinator read (bytes " +
                 std::to_string(part.begin) + " to " + std::to_string(part.end) +
                 "): it differs on this machine or changed while being read");
  return out;
}

}  // namespace tarvex
