/*
 * Starts child programs through posix_spawn, with a pipe into their standard input and one out of
 * their standard output, and later closes those pipes and reaps the child. spawn builds the
 * environment and argument arrays and has the child dup its pipe ends onto descriptors 0 and 1.
 * The parent's ends go into a ChildProcess. reap runs from the destructor, and from move
 * assignment before the target's fields are overwritten; it closes both pipes, polls for exit with
 * growing sleeps, and kills the child once the grace period has passed.
 */
#include "util/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace tarvex {

namespace {

std::mutex g_exe_mu;
std::string g_exe;  // guarded by g_exe_mu

// Formats the C library's text plus the number, for example "No such file or directory (os error
// 2)" for ENOENT.
std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Resetting to -1 turns a second close into a no-op, so close_stdin followed by reap never closes
// the same number twice.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

void set_current_executable(std::string path) {
  std::lock_guard<std::mutex> lock(g_exe_mu);
  g_exe = std::move(path);
}

Result<std::string> current_executable() {
  {
    std::lock_guard<std::mutex> lock(g_exe_mu);
    // A stored path wins over /proc/self/exe, and the lock is released before readlink runs.
    if (!g_exe.empty()) return g_exe;
  }
  std::string buf(4096, '\0');
  // readlink writes no terminating NUL and returns the byte count, hence the resize to n below.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Error("current executable: " + os_error(errno));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // The current child is reaped before the other's is taken over, so it is not leaked; o is left
    // holding -1s, so its own destructor does nothing.
    reap();
    pid_ = std::exchange(o.pid_, -1);
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
  }
  return *this;
}

void ChildProcess::close_stdin() { close_fd(in_); }
void ChildProcess::close_stdout() { close_fd(out_); }

void ChildProcess::wait() {
  if (pid_ <= 0) return;
  int status = 0;
  // Retries only after EINTR; pid_ is cleared however the wait ends.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void ChildProcess::reap(int grace_ms) {
  close_fd(in_);
  close_fd(out_);
  if (pid_ <= 0) return;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
  // Sleeps grow 200, 400, 800 µs and so on, capped at 50000 µs, until the child is gone or
  // grace_ms has passed.
  for (int sleep_us = 200;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // r == 0 means still running; an error other than EINTR also drops the pid, as does a
    // successful reap.
    if (r == pid_ || (r < 0 && errno != EINTR)) {
      pid_ = -1;
      return;
    }
    // Past the deadline the loop breaks to SIGKILL followed by a wait without limit.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::microseconds(sleep_us));
    sleep_us = std::min(sleep_us * 2, 50000);
  }
  ::kill(pid_, SIGKILL);
  wait();
}

Result<ChildProcess> ChildProcess::spawn(const std::string& program, const std::vector<std::string>& args,
                                         const std::vector<std::pair<std::string, std::string>>& extra_env) {
  int to_child[2], from_child[2];
  // O_CLOEXEC keeps these ends out of other programs; the dup2 copies at 0 and 1 in the child do
  // not carry the flag.
  if (::pipe2(to_child, O_CLOEXEC) != 0) return Error(os_error(errno));
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(to_child[0]);
    ::close(to_child[1]);
    return Error(os_error(err));
  }
  std::vector<std::string> env_store;
  // Drops each inherited entry whose key extra_env sets, then appends extra_env at the end: with
  // extra {A, 1}, the entries A=0 and AB=2 become AB=2 and A=1, since AB is followed by 'B' rather
  // than '='.
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    bool replaced = false;
    for (const auto& [k, v] : extra_env)
      if (kv.size() > k.size() && kv.substr(0, k.size()) == k && kv[k.size()] == '=') replaced = true;
    if (!replaced) env_store.emplace_back(kv);
  }
  for (const auto& [k, v] : extra_env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp and argv point into the stored strings, which must not change until posix_spawn has
  // returned.
  for (std::string& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store;
  // argv[0] is the program path itself.
  argv_store.push_back(program);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_store) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // The child gets its two pipes and standard error, none of the other
  // descriptors the caller has open: a caller waiting for the end of a pipe
  // it handed to its own process must not wait for our workers as well.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of its own: an interrupt typed at the terminal reaches
  // the coordinator, which stops its workers itself, instead of killing
  // them under it mid-reply.
  posix_spawnattr_setpgroup(&attr, 0);
  // Default signal dispositions: the parent's ignored SIGPIPE is not the
  // child's business.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, so rc is what goes to os_error.
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  // The parent's copies of the child's ends are closed whether or not the spawn worked; an open
  // from_child[1] here would keep the parent from ever seeing end of file.
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (rc != 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    return Error(os_error(rc));
  }
  ChildProcess c;
  c.pid_ = pid;
  c.in_ = to_child[1];
  c.out_ = from_child[0];
  return c;
}

}  // namespace tarvex
