"""A training worker hosted on a Ray cluster, behind a local relay.

When ``MP_RAY_ADDRESS`` is set, the coordinator of a multi-process training
run starts ``python -m tarvex_rs_tools.ray_worker <index>`` for each worker
instead of the worker itself. That process is a relay: it connects to the
cluster, creates one actor, and the actor runs a real worker process on
whichever node Ray placed it. The relay passes every request frame from its
standard input to the actor and writes every reply frame to its standard
output, so the coordinator talks to it exactly as to a local worker.

A merge step's bucket files and manifest are written on the actor's node,
into a directory of the actor's own: the relay rewrites the directory named
in each ``ApplyMerge`` (always, also when the actor runs on this machine, so
one path serves both) and, once the worker has answered, writes the files
the actor sends back into the directory the coordinator named. The shard
itself stays on the remote node for the whole run; a large frame (a shard,
a statistics map, the rewritten entries) passes through the relay and the
actor in parts, so neither holds it whole.

Frames travel between the relay and its actor's worker over a TCP
connection of their own (the lane): the actor listens on its node's address
for one connection, which must open with a secret the relay got through
Ray, and moves frames between it and its worker. A Ray call per frame costs
milliseconds, which a merge step of a large run pays thousands of times;
the lane costs a network round trip. ``ApplyMerge`` (the bucket-file path,
whose files come back as Ray objects) still goes through Ray calls, and so
does every frame when the relay cannot reach the lane (a firewall between
this machine and the node): that is logged once.

The relay's standard output carries frames only: file descriptor 1 is moved
aside before anything else runs and pointed at standard error, so whatever
Ray or anything else prints cannot corrupt a frame.

Failures: an actor or node that dies ends the relay, which closes its
standard output, so the coordinator's read fails with its usual message that
names the worker. A cluster that cannot be reached or that refuses this
machine's token (Ray reads it from this process's environment, inherited
from the coordinator), a missing ``ray`` package, an actor that cannot be
placed: the relay answers ``Init`` with an ``Error`` reply that says so. On
every way out the relay stops its actor and removes the actor's directory on
the remote node.
"""
import atexit
import datetime
import hmac
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import secrets
import tempfile
import threading
import time

from tarvex_rs_tools._orphans import remove_orphaned_dirs

# Request and reply variants of the worker protocol used here.
REQ_INIT, REQ_APPLY, REQ_SHUTDOWN, REQ_MERGE = 0, 3, 5, 6
REP_APPLY_RESULT, REP_ERROR = 3, 5

# How long connecting may take: MP_RAY_CONNECT_TIMEOUT seconds, else 30.
# Ray's own attempts at an address where no cluster answers go on for many
# minutes.
CONNECT_TIMEOUT_DEFAULT_S = 30.0
# How long an actor may wait for a node with enough free CPUs:
# MP_RAY_START_TIMEOUT seconds (an autoscaling cluster may need minutes to
# add a node), else two minutes.
START_TIMEOUT_DEFAULT_S = 120.0
# Stopping an actor and removing its directory; the coordinator kills a
# worker that has not exited five seconds after its input closed.
STOP_TIMEOUT_S = 3.0
# The longest a relay waits for its actor's answer to one request (or one
# part of it): MP_RAY_REPLY_TIMEOUT seconds, else an hour. An actor that
# hangs (its process stopped, its node unreachable without Ray noticing)
# then fails the run, named, instead of holding it for ever.
REPLY_TIMEOUT_DEFAULT_S = 3600.0
NAMESPACE = "tarvex"
# How long the relay tries to open its lane to the actor before it falls
# back to Ray calls, and how long the actor waits for a connection's secret.
# MP_RAY_LANE=0 skips the lane.
LANE_CONNECT_TIMEOUT_S = 10.0
# What the actor sends on the lane before a reply: the reply follows, or
# the worker failed (a message follows).
LANE_REPLY, LANE_FAILED = b"\x00", b"\x01"

# What the remote worker process runs: the worker loop, and its directory
# removed however the loop ends (its input closes when the actor dies). The
# directory is also its argument, which marks the process as this worker's.
RAY_DIR_PREFIX = "tx_ray_worker_"
WORKER_CODE = (
    "import shutil, sys\n"
    "try:\n"
    "    import tarvex_rs\n"
    "    tarvex_rs._run_worker()\n"
    "except Exception as e:\n"
    "    sys.exit(f'worker ended: {e}')\n"
    "finally:\n"
    "    shutil.rmtree(sys.argv[1], ignore_errors=True)\n"
)
# Frames larger than this travel between the relay and the actor in parts of
# this size: MP_RAY_CHUNK bytes (at least 4096), else 16 MiB.
CHUNK_DEFAULT = 16 << 20


def chunk_size():
    try:
        return max(int(os.environ.get("MP_RAY_CHUNK", "")), 4096)
    except ValueError:
        return CHUNK_DEFAULT
# Environment the worker reads that the remote node would not have.
FORWARDED_ENV = ("WORKER_CHUNK", "LOG_LEVEL", "LOG_DEBUG")


# ---------------------------------------------------------------------------
# Frames.


def error_body(message):
    """The body of an ``Error(message)`` reply."""
    data = message.encode("utf-8", "replace")
    return struct.pack("<IQ", REP_ERROR, len(data)) + data


def variant(body):
    return struct.unpack_from("<I", body)[0] if len(body) >= 4 else None


def part_dir_span(body):
    """(start, end) of the UTF-8 bytes of an ApplyMerge's directory, the last
    field: u32 variant, key (u64 count + u32 ids), u32 new id, two booleans,
    u64 buckets, then the u64 length and the bytes."""
    (n,) = struct.unpack_from("<Q", body, 4)
    at = 4 + 8 + 4 * n + 4 + 2 + 8
    (length,) = struct.unpack_from("<Q", body, at)
    start = at + 8
    if start + length > len(body):
        raise ValueError("ApplyMerge frame ends inside its directory")
    return start, start + length


def with_part_dir(body, directory):
    """The local directory an ApplyMerge names, and the same request naming
    `directory` instead."""
    start, end = part_dir_span(body)
    local = bytes(body[start:end]).decode("utf-8")
    new = directory.encode("utf-8")
    return local, b"".join([bytes(body[:start - 8]), struct.pack("<Q", len(new)), new, bytes(body[end:])])


def read_exact(fd, n):
    """n bytes from fd, or None at the end of the stream."""
    buf = bytearray(n)
    view = memoryview(buf)
    got = 0
    while got < n:
        r = os.readv(fd, [view[got:]])
        if r == 0:
            return None
        got += r
    return buf


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def write_frame(fd, body):
    write_all(fd, struct.pack("<Q", len(body)))
    write_all(fd, body)


def recv_exact(conn, n):
    """n bytes from a socket, or None at the end of the stream."""
    buf = bytearray(n)
    view = memoryview(buf)
    got = 0
    while got < n:
        r = conn.recv_into(view[got:])
        if r == 0:
            return None
        got += r
    return buf


def pack_text(text):
    data = text.encode("utf-8", "replace")
    return struct.pack("<Q", len(data)) + data


# ---------------------------------------------------------------------------
# Log lines in the module's format, on standard error and in its log file.


def _level():
    v = os.environ.get("LOG_LEVEL")
    if v is None:
        return 3 if "LOG_DEBUG" in os.environ else 2
    v = v.strip().lower()
    return {"0": 0, "e": 0, "err": 0, "error": 0, "1": 1, "w": 1, "warn": 1, "warning": 1,
            "3": 3, "d": 3, "dbg": 3, "debug": 3}.get(v, 2)


def emit(text):
    """Complete log lines (also the remote worker's) to standard error and
    the log file, as the module's own logger writes them."""
    if not text:
        return
    data = text.encode("utf-8", "replace")
    try:
        write_all(2, data)
    except OSError:
        pass
    try:
        fd = os.open(os.environ.get("LOG_FILE", "tarvex.log"), os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC,
                     0o644)
    except OSError:
        return
    try:
        write_all(fd, data)
    except OSError:
        pass
    finally:
        os.close(fd)


def log(level, message):
    if level > _level():
        return
    now = datetime.datetime.now(datetime.timezone.utc)
    stamp = now.strftime("%Y-%m-%dT%H:%M:%S.") + f"{now.microsecond // 1000:03d}Z"
    emit(f"[{stamp}][pid={os.getpid()}][ray_worker] {message}\n")


# ---------------------------------------------------------------------------
# The actor's side: runs on the node Ray chose.


def base_dir():
    """Where the actor's directory goes on its node: TMPDIR, else /dev/shm,
    else the system's temporary directory, as the coordinator chooses. A
    TMPDIR that is not an existing directory is refused, never created."""
    t = os.environ.get("TMPDIR")
    if t:
        if not os.path.isdir(t):
            reason = "Not a directory" if os.path.exists(t) else "No such file or directory"
            raise OSError(f"TMPDIR {t}: {reason} (set TMPDIR to an existing directory, or unset it)")
        return t
    return "/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir()


class HostedWorker:
    """A worker process on this node, fed one frame at a time."""

    def __init__(self, index, env, chunk):
        import tarvex_rs

        self.version = tarvex_rs.__version__
        self.chunk = chunk
        base = base_dir()
        # Folders of actors on this node whose process is gone (their
        # worker removes the folder as it ends, unless it was killed too).
        remove_orphaned_dirs(base, RAY_DIR_PREFIX, "_")
        self.dir = tempfile.mkdtemp(prefix=f"{RAY_DIR_PREFIX}{os.getpid()}_", dir=base)
        self.part = os.path.join(self.dir, "part")
        child_env = dict(os.environ, **env)
        child_env["LOG_FILE"] = os.devnull  # its lines travel back with the replies
        try:
            self.proc = subprocess.Popen([sys.executable, "-c", WORKER_CODE, self.dir], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=child_env, cwd=self.dir)
        except BaseException:
            shutil.rmtree(self.dir, ignore_errors=True)
            raise
        self._lines, self._lock = [], threading.Lock()
        self._drain = threading.Thread(target=self._read_stderr, daemon=True)
        self._drain.start()
        self._lane_secret = secrets.token_bytes(32)
        self._lane_addr = None
        self._lane_opened = False

    # -- the lane ------------------------------------------------------------

    def _open_lane(self, ip):
        """Listens on `ip`, the node's address, for the relay's one
        connection (once: the relay asks where the actor is before anything
        else)."""
        if self._lane_opened:
            return
        self._lane_opened = True
        try:
            family = socket.AF_INET6 if ":" in ip else socket.AF_INET
            self._lane_listener = socket.socket(family, socket.SOCK_STREAM)
            self._lane_listener.bind((ip, 0))
            self._lane_listener.listen(1)
            self._lane_addr = (ip, self._lane_listener.getsockname()[1])
        except OSError:
            return  # the relay then uses Ray calls
        threading.Thread(target=self._serve_lane, daemon=True).start()

    def _serve_lane(self):
        """Takes the first connection that opens with the secret, then serves
        requests on it until it closes."""
        listener = self._lane_listener
        try:
            while True:
                conn, _ = listener.accept()
                conn.settimeout(LANE_CONNECT_TIMEOUT_S)
                secret = recv_exact(conn, len(self._lane_secret))
                if secret is not None and hmac.compare_digest(bytes(secret), self._lane_secret):
                    break
                conn.close()
        except OSError:
            return
        finally:
            listener.close()
        with conn:
            conn.settimeout(None)
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            try:
                while self._serve_lane_request(conn):
                    pass
            except OSError:
                pass  # the relay is gone

    def _serve_lane_request(self, conn):
        """One request from the lane to the worker and its reply back, in
        parts of the chunk size. False once the lane or the worker is done."""
        head = recv_exact(conn, 8)
        if head is None:
            return False
        (total,) = struct.unpack("<Q", head)
        start = time.perf_counter()
        try:
            self.proc.stdin.write(head)
            left = total
            while left:
                chunk = recv_exact(conn, min(left, self.chunk))
                if chunk is None:
                    return False
                self.proc.stdin.write(chunk)
                left -= len(chunk)
            self.proc.stdin.flush()
            reply_head = self.proc.stdout.read(8)
        except OSError:
            reply_head = b""
        if len(reply_head) != 8:
            conn.sendall(LANE_FAILED + pack_text(self._failure()))
            return False
        (size,) = struct.unpack("<Q", reply_head)
        # A small reply goes out with its head, in one segment.
        body = b""
        if size <= self.chunk:
            body = self.proc.stdout.read(size)
            if len(body) != size:
                return False  # ended inside its reply: the lane closes under the relay
        # The worker's lines go first, as they would through a call.
        conn.sendall(LANE_REPLY + pack_text(self._log_text()) +
                     struct.pack("<d", time.perf_counter() - start) + reply_head + body)
        left = size - len(body)
        while left:
            data = self.proc.stdout.read(min(left, self.chunk))
            if not data:
                return False  # ended inside its reply: the lane closes under the relay
            conn.sendall(data)
            left -= len(data)
        return True

    def _read_stderr(self):
        for line in self.proc.stderr:
            with self._lock:
                self._lines.append(line.decode("utf-8", "replace"))

    def _log_text(self):
        with self._lock:
            text, self._lines = "".join(self._lines), []
        return text

    def where(self):
        import ray

        self._open_lane(ray.util.get_node_ip_address())
        return {"node_id": ray.get_runtime_context().get_node_id(), "ip": ray.util.get_node_ip_address(),
                "host": socket.gethostname(), "pid": self.proc.pid, "dir": self.dir, "part": self.part,
                "version": self.version, "lane": self._lane_addr, "secret": self._lane_secret}

    # A request reaches the worker in chunks (call, then feed until the
    # announced size is sent) and its reply leaves in chunks (the part that
    # completes the request, then more until the reply is out), so neither
    # side holds a whole shard or statistics map that only passes through.

    def call(self, chunk, total, apply):
        """Starts a request whose body has `total` bytes with its first chunk.
        Returns the reply's first part once the request is complete (see
        _reply_part), else None. The relay sends no frame on the lane while
        a call is out, so the two never meet at the worker's pipes."""
        self._start = time.perf_counter()
        self._apply = apply
        self._left = total - len(chunk)
        self._write(struct.pack("<Q", total))
        return self.feed(chunk, first=True)

    def feed(self, chunk, first=False):
        """The request's next chunk; the reply's first part once the request
        is complete, else None."""
        if not first:
            self._left -= len(chunk)
        self._write(chunk)
        if self._left > 0:
            return None
        try:
            self.proc.stdin.flush()
        except OSError:
            self._fail()
        head = self._read(8)
        (self._reply_left,) = struct.unpack("<Q", head)
        return self._reply_part(self._reply_left)

    def more(self):
        """The reply's next part."""
        return self._reply_part(None)

    def _reply_part(self, total):
        """(total, data, tail): `total` is the reply body's size in the first
        part (None after it), `data` the next bytes of the body, `tail` None
        while more remain, else (the step's files for an answered
        ApplyMerge, taken off this node; the worker's log lines since the
        last call; the seconds from request to reply)."""
        data = self._read(min(self._reply_left, self.chunk))
        self._reply_left -= len(data)
        if self._reply_left:
            return total, data, None
        took = time.perf_counter() - self._start
        files = None
        if self._apply:
            if total is not None and variant(data) == REP_APPLY_RESULT:
                files = take_files(self.part)
            else:
                shutil.rmtree(self.part, ignore_errors=True)
        return total, data, (files, self._log_text(), took)

    def _write(self, data):
        try:
            self.proc.stdin.write(data)
        except OSError:
            self._fail()

    def _read(self, n):
        try:
            data = self.proc.stdout.read(n)
        except OSError:
            data = b""
        if len(data) != n:
            self._fail()
        return data

    def _failure(self):
        """Why the worker gave no reply."""
        try:
            code = self.proc.wait(timeout=2)
        except subprocess.TimeoutExpired:
            code = None
        self._drain.join(timeout=1)
        return (f"the worker process on {socket.gethostname()} ended (exit status {code}) "
                f"without a reply; its last output: {self._log_text()[-2000:]!r}")

    def _fail(self):
        raise RuntimeError(self._failure())

    def close(self):
        """Ends the worker (its input closes; killed if it lingers) and
        removes the directory. Returns the worker's last log lines."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=STOP_TIMEOUT_S / 2)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self._drain.join(timeout=1)
        shutil.rmtree(self.dir, ignore_errors=True)
        return self._log_text()


# A step's files travel as one blob and a table of names and sizes: a step
# can write a thousand small files, and one object per file would cost more
# in pickling than the bytes do.


def take_files(directory):
    """(names, sizes, blob) of the files in directory, which are removed."""
    names, sizes, chunks = [], [], []
    try:
        dfd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    except FileNotFoundError:
        return names, sizes, b""
    try:
        for name in sorted(os.listdir(dfd)):
            fd = os.open(name, os.O_RDONLY, dir_fd=dfd)
            try:
                parts = []
                while chunk := os.read(fd, 1 << 20):
                    parts.append(chunk)
            finally:
                os.close(fd)
            os.unlink(name, dir_fd=dfd)
            data = b"".join(parts)
            names.append(name)
            sizes.append(len(data))
            chunks.append(data)
    finally:
        os.close(dfd)
    return names, sizes, b"".join(chunks)


def put_files(directory, files):
    """Writes what take_files took into directory; returns the file count."""
    names, sizes, blob = files
    os.makedirs(directory, exist_ok=True)
    view = memoryview(blob)
    dfd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        at = 0
        for name, size in zip(names, sizes):
            fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o644, dir_fd=dfd)
            try:
                write_all(fd, view[at:at + size])
            finally:
                os.close(fd)
            at += size
    finally:
        os.close(dfd)
    return len(names)


def sweep(directory, pid):
    """Runs on the node of an actor that died: kills its worker process if it
    is still there and removes its directory."""
    def ours():
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                mine = directory.encode() in f.read().split(b"\0")
            with open(f"/proc/{pid}/stat") as f:
                return mine and f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except OSError:
            return False

    if ours():
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
        deadline = time.monotonic() + STOP_TIMEOUT_S
        while ours() and time.monotonic() < deadline:
            time.sleep(0.02)
    shutil.rmtree(directory, ignore_errors=True)
    return not os.path.exists(directory)


# ---------------------------------------------------------------------------
# The relay's side: runs on this machine, between the coordinator and the
# actor.


class CoordinatorGone(Exception):
    """The coordinator closed the relay's input while a request was out."""


def probe(address):
    """Why a TCP connection to the address's host and port fails, or None
    (also for addresses without a port, such as "auto")."""
    target = address[len("ray://"):] if address.startswith("ray://") else address
    host, sep, port = target.rpartition(":")
    if not sep or not port.isdigit():
        return None
    host = host.strip("[]") or "127.0.0.1"
    try:
        with socket.create_connection((host, int(port)), timeout=5):
            return None
    except OSError as e:
        return str(e) or type(e).__name__


def seconds(name, default):
    """A positive number of seconds from the environment, else the default."""
    try:
        v = float(os.environ.get(name, ""))
    except ValueError:
        return default
    return v if 0 < v < float("inf") else default


class ActorSilent(Exception):
    """The actor did not answer within the reply timeout."""


class Relay:
    def __init__(self, index, in_fd, out_fd):
        self.index, self.in_fd, self.out_fd = index, in_fd, out_fd
        self.address = os.environ.get("MP_RAY_ADDRESS")
        self.chunk = chunk_size()
        self.ray = None
        self.actor = None
        self.where = None
        self.busy = False  # a call is out: the actor cannot take a close before it ends
        self.closed = False
        self.part_dir = None  # where the last merge step's files went, on this machine
        self.lane = None  # the connection to the actor's worker, once open
        self.lane_poller = None
        # What the run cost, for the line logged at Shutdown.
        self.tally = dict(requests=0, on_lane=0, steps=0, wait_s=0.0, worker_s=0.0, files=0, file_bytes=0, write_s=0.0,
                          sent=0, received=0)

    # -- start -------------------------------------------------------------

    def connect(self):
        """Connects to the cluster; returns why it could not, or None."""
        address = self.address
        if address is None or not address.strip():
            return "MP_RAY_ADDRESS is empty: set it to the Ray cluster's address, for example auto or host:6379"
        if address.strip() == "local":
            return ("MP_RAY_ADDRESS=local would start a cluster of its own for every worker: start one with "
                    "`ray start --head` and give its address")
        try:
            import ray
        except ImportError:
            return "ray is required for MP_RAY_ADDRESS: pip install ray"
        self.ray = ray
        cause = probe(address)
        if cause is not None:
            return f"cannot reach the Ray cluster at {address}: {cause}"
        import logging

        outcome = {}

        def init():
            try:
                ray.init(address=address, namespace=NAMESPACE, log_to_driver=False, logging_level=logging.ERROR)
                outcome["ok"] = True
            except BaseException as e:  # whatever ray raises is reported, not raised
                outcome["error"] = e

        t = threading.Thread(target=init, daemon=True)
        t.start()
        wait = seconds("MP_RAY_CONNECT_TIMEOUT", CONNECT_TIMEOUT_DEFAULT_S)
        t.join(wait)
        if "error" in outcome:
            e = outcome["error"]
            first = (str(e).strip().splitlines() or [type(e).__name__])[0]
            return f"cannot reach the Ray cluster at {address}: {type(e).__name__}: {first}"
        if not outcome.get("ok"):
            return f"cannot reach the Ray cluster at {address}: no answer within {wait:g} s"
        return None

    def threads(self):
        try:
            return max(int(os.environ.get("WORKER_THREADS", "1").lstrip("+")), 1)
        except ValueError:
            return 1

    def start_actor(self):
        """Creates the actor and waits until its worker runs; returns why it
        could not, or None."""
        ray = self.ray
        cpus = self.threads()
        nodes = [n for n in ray.nodes() if n.get("Alive")]
        if not any(n.get("Resources", {}).get("CPU", 0) >= cpus for n in nodes):
            return (f"no node of the Ray cluster at {self.address} has {cpus} CPUs for a worker of {cpus} threads: "
                    f"set WORKER_THREADS lower")
        env = {k: os.environ[k] for k in FORWARDED_ENV if k in os.environ}
        env["WORKER_THREADS"] = str(cpus)
        name = f"tarvex_worker_{socket.gethostname()}_{os.getppid()}_{self.index}"
        cls = ray.remote(HostedWorker)
        self.actor = cls.options(name=name, num_cpus=cpus, scheduling_strategy="SPREAD", max_restarts=0,
                                 max_task_retries=0).remote(self.index, env, self.chunk)
        wait = seconds("MP_RAY_START_TIMEOUT", START_TIMEOUT_DEFAULT_S)
        try:
            self.where = ray.get(self.actor.where.remote(), timeout=wait)
        except ray.exceptions.GetTimeoutError:
            return (f"worker {self.index} was not placed on the Ray cluster at {self.address} within {wait:g} s: "
                    f"no node had {cpus} free CPUs (MP_RAY_START_TIMEOUT sets the wait)")
        except Exception as e:
            first = (str(e).strip().splitlines() or [type(e).__name__])[-1]
            return (f"worker {self.index} could not start on the Ray cluster at {self.address} (is the same "
                    f"tarvex-rs installed on every node?): {first}")
        import tarvex_rs

        if self.where["version"] != tarvex_rs.__version__:
            return (f"node {self.where['ip']} has tarvex-rs {self.where['version']}, this machine "
                    f"{tarvex_rs.__version__}: install the same version on every node")
        log(2, f"worker {self.index} runs on node {self.where['ip']} ({self.where['host']}) in actor {name}, "
               f"{cpus} CPU{'s' if cpus != 1 else ''}")
        self.open_lane()
        return None

    def open_lane(self):
        """Connects to the actor's lane; without it frames go through Ray
        calls, which works wherever Ray does, only slower."""
        addr = self.where.get("lane")
        why = "the actor could not listen on its node's address"
        if os.environ.get("MP_RAY_LANE", "").strip() == "0":
            addr, why = None, "MP_RAY_LANE=0"
        if addr is not None:
            try:
                conn = socket.create_connection(tuple(addr), timeout=LANE_CONNECT_TIMEOUT_S)
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                conn.sendall(self.where["secret"])
                conn.settimeout(None)
                self.lane = conn
                return
            except OSError as e:
                why = f"{addr[0]}:{addr[1]}: {e}"
        log(1, f"worker {self.index}: no direct connection to its actor ({why}); its frames go through Ray calls")

    # -- serving -----------------------------------------------------------

    def wait(self, ref):
        """The call's result; while it is out, watches the input for the
        coordinator going away, for at most the reply timeout."""
        ray = self.ray
        poller = select.poll()
        poller.register(self.in_fd, 0)  # hang-up and errors are always reported
        limit = seconds("MP_RAY_REPLY_TIMEOUT", REPLY_TIMEOUT_DEFAULT_S)
        deadline = time.monotonic() + limit
        while True:
            # One call per wait: a step's answer usually comes within the
            # first, and a separate readiness check before the fetch would
            # cost a second round through Ray's client for every step.
            try:
                return ray.get(ref, timeout=min(0.25, max(deadline - time.monotonic(), 0)))
            except ray.exceptions.GetTimeoutError:
                pass
            if poller.poll(0):
                raise CoordinatorGone()
            if time.monotonic() >= deadline:
                raise ActorSilent(f"worker {self.index} on node {self.where['ip']}: no answer from its Ray actor "
                                  f"within {limit:g} s (MP_RAY_REPLY_TIMEOUT sets the wait)")

    def read_request(self):
        """(size, first chunk) of the next request's body, or None at the end
        of input."""
        head = read_exact(self.in_fd, 8)
        if head is None:
            return None
        (total,) = struct.unpack("<Q", head)
        first = read_exact(self.in_fd, min(total, self.chunk))
        return None if first is None else (total, first)

    def skip_rest(self, total, first):
        """Reads and drops the rest of a request that will not be served, so
        that the coordinator can finish sending it and read the answer."""
        left = total - len(first)
        while left > 0:
            chunk = read_exact(self.in_fd, min(left, self.chunk))
            if chunk is None:
                return
            left -= len(chunk)

    def rest_of_request(self, left):
        """The `left` bytes of the request being served, in chunks as the
        coordinator sends them."""
        while left > 0:
            chunk = read_exact(self.in_fd, min(left, self.chunk))
            if chunk is None:
                raise CoordinatorGone()
            left -= len(chunk)
            yield chunk

    def forward(self, total, first):
        """Serves one request whose first chunk was read (the rest is read
        from the input as it is sent on) and writes its reply. False when
        the actor or its worker is gone (the reason is logged)."""
        local_dir = None
        apply = variant(first) == REQ_APPLY
        if self.lane is not None and not apply:
            return self.forward_on_lane(total, first)
        if apply:
            rest = read_exact(self.in_fd, total - len(first)) if total > len(first) else b""
            if rest is None:
                raise CoordinatorGone()
            try:
                local_dir, first = with_part_dir(bytes(first) + bytes(rest), self.where["part"])
                self.part_dir = local_dir
            except (ValueError, struct.error, UnicodeDecodeError) as e:
                write_frame(self.out_fd, error_body(f"malformed ApplyMerge: {e}"))
                return True
            total = len(first)
        self.busy = True
        tally = self.tally
        tally["requests"] += 1
        # A merge step either way: through step files, or with its changes
        # in the reply.
        tally["steps"] += apply or variant(first) == REQ_MERGE
        tally["sent"] += total
        start = time.perf_counter()
        replying = False  # part of the reply already sent to the coordinator
        try:
            ref = self.actor.call.remote(first, total, apply)
            left = total - len(first)
            del first
            # The next chunk is read while the actor takes the last one.
            for chunk in self.rest_of_request(left):
                self.wait(ref)
                ref = self.actor.feed.remote(chunk)
                del chunk
            size, data, tail = self.wait(ref)
            if tail is None:
                # A large reply goes out as its parts arrive.
                replying = True
                write_all(self.out_fd, struct.pack("<Q", size))
                while True:
                    write_all(self.out_fd, data)
                    if tail is not None:
                        break
                    _, data, tail = self.wait(self.actor.more.remote())
                data = None
        except ActorSilent as e:
            log(0, str(e))
            if not replying:
                write_frame(self.out_fd, error_body(str(e)))
            return False
        except self.ray.exceptions.RayTaskError as e:
            self.busy = False
            log(0, f"worker {self.index} on node {self.where['ip']} failed: {str(e.cause) if e.cause else e}")
            return False
        except self.ray.exceptions.RayActorError as e:
            log(0, f"worker {self.index}: the Ray actor hosting it on node {self.where['ip']} died: "
                   f"{(str(e).strip().splitlines() or ['?'])[0]}")
            return False
        except self.ray.exceptions.RayError as e:
            # The reply lost with its node, the cluster gone: the actor's
            # state is unknown, so it is treated as busy (killed, not asked).
            log(0, f"worker {self.index} on node {self.where['ip']}: {type(e).__name__}: "
                   f"{(str(e).strip().splitlines() or ['?'])[0]}")
            return False
        self.busy = False
        files, text, took = tail
        tally["wait_s"] += time.perf_counter() - start
        tally["worker_s"] += took
        tally["received"] += size
        emit(text)
        if files is not None:
            # The files go in before the reply: the coordinator reads them as
            # soon as every worker has answered.
            start = time.perf_counter()
            try:
                tally["files"] += put_files(local_dir, files)
                tally["file_bytes"] += len(files[2])
            except OSError as e:
                data = error_body(f"cannot write the step's files from node {self.where['ip']} into {local_dir}: {e}")
            tally["write_s"] += time.perf_counter() - start
        if data is not None:
            write_frame(self.out_fd, data)
        return True

    def lane_recv(self, n, deadline, limit):
        """n bytes from the lane; while waiting, watches the input for the
        coordinator going away, for at most the reply timeout."""
        if self.lane_poller is None:
            self.lane_poller = select.poll()
            self.lane_poller.register(self.lane.fileno(), select.POLLIN)
            self.lane_poller.register(self.in_fd, 0)  # hang-up and errors are always reported
        buf = bytearray(n)
        view = memoryview(buf)
        got = 0
        while got < n:
            # Whatever has arrived is taken at once; the poll only runs when
            # the lane has nothing yet.
            try:
                r = self.lane.recv_into(view[got:], 0, socket.MSG_DONTWAIT)
            except BlockingIOError:
                r = None
            if r == 0:
                raise ConnectionResetError("the actor closed the connection")
            if r:
                got += r
                deadline[0] = time.monotonic() + limit
                continue
            events = dict(self.lane_poller.poll(max(min(deadline[0] - time.monotonic(), 0.25), 0) * 1000))
            if events.get(self.in_fd):
                raise CoordinatorGone()
            if not events and time.monotonic() >= deadline[0]:
                raise ActorSilent(f"worker {self.index} on node {self.where['ip']}: no answer from its Ray actor "
                                  f"within {limit:g} s (MP_RAY_REPLY_TIMEOUT sets the wait)")
        return buf

    def forward_on_lane(self, total, first):
        """forward, through the lane: the request goes on as it is read, the
        reply out as it arrives."""
        self.busy = True
        tally = self.tally
        tally["requests"] += 1
        tally["on_lane"] += 1
        tally["steps"] += variant(first) == REQ_MERGE
        tally["sent"] += total
        start = time.perf_counter()
        limit = seconds("MP_RAY_REPLY_TIMEOUT", REPLY_TIMEOUT_DEFAULT_S)
        deadline = [time.monotonic() + limit]
        replying = False  # part of the reply already sent to the coordinator
        try:
            self.lane.sendall(struct.pack("<Q", total) + bytes(first))
            left = total - len(first)
            del first
            for chunk in self.rest_of_request(left):
                self.lane.sendall(chunk)
            head = self.lane_recv(9, deadline, limit)
            status, (length,) = bytes(head[:1]), struct.unpack_from("<Q", head, 1)
            text = bytes(self.lane_recv(length, deadline, limit)).decode("utf-8", "replace")
            if status == LANE_FAILED:
                self.busy = False
                log(0, f"worker {self.index} on node {self.where['ip']} failed: {text}")
                # A worker process that ended under a live actor can be the
                # first sign of the actor being killed (its children go
                # first): Ray says which.
                dead = self.actor_death(settle_s=2.0)
                if dead:
                    log(0, dead)
                return False
            emit(text)
            took, size = struct.unpack("<dQ", self.lane_recv(16, deadline, limit))
            replying = True
            write_all(self.out_fd, struct.pack("<Q", size))
            left = size
            while left:
                data = self.lane_recv(min(left, self.chunk), deadline, limit)
                write_all(self.out_fd, data)
                left -= len(data)
        except ActorSilent as e:
            log(0, str(e))
            if not replying:
                write_frame(self.out_fd, error_body(str(e)))
            return False
        except (ConnectionError, OSError) as e:
            if isinstance(e, BrokenPipeError) and replying:
                raise  # the coordinator's end of this relay's output
            log(0, self.lane_broken(e))
            return False
        self.busy = False
        tally["wait_s"] += time.perf_counter() - start
        tally["worker_s"] += took
        tally["received"] += size
        return True

    def actor_death(self, settle_s=0.0):
        """How the actor died, as Ray tells it, or None while it answers.
        An actor that still answers is asked again for settle_s seconds: one
        being killed can answer once more while it goes."""
        ray = self.ray
        until = time.monotonic() + settle_s
        while True:
            try:
                ray.get(self.actor.where.remote(), timeout=STOP_TIMEOUT_S)
            except ray.exceptions.RayActorError as dead:
                return (f"worker {self.index}: the Ray actor hosting it on node {self.where['ip']} died: "
                        f"{(str(dead).strip().splitlines() or ['?'])[0]}")
            except Exception:
                return None
            if time.monotonic() >= until:
                return None
            time.sleep(0.25)

    def lane_broken(self, e):
        """Why the lane broke: the actor died (Ray says how), or only the
        connection did."""
        return (self.actor_death()
                or f"worker {self.index} on node {self.where['ip']}: the connection to its actor broke: {e}")

    def remove_written(self):
        """The coordinator is gone: the files of the step it will never read
        go, and the step's folder with them once no other worker's is left
        in it."""
        if self.part_dir:
            shutil.rmtree(self.part_dir, ignore_errors=True)
            try:
                os.rmdir(os.path.dirname(self.part_dir))
            except OSError:
                pass
            self.part_dir = None

    def log_tally(self):
        t = self.tally
        log(2, f"worker {self.index} done: {t['requests']} requests ({t['steps']} merge steps, "
               f"{t['on_lane']} requests on the direct connection), "
               f"{t['wait_s']:.2f}s waiting for the actor of which {t['worker_s']:.2f}s in the worker, "
               f"{t['files']} step files of {t['file_bytes']} bytes written back in {t['write_s']:.2f}s, "
               f"{t['sent']} bytes sent, {t['received']} bytes received")

    def run(self):
        """Serves until Shutdown, the end of input or a dead actor; returns
        the exit status."""
        request = self.read_request()
        if request is None:
            return 0
        why = self.connect()
        if why is None:
            why = self.start_actor()
        if why is not None:
            log(0, f"worker {self.index}: {why}")
            self.skip_rest(*request)
            write_frame(self.out_fd, error_body(why))
            return 1
        while request is not None:
            total, first = request
            request = None
            stop = variant(first) == REQ_SHUTDOWN
            if not self.forward(total, first):
                # Cleaned up before the coordinator hears of it, so that its
                # error comes when nothing of this worker is left.
                self.close()
                return 1
            del first
            if stop:
                self.log_tally()
                return 0
            request = self.read_request()
        # Input ended without a Shutdown: the coordinator is gone.
        self.remove_written()
        return 0

    # -- stop --------------------------------------------------------------

    def close(self):
        """Stops the actor and removes its directory; safe to call twice."""
        if self.closed or self.actor is None:
            self.closed = True
            return
        self.closed = True
        if self.lane is not None:
            # The actor's worker then sees no further request.
            try:
                self.lane.close()
            except OSError:
                pass
            self.lane = None
        ray, actor = self.ray, self.actor
        graceful = False
        if not self.busy:
            try:
                emit(ray.get(actor.close.remote(), timeout=STOP_TIMEOUT_S))
                graceful = True
            except Exception:
                pass
        try:
            ray.kill(actor)
        except Exception:
            pass
        if not graceful and self.where is not None:
            # The actor died or was stuck in a call: a task on its node ends
            # the worker process and removes the directory.
            from ray.util.scheduling_strategies import NodeAffinitySchedulingStrategy

            try:
                task = ray.remote(sweep).options(
                    num_cpus=0, max_retries=0,
                    scheduling_strategy=NodeAffinitySchedulingStrategy(self.where["node_id"], soft=False))
                ray.get(task.remote(self.where["dir"], self.where["pid"]), timeout=2 * STOP_TIMEOUT_S)
            except Exception as e:
                log(1, f"worker {self.index}: could not remove {self.where['dir']} on node {self.where['ip']}: "
                       f"{(str(e).strip().splitlines() or ['?'])[0]}")
        # Its death confirmed, so that nothing of the run is alive once the
        # coordinator has reaped this process.
        deadline = time.monotonic() + STOP_TIMEOUT_S
        while time.monotonic() < deadline:
            try:
                ray.get(actor.where.remote(), timeout=deadline - time.monotonic())
            except ray.exceptions.RayActorError:
                break
            except Exception:
                break
            time.sleep(0.05)


def main(argv):
    # Frames only on the real standard output; everything else printed in
    # this process goes to standard error.
    out_fd = os.dup(1)
    os.dup2(2, 1)
    index = argv[1] if len(argv) > 1 else "?"
    relay = Relay(index, 0, out_fd)

    def on_term(signum, frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the coordinator decides when its workers stop
    atexit.register(relay.close)
    code = 1
    try:
        code = relay.run()
    except (CoordinatorGone, BrokenPipeError):
        relay.remove_written()
        code = 1
    except Exception as e:
        log(0, f"worker {index}: relay failed: {type(e).__name__}: {e}")
        code = 1
    except SystemExit as e:
        code = e.code if isinstance(e.code, int) else 1
    finally:
        # The coordinator learns of the end when this closes.
        try:
            os.close(out_fd)
        except OSError:
            pass
        relay.close()
    # Skips the interpreter's shutdown: a connection attempt that never
    # returned would hold it.
    sys.stderr.flush()
    os._exit(code)


if __name__ == "__main__":
    # Run through the module's own name, so Ray pickles the actor's class by
    # reference and every node imports it from its installed package.
    from tarvex_rs_tools.ray_worker import main as _main

    _main(sys.argv)
