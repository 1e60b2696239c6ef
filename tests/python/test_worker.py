"""The worker process of multi-process training, driven over its pipes.

Each test starts a real worker subprocess and talks to it in raw frames
built here with struct, so the wire format itself is under test and not
only the coordinator's view of it.
"""
import heapq
import os
import random
import resource
import select
import struct
import subprocess
import sys
from collections import Counter
from pathlib import Path

import pytest

from real_text import real_lines


# Upper bound on any single read or write: a worker that stops answering
# fails the test instead of hanging the suite.
IO_TIMEOUT = 60
END = "\u0120"

# Unicode White_Space; Python's str.isspace also counts U+001C..U+001F,
# which the worker must not split on.
WHITE_SPACE = frozenset([*range(0x09, 0x0E), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B), 0x2028, 0x2029,
                         0x202F, 0x205F, 0x3000])

# ---------------------------------------------------------------------------
# Encoding: little-endian, fixed width, no padding.


def u32(v):
    return struct.pack("<I", v)


def u64(v):
    return struct.pack("<Q", v)


def boolean(v):
    # Ints pass through so a test can send a byte that is no bool.
    return bytes([int(v)])


def string(s):
    b = s.encode() if isinstance(s, str) else s
    return u64(len(b)) + b


def ids(tokens):
    return u64(len(tokens)) + struct.pack(f"<{len(tokens)}I", *tokens)


def seq(items, enc):
    return u64(len(items)) + b"".join(enc(x) for x in items)


def seq_entry(entry):
    tokens, freq = entry
    return ids(tokens) + u32(freq)


def frame(body):
    return u64(len(body)) + body


def req_init(entries, n_values):
    return u32(0) + seq(entries, seq_entry) + seq(n_values, u64)


def req_preprocess(lines):
    return u32(1) + seq(lines, string)


def req_stats():
    return u32(2)


def req_apply(key, new_id, recompute=False, use_diff=False, buckets=0, part_dir=""):
    return (u32(3) + ids(key) + u32(new_id) + boolean(recompute) + boolean(use_diff) + u64(buckets)
            + string(str(part_dir)))


def req_dump():
    return u32(4)


def req_shutdown():
    return u32(5)


# ---------------------------------------------------------------------------
# Decoding the worker's replies.


class Reader:
    def __init__(self, data):
        self.data = memoryview(data)
        self.at = 0

    def take(self, fmt):
        v = struct.unpack_from(fmt, self.data, self.at)
        self.at += struct.calcsize(fmt)
        return v

    def u32(self):
        return self.take("<I")[0]

    def u64(self):
        return self.take("<Q")[0]

    def string(self):
        n = self.u64()
        s = bytes(self.data[self.at:self.at + n])
        assert len(s) == n, "string runs past the body"
        self.at += n
        return s.decode()

    def ids(self):
        n = self.u64()
        return self.take(f"<{n}I")

    def done(self):
        assert self.at == len(self.data), f"{len(self.data) - self.at} stray bytes after the reply"


def decode_reply(body):
    """(kind, value); maps come back as dicts, checked free of repeated keys."""
    r = Reader(body)
    kind = r.u32()
    if kind == 0:
        out = ("ack", None)
    elif kind == 1:
        n = r.u64()
        pairs = [([r.string() for _ in range(r.u64())], r.u32()) for _ in range(n)]
        out = ("pre_stats", pairs)
    elif kind == 2:
        n = r.u64()
        stats = {}
        for _ in range(n):
            key = r.ids()
            stats[key] = r.take("<IQ")
        assert len(stats) == n, "a key is reported twice"
        out = ("stats", stats)
    elif kind == 3:
        out = ("apply", r.u64())
    elif kind == 4:
        out = ("entries", [(r.ids(), r.u32()) for _ in range(r.u64())])
    elif kind == 5:
        out = ("error", r.string())
    else:
        raise AssertionError(f"unknown reply variant {kind}")
    r.done()
    return out


# ---------------------------------------------------------------------------
# A worker subprocess.


class Worker:
    def __init__(self, cwd, limit_memory=False):
        self.stderr_path = Path(cwd) / f"worker-stderr-{id(self)}.txt"
        self._stderr = open(self.stderr_path, "wb")
        # With an address-space cap a worker that sizes a buffer from an
        # untrusted count fails visibly instead of swapping the machine.
        pre = (lambda: resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))) if limit_memory else None
        self.proc = subprocess.Popen([sys.executable, "-c", "import tarvex_rs as m; m._run_worker()"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._stderr, cwd=cwd,
                                     preexec_fn=pre)
        os.set_blocking(self.proc.stdin.fileno(), False)

    def send_raw(self, data):
        fd = self.proc.stdin.fileno()
        view = memoryview(data)
        while view:
            _, w, _ = select.select([], [fd], [], IO_TIMEOUT)
            assert w, "worker stopped reading its input"
            try:
                n = os.write(fd, view)
            except BlockingIOError:
                continue
            view = view[n:]

    def send(self, body):
        self.send_raw(frame(body))

    def read_exact(self, n):
        fd = self.proc.stdout.fileno()
        buf = bytearray()
        while len(buf) < n:
            r, _, _ = select.select([fd], [], [], IO_TIMEOUT)
            assert r, "worker sent no reply"
            chunk = os.read(fd, min(n - len(buf), 1 << 20))
            if not chunk:
                raise EOFError(f"worker output ended after {len(buf)} of {n} bytes")
            buf += chunk
        return bytes(buf)

    def recv_raw(self):
        (n,) = struct.unpack("<Q", self.read_exact(8))
        return self.read_exact(n)

    def recv(self):
        return decode_reply(self.recv_raw())

    def ask(self, body):
        self.send(body)
        return self.recv()

    def ok(self, body, kind):
        got, value = self.ask(body)
        assert got == kind, value
        return value

    def output_ended(self):
        r, _, _ = select.select([self.proc.stdout], [], [], IO_TIMEOUT)
        assert r, "worker output still open"
        return self.proc.stdout.read(1) == b""

    def close_input(self):
        self.proc.stdin.close()

    def finish(self):
        """Closes the input, waits for the exit; returns (status, stderr)."""
        if not self.proc.stdin.closed:
            self.close_input()
        status = self.proc.wait(timeout=IO_TIMEOUT)
        return status, self.stderr_path.read_text(errors="replace")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=IO_TIMEOUT)
        for f in (self.proc.stdin, self.proc.stdout, self._stderr):
            f.close()


@pytest.fixture
def spawn(tmp_path):
    # Apart from the directories tests hand the worker, which must hold
    # only what the worker wrote.
    home = tmp_path / "worker-home"
    home.mkdir()
    started = []

    def start(**kwargs):
        w = Worker(home, **kwargs)
        started.append(w)
        return w

    yield start
    for w in started:
        w.kill()


@pytest.fixture
def worker(spawn):
    return spawn()


# ---------------------------------------------------------------------------
# Reference computations.


def symbols(line):
    out, word = [], []
    for ch in line + " ":
        if ord(ch) in WHITE_SPACE:
            if word:
                out += word + [END]
                word = []
        else:
            word.append("\ufdd0" if ch == END else ch)
    return out


def windows(tokens, n_values, freq=1, into=None):
    c = Counter() if into is None else into
    get = c.get
    for n in n_values:
        for w in zip(*(tokens[i:] for i in range(n))):
            c[w] = get(w, 0) + freq
    return c


def with_scores(counts):
    return {k: (f, (len(k) - 1) * f) for k, f in counts.items() if f}


def merge_one(tokens, key):
    """Leftmost non-overlapping occurrences replaced; (new tokens, occurrence
    starts in the old list, positions of the new token in the new list)."""
    k = len(key)
    out, starts, inserted, i = [], [], [], 0
    while i < len(tokens):
        if tuple(tokens[i:i + k]) == key:
            starts.append(i)
            inserted.append(len(out))
            out.append(None)
            i += k
        else:
            out.append(tokens[i])
            i += 1
    return out, starts, inserted


def merge_all(entries, key, new_id):
    out = Counter()
    for tokens, freq in entries.items():
        new = merge_one(tokens, key)[0]
        out[tuple(new_id if t is None else t for t in new)] += freq
    return out


def diff_windows(tokens, freq, key, new_id, n_values, old, new):
    """Adds the windows a merge removes from and adds to one entry; returns
    the rewritten entry, or None when the key does not occur."""
    merged, starts, inserted = merge_one(tokens, key)
    if not starts:
        return None
    merged = tuple(new_id if t is None else t for t in merged)
    # covered[i]: how many of the first i old positions lie in an
    # occurrence (and likewise for the new token's positions), so a window
    # overlaps one exactly when its range count is positive.
    covered, fresh = [0] * (len(tokens) + 1), [0] * (len(merged) + 1)
    for p in starts:
        for i in range(p, p + len(key)):
            covered[i + 1] = 1
    for p in inserted:
        fresh[p + 1] = 1
    for marks in (covered, fresh):
        for i in range(1, len(marks)):
            marks[i] += marks[i - 1]
    for n in n_values:
        for s in range(len(tokens) - n + 1):
            if covered[s + n] > covered[s]:
                old[tokens[s:s + n]] += freq
        for s in range(len(merged) - n + 1):
            if fresh[s + n] > fresh[s]:
                new[merged[s:s + n]] += freq
    return merged


def read_diff(part_dir):
    """The step's records as {"old"/"new": {key: [freq, score]}}, the bucket
    each key's records went to, and the manifest's bucket count."""
    part_dir = Path(part_dir)
    m = (part_dir / "diff_manifest.bin").read_bytes()
    assert m[:4] == b"TXMF"
    (buckets,) = struct.unpack_from("<I", m, 4)
    width = (buckets + 7) // 8
    assert len(m) == 8 + 2 * width
    records, bucket_of = {"old": {}, "new": {}}, {"old": {}, "new": {}}
    for side, bits in (("old", m[8:8 + width]), ("new", m[8 + width:])):
        flagged = {b for b in range(buckets) if bits[b // 8] >> (b % 8) & 1}
        written = {int(p.name[len(side) + 1:-4]) for p in part_dir.glob(f"{side}_*.bin")}
        assert flagged == written, side
        for b in written:
            r = Reader((part_dir / f"{side}_{b}.bin").read_bytes())
            for _ in range(r.u64()):
                key = r.ids()
                freq, score = r.take("<IQ")
                acc = records[side].setdefault(key, [0, 0])
                acc[0] += freq
                acc[1] += score
                assert bucket_of[side].setdefault(key, b) == b, f"{key} in two {side} buckets"
            r.done()
    return records, bucket_of, buckets


def as_records(counts):
    return {k: [f, (len(k) - 1) * f] for k, f in counts.items()}


# ---------------------------------------------------------------------------
# Wire format.


def test_frames_match_the_documented_bytes():
    assert frame(req_stats()) == bytes.fromhex("0400000000000000" "02000000")
    assert len(req_apply([1, 2], 3, part_dir="abc")) == 45


def test_replies_are_byte_exact(worker):
    worker.send(req_init([([1, 2], 1), ([3], 1), ([4], 1), ([5], 1), ([6], 2)], [2]))
    assert worker.read_exact(12) == bytes.fromhex("0400000000000000" "00000000")
    worker.send(req_apply([1, 2], 9))
    assert worker.recv_raw() == bytes.fromhex("03000000" "0500000000000000")
    worker.send(req_shutdown())
    assert worker.read_exact(12) == bytes.fromhex("0400000000000000" "00000000")


# ---------------------------------------------------------------------------
# Request table.


@pytest.mark.parametrize("body", [req_stats(), req_apply([1, 2], 9), req_dump()], ids=["stats", "apply", "dump"])
def test_shard_requests_need_init(worker, body):
    assert worker.ask(body) == ("error", "worker not initialized")
    # Still serving, and the refused request did not make up a shard.
    assert worker.ask(body) == ("error", "worker not initialized")
    assert worker.ask(req_preprocess(["a"])) == ("pre_stats", [(["a", END], 1)])
    worker.ok(req_init([([1, 2], 1)], [2]), "ack")
    assert worker.ask(body)[0] in ("stats", "apply", "entries")


def test_preprocess_needs_no_shard_and_leaves_it_alone(worker):
    assert worker.ask(req_preprocess(["x y"])) == ("pre_stats", [(["x", END, "y", END], 1)])
    worker.ok(req_init([([1, 2, 3], 2)], [2]), "ack")
    assert worker.ask(req_preprocess(["x"])) == ("pre_stats", [(["x", END], 1)])
    assert worker.ok(req_dump(), "entries") == [((1, 2, 3), 2)]


@pytest.mark.parametrize("init_first", [False, True])
def test_shutdown_acks_and_exits_cleanly(worker, init_first):
    if init_first:
        worker.ok(req_init([([1, 2], 1)], [2]), "ack")
    assert worker.ask(req_shutdown()) == ("ack", None)
    assert worker.output_ended()
    status, err = worker.finish()
    assert status == 0, err


@pytest.mark.parametrize("n_values, bad", [([0], 0), ([17], 17), ([2, 0], 0), ([3, 100], 100), ([2, 2**40], 2**40)])
def test_init_rejects_window_lengths(worker, n_values, bad):
    kind, message = worker.ask(req_init([([1, 2], 1)], n_values))
    assert kind == "error"
    assert str(bad) in message
    worker.ok(req_init([([1, 2, 1], 1)], [1, 16]), "ack")
    assert worker.ok(req_stats(), "stats") == {(1,): (2, 0), (2,): (1, 0)}


def test_dump_returns_the_shard_in_order(worker):
    first = [([5, 1], 3), ([1], 1), ([2, 2, 2], 7), ([9, 8, 7, 6], 1)]
    worker.ok(req_init(first, [2]), "ack")
    want = [(tuple(t), f) for t, f in first]
    assert worker.ok(req_dump(), "entries") == want
    assert worker.ok(req_dump(), "entries") == want
    worker.ok(req_init([([4, 4], 2)], [3]), "ack")
    assert worker.ok(req_dump(), "entries") == [((4, 4), 2)]
    assert worker.ok(req_stats(), "stats") == {}


def test_init_replaces_a_merged_shard(worker):
    worker.ok(req_init([([1, 2, 3], 1), ([1, 2], 1)], [2]), "ack")
    worker.ok(req_apply([1, 2], 50), "apply")
    worker.ok(req_init([([1, 2, 1, 2], 2), ([3, 1, 2], 1)], [2]), "ack")
    assert worker.ok(req_apply([1, 2], 50), "apply") == 2
    assert worker.ok(req_dump(), "entries") == [((50, 50), 2), ((3, 50), 1)]


# ---------------------------------------------------------------------------
# Preprocess.


@pytest.mark.parametrize("lines, want", [
    (["ab c", " ab  c ", "c", ""],
     {("a", "b", END, "c", END): 2, ("c", END): 1, (): 1}),
    ([], {}),
    (["", " \t ", "\u3000"], {(): 3}),
    (["h\u00e9 \u4e16\u754c"], {("h", "\u00e9", END, "\u4e16", "\u754c", END): 1}),
    # Every White_Space character splits.
    (["a" + chr(c) + "b" for c in sorted(WHITE_SPACE)], {("a", END, "b", END): len(WHITE_SPACE)}),
    # Characters Python (but not Unicode) calls white space, and zero width
    # ones, stay inside the word.
    (["a\x1cb", "a\x1fb", "a\u200bb", "a\ufeffb"],
     {("a", "\x1c", "b", END): 1, ("a", "\x1f", "b", END): 1, ("a", "\u200b", "b", END): 1,
      ("a", "\ufeff", "b", END): 1}),
    # A literal end mark in a text is a letter, read as U+FDD0.
    ([END, "a" + END], {("\ufdd0", END): 1, ("a", "\ufdd0", END): 1}),
    (["\U0001f600x"], {("\U0001f600", "x", END): 1}),
], ids=["example", "none", "blank", "multibyte", "white-space", "not-space", "end-in-text", "astral"])
def test_preprocess_counts_symbol_lists(worker, lines, want):
    pairs = worker.ok(req_preprocess(lines), "pre_stats")
    got = {tuple(s): n for s, n in pairs}
    assert len(got) == len(pairs), "a symbol list is reported twice"
    assert got == want
    assert {tuple(symbols(line)) for line in lines} == set(want)


# ---------------------------------------------------------------------------
# Stats.


@pytest.mark.parametrize("entries, n_values, want", [
    ([([1, 2, 1, 2], 1)], [2], {(1, 2): (2, 2), (2, 1): (1, 1)}),
    ([([1, 2, 1, 2], 3)], [2], {(1, 2): (6, 6), (2, 1): (3, 3)}),
    ([], [2, 3], {}),
    ([([7], 4)], [2], {}),
    ([([1, 2, 3], 2), ([2, 3], 5)], [2, 3], {(1, 2): (2, 2), (2, 3): (7, 7), (1, 2, 3): (2, 4)}),
    ([([4, 4, 4, 4], 1)], [1, 3], {(4,): (4, 0), (4, 4, 4): (2, 4)}),
    ([([1, 2], 0xFFFF), ([1, 2, 1, 2], 1)], [2], {(1, 2): (0x10001, 0x10001), (2, 1): (1, 1)}),
], ids=["example", "freq", "empty", "short", "lengths", "unigram", "summed"])
def test_stats_counts_every_window(worker, entries, n_values, want):
    worker.ok(req_init(entries, n_values), "ack")
    assert worker.ok(req_stats(), "stats") == want


def test_stats_agree_with_a_recount_on_random_entries(worker):
    rnd = random.Random(7)
    entries = Counter()
    for _ in range(400):
        entries[tuple(rnd.choice([1, 2, 3, 4, 1 << 20]) for _ in range(rnd.randint(0, 12)))] += rnd.randint(1, 9)
    n_values = [2, 3, 5, 16]
    worker.ok(req_init(list(entries.items()), n_values), "ack")
    want = Counter()
    for t, f in entries.items():
        windows(t, n_values, f, want)
    assert worker.ok(req_stats(), "stats") == with_scores(want)


# ---------------------------------------------------------------------------
# ApplyMerge.


@pytest.mark.parametrize("entries, key, new_id, want", [
    ([([7, 8, 8, 7, 8], 2)], [7, 8], 99, [((99, 8, 99), 2)]),
    ([([5, 5, 5], 1)], [5, 5], 99, [((99, 5), 1)]),
    ([([5, 5, 5, 5], 1)], [5, 5], 99, [((99, 99), 1)]),
    ([([1, 2, 3], 1), ([9, 3], 4)], [1, 2], 9, [((9, 3), 5)]),
    ([([1], 3), ([1, 2], 1), ([2, 1, 2, 1], 2)], [1, 2, 1], 40, [((1,), 3), ((1, 2), 1), ((2, 40), 2)]),
    ([([3, 4], 1), ([4, 3], 1)], [3, 4], 10, [((10,), 1), ((4, 3), 1)]),
    ([([1, 2], 1), ([3, 1, 2], 2)], [1, 2], 6, [((6,), 1), ((3, 6), 2)]),
    ([([1, 2, 7], 1), ([4, 5, 6], 1), ([7, 1, 2], 2)], [1, 2], 7, [((7, 7), 3), ((4, 5, 6), 1)]),
], ids=["example", "overlap", "twice", "combined", "three", "absent-in-one", "whole", "both-rewritten"])
def test_apply_merge_rewrites_and_combines(worker, entries, key, new_id, want):
    worker.ok(req_init(entries, [2, 3]), "ack")
    assert worker.ok(req_apply(key, new_id), "apply") == len(want)
    got = worker.ok(req_dump(), "entries")
    assert Counter(dict(got)) == Counter(dict(want)) and len(got) == len(want)
    # The shard's statistics follow the rewrite.
    recount = Counter()
    for t, f in want:
        windows(t, [2, 3], f, recount)
    assert worker.ok(req_stats(), "stats") == with_scores(recount)


def test_apply_merge_without_the_key_changes_nothing(worker):
    entries = [([1, 2, 3], 2), ([3, 2, 1], 1), ([1], 1)]
    worker.ok(req_init(entries, [2]), "ack")
    assert worker.ok(req_apply([2, 2], 50), "apply") == 3
    assert worker.ok(req_apply([1, 2, 3, 4], 51), "apply") == 3
    assert worker.ok(req_dump(), "entries") == [(tuple(t), f) for t, f in entries]


def test_apply_merge_in_sequence_matches_a_model(worker):
    rnd = random.Random(11)
    model = Counter()
    for _ in range(300):
        model[tuple(rnd.choice([1, 2, 3]) for _ in range(rnd.randint(1, 10)))] += rnd.randint(1, 5)
    worker.ok(req_init(list(model.items()), [2, 4]), "ack")
    for step, key in enumerate([(1, 2), (100, 3), (3, 3), (1, 1, 1), (2, 101), (102, 100)]):
        model = merge_all(model, key, 100 + step)
        assert worker.ok(req_apply(list(key), 100 + step), "apply") == len(model)
    assert Counter(dict(worker.ok(req_dump(), "entries"))) == model
    recount = Counter()
    for t, f in model.items():
        windows(t, [2, 4], f, recount)
    assert worker.ok(req_stats(), "stats") == with_scores(recount)


@pytest.mark.parametrize("key, use_diff, buckets", [
    ([], False, 0),
    ([], True, 64),
    ([1, 2], True, 0),
    ([1, 2], True, 3),
    ([1, 2], True, 48),
], ids=["empty-key", "empty-key-diff", "no-buckets", "three-buckets", "not-power-of-two"])
def test_apply_merge_rejects(worker, tmp_path, key, use_diff, buckets):
    entries = [([1, 2, 3], 1), ([9, 3], 4)]
    worker.ok(req_init(entries, [2]), "ack")
    kind, message = worker.ask(req_apply(key, 9, use_diff=use_diff, buckets=buckets, part_dir=tmp_path / "p"))
    assert kind == "error", message
    assert not (tmp_path / "p").exists()
    assert worker.ok(req_dump(), "entries") == [(tuple(t), f) for t, f in entries]
    assert worker.ok(req_apply([1, 2], 9), "apply") == 1


# ---------------------------------------------------------------------------
# Bucket files.


@pytest.mark.parametrize("entries, n_values, key, old, new", [
    ([([1, 2, 3], 1)], [2], (1, 2), {(1, 2): 1, (2, 3): 1}, {(9, 3): 1}),
    ([([1, 2, 3], 3)], [2], (1, 2), {(1, 2): 3, (2, 3): 3}, {(9, 3): 3}),
    ([([5, 5, 5], 1)], [2], (5, 5), {(5, 5): 2}, {(9, 5): 1}),
    ([([4, 1, 2, 3, 1, 2], 2)], [2, 3], (1, 2),
     {(4, 1): 2, (1, 2): 4, (2, 3): 2, (3, 1): 2, (4, 1, 2): 2, (1, 2, 3): 2, (2, 3, 1): 2, (3, 1, 2): 2},
     {(4, 9): 2, (9, 3): 2, (3, 9): 2, (4, 9, 3): 2, (9, 3, 9): 2}),
    ([([1, 2], 1), ([1, 2, 7], 2), ([7, 7], 5)], [2], (1, 2), {(1, 2): 3, (2, 7): 2}, {(9, 7): 2}),
    ([([6, 1, 2, 6], 1)], [1, 2], (1, 2), {(6, 1): 1, (1, 2): 1, (2, 6): 1, (1,): 1, (2,): 1},
     {(6, 9): 1, (9, 6): 1, (9,): 1}),
], ids=["example", "weighted", "overlap", "two-lengths", "untouched-entry", "unigrams"])
def test_diff_records_the_changed_windows(worker, tmp_path, entries, n_values, key, old, new):
    worker.ok(req_init(entries, n_values), "ack")
    part = tmp_path / "part"
    worker.ok(req_apply(list(key), 9, use_diff=True, buckets=64, part_dir=part), "apply")
    records, _, buckets = read_diff(part)
    assert buckets == 64
    assert records == {"old": as_records(old), "new": as_records(new)}
    # The model computes the same deltas.
    o, n = Counter(), Counter()
    for t, f in entries:
        diff_windows(tuple(t), f, key, 9, n_values, o, n)
    assert (o, n) == (Counter(old), Counter(new))


@pytest.mark.parametrize("buckets", [1, 2, 8, 64, 1024])
def test_diff_without_the_key_writes_only_the_manifest(worker, tmp_path, buckets):
    worker.ok(req_init([([1, 2, 3], 1)], [2]), "ack")
    part = tmp_path / "part"
    worker.ok(req_apply([3, 1], 9, use_diff=True, buckets=buckets, part_dir=part), "apply")
    width = (buckets + 7) // 8
    assert sorted(p.name for p in part.iterdir()) == ["diff_manifest.bin"]
    assert (part / "diff_manifest.bin").read_bytes() == b"TXMF" + u32(buckets) + bytes(2 * width)


def test_manifest_size_for_64_buckets(worker, tmp_path):
    worker.ok(req_init([], [2]), "ack")
    worker.ok(req_apply([1, 2], 9, use_diff=True, buckets=64, part_dir=tmp_path), "apply")
    assert (tmp_path / "diff_manifest.bin").stat().st_size == 24


def test_no_files_without_diff(worker, tmp_path):
    worker.ok(req_init([([1, 2, 3], 1)], [2]), "ack")
    (tmp_path / "part").mkdir()
    worker.ok(req_apply([1, 2], 9, use_diff=False, buckets=64, part_dir=tmp_path / "part"), "apply")
    assert list((tmp_path / "part").iterdir()) == []


def test_one_bucket_holds_everything(worker, tmp_path):
    worker.ok(req_init([([1, 2, 3, 1, 2], 1)], [2, 3]), "ack")
    part = tmp_path / "part"
    worker.ok(req_apply([1, 2], 9, use_diff=True, buckets=1, part_dir=part), "apply")
    assert sorted(p.name for p in part.iterdir()) == ["diff_manifest.bin", "new_0.bin", "old_0.bin"]
    assert (part / "diff_manifest.bin").read_bytes() == b"TXMF" + u32(1) + b"\x01\x01"


def test_workers_of_a_round_share_bucket_indices(spawn, tmp_path):
    shared = [([1, 2, 3, 4, 5, 1, 2], 1), ([6, 1, 2, 7], 2), ([1, 2, 1, 2, 8], 1)]
    shards = [shared + [([9, 9, 1, 2], 1)], [([3, 3], 1)] + shared]
    seen = []
    for i, entries in enumerate(shards):
        w = spawn()
        w.ok(req_init(entries, [2, 3]), "ack")
        w.ok(req_apply([1, 2], 500, use_diff=True, buckets=256, part_dir=tmp_path / f"w{i}"), "apply")
        seen.append(read_diff(tmp_path / f"w{i}")[1])
    for side in ("old", "new"):
        a, b = seen[0][side], seen[1][side]
        common = a.keys() & b.keys()
        assert len(common) >= 5
        assert {k: a[k] for k in common} == {k: b[k] for k in common}
        # With 256 buckets a shared hash cannot be a constant.
        assert len(set(a.values())) > 1


# ---------------------------------------------------------------------------
# Broken input ends the loop with the error on stderr.

REQ = "[ipc:worker:req] "
EOF_ERR = "failed to fill whole buffer"


@pytest.mark.parametrize("data, message", [
    (b"", REQ + "read len failed: " + EOF_ERR),
    (frame(req_preprocess(["a"])), REQ + "read len failed: " + EOF_ERR),
    (b"\x05\x00\x00", REQ + "read len failed: " + EOF_ERR),
    (u64(100) + bytes(10), REQ + "read body failed (want 100 bytes): " + EOF_ERR),
    (u64(2**62) + b"\x02\x00\x00\x00", REQ + "read body failed (want 4611686018427387904 bytes): " + EOF_ERR),
    (frame(b""), REQ + "deserialize failed: io error: unexpected end of file"),
    (frame(b"\x02\x00\x00"), REQ + "deserialize failed: io error: unexpected end of file"),
    (frame(u32(15)), REQ + "deserialize failed: invalid value: integer `15`, expected variant index 0 <= i < 15"),
    (frame(u32(0xFFFFFFFF)),
     REQ + "deserialize failed: invalid value: integer `4294967295`, expected variant index 0 <= i < 15"),
    (frame(req_apply([1, 2], 9, recompute=2)),
     REQ + "deserialize failed: invalid u8 while decoding bool, expected 0 or 1, found 2"),
    (frame(req_apply([1, 2], 9, use_diff=7)),
     REQ + "deserialize failed: invalid u8 while decoding bool, expected 0 or 1, found 7"),
    (frame(req_preprocess([b"ok", b"a\xffb"])), REQ + "deserialize failed: string is not valid utf8: "),
    (frame(u32(1) + u64(1) + u64(2) + b"\xc3"), REQ + "deserialize failed: io error: unexpected end of file"),
    (frame(u32(0) + u64(2**60) + ids([1, 2]) + u32(1)),
     REQ + "deserialize failed: io error: unexpected end of file"),
    (frame(u32(1) + u64(2**60) + string("a")), REQ + "deserialize failed: io error: unexpected end of file"),
    (frame(u32(0) + u64(1) + u64(2**61) + u32(1)), REQ + "deserialize failed: io error: unexpected end of file"),
    (frame(u32(1) + u64(1) + u64(2**62)), REQ + "deserialize failed: io error: unexpected end of file"),
], ids=["nothing", "between-frames", "short-length", "short-body", "huge-length", "empty-body", "short-variant",
        "variant-6", "variant-max", "bool-2", "bool-7", "bad-utf8", "cut-string", "huge-entry-count",
        "huge-line-count", "huge-token-count", "huge-string"])
def test_broken_input_ends_the_worker(spawn, data, message):
    worker = spawn(limit_memory=True)
    worker.send_raw(data)
    # Whatever made it through in full was answered first.
    if data.startswith(frame(req_preprocess(["a"]))):
        assert worker.recv()[0] == "pre_stats"
    status, err = worker.finish()
    assert status != 0
    assert "ValueError: " + message in err
    assert "Traceback" in err


@pytest.mark.parametrize("setup", [[], [req_init([([1, 2], 1)], [2]), req_stats()]], ids=["fresh", "after-work"])
def test_closed_input_after_replies(worker, setup):
    for body in setup:
        assert worker.ask(body)[0] != "error"
    status, err = worker.finish()
    assert status != 0
    assert "ValueError: " + REQ + "read len failed: " + EOF_ERR in err


def test_trailing_bytes_after_the_fields_are_ignored(worker):
    worker.ok(req_init([([1, 2, 1, 2], 1)], [2]) + b"junk", "ack")
    assert worker.ask(req_stats() + b"\x01\x02\x03") == ("stats", {(1, 2): (2, 2), (2, 1): (1, 1)})
    assert worker.ask(req_dump() + bytes(9)) == ("entries", [((1, 2, 1, 2), 1)])
    assert worker.ask(req_shutdown() + b"\xff") == ("ack", None)
    assert worker.finish()[0] == 0


def test_errors_keep_the_loop_going(worker):
    for _ in range(3):
        assert worker.ask(req_stats())[0] == "error"
        assert worker.ask(req_init([], [0]))[0] == "error"
    worker.ok(req_init([([1, 1], 2)], [2]), "ack")
    assert worker.ask(req_apply([], 3))[0] == "error"
    assert worker.ok(req_stats(), "stats") == {(1, 1): (2, 2)}
    assert worker.ask(req_shutdown()) == ("ack", None)
    assert worker.finish()[0] == 0


# ---------------------------------------------------------------------------
# A slice of the real corpus over two workers against a pure-Python model.

CORPUS_LINES = 3000
CORPUS_N = [2, 3, 4, 5, 6]


@pytest.fixture(scope="module")
def real_text():
    """(lines, entries as {token tuple: freq} in first-seen order, vocab)."""
    lines = real_lines(CORPUS_LINES)
    syms = [symbols(line) for line in lines if line.strip()]
    vocab = {s: i for i, s in enumerate(sorted({s for ss in syms for s in ss}, key=str.encode))}
    entries = Counter(tuple(vocab[s] for s in ss) for ss in syms)
    return lines, entries, vocab


def start_pair(spawn, entries):
    items = list(entries.items())
    workers = [spawn(), spawn()]
    for i, w in enumerate(workers):
        w.ok(req_init(items[i::2], CORPUS_N), "ack")
    return workers


def all_windows(entries):
    c = Counter()
    for t, f in entries.items():
        windows(t, CORPUS_N, f, c)
    return c


def summed(replies):
    total = Counter()
    for stats in replies:
        for k, (f, s) in stats.items():
            total[k] += f
            assert s == (len(k) - 1) * f
    return total


def test_corpus_preprocess_matches_the_model(worker, real_text):
    lines, _, _ = real_text
    got = worker.ok(req_preprocess(lines), "pre_stats")
    assert Counter({tuple(s): n for s, n in got}) == Counter(tuple(symbols(line)) for line in lines)


def test_corpus_stats_of_two_workers_sum_to_a_recount(spawn, real_text):
    _, entries, _ = real_text
    workers = start_pair(spawn, entries)
    total = summed(w.ok(req_stats(), "stats") for w in workers)
    want = all_windows(entries)
    assert total == want
    assert sum(1 for f in want.values() if f == 1) > 0 and sum(1 for f in want.values() if f >= 2) > 0


class Ranking:
    """The next merge: highest score, then the longer key, then the greater
    id at the first difference, among keys seen at least twice. A lazy heap,
    since rescanning every key each step would dominate the test."""

    def __init__(self, stats):
        self.stats = stats
        self.heap = [(self.rank(k, f), k) for k, f in stats.items() if f >= 2]
        heapq.heapify(self.heap)

    @staticmethod
    def rank(k, f):
        return -(len(k) - 1) * f, -len(k), tuple(-x for x in k)

    def changed(self, keys):
        for k in keys:
            f = self.stats[k]
            if f >= 2:
                heapq.heappush(self.heap, (self.rank(k, f), k))

    def best(self):
        while True:
            r, k = self.heap[0]
            if self.rank(k, self.stats[k]) == r:
                return k
            heapq.heappop(self.heap)


def test_corpus_merges_on_two_workers_match_the_model(spawn, real_text, tmp_path):
    _, entries, vocab = real_text
    model = Counter(entries)
    workers = start_pair(spawn, model)
    stats = all_windows(model)
    ranking = Ranking(stats)
    # Entries as strings of one character per id: a substring test skips
    # the many entries a merge does not touch.
    as_text = {t: "".join(map(chr, t)) for t in model}
    next_id = len(vocab)
    for step in range(30):
        key = ranking.best()
        key_text = "".join(map(chr, key))
        old, new, merged = Counter(), Counter(), Counter()
        for t, f in model.items():
            if key_text in as_text[t]:
                t2 = diff_windows(t, f, key, next_id, CORPUS_N, old, new)
                as_text.setdefault(t2, "".join(map(chr, t2)))
                merged[t2] += f
            else:
                merged[t] += f
        model = merged
        # Kept current by the model's own deltas; a slip in them would
        # leave the recount at the end disagreeing.
        stats.subtract(old)
        stats.update(new)
        ranking.changed(old.keys() | new.keys())
        counts, records, placed = [], {"old": Counter(), "new": Counter()}, {"old": {}, "new": {}}
        for i, w in enumerate(workers):
            part = tmp_path / f"s{step}w{i}"
            counts.append(w.ok(req_apply(list(key), next_id, use_diff=True, buckets=64, part_dir=part), "apply"))
            recs, bucket_of, _ = read_diff(part)
            for side in ("old", "new"):
                for k, (f, s) in recs[side].items():
                    assert s == (len(k) - 1) * f
                    records[side][k] += f
                    assert placed[side].setdefault(k, bucket_of[side][k]) == bucket_of[side][k]
        assert records == {"old": old, "new": new}, f"step {step} key {key}"
        # Entries equal across the two shards stay apart, so the shards
        # together hold at least the model's distinct entries.
        assert sum(counts) >= len(model)
        next_id += 1
    dumps = [w.ok(req_dump(), "entries") for w in workers]
    for d, n in zip(dumps, counts):
        assert len(d) == n and len({t for t, _ in d}) == n
    combined = Counter()
    for d in dumps:
        for t, f in d:
            combined[t] += f
    assert combined == model
    stats = {k: f for k, f in stats.items() if f}
    assert summed(w.ok(req_stats(), "stats") for w in workers) == stats == all_windows(model)
