#!/usr/bin/env python3
"""Multi-process training on corpora 1, 2 and 4 times the kdoc train split
(lines whose 1-based number is not a multiple of 10): the split, then copies
of it whose lowercase ASCII letters are rotated by 1, 2, 3 places (so every
copy's lines are new texts with the same shape). Single-process training on
the 1x corpus runs in the same session for the ratios.

For each corpus: wall seconds, the coordinator's peak RSS, each worker's
peak RSS (the training workers: children that live past the first two
seconds of training are all there are on this path), and how they grow
from 1x. Figures are medians over --runs.

    .venv/bin/python bench/scale_bench.py [--runs 1] [--factors 1,2,4] [--aim 20000] [--workers 2]
"""
import argparse
import json
import os
import statistics
import sys
import tempfile

from train_runs import peak_kb, processes, train, write_train_split


def rotate(line, k):
    return "".join(chr((ord(c) - 97 + k) % 26 + 97) if "a" <= c <= "z" else c for c in line)


def write_scaled(base_path, path, factor):
    with open(base_path, encoding="utf-8") as f:
        base = f.readlines()
    with open(path, "w", encoding="utf-8", newline="\n") as out:
        for k in range(factor):
            for line in base:
                out.write(rotate(line, k) if k else line)


def sample_peaks(coordinator, peaks):
    for pid, ppid, _ in processes():
        if ppid == coordinator:
            kb = peak_kb(pid)
            if kb is not None:
                peaks[pid] = max(peaks.get(pid, 0), kb)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--factors", default="1,2,4")
    ap.add_argument("--aim", type=int, default=20000)
    ap.add_argument("--workers", type=int, default=2)
    args = ap.parse_args()
    factors = [int(x) for x in args.factors.split(",")]

    with tempfile.TemporaryDirectory(prefix="tarvex_scale_bench_") as tmp:
        base = os.path.join(tmp, "train.txt")
        write_train_split(base)
        report = {"aim": args.aim, "workers": args.workers, "runs": args.runs, "corpora": {}}
        env = dict(os.environ, LOG_LEVEL="info")
        single = []
        for i in range(args.runs):
            log = os.path.join(tmp, f"single_{i}.log")
            res, _, _ = train(base, os.path.join(tmp, f"single_{i}"), args.aim, False, args.workers,
                              dict(env, LOG_FILE=log), log, lambda *_: None)
            single.append(res)
            print(f"single run {i + 1}: " + json.dumps(res), file=sys.stderr, flush=True)
        single_mb = statistics.median(r["rss_kb"] for r in single) / 1024
        report["single_1x"] = {"wall": round(statistics.median(r["wall"] for r in single), 2),
                               "rss_mb": round(single_mb)}
        for factor in factors:
            path = os.path.join(tmp, f"corpus_{factor}x.txt")
            write_scaled(base, path, factor)
            rows = []
            for i in range(args.runs):
                log = os.path.join(tmp, f"mp_{factor}_{i}.log")
                res, peaks, _ = train(path, os.path.join(tmp, f"out_{factor}_{i}"), args.aim, True, args.workers,
                                      dict(env, LOG_FILE=log), log, sample_peaks)
                res["worker_peaks_mb"] = sorted(round(v / 1024) for v in peaks.values())
                rows.append(res)
                print(f"{factor}x run {i + 1}: " + json.dumps(res), file=sys.stderr, flush=True)
            report["corpora"][f"{factor}x"] = {
                "bytes": os.path.getsize(path),
                "wall": round(statistics.median(r["wall"] for r in rows), 2),
                "coordinator_mb": round(statistics.median(r["rss_kb"] for r in rows) / 1024),
                "worker_max_mb": round(statistics.median(max(r["worker_peaks_mb"], default=0) for r in rows)),
            }
            os.remove(path)
        c = report["corpora"]
        if "1x" in c:
            one = c["1x"]
            report["coordinator_over_single_1x"] = round(one["coordinator_mb"] / single_mb, 2)
            report["worker_over_single_1x"] = round(one["worker_max_mb"] / single_mb, 2)
            report["wall_over_single_1x"] = round(one["wall"] / report["single_1x"]["wall"], 2)
            for f, row in c.items():
                row["coordinator_growth"] = round(row["coordinator_mb"] / one["coordinator_mb"], 2)
                row["worker_growth"] = round(row["worker_max_mb"] / max(one["worker_max_mb"], 1), 2)
        print(json.dumps(report, indent=2))


if __name__ == "__main__":
    main()
