"""Runs training calls against a Ray cluster of its own and reports what
happened, as JSON on the last line of its output.

Meant to run as the first process of fresh network and process namespaces
(test_ray.py starts it under `unshare`): Ray binds the machine's public
address whatever it is told, and only loopback may be used here; and when
this process ends, the kernel ends every process of the namespace, so no
part of the cluster can outlive the test.

    ray_case.py PLAN.json

PLAN: {"work": dir, "runs": [{"name", "entry", "corpus", "out", "kwargs",
"env", "address", "kill"}]}. Each run's standard error goes to
work/<name>/stderr.txt, its log file to work/<name>/run.log. `address` is
"cluster" (the cluster started here), "auto-cluster" (auto, with RAY_ADDRESS
naming that cluster), "closed" (a loopback port where nothing listens),
"ray-closed" (the same through the Ray client scheme), "silent" (a loopback
port that accepts connections and never answers) or a literal value. Every
run gets the cluster's token (RAY_AUTH_MODE, RAY_AUTH_TOKEN_PATH); a run's
own `env` overrides them, and a null there drops the variable. `kill` disrupts the
run once merging has begun: "actor" kills worker 1's actor from another
driver, "interrupt" sends the training process SIGINT, "coordinator" kills
it outright (its relays are then left to clean up on their own).
"""
import json
import os
import secrets
import signal
import socket
import subprocess
import sys
import threading
import time

TRAIN = r"""
import json, os, sys, time
import tarvex_rs

plan = json.loads(sys.argv[1])
entry = plan["entry"]
out = {"error": None, "error_type": None}
kwargs = dict(plan["kwargs"], multi_process=True)
try:
    if entry == "file":
        tarvex_rs.train_to_hf(plan["corpus"], plan["out"], **kwargs)
    elif entry == "parquet":
        # The corpus as parquet in row groups, which the actors read.
        import pyarrow as pa, pyarrow.parquet as pq
        with open(plan["corpus"], encoding="utf-8") as f:
            lines = f.read().splitlines()
        path = plan["out"] + ".parquet"
        pq.write_table(pa.table({"text": pa.array(lines, type=pa.string())}), path, row_group_size=200)
        tarvex_rs.train_to_hf_parquet(path, plan["out"], **kwargs)
    else:
        with open(plan["corpus"], encoding="utf-8") as f:
            lines = f.read().splitlines()
        tarvex_rs.train_to_hf_iter(iter(lines), plan["out"], **kwargs)
except BaseException as e:
    out["error"], out["error_type"] = str(e), type(e).__name__


def children():
    me, found = os.getpid(), []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == me:
                        found.append(int(d))
            except OSError:
                pass
    return found


# Reaping is part of the call; a process seen a moment before its parent's
# wait returned may still be listed.
deadline = time.monotonic() + 5
while (left := children()) and time.monotonic() < deadline:
    time.sleep(0.05)
out["children"] = left
print(json.dumps(out))
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ray_cli():
    return os.path.join(os.path.dirname(sys.executable), "ray")


class Cluster:
    """A head node on loopback with two CPUs and no dashboard, with token
    authentication on, as a user's cluster has it."""

    def __init__(self, work):
        self.port = free_port()
        self.address = f"127.0.0.1:{self.port}"
        self.node_tmp = os.path.join(work, "node_tmp")  # the actors' temporary directories go here
        os.makedirs(self.node_tmp)
        # The cluster's token lives in the work directory, not in ~/.ray,
        # which would outlive the test. Ray refuses every caller without it:
        # this driver, the relays and whatever they start.
        token = os.path.join(work, "ray_auth_token")
        fd = os.open(token, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(secrets.token_hex(32))
        self.auth_env = {"RAY_AUTH_MODE": "token", "RAY_AUTH_TOKEN_PATH": token}
        os.environ.pop("RAY_AUTH_TOKEN", None)  # it would take precedence over the file
        os.environ.update(self.auth_env)
        env = dict(os.environ, TMPDIR=self.node_tmp)
        r = subprocess.run([ray_cli(), "start", "--head", "--node-ip-address=127.0.0.1", f"--port={self.port}",
                            "--num-cpus=2", "--include-dashboard=false", "--disable-usage-stats",
                            f"--temp-dir={os.path.join(work, 'ray')}"], env=env, capture_output=True, text=True,
                           timeout=180)
        if r.returncode != 0:
            raise SystemExit(f"ray start failed: {r.stdout[-2000:]} {r.stderr[-2000:]}")
        import ray

        ray.init(address=self.address, log_to_driver=False, logging_level="ERROR")
        self.ray = ray

    def alive_actors(self):
        """Named actors still alive, and every actor the cluster's table does
        not list as dead."""
        named = sorted(a["name"] for a in self.ray.util.list_named_actors(all_namespaces=True))
        try:
            table = self.ray._private.state.actors()
            undead = sorted(a.get("Name", "") or a["ActorID"] for a in table.values() if a["State"] != "DEAD")
        except AttributeError:
            undead = named
        return named, undead

    def settled_actors(self):
        # The table is updated asynchronously: a short grace, no more.
        deadline = time.monotonic() + 10
        while True:
            named, undead = self.alive_actors()
            if (not named and not undead) or time.monotonic() > deadline:
                return named, undead
            time.sleep(0.1)

    def disrupt(self, how, proc, log, done):
        """Once merging has begun (a merge line in the run's log), disrupts
        the run; returns what was hit."""
        deadline = time.monotonic() + 120
        while not (os.path.exists(log) and "][merge] " in open(log, errors="replace").read()):
            if done.is_set() or time.monotonic() > deadline:
                return None
            time.sleep(0.005)
        time.sleep(0.5)
        if how == "interrupt":
            proc.send_signal(signal.SIGINT)
            return "SIGINT"
        if how == "coordinator":
            proc.kill()
            return "SIGKILL"
        for a in self.ray.util.list_named_actors(all_namespaces=True):
            if a["name"].startswith("tarvex_worker_") and a["name"].endswith("_1"):
                self.ray.kill(self.ray.get_actor(a["name"], namespace=a["namespace"]))
                return a["name"]
        return None

    def stop(self):
        self.ray.shutdown()
        r = subprocess.run([ray_cli(), "stop", "--force"], capture_output=True, text=True, timeout=120)
        return r.returncode


def relays():
    """Relay processes still running (orphans of a killed coordinator belong
    to the namespace's first process)."""
    found = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/cmdline", "rb") as f:
                    if b"tarvex_rs_tools.ray_worker" in f.read().split(b"\0"):
                        with open(f"/proc/{d}/stat") as g:
                            if g.read().rsplit(")", 1)[1].split()[0] != "Z":
                                found.append(int(d))
            except OSError:
                pass
    return found


def run(plan, cluster, work):
    name = plan["name"]
    tmp = os.path.join(work, name, "tmp")
    os.makedirs(tmp)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("MP_", "LOG_", "RAY_"))}
    if cluster:
        env.update(cluster.auth_env)
    # A plan's null drops a variable (the cluster's token, say).
    env.update(plan["env"], TMPDIR=tmp, LOG_FILE=os.path.join(work, name, "run.log"))
    env = {k: v for k, v in env.items() if v is not None}
    address = plan["address"]
    silent = None
    if address == "cluster":
        env["MP_RAY_ADDRESS"] = cluster.address
    elif address == "auto-cluster":
        env.update(MP_RAY_ADDRESS="auto", RAY_ADDRESS=cluster.address)
    elif address in ("closed", "ray-closed"):
        env["MP_RAY_ADDRESS"] = ("ray://" if address == "ray-closed" else "") + f"127.0.0.1:{free_port()}"
    elif address == "silent":
        # The kernel completes connections into the backlog; nothing is
        # ever read or written.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)
        env["MP_RAY_ADDRESS"] = f"127.0.0.1:{silent.getsockname()[1]}"
    else:
        env["MP_RAY_ADDRESS"] = address
    result = {"address": env["MP_RAY_ADDRESS"]}
    started = time.monotonic()
    err = open(os.path.join(work, name, "stderr.txt"), "w")
    proc = subprocess.Popen([sys.executable, "-c", TRAIN, json.dumps(plan)], env=env, cwd=os.path.join(work, name),
                            stdout=subprocess.PIPE, stderr=err, text=True)
    done = threading.Event()
    killed = {}
    killer = None
    if plan.get("kill"):
        killer = threading.Thread(
            target=lambda: killed.update(name=cluster.disrupt(plan["kill"], proc, env["LOG_FILE"], done)))
        killer.start()
    stdout, _ = proc.communicate(timeout=600)
    err.close()
    if silent:
        silent.close()
    done.set()
    if killer:
        killer.join()
    result["seconds"] = round(time.monotonic() - started, 2)
    result["returncode"] = proc.returncode
    result.update(json.loads(stdout.strip().splitlines()[-1]) if stdout.strip() else {"report": None})
    # Relays whose coordinator vanished end by themselves once they see
    # their input close: a grace for that, no more.
    deadline = time.monotonic() + 20
    while (left := relays()) and time.monotonic() < deadline:
        time.sleep(0.1)
    result["relays"] = left
    result["killed"] = killed.get("name")
    result["coordinator_tmp"] = sorted(os.listdir(tmp))
    if cluster:
        result["named_actors"], result["live_actors"] = cluster.settled_actors()
        result["node_tmp"] = sorted(os.listdir(cluster.node_tmp))
    return result


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        plan = json.load(f)
    work = plan["work"]
    cluster = Cluster(work) if any(r["address"] in ("cluster", "auto-cluster") for r in plan["runs"]) else None
    report = {"runs": {}}
    try:
        for r in plan["runs"]:
            report["runs"][r["name"]] = run(r, cluster, work)
    finally:
        if cluster:
            report["stop_returncode"] = cluster.stop()
    print(json.dumps(report))


if __name__ == "__main__":
    main()
