#!/usr/bin/env python3
"""Ray-hosted workers next to local worker processes and single-process
training, on the train split of the kdoc corpus (lines whose 1-based number
is not a multiple of 10), in the same run, taking turns.

For each run: wall seconds, merge steps, wall seconds per step, the
coordinator's peak RSS, the peak RSS summed over the worker processes (the
local children, or the processes the actors run), and for the Ray runs what
the relays report at the end: seconds spent waiting for the actor and the
part of it spent in the worker, the step files and bytes brought back, the
bytes sent and received. The per-step overhead of Ray is the difference of
the per-step wall times of the Ray and local runs. Figures are medians over
--runs; the three output directories are compared byte for byte.

Without --address, the benchmark starts a head node of its own on 127.0.0.1
with one CPU per processor and no dashboard, inside new network and process
namespaces (unshare; root or user namespaces needed), so the cluster uses
loopback only and ends with the benchmark. With --address it uses that
cluster (every node with the same tarvex-rs installed).

    python bench/ray_bench.py [--runs 3] [--lines N] [--aim 20000] [--workers 2] [--env MP_BUCKETS=64]
"""
import argparse
import json
import os
import re
import secrets
import socket
import statistics
import subprocess
import sys
import tempfile

from train_runs import peak_kb, processes, same_dirs, train, write_train_split

INSIDE = "TARVEX_RAY_BENCH_INSIDE"

def sample_peaks(coordinator, peaks):
    """Keeps the highest VmHWM of every worker process: a child of the
    coordinator running the worker loop, or a worker an actor started (its
    directory, its argument, names it)."""
    for pid, ppid, cmd in processes():
        kind = None
        if b"tx_ray_worker_" in cmd:
            kind = "worker"
        elif ppid == coordinator:
            kind = "relay" if b"tarvex_rs_tools.ray_worker" in cmd else "worker"
        kb = peak_kb(pid) if kind else None
        if kb is not None:
            peaks[(kind, pid)] = max(peaks.get((kind, pid), 0), kb)


TALLY = re.compile(r"\[ray_worker\] worker \d+ done: (\d+) requests \((\d+) merge steps"
                   r"(?:, \d+ requests on the direct connection)?\), ([0-9.]+)s waiting for the "
                   r"actor of which ([0-9.]+)s in the worker, (\d+) step files of (\d+) bytes written back in "
                   r"([0-9.]+)s, (\d+) bytes sent, (\d+) bytes received")


def run(train_path, out_dir, args, mode, extra_env, address, log_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("MP_", "LOG_"))}
    env.update(LOG_FILE=log_path, LOG_LEVEL="info")
    if mode != "single":
        env.update(extra_env)
    if mode == "ray":
        env["MP_RAY_ADDRESS"] = address
    res, peaks, log = train(train_path, out_dir, args.aim, mode != "single", args.workers, env, log_path, sample_peaks)
    res["rss_mb"] = res.pop("rss_kb") / 1024
    res["workers_peak_mb"] = sum(v for (kind, _), v in peaks.items() if kind == "worker") / 1024
    res["relays_peak_mb"] = sum(v for (kind, _), v in peaks.items() if kind == "relay") / 1024
    res["steps"] = len(re.findall(r"\]\[merge\] ", log))
    res["ms_per_step"] = 1000 * res["wall"] / max(res["steps"], 1)
    applies = [float(x) for x in re.findall(r"\]\[merge\] .* apply=([0-9.]+)s", log)]
    res["apply_ms_median"] = 1000 * statistics.median(applies) if applies else float("nan")
    tallies = [tuple(float(x) for x in m) for m in TALLY.findall(log)]
    if tallies:
        total = [sum(t[i] for t in tallies) for i in range(9)]
        steps = max(total[1] / len(tallies), 1)
        res["relay"] = {
            "workers": len(tallies),
            "wait_ms_per_step_per_worker": round(1000 * total[2] / len(tallies) / steps, 2),
            "worker_ms_per_step_per_worker": round(1000 * total[3] / len(tallies) / steps, 2),
            "files_per_step": round(total[4] / steps, 1),
            "file_kb_per_step": round(total[5] / steps / 1024, 1),
            "write_back_ms_per_step_per_worker": round(1000 * total[6] / len(tallies) / steps, 2),
            "sent_mb": round(total[7] / 2 ** 20, 1),
            "received_mb": round(total[8] / 2 ** 20, 1),
        }
    return res


def start_head(tmp):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    # Ray 2.61 on requires a token (ray start refuses to start without
    # one): a token of this cluster's own, kept in the benchmark's temporary
    # directory rather than ~/.ray; the training runs inherit it.
    token = os.path.join(tmp, "ray_auth_token")
    fd = os.open(token, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(secrets.token_hex(32))
    os.environ.pop("RAY_AUTH_TOKEN", None)  # it would take precedence over the file
    os.environ.update(RAY_AUTH_MODE="token", RAY_AUTH_TOKEN_PATH=token)
    ray = os.path.join(os.path.dirname(sys.executable), "ray")
    r = subprocess.run([ray, "start", "--head", "--node-ip-address=127.0.0.1", f"--port={port}",
                        f"--num-cpus={os.cpu_count()}", "--include-dashboard=false", "--disable-usage-stats",
                        f"--temp-dir={os.path.join(tmp, 'ray')}"], capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit(f"ray start failed: {r.stderr[-2000:]}")
    return f"127.0.0.1:{port}", lambda: subprocess.run([ray, "stop", "--force"], capture_output=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--lines", type=int, default=0, help="use only the first N corpus lines (0: all)")
    ap.add_argument("--aim", type=int, default=20000)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--address", help="an existing Ray cluster (default: a loopback head of the benchmark's own)")
    ap.add_argument("--env", action="append", default=[], help="NAME=VALUE for the multi-process runs")
    args = ap.parse_args()

    if not args.address and not os.environ.get(INSIDE):
        script = 'ip link set lo up || exit 97; "$@"; rc=$?; exit $rc'
        env = dict(os.environ, **{INSIDE: "1"})
        r = subprocess.run(["unshare", "-n", "-p", "-f", "--mount-proc", "bash", "-c", script, "bash", sys.executable,
                            os.path.abspath(__file__), *sys.argv[1:]], env=env)
        raise SystemExit(r.returncode)

    extra_env = dict(kv.split("=", 1) for kv in args.env)
    with tempfile.TemporaryDirectory(prefix="tarvex_ray_bench_") as tmp:
        address, stop_head = (args.address, None) if args.address else start_head(tmp)
        try:
            train_path = os.path.join(tmp, "train.txt")
            write_train_split(train_path, args.lines)
            train_mb = round(os.path.getsize(train_path) / 2 ** 20, 1)
            modes = ("single", "local", "ray")
            rows = {m: [] for m in modes}
            identical = True
            for i in range(args.runs):
                dirs = {}
                for mode in modes:
                    dirs[mode] = os.path.join(tmp, f"out_{mode}_{i}")
                    r = run(train_path, dirs[mode], args, mode, extra_env, address, os.path.join(tmp, f"{mode}_{i}.log"))
                    rows[mode].append(r)
                    print(f"{mode} run {i + 1}: " + json.dumps(r), file=sys.stderr, flush=True)
                identical &= same_dirs(dirs["single"], dirs["local"]) and same_dirs(dirs["single"], dirs["ray"])
        finally:
            if stop_head:
                stop_head()

    def med(mode, key):
        return statistics.median(r[key] for r in rows[mode])

    report = {"lines": args.lines or "all", "train_mb": train_mb, "aim": args.aim, "workers": args.workers, "env": extra_env,
              "runs": args.runs, "identical_output": identical}
    for mode in modes:
        report[mode] = {k: round(med(mode, k), 2) for k in
                        ("wall", "cpu", "rss_mb", "workers_peak_mb", "relays_peak_mb", "steps", "ms_per_step",
                         "apply_ms_median")}
    report["ray"]["relay"] = {k: statistics.median(r["relay"][k] for r in rows["ray"]) for k in rows["ray"][0]["relay"]}
    report["ray_over_local_wall"] = round(med("ray", "wall") / med("local", "wall"), 2)
    report["local_over_single_wall"] = round(med("local", "wall") / med("single", "wall"), 2)
    report["ray_overhead_ms_per_step"] = round(med("ray", "ms_per_step") - med("local", "ms_per_step"), 2)
    print(json.dumps(report, indent=2))


if __name__ == "__main__":
    main()
