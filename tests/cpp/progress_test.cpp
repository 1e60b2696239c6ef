#include "log/progress.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace tarvex {
namespace {

struct EnvFd {
  explicit EnvFd(const std::string& v) { ::setenv("TARVEX_PROGRESS_FD", v.c_str(), 1); }
  ~EnvFd() { ::unsetenv("TARVEX_PROGRESS_FD"); }
};

std::string drain(int fd) {
  std::string out;
  char buf[4096];
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(Progress, LinesOnThePipeAndStepsThrottled) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  {
    EnvFd env(std::to_string(p[1]));
    Progress progress;
    progress.start(102, 3000, 50000);
    for (size_t i = 1; i <= 1000; ++i) progress.step(i, 102 + i);
    progress.done(1000, 1102, 5000, 20000);
  }
  std::string got = drain(p[0]);
  EXPECT_EQ(got.rfind("start vocab=102 aim=3000 merges=50000\n", 0), 0u) << got;
  EXPECT_TRUE(got.ends_with("done steps=1000 vocab=1102 tokens=5000 chars=20000\n")) << got;
  // A thousand quick steps come out as far fewer lines.
  size_t steps = 0;
  for (size_t at = got.find("step "); at != std::string::npos; at = got.find("step ", at + 1)) ++steps;
  EXPECT_LT(steps, 10u);
  ::close(p[0]);
  ::close(p[1]);
}

// A reader that never reads, one that is gone, a descriptor that is not
// open and the standard streams: training goes on and nothing blocks.
TEST(Progress, NeverBlocksOrFails) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  {
    EnvFd env(std::to_string(p[1]));
    Progress progress;
    for (int i = 0; i < 100000; ++i) progress.done(i, i, i, i);  // far more than a pipe holds
  }
  ::close(p[0]);
  {
    EnvFd env(std::to_string(p[1]));
    Progress progress;
    progress.done(1, 1, 1, 1);  // EPIPE: the channel closes quietly
    progress.done(1, 1, 1, 1);
  }
  ::close(p[1]);
  for (const char* v : {"987654", "1", "2", "-3", "x", "99999999999999999999"}) {
    EnvFd env(v);
    Progress progress;
    progress.start(1, 2, 3);
    progress.done(1, 1, 1, 1);
  }
}

}  // namespace
}  // namespace tarvex
