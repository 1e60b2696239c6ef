"""Folders that carry the id of the process that made them, and the sweep of
those whose process is gone: a process killed on the way (SIGKILL, power
loss, a node restart) cannot remove its own, and no one else would."""

import os
import shutil


def process_alive(pid):
    """True while a process with this id exists (or cannot be asked about)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:
        return True
    return True


def remove_orphaned_dirs(parent, prefix, sep):
    """Removes the folders in ``parent`` named ``prefix`` + process id +
    ``sep`` + anything whose process is gone; those of running processes
    (this one included) and every other name are kept."""
    try:
        entries = os.listdir(parent)
    except OSError:
        return
    for entry in entries:
        if not entry.startswith(prefix):
            continue
        pid_text, found, _ = entry[len(prefix):].partition(sep)
        if not found or not pid_text.isdigit() or len(pid_text) > 10:
            continue
        pid = int(pid_text)
        if pid == os.getpid() or process_alive(pid):
            continue
        path = os.path.join(parent, entry)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, ignore_errors=True)
