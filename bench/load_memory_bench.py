#!/usr/bin/env python3
"""Peak memory of loading a vocabulary, as a multiple of the vocabulary file.

Each load runs in a fresh process; the figure is the growth of its peak RSS
(VmHWM) across `DpTokenizer(path)`, so transient copies made while reading
and building count, not only what stays resident. Vocabularies:

- the trained vocabulary of --tokenizer-dir as it is;
- the same plus one entry of 10 MB (random letters, as in long_token_bench);
- the same plus one entry of 10 MB of "=" (a token that overlaps itself
  everywhere);
- the same plus "ab" * 5000000 and "ab" * 40 (a long token that overlaps
  itself, and a shorter one it ends with at every other character);
- a vocabulary of a few long tokens only (four random 2.5 MB entries) and
  the unknown token.

Medians of --repeats loads. --module-dir puts a directory holding another
build of the module first on the path (A/B against an older build).

Usage: bench/load_memory_bench.py --tokenizer-dir DIR [--repeats 3] [--module-dir D]
"""

import argparse
import json
import os
import pathlib
import random
import statistics
import subprocess
import sys
import tempfile

LOAD_CHILD = """
import sys, time, tarvex_rs
def hwm():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
before = hwm()
t0 = time.perf_counter()
tok = tarvex_rs.DpTokenizer(sys.argv[1])
t1 = time.perf_counter()
print(hwm() - before, t1 - t0)
"""


def random_letters(r, n):
    return "".join(r.choices("abcdefghij", k=n))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tokenizer-dir", required=True)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--module-dir", help="a directory holding the module to load instead of the installed one")
    args = ap.parse_args()

    env = dict(os.environ)
    if args.module_dir:
        env["PYTHONPATH"] = args.module_dir + os.pathsep + env.get("PYTHONPATH", "")
    vocab = json.loads((pathlib.Path(args.tokenizer_dir) / "vocab.json").read_text(encoding="utf-8"))
    r = random.Random(1)
    cases = [("trained vocabulary", dict(vocab))]
    big = dict(vocab)
    big[random_letters(r, 10_000_000)] = len(big)
    cases.append(("trained + one 10 MB entry (random letters)", big))
    run = dict(vocab)
    run["=" * 10_000_000] = len(run)
    cases.append(("trained + one 10 MB entry of '='", run))
    periodic = dict(vocab)
    periodic["ab" * 5_000_000] = len(periodic)
    periodic["ab" * 40] = len(periodic)
    cases.append(("trained + 'ab' * 5000000 and 'ab' * 40", periodic))
    few = {"<unk>": 0}
    for k in range(4):
        few[random_letters(r, 2_500_000)] = k + 1
    cases.append(("four 2.5 MB entries only", few))

    with tempfile.TemporaryDirectory() as tmp:
        for name, v in cases:
            p = pathlib.Path(tmp) / "vocab.json"
            p.write_text(json.dumps(v, ensure_ascii=False), encoding="utf-8")
            size = p.stat().st_size
            grown, secs = [], []
            for _ in range(args.repeats):
                out = subprocess.run([sys.executable, "-c", LOAD_CHILD, str(p)], check=True, capture_output=True,
                                     text=True, env=env).stdout.split()
                grown.append(int(out[0]))
                secs.append(float(out[1]))
            g = statistics.median(grown)
            print(f"{name}: file {size / 1e6:.2f} MB, peak RSS growth {g / 1e6:.1f} MB = {g / size:.1f}x the file, "
                  f"load {statistics.median(secs):.2f} s (medians of {args.repeats})", flush=True)


if __name__ == "__main__":
    main()
