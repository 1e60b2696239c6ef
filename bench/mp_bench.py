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

    .venv/bin/python bench/mp_bench.py [--runs 3] [--lines N] [--aim 20000] [--workers 2] [--entry parquet]

With --entry parquet the split is written as one parquet file in row groups
of 65,536 rows and both runs go through train_to_hf_parquet (the workers
read their own rows).

Extra environment for the multi-process runs: --env MP_BUCKETS=64 (repeatable).
"""
import argparse
import json
import os
import re
import statistics
import sys
import tempfile

from train_runs import peak_kb, processes, same_dirs, status_kb, train, write_parquet, write_train_split


def rss_kb(pid):
    """VmRSS of a live process, or 0."""
    return status_kb(pid, "VmRSS") or 0


def sampler_for(temp):
    """A sampler keeping the highest VmHWM seen for every child of the
    coordinator, the highest sum of the resident memory of the coordinator
    and its children at one moment ("together"), and every name that
    appeared in the run's temporary folder (a file or folder per step shows
    there)."""
    def sample(coordinator, peaks):
        together = rss_kb(coordinator)
        # Its own memory, without the pages of shared libraries (pyarrow's
        # alone are about 66 MB once imported).
        peaks["anon"] = max(peaks.get("anon", 0), status_kb(coordinator, "RssAnon") or 0)
        for child, parent, _ in processes():
            if parent != coordinator:
                continue
            kb = peak_kb(child)
            if kb is not None:
                peaks.setdefault("children", {})[child] = max(peaks.get("children", {}).get(child, 0), kb)
                together += rss_kb(child)
        peaks["together"] = max(peaks.get("together", 0), together)
        try:
            peaks.setdefault("temp_names", set()).update(os.listdir(temp))
        except OSError:
            pass
    return sample


STEP_COST = re.compile(r"\[train_mp\] step cost (.*)")


def step_cost(log):
    """The coordinator's step-cost line as numbers (seconds without the s)."""
    m = STEP_COST.search(log)
    if not m:
        return {}
    return {k: float(v.rstrip("s")) for k, v in (kv.split("=") for kv in m.group(1).split())}


def run(train_path, out_dir, aim, mp, workers, extra_env, log_path, temp):
    # Debug lines only where the per-step file counts come from them (the
    # bucket-file path): a line per worker and step is itself a cost.
    env = dict(os.environ, LOG_FILE=log_path, LOG_LEVEL="debug" if mp and "MP_BUCKETS" in extra_env else "info",
               TMPDIR=temp)
    if mp:
        env.update(extra_env)
    res, peaks, log = train(train_path, out_dir, aim, mp, workers, env, log_path, sampler_for(temp))
    children = peaks.get("children", {})
    res["workers_peak_mb"] = sum(children.values()) / 1024
    # The largest child alone: the short-lived preprocessing workers and the
    # training workers are all children, and a target is set per worker.
    res["worker_max_mb"] = max(children.values(), default=0) / 1024
    res["children"] = len(children)
    res["together_mb"] = peaks.get("together", 0) / 1024
    res["anon_mb"] = peaks.get("anon", 0) / 1024
    res["steps"] = len(re.findall(r"\]\[merge\] ", log))
    files = [int(x) for x in re.findall(r"apply done .*\(diff_files=(\d+)\)", log)]
    res["files_per_step"] = sum(files) / res["steps"] if res["steps"] else 0.0
    res["step_dirs_seen"] = sum(1 for n in peaks.get("temp_names", ()) if n.startswith("tx_apply_"))
    res["cost"] = step_cost(log)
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
    ap.add_argument("--entry", choices=["file", "parquet"], default="file")
    args = ap.parse_args()
    extra_env = dict(kv.split("=", 1) for kv in args.env)

    with tempfile.TemporaryDirectory(prefix="tarvex_mp_bench_") as tmp:
        train_path = os.path.join(tmp, "train.txt")
        write_train_split(train_path, args.lines)
        if args.entry == "parquet":
            write_parquet(train_path, os.path.join(tmp, "train.parquet"))
            os.remove(train_path)
            train_path = os.path.join(tmp, "train.parquet")
        rows = {"single": [], "multi": []}
        identical = True
        for i in range(args.runs):
            dirs = {}
            for mode in ("single", "multi"):
                dirs[mode] = os.path.join(tmp, f"out_{mode}_{i}")
                temp = os.path.join(tmp, f"temp_{mode}_{i}")
                os.mkdir(temp)
                r = run(train_path, dirs[mode], args.aim, mode == "multi", args.workers, extra_env,
                        os.path.join(tmp, f"{mode}_{i}.log"), temp)
                rows[mode].append(r)
                print(f"{mode} run {i + 1}: " + json.dumps(r), file=sys.stderr, flush=True)
            same = same_dirs(dirs["single"], dirs["multi"])
            identical &= same
        med = lambda mode, key: statistics.median(r[key] for r in rows[mode])
        report = {"entry": args.entry, "lines": args.lines or "all", "aim": args.aim, "workers": args.workers,
                  "env": extra_env,
                  "runs": args.runs, "identical_output": identical}
        for mode in rows:
            report[mode] = {k: round(med(mode, k), 2) for k in
                            ("wall", "cpu", "workers_cpu", "rss_kb", "anon_mb", "workers_peak_mb", "worker_max_mb",
                             "children", "together_mb", "steps", "files_per_step", "step_dirs_seen", "preprocess_s")}
            report[mode]["rss_mb"] = round(report[mode].pop("rss_kb") / 1024)
        single_mb = report["single"]["rss_mb"]
        report["wall_ratio"] = round(med("multi", "wall") / med("single", "wall"), 2)
        report["cpu_ratio"] = round((med("multi", "cpu") + med("multi", "workers_cpu")) / med("single", "cpu"), 2)
        report["coordinator_rss_ratio"] = round(report["multi"]["rss_mb"] / single_mb, 2)
        report["coordinator_anon_ratio"] = round(report["multi"]["anon_mb"] / report["single"]["anon_mb"], 2)
        report["worker_max_ratio"] = round(report["multi"]["worker_max_mb"] / single_mb, 2)
        report["together_ratio"] = round(report["multi"]["together_mb"] / single_mb, 2)
        # The step-cost breakdown of the default path (medians over the runs),
        # and per round in microseconds and bytes.
        costs = [r["cost"] for r in rows["multi"] if r["cost"]]
        if costs:
            cost = {k: round(statistics.median(c[k] for c in costs), 3) for k in costs[0]}
            rounds = max(cost.get("rounds", 0), 1)
            cost["per_round_us"] = {k: round(cost[k] / rounds * 1e6, 1) for k in ("round_trip", "worker", "wire", "fold")}
            cost["per_round_bytes"] = {k: round(cost[k] / rounds) for k in ("bytes_out", "bytes_in")}
            report["step_cost"] = cost
        print(json.dumps(report, indent=2))


if __name__ == "__main__":
    main()
