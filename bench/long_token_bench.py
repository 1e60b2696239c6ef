#!/usr/bin/env python3
"""Encoding against a vocabulary holding one very long token, and the memory
of loading a vocabulary with a very large entry.

1. Adds a token of 5001 "=" to a trained vocabulary and times
   `encode("=" * 10**6)` against `encode` of a million characters of held-out
   text (medians of --repeats runs): the first must not cost more than the
   second by more than the per-character work.
2. Adds one entry of 10 MB (random letters) to the vocabulary and reports the
   growth of peak RSS while `DpTokenizer` loads it, as a multiple of the
   file's size (in a fresh process).

Usage: bench/long_token_bench.py --tokenizer-dir DIR [--repeats 5]
"""

import argparse
import json
import pathlib
import random
import statistics
import subprocess
import sys
import tempfile
import time

from kdoc_split import read_split
# The load child prints the growth of VmHWM (not ru_maxrss, which carries
# the parent's peak across exec) and the seconds the load took.
from load_memory_bench import LOAD_CHILD

DEFAULT_CORPUS = pathlib.Path("/work/shared/corpora/kdoc.txt.xz")


def median_time(fn, repeats):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tokenizer-dir", required=True)
    ap.add_argument("--corpus", default=str(DEFAULT_CORPUS))
    ap.add_argument("--repeats", type=int, default=5)
    args = ap.parse_args()

    import tarvex_rs

    vocab = json.loads((pathlib.Path(args.tokenizer_dir) / "vocab.json").read_text(encoding="utf-8"))
    _, held = read_split(pathlib.Path(args.corpus))
    text = "\n".join(held)[:1_000_000]
    with tempfile.TemporaryDirectory() as tmp:
        long_vocab = dict(vocab)
        long_vocab["=" * 5001] = len(long_vocab)
        p = pathlib.Path(tmp) / "long.json"
        p.write_text(json.dumps(long_vocab, ensure_ascii=False), encoding="utf-8")
        tok = tarvex_rs.DpTokenizer(str(p))
        run = "=" * 10**6
        t_run = median_time(lambda: tok.encode(run), args.repeats)
        t_text = median_time(lambda: tok.encode(text), args.repeats)
        print(f"encode 10**6 '=' with a 5001-char token: {t_run:.3f} s; 10**6 chars of held-out text: {t_text:.3f} s "
              f"(ratio {t_run / t_text:.2f}, medians of {args.repeats})")

        big_vocab = dict(vocab)
        r = random.Random(1)
        big_vocab["".join(r.choice("abcdefghij") for _ in range(10_000_000))] = len(big_vocab)
        p = pathlib.Path(tmp) / "big.json"
        p.write_text(json.dumps(big_vocab, ensure_ascii=False), encoding="utf-8")
        size = p.stat().st_size
        grown = [int(subprocess.run([sys.executable, "-c", LOAD_CHILD, str(p)], check=True, capture_output=True,
                                    text=True).stdout.split()[0]) for _ in range(3)]
        g = statistics.median(grown)
        print(f"load a vocabulary with a 10 MB entry: file {size / 1e6:.1f} MB, peak RSS growth {g / 1e6:.1f} MB "
              f"({g / size:.1f}x the file, median of 3)")


if __name__ == "__main__":
    main()
