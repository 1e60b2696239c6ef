#include "log/progress.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <string>

#include "util/env.hpp"

namespace tarvex {

Progress::Progress() {
  std::optional<uint64_t> fd = env_unsigned("TARVEX_PROGRESS_FD");
  if (!fd || *fd > 1u << 20) return;
  const int f = static_cast<int>(*fd);
  // Standard streams are never progress channels: the worker protocol
  // and the log own them.
  if (f <= 2) return;
  const int flags = ::fcntl(f, F_GETFL);
  if (flags < 0) return;
  if (!(flags & O_NONBLOCK)) (void)::fcntl(f, F_SETFL, flags | O_NONBLOCK);
  fd_ = f;
}

void Progress::emit(const char* line, size_t len) {
  if (fd_ < 0) return;
  // A reader that is gone must not kill a host that does not ignore
  // SIGPIPE (Python does; a C++ program may not): the signal is held back
  // for this write and a SIGPIPE it raised is taken off again.
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t w;
  do w = ::write(fd_, line, len);
  while (w < 0 && errno == EINTR);
  const int err = errno;
  if (w < 0 && err == EPIPE && !sigismember(&old, SIGPIPE)) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  // A full pipe drops this update; a closed one ends the channel.
  if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) fd_ = -1;
}

void Progress::start(size_t vocab, size_t aim, size_t merges) {
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "start vocab=%zu aim=%zu merges=%zu\n", vocab, aim, merges);
  emit(buf, static_cast<size_t>(n));
  last_ = std::chrono::steady_clock::now();
}

void Progress::step(size_t steps, size_t vocab) {
  if (fd_ < 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "step %zu vocab=%zu\n", steps, vocab);
  emit(buf, static_cast<size_t>(n));
}

void Progress::done(size_t steps, size_t vocab, uint64_t tokens, uint64_t chars) {
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, "done steps=%zu vocab=%zu tokens=%llu chars=%llu\n", steps, vocab,
                        static_cast<unsigned long long>(tokens), static_cast<unsigned long long>(chars));
  emit(buf, static_cast<size_t>(n));
}

}  // namespace tarvex

namespace tarvex {

void Progress::read(uint64_t bytes, uint64_t total, std::string_view name, bool force) {
  if (fd_ < 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  std::string line = "read bytes=" + std::to_string(bytes) + " total=" + std::to_string(total) + " file=";
  // One line per report: a name with a line break would split it.
  for (char c : name) line.push_back(c == '\n' || c == '\r' ? '?' : c);
  line.push_back('\n');
  emit(line.data(), line.size());
}

void Progress::stop(const char* reason) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "stop reason=%s\n", reason);
  if (n > 0) emit(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

}  // namespace tarvex
