// Child processes with piped standard input and output: started, and
// always reaped.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "util/status.hpp"

namespace tarvex {

// A started child. Its standard input and output are pipes held here; its
// standard error is the parent's. Dropping it closes both pipes and reaps
// the child: one whose input is closed ends by itself, and one that has not
// exited after `grace_ms` is killed, so no process outlives its owner.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& o) noexcept { *this = std::move(o); }
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ~ChildProcess() { reap(); }

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return in_; }    // write end
  int stdout_fd() const { return out_; }  // read end
  bool running() const { return pid_ > 0; }

  void close_stdin();
  void close_stdout();
  // Closes the pipes and waits for the child, killing it after grace_ms.
  void reap(int grace_ms = 5000);
  // Waits for the child without limit (pipes left as they are).
  void wait();

  static Result<ChildProcess> spawn(const std::string& program, const std::vector<std::string>& args,
                                    const std::vector<std::pair<std::string, std::string>>& extra_env);

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

// The program that runs this process; for the Python module, the
// interpreter that imported it (set by the module, since a virtual
// environment's interpreter is a link that /proc/self/exe resolves past).
Result<std::string> current_executable();
void set_current_executable(std::string path);

}  // namespace tarvex
