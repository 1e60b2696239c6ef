"""Multi-process training with its workers hosted on a Ray cluster.

With MP_RAY_ADDRESS set, each worker of a multi_process=True run is a local
relay (python -m tarvex_rs_tools.ray_worker) that runs the real worker in a
Ray actor. The output must be byte for byte what single-process training
writes; a killed actor, an unreachable cluster, an actor that cannot be
placed, a missing or wrong token must end in a clear ValueError that names
the worker or the address, leaving no actor alive and no directory behind,
on the cluster's node or on this machine.

The cluster is real: a head node on 127.0.0.1 with two CPUs and token
authentication (on by default since Ray 2.61), started and stopped by
ray_case.py, which runs as the first process of new network and process
namespaces. Only loopback exists there (Ray binds the machine's address
whatever it is told), and the kernel ends every process of the namespace
when it returns, so no part of the cluster outlives the test.

A missing ray package needs no cluster: those cases run here.
"""
import importlib.util
import json
import os
import re
import struct
import subprocess
import sys
from pathlib import Path

import pytest

import tarvex_rs
from real_text import real_lines

CASE = Path(__file__).with_name("ray_case.py")
TIMEOUT = 900
MISSING_RAY = "ray is required for MP_RAY_ADDRESS: pip install ray"


def _lcg(seed):
    x = seed
    while True:
        x = (x * 1103515245 + 12345) % (1 << 31)
        yield x >> 8


def _abc_lines():
    words = ["abc", "ab", "bc", "abcbc", "xabc", "abcx", "ca", "c", "abab", "bcbc"]
    r = _lcg(3)
    return [" ".join(words[next(r) % len(words)] for _ in range(1 + next(r) % 5)) for _ in range(120)]


# name -> (lines, entry, training options, environment, MP_RAY_ADDRESS, what
# disrupts the run once merging has begun: see ray_case.py)
# Every run pins WORKER_THREADS to 1: the cluster has two CPUs, and each
# actor asks for as many as its worker has threads.
RUNS = {
    # A real text slice; 64 buckets keep the per-step files few. Frames
    # travel between relay and actor in 64 KiB parts: the shards and the
    # statistics in many.
    "real": ("real:1500", "file", {"aim_token_num": 300}, {"MP_BUCKETS": "64", "MP_RAY_CHUNK": "65536"}, "cluster",
             False),
    # Small alphabet through the iterable entry and the heap, with the
    # workers' debug lines, which travel back through the relays; the
    # address is auto, which Ray resolves through RAY_ADDRESS (or by finding
    # the cluster's processes on this machine).
    "abc": ("abc", "iter", {}, {"MP_USE_HEAP": "1", "LOG_LEVEL": "debug"}, "auto-cluster", False),
    # Every frame through Ray calls, none on the direct connection.
    "calls": ("real:1500", "iter", {"aim_token_num": 300}, {"MP_RAY_LANE": "0"}, "cluster", False),
    # Parquet rows read by the actors on their node.
    "parquet": ("real:1500", "parquet", {"aim_token_num": 300}, {"LOG_LEVEL": "debug"}, "cluster", False),
    "killed-actor": ("real:20000", "file", {"aim_token_num": 3000}, {}, "cluster", "actor"),
    "interrupted": ("real:20000", "iter", {"aim_token_num": 3000}, {"MP_FULL_RECOMPUTE": "1", "MP_RAY_CHUNK": "65536"},
                    "cluster", "interrupt"),
    "killed-coordinator": ("real:20000", "file", {"aim_token_num": 3000}, {}, "cluster", "coordinator"),
    "closed-port": ("abc", "file", {}, {}, "closed", False),
    "client-closed-port": ("abc", "iter", {}, {}, "ray-closed", False),
    "silent-port": ("abc", "file", {}, {"MP_RAY_CONNECT_TIMEOUT": "3"}, "silent", False),
    "empty-address": ("abc", "file", {}, {}, "", False),
    "local": ("abc", "file", {}, {}, "local", False),
    "more-threads-than-any-node": ("abc", "file", {}, {"WORKER_THREADS": "3"}, "cluster", False),
    # The cluster wants its token (ray_case.py gives every run the right one
    # through RAY_AUTH_TOKEN_PATH unless the run drops or replaces it).
    "no-token": ("abc", "file", {}, {"RAY_AUTH_TOKEN_PATH": None}, "cluster", False),
    "wrong-token": ("abc", "iter", {}, {"RAY_AUTH_TOKEN": "0" * 64}, "cluster", False),
    "auth-disabled-here": ("abc", "file", {}, {"RAY_AUTH_MODE": "disabled", "RAY_AUTH_TOKEN_PATH": None}, "cluster",
                           False),
}
SAME_DIRECTORY = ["real", "abc", "parquet", "calls"]


def _unshare_works():
    try:
        r = subprocess.run(["unshare", "-n", "-p", "-f", "--mount-proc", "true"], capture_output=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return r.returncode == 0


def files_of(out):
    return {str(p.relative_to(out)): p.read_bytes() for p in sorted(Path(out).rglob("*")) if p.is_file()}


class RayRuns:
    def __init__(self, base, results, references):
        self.base, self.results, self.references = base, results, references

    def get(self, name):
        """A run's report, with its standard error under "stderr"."""
        assert name in self.results, name
        return dict(self.results[name], stderr=(self.base / name / "stderr.txt").read_text(encoding="utf-8"))


@pytest.fixture(scope="module")
def ray_runs(tmp_path_factory):
    """Every run of RUNS against one cluster, in one namespace; the results
    by name, and the single-process directories to compare with."""
    if importlib.util.find_spec("ray") is None:
        pytest.skip("ray is not installed")
    if not _unshare_works():
        pytest.skip("unshare of network and process namespaces is not permitted here")
    base = tmp_path_factory.mktemp("ray")
    corpora, references, runs = {}, {}, []
    for name, (lines, entry, options, env, address, kill) in RUNS.items():
        if lines not in corpora:
            path = base / f"{lines.replace(':', '_')}.txt"
            text = _abc_lines() if lines == "abc" else real_lines(int(lines.split(":")[1]))
            path.write_text("".join(l + "\n" for l in text), encoding="utf-8")
            corpora[lines] = path
        if name in SAME_DIRECTORY:
            single = base / f"{name}-single"
            tarvex_rs.train_to_hf(str(corpora[lines]), str(single), multi_process=False, **options)
            references[name] = files_of(single)
        runs.append({"name": name, "entry": entry, "corpus": str(corpora[lines]), "out": str(base / name / "out"),
                     "kwargs": {"num_workers": 2, **options}, "env": {"WORKER_THREADS": "1", **env},
                     "address": address, "kill": kill})
    plan = base / "plan.json"
    plan.write_text(json.dumps({"work": str(base), "runs": runs}), encoding="utf-8")
    # bash stays the namespace's first process (it reaps what Ray leaves
    # orphaned); when it ends, the kernel ends everything else in there.
    script = 'ip link set lo up || exit 97; "$@"; rc=$?; exit $rc'
    r = subprocess.run(["unshare", "-n", "-p", "-f", "--mount-proc", "bash", "-c", script, "bash", sys.executable,
                        str(CASE), str(plan)], capture_output=True, text=True, timeout=TIMEOUT)
    assert r.returncode == 0, f"{r.stdout[-3000:]}\n{r.stderr[-5000:]}"
    report = json.loads(r.stdout.strip().splitlines()[-1])
    assert report["stop_returncode"] == 0
    return RayRuns(base, report["runs"], references)


def assert_left_nothing(result, out):
    assert result["children"] == [] and result["relays"] == []
    assert result["coordinator_tmp"] == []
    assert result["named_actors"] == [] and result["live_actors"] == []
    assert result["node_tmp"] == []
    if out is not None:
        assert not Path(out).exists()


@pytest.mark.parametrize("name", SAME_DIRECTORY)
def test_ray_hosted_workers_write_the_single_process_directory(ray_runs, name):
    result = ray_runs.get(name)
    assert result["error"] is None, result["stderr"][-3000:]
    assert files_of(ray_runs.base / name / "out") == ray_runs.references[name]
    assert_left_nothing(result, None)
    # Each worker ran in an actor on the cluster's node, not as a local process.
    placed = re.findall(r"\[ray_worker\] worker (\d) runs on node 127\.0\.0\.1 .* in actor tarvex_worker_\S+_\1,",
                        result["stderr"])
    assert sorted(placed) == ["0", "1"], result["stderr"][-3000:]


@pytest.mark.parametrize("name, lane", [("abc", "all"), ("parquet", "all"), ("calls", "none"), ("real", "some")])
def test_frames_take_the_direct_connection(ray_runs, name, lane):
    # Frames go on the connection to the actor; a merge step through step
    # files (the bucket-file path of "real") still goes through a Ray call,
    # as does everything with MP_RAY_LANE=0.
    stderr = ray_runs.get(name)["stderr"]
    tallies = re.findall(r"\[ray_worker\] worker \d done: (\d+) requests \(\d+ merge steps, (\d+) requests on the "
                         r"direct connection\)", stderr)
    assert len(tallies) == 2, stderr[-3000:]
    for requests, on_lane in tallies:
        assert {"all": on_lane == requests, "none": on_lane == "0",
                "some": 0 < int(on_lane) < int(requests)}[lane], tallies
    assert ("no direct connection to its actor (MP_RAY_LANE=0)" in stderr) == (lane == "none")


def test_actors_read_their_own_parquet_rows(ray_runs):
    stderr = ray_runs.get("parquet")["stderr"]
    assert re.search(r"\[proc_pool\] workers read parquet rows=1500 kept=1500 .*workers=2", stderr), stderr[-3000:]
    # Each actor's worker read its rows (its lines come back through the relays).
    assert len(re.findall(r"\[worker\] rows files=1 rows=750 ", stderr)) == 2, stderr[-3000:]


def test_remote_worker_log_lines_reach_the_coordinator(ray_runs):
    # The workers' own lines (the worker loop's pid differs from every local
    # process's) come back through the relays, to standard error and to the
    # log file, as a local worker's would.
    result = ray_runs.get("abc")
    log = (ray_runs.base / "abc" / "run.log").read_text(encoding="utf-8")
    for text in (result["stderr"], log):
        ready = re.findall(r"\[pid=(\d+)\]\[worker\] ready pid=\1$", text, re.M)
        assert len(set(ready)) == 2, text[-3000:]
        assert re.search(r"\[worker\] (apply|merge) done entries=", text)


def test_killed_actor_fails_cleanly(ray_runs):
    result = ray_runs.get("killed-actor")
    assert result["killed"], "no actor was killed"
    assert result["error_type"] == "ValueError", result
    # The relay of the dead actor closes its output: the coordinator's read
    # or its next send fails and names worker 1.
    assert re.fullmatch(r"\[ipc:worker:1:(stats|apply)\] read (len|body) failed.*: failed to fill whole buffer"
                        r"|send to worker 1 failed: Broken pipe \(os error 32\)", result["error"]), result["error"]
    assert re.search(r"\[ray_worker\] worker 1: the Ray actor hosting it on node 127\.0\.0\.1 died", result["stderr"])
    assert_left_nothing(result, ray_runs.base / "killed-actor" / "out")


def test_interrupted_run_stops_its_actors(ray_runs):
    # Ctrl-C reaches the coordinator only (the relays have process groups of
    # their own); it stops at the next step and drops its workers, whose
    # relays then stop their actors.
    result = ray_runs.get("interrupted")
    assert result["killed"] == "SIGINT"
    assert result["error_type"] == "KeyboardInterrupt", result
    assert_left_nothing(result, ray_runs.base / "interrupted" / "out")


def test_relays_of_a_killed_coordinator_clean_up(ray_runs):
    # Nothing reaps the relays: each sees its input close, stops its actor
    # and removes the actor's directory by itself. Nothing but a step
    # directory (on the bucket-file path) can remain of the coordinator's
    # own (it died before removing it).
    result = ray_runs.get("killed-coordinator")
    assert result["killed"] == "SIGKILL"
    assert result["returncode"] == -9 and "report" in result
    assert result["relays"] == []
    assert result["named_actors"] == [] and result["live_actors"] == []
    assert result["node_tmp"] == []
    assert all(n.startswith("tx_apply_") for n in result["coordinator_tmp"])


@pytest.mark.parametrize(
    "name, expected",
    [
        ("closed-port", r"cannot reach the Ray cluster at {address}: .*[Cc]onnection refused"),
        ("client-closed-port", r"cannot reach the Ray cluster at {address}: .*[Cc]onnection refused"),
        # Connects, and Ray would wait for an answer for many minutes.
        ("silent-port", r"cannot reach the Ray cluster at {address}: no answer within 3 s"),
        ("empty-address", r"MP_RAY_ADDRESS is empty: set it to the Ray cluster's address, for example auto or host:6379"),
        ("local", r"MP_RAY_ADDRESS=local would start a cluster of its own for every worker: .*"),
        ("more-threads-than-any-node",
         r"no node of the Ray cluster at {address} has 3 CPUs for a worker of 3 threads: set WORKER_THREADS lower"),
        # Ray's own words follow; they tell how to get the token.
        ("no-token", r"cannot reach the Ray cluster at {address}: AuthenticationError: .*token.*"),
        ("wrong-token", r"cannot reach the Ray cluster at {address}: AuthenticationError: .*token.*"),
        ("auth-disabled-here", r"cannot reach the Ray cluster at {address}: AuthenticationError: .*token.*"),
    ],
)
def test_worker_that_cannot_start_names_the_reason(ray_runs, name, expected):
    # A relay answers the request that starts its worker with an error: the
    # run stops there (the workers of a corpus file all start at once, so
    # any of them may be the first to answer).
    result = ray_runs.get(name)
    assert result["error_type"] == "ValueError", result
    pattern = r'worker [01] init failed: Error\("' + expected.format(address=re.escape(result["address"])) + r'"\)'
    assert re.fullmatch(pattern, result["error"]), result["error"]
    assert result["children"] == [] and result["coordinator_tmp"] == []
    assert not (ray_runs.base / name / "out").exists()
    if "named_actors" in result:
        assert_left_nothing(result, None)


# ---------------------------------------------------------------------------
# Without ray.

HIDE_RAY = "import sys\nsys.modules['ray'] = None\n"

NO_RAY = r"""
import json, os, sys
import tarvex_rs

entry, corpus, out = sys.argv[1], sys.argv[2], sys.argv[3]
pulled = []


def texts():
    for line in ["abc ab", "bc abc", "abab"] * 10:
        pulled.append(line)
        yield line


try:
    if entry == "file":
        tarvex_rs.train_to_hf(corpus, out, multi_process=True, num_workers=2)
    elif entry == "iter":
        tarvex_rs.train_to_hf_iter(texts(), out, multi_process=True, num_workers=2)
    elif entry == "single-process":
        tarvex_rs.train_to_hf(corpus, out, multi_process=False)
    outcome = None
except Exception as e:
    outcome = [type(e).__name__, str(e)]
print(json.dumps({"outcome": outcome, "pulled": len(pulled), "out": os.path.exists(out)}))
"""


@pytest.mark.parametrize(
    "entry, corpus_exists, expected",
    [
        # Reported before the corpus is read: a missing file does not come first.
        ("file", False, ["ValueError", MISSING_RAY]),
        ("file", True, ["ValueError", MISSING_RAY]),
        # Before the first text is pulled from the iterable.
        ("iter", True, ["ValueError", MISSING_RAY]),
        # Single-process training has no workers to host: the switch is not read.
        ("single-process", True, None),
    ],
)
def test_missing_ray_is_reported_before_any_work(tmp_path, monkeypatch, entry, corpus_exists, expected):
    corpus = tmp_path / "corpus.txt"
    if corpus_exists:
        corpus.write_text("abc ab\nbc abc\nabab\n" * 10, encoding="utf-8")
    monkeypatch.setenv("MP_RAY_ADDRESS", "127.0.0.1:1")
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    r = subprocess.run([sys.executable, "-c", HIDE_RAY + NO_RAY, entry, str(corpus), str(tmp_path / "out")],
                       cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr[-2000:]
    report = json.loads(r.stdout.strip().splitlines()[-1])
    assert report["outcome"] == expected, r.stderr[-2000:]
    assert report["out"] is (expected is None)
    if entry == "iter":
        assert report["pulled"] == 0
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("tx_")) == []


def test_default_runs_never_import_ray(tmp_path, monkeypatch):
    # Without MP_RAY_ADDRESS a multi-process run starts local workers, and
    # neither the module nor its companion package touches ray.
    monkeypatch.delenv("MP_RAY_ADDRESS", raising=False)
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    corpus = tmp_path / "corpus.txt"
    corpus.write_text("abc ab\nbc abc\nabab\n" * 10, encoding="utf-8")
    code = ("import sys, tarvex_rs, tarvex_rs_tools, tarvex_rs_tools.ray_worker\n"
            "tarvex_rs.train_to_hf(sys.argv[1], sys.argv[2], multi_process=True, num_workers=2)\n"
            "print(sorted(m for m in sys.modules if m == 'ray' or m.startswith('ray.')))\n")
    r = subprocess.run([sys.executable, "-c", code, str(corpus), str(tmp_path / "out")], cwd=tmp_path,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.strip() == "[]"
    assert (tmp_path / "out" / "vocab.json").exists()


def _frame(body):
    return struct.pack("<Q", len(body)) + body


def test_relay_without_ray_answers_init_with_the_message(tmp_path):
    # The relay's own guard, for a run that reaches it (its interpreter may
    # lack a package the coordinator's has): Init gets an Error reply.
    env = dict(os.environ, MP_RAY_ADDRESS="auto")
    code = HIDE_RAY + "import runpy\nrunpy.run_module('tarvex_rs_tools.ray_worker', run_name='__main__')\n"
    init = struct.pack("<IQ", 0, 0) + struct.pack("<Q", 1) + struct.pack("<Q", 2)  # no entries, n_values [2]
    r = subprocess.run([sys.executable, "-c", code, "0"], input=_frame(init), cwd=tmp_path, env=env,
                       capture_output=True, timeout=120)
    message = MISSING_RAY.encode()
    assert r.stdout == _frame(struct.pack("<IQ", 5, len(message)) + message), r.stderr[-2000:]
    assert r.returncode == 1


# ---------------------------------------------------------------------------
# The relay's rewriting of a merge step's directory.


def _apply_merge(key, part_dir, tail=b""):
    d = part_dir.encode()
    return (struct.pack("<IQ", 3, len(key)) + b"".join(struct.pack("<I", k) for k in key) + struct.pack("<I", 77)
            + b"\x01\x00" + struct.pack("<Q", 1024) + struct.pack("<Q", len(d)) + d + tail)


@pytest.mark.parametrize(
    "key, local, remote, tail",
    [
        ([5, 9], "abc", "/dev/shm/tx_ray_worker_1_x/part", b""),
        ([1, 2, 3, 4, 5, 6], "/tmp/tx_apply_9_1/w0", "/r", b""),
        # Bytes after the last field are ignored by the worker; kept as they are.
        ([7, 8], "/tmp/d\u00e9j\u00e0/w1", "/remote/\u00fc", b"\x00\xff"),
    ],
)
def test_apply_merge_directory_is_rewritten(key, local, remote, tail):
    from tarvex_rs_tools.ray_worker import with_part_dir

    body = _apply_merge(key, local, tail)
    if key == [5, 9]:
        assert len(body) == 45  # the protocol's own example: a 2-id key and a 3-byte directory
    got_local, rewritten = with_part_dir(body, remote)
    assert got_local == local
    assert rewritten == _apply_merge(key, remote, tail)


def test_apply_merge_cut_inside_its_directory_is_refused():
    from tarvex_rs_tools.ray_worker import with_part_dir

    with pytest.raises(ValueError):
        with_part_dir(_apply_merge([5, 9], "abcdef")[:-2], "/r")


# The actor's folder on its node: folders of actors whose process is gone
# are removed when the next one starts there (a worker killed together with
# its actor cannot remove its own); those of living processes stay; a TMPDIR
# that is not an existing directory is refused, not created. No cluster is
# needed: the hosting class runs as it would inside an actor.
def test_actor_folder_sweeps_orphans_and_needs_an_existing_tmpdir(tmp_path, monkeypatch):
    from tarvex_rs_tools.ray_worker import HostedWorker

    gone = subprocess.Popen(["true"])
    gone.wait()
    orphan = tmp_path / f"tx_ray_worker_{gone.pid}_abc"
    living = tmp_path / f"tx_ray_worker_{os.getppid()}_def"
    other = tmp_path / "tx_ray_worker_notanid_x"
    for d in (orphan, living, other):
        (d / "part").mkdir(parents=True)
        (d / "part" / "old_1.bin").write_bytes(b"x")
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    worker = HostedWorker(0, {}, 4096)
    try:
        assert not orphan.exists() and living.exists() and other.exists()
        assert os.path.dirname(worker.dir) == str(tmp_path)
    finally:
        worker.close()
    assert not os.path.exists(worker.dir)
    monkeypatch.setenv("TMPDIR", str(tmp_path / "missing" / "deeper"))
    with pytest.raises(OSError, match=re.escape(f"TMPDIR {tmp_path / 'missing' / 'deeper'}: No such file or directory")):
        HostedWorker(0, {}, 4096)
    assert not (tmp_path / "missing").exists()


LANE_CHECK = r"""
import socket, struct
from tarvex_rs_tools.ray_worker import LANE_REPLY, HostedWorker, recv_exact

shutdown = struct.pack("<Q", 4) + struct.pack("<I", 5)
worker = HostedWorker(0, {}, 4096)
try:
    worker._open_lane("127.0.0.1")
    # A connection that does not open with the secret is closed unanswered.
    for opening in (b"x" * 32, worker._lane_secret[:31] + b"!"):
        c = socket.create_connection(worker._lane_addr, timeout=30)
        try:
            c.sendall(opening + shutdown)
            assert c.recv(1) == b"", "answered without the secret"
        except ConnectionResetError:
            pass
        c.close()
    # The one that does is served: the worker's Ack to a Shutdown comes back.
    c = socket.create_connection(worker._lane_addr, timeout=30)
    c.sendall(worker._lane_secret + shutdown)
    assert recv_exact(c, 1) == LANE_REPLY
    (n,) = struct.unpack("<Q", recv_exact(c, 8))
    recv_exact(c, n + 8)  # the worker's lines and the seconds it took
    (size,) = struct.unpack("<Q", recv_exact(c, 8))
    assert bytes(recv_exact(c, size)) == struct.pack("<I", 0)
finally:
    worker.close()
print("served")
"""


def test_direct_connection_needs_the_actors_secret(tmp_path):
    # The actor listens on its node's address: only the relay, which got the
    # secret through Ray, may send frames to its worker. Run in a network
    # namespace of its own, loopback only.
    if not _unshare_works():
        pytest.skip("unshare of network and process namespaces is not permitted here")
    script = 'ip link set lo up || exit 97; exec "$@"'
    r = subprocess.run(["unshare", "-n", "bash", "-c", script, "bash", sys.executable, "-c", LANE_CHECK],
                       capture_output=True, text=True, timeout=120, env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert r.returncode == 0 and r.stdout.strip() == "served", r.stderr[-3000:]
