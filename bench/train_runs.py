"""What the multi-process benchmarks share: the kdoc train split written to a
file, one training run in a child process with its workers' memory sampled
from /proc, and the comparison of output directories."""

import filecmp
import json
import lzma
import os
import subprocess
import sys
import threading

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "corpora", "kdoc.txt.xz")

CHILD = r"""
import json, resource, sys, time, tarvex_rs
corpus, out_dir, aim, mp, workers = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1", int(sys.argv[5])
t = time.perf_counter()
# A parquet corpus goes through the parquet entry point.
train = tarvex_rs.train_to_hf_parquet if corpus.endswith(".parquet") else tarvex_rs.train_to_hf
train(corpus, out_dir, aim_token_num=aim, multi_process=mp, num_workers=workers)
wall = time.perf_counter() - t
me = resource.getrusage(resource.RUSAGE_SELF)
kids = resource.getrusage(resource.RUSAGE_CHILDREN)
print(json.dumps({"wall": wall, "cpu": me.ru_utime + me.ru_stime, "workers_cpu": kids.ru_utime + kids.ru_stime,
                  "rss_kb": me.ru_maxrss}))
"""


def write_train_split(path, lines=0):
    """The lines whose 1-based number is not a multiple of 10 (of the first
    `lines`, 0: all) into path."""
    with lzma.open(CORPUS, "rt", encoding="utf-8", newline="\n") as src, open(
        path, "w", encoding="utf-8", newline="\n"
    ) as out:
        for no, line in enumerate(src, 1):
            if lines and no > lines:
                break
            if no % 10:
                out.write(line if line.endswith("\n") else line + "\n")


def write_parquet(text_path, path, row_group_size=65536):
    """The lines of a text file as a parquet file (column "text") in row
    groups of `row_group_size` rows."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    with open(text_path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    pq.write_table(pa.table({"text": pa.array(lines, type=pa.string())}), path, row_group_size=row_group_size)


def processes():
    """(pid, parent pid, command line) of every process."""
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{name}/cmdline", "rb") as f:
                cmd = f.read()
        except OSError:
            continue
        yield int(name), ppid, cmd


def status_kb(pid, field):
    """A memory field of a live process's status (VmHWM, VmRSS) in kB, or
    None."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def peak_kb(pid):
    """VmHWM of a live process, or None."""
    return status_kb(pid, "VmHWM")


def train(train_path, out_dir, aim, mp, workers, env, log_path, sample):
    """Trains in a child process, calling sample(child_pid, peaks) every 0.2 s
    while it runs. Returns the child's figures, the peaks and the log text."""
    p = subprocess.Popen([sys.executable, "-c", CHILD, train_path, out_dir, str(aim), "1" if mp else "0", str(workers)],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
    peaks, stop = {}, threading.Event()

    def sampler():
        while not stop.is_set():
            sample(p.pid, peaks)
            stop.wait(0.2)

    thread = threading.Thread(target=sampler)
    thread.start()
    out, _ = p.communicate()
    stop.set()
    thread.join()
    if p.returncode != 0:
        raise SystemExit(f"training failed (exit {p.returncode}); see {log_path}")
    with open(log_path, encoding="utf-8", errors="replace") as f:
        log = f.read()
    return json.loads(out.strip().splitlines()[-1]), peaks, log


def same_dirs(a, b):
    cmp = filecmp.dircmp(a, b)
    return not cmp.left_only and not cmp.right_only and all(
        filecmp.cmp(os.path.join(a, f), os.path.join(b, f), shallow=False) for f in cmp.common_files)
