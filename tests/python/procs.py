"""Process helpers shared by the tests that check nothing is left behind."""

import os


def children_of(pid):
    """Pids whose parent is pid, read from /proc."""
    out = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        out.append(int(name))
            except OSError:
                pass
    return out
