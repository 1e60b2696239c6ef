// Where temporary folders go, and the sweep of those whose process is gone.
#pragma once

#include <string>
#include <string_view>

#include "util/status.hpp"

namespace tarvex {

// The folder temporary files go into: TMPDIR when it is set (it must then
// be an existing directory: a run never creates it, and so never leaves a
// made-up path behind), else /dev/shm when `prefer_memory` and it exists,
// else the system's temporary directory.
Result<std::string> temp_base(bool prefer_memory);

// Folders under `parent` named `prefix` + process id + `sep` + anything are
// owned by that process. Removes those whose process is gone: runs killed on
// the way (SIGKILL, power loss) leave them, and no one else would. A folder
// of a process still running is left alone. With `unnumbered_len` > 0, a
// name whose rest is that many characters and carries no id (from a version
// that did not write one) counts as gone too.
void remove_orphaned_dirs(const std::string& parent, std::string_view prefix, char sep, size_t unnumbered_len = 0);

}  // namespace tarvex
