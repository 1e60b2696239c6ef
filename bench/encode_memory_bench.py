#!/usr/bin/env python3
"""Peak memory of `tarvex-encode` and of `DpTokenizer.encode` on one very
long line, as a multiple of the line's size.

The line is the kdoc held-out text joined with blanks and repeated up to
--mb megabytes. Each measurement runs in a fresh process (peak RSS from
VmHWM, which is per process image).

Usage: bench/encode_memory_bench.py --tokenizer-dir DIR [--mb 200]
"""

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile

from kdoc_split import read_split

DEFAULT_CORPUS = pathlib.Path("/work/shared/corpora/kdoc.txt.xz")

ENCODE_CHILD = """
import sys, tarvex_rs
tok = tarvex_rs.DpTokenizer(sys.argv[1])
text = open(sys.argv[2], encoding="utf-8").read().rstrip("\\n")
def hwm():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
before = hwm()
ids = tok.encode(text)
print(hwm() - before, len(ids))
"""


def peak_of_command(cmd):
    # ru_maxrss of the waited-for children: the command's own peak (it is
    # the only child, and started from this small process).
    import resource

    with open(os.devnull, "wb") as null:
        subprocess.run(cmd, stdout=null, check=True)
    return resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tokenizer-dir", required=True)
    ap.add_argument("--corpus", default=str(DEFAULT_CORPUS))
    ap.add_argument("--mb", type=int, default=200)
    args = ap.parse_args()
    _, held = read_split(pathlib.Path(args.corpus))
    piece = " ".join(l for l in held if l.strip())
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "line.txt"
        target = args.mb * 1_000_000
        with open(path, "w", encoding="utf-8") as f:
            written = 0
            while written < target:
                part = piece[: target - written]
                f.write(part + " ")
                written += len(part.encode("utf-8")) + 1
            f.write("\n")
        size = path.stat().st_size
        exe = pathlib.Path(sys.executable).parent / "tarvex-encode"
        peak = peak_of_command([str(exe), args.tokenizer_dir, str(path)])
        print(f"tarvex-encode, one line of {size / 1e6:.0f} MB: peak RSS {peak / 1e6:.0f} MB ({peak / size:.1f}x the line)")
        out = subprocess.run([sys.executable, "-c", ENCODE_CHILD, str(pathlib.Path(args.tokenizer_dir) / "vocab.json"),
                              str(path)], check=True, capture_output=True, text=True).stdout.split()
        grown, tokens = int(out[0]), int(out[1])
        print(f"DpTokenizer.encode alone: peak grows by {grown / 1e6:.0f} MB ({grown / size:.1f}x the line; "
              f"{tokens} tokens)")


if __name__ == "__main__":
    main()
