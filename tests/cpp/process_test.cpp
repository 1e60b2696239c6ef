#include "util/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace tarvex {
namespace {

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// A descriptor the caller left inheritable does not reach the child: only
// its pipes and standard error do.
TEST(ChildProcess, InheritsOnlyItsPipesAndStandardError) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);  // not close-on-exec: a careless caller's pipe
  Result<ChildProcess> c = ChildProcess::spawn("/bin/sh", {"-c", "ls /proc/$$/fd"}, {});
  ASSERT_TRUE(static_cast<bool>(c));
  c->close_stdin();
  std::string listed = read_all(c->stdout_fd());
  c->reap();
  EXPECT_EQ(listed, "0\n1\n2\n") << "write end " << p[1];
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
}  // namespace tarvex
