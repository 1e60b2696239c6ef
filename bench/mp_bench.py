#!/usr/bin/env python3
"""Multi-process training next to single-process training on the train split
of the kdoc corpus (lines whose 1-based number is not a multiple of 10), in
the same run, taking turns.

For each run: wall seconds, CPU seconds of the coordinator and of its
workers, the coordinator's peak RSS and the sum over the workers of their
peak RSS (sampled from /proc while they live), the merge steps, the diff
files the workers wrote per step (from the workers' debug lines), the
preprocessing time (from the log), and whether the two output directories
are byte-identical. Figures are medians over --runs.

    .venv/bin/python bench/mp_bench.py [--runs 3] [--lines N] [--aim 20000] [--workers 2]

Extra environment for the multi-process runs: --env MP_BUCKETS=64 (repeatable).
"""
import argparse
import json
import os
import re
import statistics
import sys
import tempfile

from train_runs import peak_kb, processes, same_dirs, train, write_train_split


def sample_worker_peaks(coordinator, peaks):
    """Keeps the highest VmHWM seen for every child of the coordinator."""
    for child, parent, _ in processes():
        kb = peak_kb(child) if parent == coordinator else None
        if kb is not None:
            peaks[child] = max(peaks.get(child, 0), kb)


def run(train_path, out_dir, aim, mp, workers, extra_env, log_path):
    env = dict(os.environ, LOG_FILE=log_path, LOG_LEVEL="debug" if mp else "info")
    if mp:
        env.update(extra_env)
    res, peaks, log = train(train_path, out_dir, aim, mp, workers, env, log_path, sample_worker_peaks)
    res["workers_peak_mb"] = sum(peaks.values()) / 1024
    # The largest child alone: the short-lived preprocessing workers and the
    # training workers are all children, and a target is set per worker.
    res["worker_max_mb"] = max(peaks.values(), default=0) / 1024
    res["children"] = len(peaks)
    res["steps"] = len(re.findall(r"\]\[merge\] ", log))
    files = [int(x) for x in re.findall(r"apply done .*\(diff_files=(\d+)\)", log)]
    res["files_per_step"] = sum(files) / res["steps"] if res["steps"] else 0.0
    m = re.findall(r"entries mapped entries=\d+ elapsed=[0-9.]+s elapsed_total=([0-9.]+)s", log)
    res["preprocess_s"] = float(m[-1]) if m else float("nan")
    return res


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--lines", type=int, default=0, help="use only the first N corpus lines (0: all)")
    ap.add_argument("--aim", type=int, default=20000)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--env", action="append", default=[], help="NAME=VALUE for the multi-process runs")
    args = ap.parse_args()
    extra_env = dict(kv.split("=", 1) for kv in args.env)

    with tempfile.TemporaryDirectory(prefix="tarvex_mp_bench_") as tmp:
        train_path = os.path.join(tmp, "train.txt")
        write_train_split(train_path, args.lines)
        rows = {"single": [], "multi": []}
        identical = True
        for i in range(args.runs):
            dirs = {}
            for mode in ("single", "multi"):
                dirs[mode] = os.path.join(tmp, f"out_{mode}_{i}")
                r = run(train_path, dirs[mode], args.aim, mode == "multi", args.workers, extra_env,
                        os.path.join(tmp, f"{mode}_{i}.log"))
                rows[mode].append(r)
                print(f"{mode} run {i + 1}: " + json.dumps(r), file=sys.stderr, flush=True)
            same = same_dirs(dirs["single"], dirs["multi"])
            identical &= same
        med = lambda mode, key: statistics.median(r[key] for r in rows[mode])
        report = {"lines": args.lines or "all", "aim": args.aim, "workers": args.workers, "env": extra_env,
                  "runs": args.runs, "identical_output": identical}
        for mode in rows:
            report[mode] = {k: round(med(mode, k), 2) for k in
                            ("wall", "cpu", "workers_cpu", "rss_kb", "workers_peak_mb", "worker_max_mb", "children",
                             "steps", "files_per_step",
                             "preprocess_s")}
            report[mode]["rss_mb"] = round(report[mode].pop("rss_kb") / 1024)
        report["wall_ratio"] = round(med("multi", "wall") / med("single", "wall"), 2)
        report["cpu_ratio"] = round((med("multi", "cpu") + med("multi", "workers_cpu")) / med("single", "cpu"), 2)
        report["memory_ratio"] = round((report["multi"]["rss_mb"] + report["multi"]["workers_peak_mb"]) /
                                       report["single"]["rss_mb"], 2)
        print(json.dumps(report, indent=2))


if __name__ == "__main__":
    main()
