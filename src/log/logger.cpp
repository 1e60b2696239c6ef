/*
 * Writes log lines, each stamped with UTC time, process id and a target, to standard error and by
 * appending to a log file. Levels, the stderr level and the file name come from the environment
 * once, on first use. A line is kept when its level number is at most the threshold (0 error, 1
 * warn, 3 debug, 2 otherwise), and goes to standard error only when it is also at most the stderr
 * threshold.
 */
#include "log/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include "util/env.hpp"
#include "util/thread_pool.hpp"

namespace tarvex {

namespace {

struct Settings {
  uint8_t threshold = 2;
  // Lines above this level go to the file only. The command line sets
  // TARVEX_STDERR_LEVEL=warn for its training child: the per-step lines
  // belong in the log file, while warnings and errors must reach the screen.
  uint8_t stderr_threshold = 3;
  std::string file = "tarvex.log";
};

const Settings& settings() {
  // A static local is built once, thread-safely; later changes to the environment have no effect.
  static const Settings s = [] {
    Settings out;
    auto level = env_string("LOG_LEVEL");
    // A set LOG_LEVEL wins over LOG_DEBUG, which only raises the unset default from 2 to 3.
    out.threshold = parse_log_level(level ? &*level : nullptr, env_flag("LOG_DEBUG"));
    if (auto f = env_string("LOG_FILE")) out.file = *f;
    if (auto e = env_string("TARVEX_STDERR_LEVEL")) out.stderr_threshold = parse_log_level(&*e, false);
    return out;
  }();
  return s;
}

std::mutex& stderr_mutex() {
  static std::mutex mu;
  return mu;
}

// Resumes after partial writes and EINTR; any other error drops the rest of the line silently.
void write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t w = ::write(fd, s.data() + off, s.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<size_t>(w);
  }
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

// Shortest text that reads back as the same float, with ".0" for whole
// numbers, as a debug print of a 32-bit float looks.
std::string float_debug(float v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  // "nan" and "inf" contain 'n' and exponent forms contain 'e', so only plain integers get the
  // suffix: 3.0f prints "3", then "3.0".
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// The thread pool sits below the log; its warnings come here.
[[maybe_unused]] const bool kPoolWarningsLogged = (set_pool_warning([](const std::string& m) { log_warn("pool", m); }), true);

}  // namespace

uint8_t parse_log_level(const std::string* log_level, bool log_debug_set) {
  if (!log_level) return log_debug_set ? 3 : 2;
  std::string v = *log_level;
  size_t b = v.find_first_not_of(" \t\r\n\v\f");
  size_t e = v.find_last_not_of(" \t\r\n\v\f");
  // Surrounding whitespace and ASCII case are ignored, so " WARN " gives 1; empty or unknown text
  // falls through to 2.
  v = b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
  for (char& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (v == "0" || v == "e" || v == "err" || v == "error") return 0;
  if (v == "1" || v == "w" || v == "warn" || v == "warning") return 1;
  if (v == "3" || v == "d" || v == "dbg" || v == "debug") return 3;
  return 2;
}

std::string format_timestamp(int64_t unix_nanos) {
  int64_t secs = unix_nanos / 1000000000;
  int64_t nanos = unix_nanos % 1000000000;
  // Division truncates toward zero, so a negative time is moved to floor form: -1 ns becomes -1 s
  // plus 999999999 ns, printed with milliseconds 999.
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(nanos / 1000000));
  return buf;
}

// Produces "[<timestamp>][pid=42][res] message" without a newline; the 48 reserved bytes cover the
// fixed text.
std::string format_log_line(int64_t unix_nanos, long pid, std::string_view target, std::string_view message) {
  std::string line;
  line.reserve(48 + target.size() + message.size());
  line += "[";
  line += format_timestamp(unix_nanos);
  line += "][pid=";
  line += std::to_string(pid);
  line += "][";
  line += target;
  line += "] ";
  line += message;
  return line;
}

uint8_t log_threshold() { return settings().threshold; }

void log(LogLevel level, std::string_view target, std::string_view message) {
  const Settings& s = settings();
  if (static_cast<uint8_t>(level) > s.threshold) return;
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::string line = format_log_line(now, static_cast<long>(::getpid()), target, message);
  line.push_back('\n');
  // The mutex keeps lines from threads of this process whole on standard error; it does not order
  // writes across processes.
  if (static_cast<uint8_t>(level) <= s.stderr_threshold) {
    std::lock_guard<std::mutex> lk(stderr_mutex());
    write_all(STDERR_FILENO, line);
  }
  // Opened and closed for every line; O_APPEND puts each write at the current end even when
  // several processes share the file, and a failed open skips the file silently.
  int fd = ::open(s.file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    write_all(fd, line);
    ::close(fd);
  }
}

std::string resource_message(std::string_view label, const char* statm_path, const char* loadavg_path,
                             float elapsed) {
  std::string rss = "None";
  {
    std::ifstream f(statm_path);
    std::string size_field, resident;
    if (f && (f >> size_field >> resident)) {
      auto pages = parse_unsigned(resident);
      // The second statm field is resident pages; 256 pages of 4096 bytes make 1 MiB, so 51200
      // pages print Some(200), rounded down.
      if (pages) rss = "Some(" + std::to_string(*pages / 256) + ")";  // 4096-byte pages
    }
  }
  std::string load = "None";
  {
    std::ifstream f(loadavg_path);
    if (f) {
      std::stringstream ss;
      ss << f.rdbuf();
      std::string v = ss.str();
      size_t b = v.find_first_not_of(" \t\r\n\v\f");
      size_t e = v.find_last_not_of(" \t\r\n\v\f");
      v = b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
      load = "Some(" + debug_quote(v) + ")";
    }
  }
  std::string msg(label);
  msg += " rss_mb=" + rss + " loadavg=" + load + " elapsed=Some(" + float_debug(elapsed) + ")";
  return msg;
}

void log_resources(std::string_view label, std::chrono::steady_clock::time_point start) {
  // Skips reading /proc when log() would drop the debug line anyway.
  if (log_threshold() != 3) return;
  float elapsed = static_cast<float>(secs_since(start));
  log(LogLevel::Debug, "res", resource_message(label, "/proc/self/statm", "/proc/loadavg", elapsed));
}

std::string fmt_secs(double seconds, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, seconds);
  return buf;
}

double secs_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace tarvex
