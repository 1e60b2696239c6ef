/*
 * Picks the base folder for temporary files and sweeps out folders left behind by processes that
 * no longer exist. temp_base checks TMPDIR with stat and returns an error naming it when it is
 * missing or not a directory. remove_orphaned_dirs reads a process id out of each matching folder
 * name and probes it with a null signal.
 */
#include "util/temp_dirs.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "util/env.hpp"

namespace tarvex {

namespace fs = std::filesystem;

Result<std::string> temp_base(bool prefer_memory) {
  // An empty TMPDIR counts as unset.
  if (std::optional<std::string> t = env_string("TMPDIR"); t && !t->empty()) {
    struct stat st {};
    if (::stat(t->c_str(), &st) != 0) {
      const int err = errno;
      return Error("TMPDIR " + *t + ": " + std::strerror(err) +
                   " (set TMPDIR to an existing directory, or unset it)");
    }
    if (!S_ISDIR(st.st_mode))
      return Error("TMPDIR " + *t + ": " + std::strerror(ENOTDIR) +
                   " (set TMPDIR to an existing directory, or unset it)");
    return *t;
  }
  std::error_code ec;
  // Errors from these filesystem calls are dropped, and the fallback is /tmp.
  if (prefer_memory && fs::is_directory("/dev/shm", ec)) return std::string("/dev/shm");
  fs::path p = fs::temp_directory_path(ec);
  return ec ? std::string("/tmp") : p.string();
}

namespace {

// True while a process with this id exists (or cannot be asked about).
bool process_exists(long pid) {
  // Ids that do not fit in pid_t are rejected, and so is pid <= 0, for which kill would address
  // process groups.
  if (pid <= 0 || pid != static_cast<long>(static_cast<pid_t>(pid))) return false;
  // Any answer but ESRCH, EPERM for instance, means the process exists.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace

void remove_orphaned_dirs(const std::string& parent, std::string_view prefix, char sep, size_t unnumbered_len) {
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    std::error_code type_ec;
    // Links are skipped, so only real folders are removed.
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    const std::string rest = name.substr(prefix.size());
    const size_t cut = rest.find(sep);
    // With prefix "tv-" and sep '-', the name "tv-1234-ab" gives rest "1234-ab" with cut 4 and
    // first non-digit at 4, so pid 1234; ids may be at most 10 digits long.
    if (cut != std::string::npos && cut > 0 && cut <= 10 && rest.find_first_not_of("0123456789") == cut) {
      if (process_exists(std::strtol(rest.substr(0, cut).c_str(), nullptr, 10))) continue;
    } else if (unnumbered_len == 0 || rest.size() != unnumbered_len) {
      continue;  // not a name this kind of folder gets
    }
    std::error_code rm;
    fs::remove_all(it->path(), rm);
  }
}

}  // namespace tarvex
