"""Multi-process training against single-process training.

For the same corpus and options, multi_process=True must write the directory
that multi_process=False writes, byte for byte: in every coordinator mode
(chosen by environment switches read during the call), for any worker count
and through every entry point. A run whose workers die or misbehave must end
in a clear ValueError with its processes reaped, its temporary directories
removed and MP_PY_WORKER as it was.

Misbehaving workers are staged without touching the module: the workers run
`import tarvex_rs` with the inherited environment, so a stand-in tarvex_rs.py
first on PYTHONPATH is what they import (this process already holds the real
one). The stand-in relays every frame to a real worker and misbehaves on cue.
"""
import json
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import tarvex_rs
from real_text import real_lines

TIMEOUT = 300
TEMP_PREFIXES = ("tx_apply_", "tx_tok_buckets_")
WORKER_CODE = "import tarvex_rs as m; m._run_worker()"

# Every switch the coordinator reads; none may leak in from the caller's
# environment and change the mode a test means to run.
SWITCHES = ["MP_USE_HEAP", "MP_FULL_RECOMPUTE", "MP_NO_INCREMENTAL", "MP_LOW_MEM", "MP_NO_DIFF",
            "MP_RECOMP_EVERY", "MP_FORCE_INCREMENTAL", "MP_BUCKETS", "MP_BUCKET_BATCH", "VERIFY_STATS_MP",
            "VERIFY_STATS_MP_VERBOSE", "FINAL_REBUILD_GLOBAL_STATS", "WORKER_THREADS", "MP_RAY_ADDRESS"]

MODES = {
    "incremental": {},
    "heap": {"MP_USE_HEAP": "1"},
    "full-recompute": {"MP_FULL_RECOMPUTE": "1"},
    "low-mem": {"MP_LOW_MEM": "1"},
    "no-diff": {"MP_NO_DIFF": ""},  # present is on, whatever the value
    "recount-every-3": {"MP_RECOMP_EVERY": "3"},
    "force-incremental": {"MP_FORCE_INCREMENTAL": "1"},
    "force-incremental-no-diff": {"MP_FORCE_INCREMENTAL": "1", "MP_NO_DIFF": "1"},
    # Each step's changes through bucket files instead of the replies.
    "bucket-files": {"MP_BUCKETS": "64"},
    "final-recount": {"FINAL_REBUILD_GLOBAL_STATS": "1"},
}
# What the run reports of the mode it took; equal directories alone would
# not show that a switch was read at all.
SHOWN = {
    "incremental": "use_incremental=true mp_use_heap=false",
    "heap": "use_incremental=true mp_use_heap=true",
    "full-recompute": "use_incremental=false mp_use_heap=false",
    "low-mem": "use_incremental=false mp_use_heap=false",
    "no-diff": "use_incremental=false mp_use_heap=false",
    "recount-every-3": "use_incremental=true mp_use_heap=false",
    "force-incremental": "use_incremental=true mp_use_heap=false",
    "force-incremental-no-diff": "use_incremental=true mp_use_heap=false",
    "bucket-files": "use_incremental=true mp_use_heap=false",
    "final-recount": "use_incremental=true mp_use_heap=false",
}


# ---------------------------------------------------------------------------
# Corpora.


def _lcg(seed):
    # Deterministic without Python's hash seed or random module version.
    x = seed
    while True:
        x = (x * 1103515245 + 12345) % (1 << 31)
        yield x >> 8


def _lines(make_word, count, seed):
    r = _lcg(seed)
    return [" ".join(make_word(r) for _ in range(1 + next(r) % 5)) for _ in range(count)]


ABC_WORDS = ["abc", "ab", "bc", "abcbc", "xabc", "abcx", "ca", "c", "abab", "bcbc"]

# Small alphabets make keys that overlap themselves ("aaa", "abab"), where
# the leftmost-first rule decides what a merge leaves behind in each shard,
# and words that share pieces ("abc" can be built from a, b, c or from ab
# or bc, whichever comes first). Each trains until no key is seen twice:
# dozens of merges.
SMALL = {
    "runs": _lines(lambda r: "a" * (1 + next(r) % 9), 120, 1),
    "alternating": _lines(lambda r: "".join("ab"[next(r) % 2] for _ in range(1 + next(r) % 6)), 120, 2),
    "abc": _lines(lambda r: ABC_WORDS[next(r) % len(ABC_WORDS)], 120, 3),
}

# The slice of real text runs with 64 diff buckets: at the default 1024 a step
# writes and reads thousands of small files, which buys nothing here (the
# small corpora keep the default) and costs most of the run time.
REAL_LINES = 1500
REAL_OPTIONS = {"aim_token_num": 300}
# The default path; the bucket-file path is a mode of its own.
REAL_ENV = {}


class Corpus:
    def __init__(self, base, name, lines, options, env):
        self.lines, self.options, self.env = list(lines), options, env
        self.file = base / f"{name}.txt"
        self.file.write_text("".join(l + "\n" for l in self.lines), encoding="utf-8")
        self.parquet = base / f"{name}.parquet"
        pq.write_table(pa.table({"text": pa.array(self.lines, type=pa.string())}), str(self.parquet))


class Corpora:
    """Each corpus written once, its single-process directory trained once."""

    def __init__(self, base):
        self.base = base
        self._corpora = {}
        self._references = {}

    def get(self, name):
        if name not in self._corpora:
            if name == "real":
                c = Corpus(self.base, name, real_lines(REAL_LINES), REAL_OPTIONS, REAL_ENV)
            else:
                c = Corpus(self.base, name, SMALL[name], {}, {})
            self._corpora[name] = c
        return self._corpora[name]

    def reference(self, name):
        if name not in self._references:
            out = self.base / f"{name}-single"
            tarvex_rs.train_to_hf(str(self.get(name).file), str(out), multi_process=False, **self.get(name).options)
            self._references[name] = files_of(out)
        return self._references[name]


@pytest.fixture(scope="module")
def corpora(tmp_path_factory):
    return Corpora(tmp_path_factory.mktemp("corpora"))


# ---------------------------------------------------------------------------
# Running and comparing.

ENTRIES = {
    "file": lambda c, out, **kw: tarvex_rs.train_to_hf(str(c.file), str(out), **kw),
    "iter": lambda c, out, **kw: tarvex_rs.train_to_hf_iter(iter(c.lines), str(out), **kw),
    "parquet": lambda c, out, **kw: tarvex_rs.train_to_hf_parquet(str(c.parquet), str(out), text_column="text", **kw),
}


def files_of(out):
    return {str(p.relative_to(out)): p.read_bytes() for p in sorted(Path(out).rglob("*")) if p.is_file()}


def assert_same_directory(out, want):
    got = files_of(out)
    assert sorted(got) == sorted(want)
    differing = [name for name in want if got[name] != want[name]]
    if "vocab.json" in differing:
        mine = set(json.loads(got["vocab.json"]))
        theirs = set(json.loads(want["vocab.json"]))
        pytest.fail(f"{differing} differ; tokens only in the multi-process vocab: {sorted(mine - theirs)[:20]}, "
                    f"only in the single-process one: {sorted(theirs - mine)[:20]}")
    assert not differing, f"{differing} differ"


def children():
    """(pid, state, command line) of every process whose parent is this one."""
    me = os.getpid()
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{d}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if int(fields[1]) == me:
            out.append((int(d), fields[0], cmd))
    return out


def assert_no_children():
    # Reaping is part of the call, but a process seen a moment before its
    # parent's wait returned may still be listed: a short grace, no more.
    deadline = time.monotonic() + 5
    while (left := children()) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not left, f"processes left behind: {left}"


def leftovers(temp):
    return sorted(p.name for p in temp.iterdir() if p.name.startswith(TEMP_PREFIXES))


@pytest.fixture(autouse=True)
def temp(tmp_path, monkeypatch):
    """A TMPDIR of the test's own, and no mode switch from outside."""
    for name in SWITCHES:
        monkeypatch.delenv(name, raising=False)
    d = tmp_path / "tmp"
    d.mkdir()
    monkeypatch.setenv("TMPDIR", str(d))
    return d


def set_env(monkeypatch, env):
    for k, v in env.items():
        monkeypatch.setenv(k, v)


def train_mp(entry, corpus, out, temp, **kwargs):
    """A multi-process run that must succeed and leave nothing behind."""
    ENTRIES[entry](corpus, out, multi_process=True, **{**corpus.options, **kwargs})
    assert_no_children()
    assert leftovers(temp) == []


# ---------------------------------------------------------------------------
# The same directory as single-process training.


@pytest.mark.parametrize("name", sorted(SMALL))
def test_small_corpora_train_dozens_of_merges(corpora, name):
    # A corpus that stopped early would leave the mode tests comparing
    # next to nothing.
    vocab = json.loads(corpora.reference(name)["vocab.json"])
    merged = [t for t in vocab if len(t) > 1 and not t.startswith("<")]
    assert len(merged) >= 24


@pytest.mark.parametrize("mode", sorted(MODES))
@pytest.mark.parametrize("name", ["real", *sorted(SMALL)])
def test_every_mode_writes_the_single_process_directory(corpora, tmp_path, temp, monkeypatch, capfd, name, mode):
    corpus = corpora.get(name)
    want = corpora.reference(name)
    set_env(monkeypatch, {**corpus.env, **MODES[mode]})
    capfd.readouterr()
    train_mp("file", corpus, tmp_path / "out", temp, num_workers=2)
    assert_same_directory(tmp_path / "out", want)
    err = capfd.readouterr().err
    shown = re.findall(r"\[train_mp\] step=0 stats_len=\d+ heap_len=\d+ (use_incremental=\w+ mp_use_heap=\w+) ", err)
    assert shown == [SHOWN[mode]]
    # The final recount is the workers' own.
    assert ("[train_mp] final stats recount keys=" in err) == (mode == "final-recount")


# A full recount per step on real text is the slow path: the real-text slice
# takes it once, in the mode test above.
@pytest.mark.parametrize("workers", [1, 3])
@pytest.mark.parametrize(
    "name, mode",
    [("real", "incremental"), ("real", "heap")]
    + [(name, mode) for name in sorted(SMALL) for mode in ("incremental", "full-recompute")],
)
def test_every_worker_count_writes_the_single_process_directory(corpora, tmp_path, temp, monkeypatch, name, mode,
                                                                workers):
    corpus = corpora.get(name)
    want = corpora.reference(name)
    set_env(monkeypatch, {**corpus.env, **MODES[mode]})
    train_mp("file", corpus, tmp_path / "out", temp, num_workers=workers)
    assert_same_directory(tmp_path / "out", want)


@pytest.mark.parametrize("mode", ["incremental", "heap"])
@pytest.mark.parametrize("entry", ["iter", "parquet"])
@pytest.mark.parametrize("name", ["real", "abc"])
def test_every_entry_point_writes_the_single_process_directory(corpora, tmp_path, temp, monkeypatch, name, entry,
                                                               mode):
    corpus = corpora.get(name)
    want = corpora.reference(name)
    set_env(monkeypatch, {**corpus.env, **MODES[mode]})
    train_mp(entry, corpus, tmp_path / "out", temp, num_workers=2)
    assert_same_directory(tmp_path / "out", want)


@pytest.mark.parametrize(
    "env",
    [{"MP_BUCKETS": "1"}, {"MP_BUCKETS": "100"}, {"MP_BUCKETS": "5000"}, {"MP_BUCKET_BATCH": "1"},
     {"MP_BUCKETS": "64", "MP_BUCKET_BATCH": "3"}, {"MP_BUCKETS": "64", "MP_USE_HEAP": "1", "MP_BUCKET_BATCH": "7"}],
    ids=["buckets-1", "buckets-100", "buckets-5000", "batch-1", "buckets-64-batch-3", "heap-buckets-64-batch-7"],
)
def test_bucket_settings_do_not_reach_the_result(corpora, tmp_path, temp, monkeypatch, env):
    # The bucket count only partitions the diff records and the batch only
    # paces the fold; each key's net change is the same either way.
    corpus = corpora.get("alternating")
    set_env(monkeypatch, env)
    train_mp("file", corpus, tmp_path / "out", temp, num_workers=3)
    assert_same_directory(tmp_path / "out", corpora.reference("alternating"))


EDGE_CASES = {
    # Workers start and answer, but no merge is asked of them.
    "no-merges": (SMALL["abc"], {"num_merges": 0}, {}, 2),
    # Fewer distinct entries than workers: only two get a shard.
    "fewer-entries-than-workers": (["abab abab", "abab abab", "cdcd cd"], {}, {}, 3),
    "one-entry": (["aaaa bbbb aaaa bbbb aaaa"], {}, {"MP_USE_HEAP": "1"}, 4),
    # Every window is seen once: the first selection finds nothing.
    "no-candidates": (["abcdefg", "hijklmn"], {}, {}, 2),
    "aim-reached": (SMALL["alternating"], {"aim_token_num": 20}, {}, 2),
    "aim-reached-full-recompute": (SMALL["alternating"], {"aim_token_num": 20}, {"MP_FULL_RECOMPUTE": "1"}, 2),
    "merge-cap": (SMALL["runs"], {"num_merges": 7, "aim_token_num": 0}, {"MP_LOW_MEM": "1"}, 2),
    "one-per-processor": (SMALL["abc"], {}, {}, 0),
    "n-3-to-4": (SMALL["abc"], {"n_min": 3, "n_max": 4}, {"MP_USE_HEAP": "1"}, 2),
    "token-rules": (SMALL["abc"], {"max_token_chars": 3, "max_token_words": 1}, {"MP_RECOMP_EVERY": "2"}, 3),
    # The heap leaves cross-word keys out until the vocabulary reaches the
    # threshold, then has to take them in.
    "real-cross-word-start": ("real", {"aim_token_num": 250, "cross_word_start_vocab": 180},
                              {"MP_USE_HEAP": "1", "MP_BUCKETS": "64"}, 2),
    "real-punctuation": ("real", {"aim_token_num": 250, "forbid_punct_tokens": True,
                                  "allow_word_final_punct_tokens": True, "forbid_incomplete_cross_word": True},
                         {"MP_BUCKETS": "64"}, 3),
}


@pytest.mark.parametrize("case", sorted(EDGE_CASES))
def test_edge_cases_write_the_single_process_directory(tmp_path, temp, monkeypatch, case):
    lines, options, env, workers = EDGE_CASES[case]
    if lines == "real":
        lines = real_lines(REAL_LINES)
    corpus = Corpus(tmp_path, "corpus", lines, options, env)
    tarvex_rs.train_to_hf(str(corpus.file), str(tmp_path / "single"), multi_process=False, **options)
    set_env(monkeypatch, env)
    train_mp("file", corpus, tmp_path / "multi", temp, num_workers=workers)
    assert_same_directory(tmp_path / "multi", files_of(tmp_path / "single"))
    if options.get("num_merges") == 0:
        vocab = json.loads((tmp_path / "multi" / "vocab.json").read_text(encoding="utf-8"))
        assert all(len(t) == 1 for t in vocab if not t.startswith("<"))


@pytest.mark.parametrize("where", ["given", "unset"])
def test_temp_directory_choice(corpora, tmp_path, temp, monkeypatch, where):
    corpus = corpora.get("abc")
    if where == "unset":
        # The per-step directories then go to /dev/shm (preprocessing to the
        # system's temporary directory), named after this process.
        monkeypatch.delenv("TMPDIR")
        bases = [Path("/dev/shm"), Path("/tmp")]
    else:
        bases = [temp / "given"]
        bases[0].mkdir()
        monkeypatch.setenv("TMPDIR", str(bases[0]))
    ENTRIES["file"](corpus, tmp_path / "out", multi_process=True, num_workers=2)
    assert_same_directory(tmp_path / "out", corpora.reference("abc"))
    assert_no_children()
    mine = [p for base in bases if base.is_dir() for p in base.iterdir()
            if p.name.startswith(TEMP_PREFIXES) and f"_{os.getpid()}_" in p.name]
    assert mine == []


# ---------------------------------------------------------------------------
# The coordinator's statistics against a recount.


def test_kept_statistics_match_a_recount_after_every_step(tmp_path):
    corpus = Corpus(tmp_path, "corpus", real_lines(REAL_LINES), {}, {})
    log = tmp_path / "run.log"
    env = {k: v for k, v in os.environ.items() if k not in SWITCHES and not k.startswith("LOG_")}
    env.update(VERIFY_STATS_MP="1", VERIFY_STATS_MP_VERBOSE="1", LOG_LEVEL="debug", LOG_FILE=str(log),
               MP_BUCKETS="64")
    code = ("import sys, tarvex_rs\n"
            "tarvex_rs.train_to_hf(sys.argv[1], sys.argv[2], multi_process=True, num_workers=3, "
            "num_merges=250, aim_token_num=0)\n")
    r = subprocess.run([sys.executable, "-c", code, str(corpus.file), str(tmp_path / "out")], cwd=tmp_path,
                       env=env, capture_output=True, text=True, timeout=TIMEOUT)
    assert r.returncode == 0, r.stderr[-2000:]
    text = log.read_text(encoding="utf-8")
    assert len(re.findall(r"\]\[merge\] +\d+: ", text)) == 250
    # Each verified step asks the workers for a fresh count.
    assert text.count("[proc_pool] stats broadcast workers=3") > 250
    differences = re.findall(r"^.*\[verify_mp\].*$", text, re.M)
    assert differences == []


# ---------------------------------------------------------------------------
# Faults.

STAND_IN = r'''
"""Stand-in for tarvex_rs in worker processes: relays each request to a real
worker and its reply back, and misbehaves at the AT-th request of kind CUE."""
import os
import struct
import subprocess
import sys

CUE, WHAT, AT = {cue!r}, {what!r}, {at!r}
MARK = {mark!r}
# The real worker imports the real module: this directory leaves its path.
REAL_ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(
    p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p and p != MARK))
# A cue names the requests of one purpose on every path: "init" a worker's
# start (Init, Load of its part of the corpus file, the first Texts streamed
# to it, or the parquet Rows it reads), "stats" a count
# (Stats, or CountFloor on the default path), "apply" a merge step
# (ApplyMerge, or Merge), "dump" the end of the run (Dump, or Totals).
KINDS = {{"init": {{0, 10, 12, 14}}, "preprocess": {{1}}, "stats": {{2, 7}}, "apply": {{3, 6}}, "dump": {{4, 9}},
         "shutdown": {{5}}, "count": {{8}}, "load": {{10, 14}}, "alphabet": {{11}}}}


def read_frame(f):
    head = f.read(8)
    if len(head) < 8:
        return None
    (n,) = struct.unpack("<Q", head)
    body = f.read(n)
    return body if len(body) == n else None


def write_frame(f, body):
    f.write(struct.pack("<Q", len(body)) + body)
    f.flush()


def error(message):
    b = message.encode()
    return struct.pack("<IQ", 5, len(b)) + b


def part_dir(body):
    # u32 variant, key (u64 n + n u32), u32 new_id, two bools, u64 buckets,
    # then the directory as u64 length + bytes.
    (n,) = struct.unpack_from("<Q", body, 4)
    at = 4 + 8 + 4 * n + 4 + 2 + 8
    (length,) = struct.unpack_from("<Q", body, at)
    return body[at + 8:at + 8 + length].decode()


def load_path(body):
    # u32 variant, then the corpus file as u64 length + bytes; a Rows
    # request's files come as a list (u64 count first): its first file.
    at = 12 if struct.unpack_from("<I", body)[0] == 14 else 4
    (length,) = struct.unpack_from("<Q", body, at)
    return body[at + 8:at + 8 + length].decode()


def rewrite_parquet(path):
    # The same rows, other texts: a different file from the one planned.
    import pyarrow.parquet as pq
    table = pq.read_table(path)
    texts = [None if t is None else t[::-1] + " changed" for t in table.column(0).to_pylist()]
    pq.write_table(table.set_column(0, table.schema.field(0), [texts]), path)


def spoil_a_diff_file(d):
    with open(os.path.join(d, "diff_manifest.bin"), "rb") as f:
        data = f.read()
    assert data[:4] == b"TXMF", data[:4]
    (buckets,) = struct.unpack_from("<I", data, 4)
    size = (buckets + 7) // 8
    for kind, bits in (("old", data[8:8 + size]), ("new", data[8 + size:8 + 2 * size])):
        for b in range(buckets):
            if bits[b // 8] >> (b % 8) & 1:
                os.truncate(os.path.join(d, f"{{kind}}_{{b}}.bin"), 5)
                return
    raise AssertionError("the manifest announces no file")


def _run_worker():
    inp, out = sys.stdin.buffer, sys.stdout.buffer
    real = None
    seen = 0
    try:
        while (body := read_frame(inp)) is not None:
            cue = struct.unpack_from("<I", body)[0] in KINDS[CUE] and (seen := seen + 1) == AT
            if cue and WHAT == "error":
                write_frame(out, error("x"))
                continue
            if cue and WHAT == "unreadable":
                # The corpus file is gone before this worker reads its part.
                try:
                    os.replace(load_path(body), load_path(body) + ".gone")
                except FileNotFoundError:
                    pass
            if cue and WHAT == "rewrite":
                rewrite_parquet(load_path(body))
            if cue and WHAT in ("grow", "flip"):
                # The corpus file changes before this worker reads its part:
                # a line more, or one byte of its part changed in place.
                path = load_path(body)
                if WHAT == "grow":
                    with open(path, "a") as f:
                        f.write("one more line\n")
                else:
                    begin = struct.unpack_from("<Q", body, 4 + 8 + len(path.encode()) + 8)[0]
                    with open(path, "r+b") as f:
                        f.seek(begin)
                        first = f.read(1)
                        f.seek(begin)
                        f.write(b"Q" if first != b"Q" else b"R")
            if cue and WHAT == "exit":
                return
            if real is None:
                real = subprocess.Popen([sys.executable, "-c", {worker_code!r}, MARK], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, env=REAL_ENV)
            write_frame(real.stdin, body)
            reply = read_frame(real.stdout)
            if reply is None:
                return
            if cue and WHAT == "spoil":
                spoil_a_diff_file(part_dir(body))
            if cue and WHAT == "gone":
                # Answers, but takes no further request: the input closes first.
                os.dup2(os.open(os.devnull, os.O_RDONLY), 0)
                write_frame(out, reply)
                return
            write_frame(out, reply)
    except BrokenPipeError:
        pass
    finally:
        if real is not None:
            real.kill()
            real.wait()
'''


@pytest.fixture
def stand_in(tmp_path, monkeypatch, process_env):
    """Installs the stand-in for the workers; yields a function that says
    what it does. Afterwards no relayed worker (marked by the directory's
    path in its command line) may still run."""
    d = tmp_path / "stand_in"
    d.mkdir()
    mark = str(d)
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(filter(None, [mark, os.environ.get("PYTHONPATH")])))

    def install(cue, what, at):
        source = STAND_IN.format(cue=cue, what=what, at=at, mark=mark, worker_code=WORKER_CODE)
        (d / "tarvex_rs.py").write_text(source, encoding="utf-8")

    yield install
    stray = []
    for p in os.listdir("/proc"):
        try:
            with open(f"/proc/{p}/cmdline", "rb") as f:
                if mark.encode() in f.read().split(b"\0"):
                    stray.append(int(p))
        except OSError:
            continue
    assert stray == [], "relayed workers still running"


def fails_cleanly(call, temp, process_env, out):
    """Runs a call that must fail; checks what it leaves behind and returns
    the error message."""
    before = process_env.get("MP_PY_WORKER")
    with pytest.raises(ValueError) as e:
        call()
    assert process_env.get("MP_PY_WORKER") == before
    assert_no_children()
    assert leftovers(temp) == []
    assert not out.exists()
    return str(e.value)


READ_FAILED = "read len failed: failed to fill whole buffer"


@pytest.mark.parametrize(
    "cue, what, at, entry, mode, before, expected",
    [
        ("init", "error", 1, "iter", "incremental", None, re.escape('worker 0 init failed: Error("x")')),
        # train_to_hf's workers start by reading their parts of the file,
        # all at once.
        ("init", "error", 1, "file", "heap", "x", r'worker [01] init failed: Error\("x"\)'),
        ("init", "exit", 1, "iter", "incremental", "0", re.escape(f"[ipc:worker:0:load] {READ_FAILED}")),
        ("init", "exit", 1, "file", "incremental", None, rf"\[ipc:worker:[01]:load\] {READ_FAILED}"),
        # Both workers fail the same broadcast; the first reply to arrive
        # is the one reported.
        ("stats", "exit", 1, "iter", "incremental", None, rf"\[ipc:worker:[01]:stats\] {READ_FAILED}"),
        ("stats", "error", 3, "file", "full-recompute", None, re.escape('unexpected stats reply: Error("x")')),
        ("stats", "exit", 2, "iter", "recount-every-3", None, rf"\[ipc:worker:[01]:stats\] {READ_FAILED}"),
        ("apply", "exit", 3, "file", "incremental", None, re.escape(f"[ipc:worker:0:apply] {READ_FAILED}")),
        ("apply", "exit", 3, "iter", "low-mem", None, re.escape(f"[ipc:worker:0:apply] {READ_FAILED}")),
        ("apply", "error", 3, "iter", "heap", None, re.escape("worker 0: x")),
        # Answered the last request and gone when the next one is sent.
        ("apply", "gone", 3, "iter", "incremental", None,
         re.escape("send to worker 0 failed: Broken pipe (os error 32)")),
        ("apply", "gone", 1, "file", "full-recompute", None,
         re.escape("send to worker 0 failed: Broken pipe (os error 32)")),
        ("dump", "exit", 1, "iter", "incremental", None, rf"\[ipc:worker:(0:)?dump\] {READ_FAILED}"),
        ("dump", "error", 1, "iter", "incremental", None, r"worker [01]: x"),
        ("dump", "error", 1, "iter", "full-recompute", None, re.escape('unexpected entries reply: Error("x")')),
        # The default path's counts: the best score first, then the keys.
        ("stats", "error", 2, "file", "incremental", None, r"worker [01]: x"),
        ("apply", "exit", 2, "iter", "heap", None, re.escape(f"[ipc:worker:0:apply] {READ_FAILED}")),
    ],
)
def test_misbehaving_worker_fails_cleanly(corpora, tmp_path, temp, monkeypatch, process_env, stand_in, cue, what, at,
                                          entry, mode, before, expected):
    if before is None:
        process_env.unset("MP_PY_WORKER")
    else:
        process_env.set("MP_PY_WORKER", before)
    stand_in(cue, what, at)
    set_env(monkeypatch, MODES[mode])
    corpus = corpora.get("abc")
    out = tmp_path / "out"
    message = fails_cleanly(lambda: ENTRIES[entry](corpus, out, multi_process=True, num_workers=2), temp,
                            process_env, out)
    assert re.fullmatch(expected, message), message


@pytest.mark.parametrize("mode", ["incremental", "heap", "recount-every-3"])
def test_unreadable_diff_file_is_recounted(corpora, tmp_path, temp, monkeypatch, capfd, stand_in, mode):
    # Each worker truncates one of the files its third merge step announced.
    # What was lost cannot be folded, so the coordinator counts afresh and
    # still selects what single-process training selects.
    stand_in("apply", "spoil", 3)
    corpus = corpora.get("real")
    set_env(monkeypatch, {**corpus.env, **MODES[mode], "MP_BUCKETS": "64"})
    capfd.readouterr()
    train_mp("file", corpus, tmp_path / "out", temp, num_workers=2)
    assert_same_directory(tmp_path / "out", corpora.reference("real"))
    err = capfd.readouterr().err
    assert re.search(r"\[train_mp\] an announced diff file could not be read in full in \S*tx_apply_", err), err[-3000:]
    assert re.findall(r"\[train_mp\] step (\d+) recount after unreadable diff files", err) == ["2"]


# ---------------------------------------------------------------------------
# The corpus file read by the workers, each its own part.


def bad_line_corpus(tmp_path, at, total=30):
    """A corpus file of real lines whose line `at` (1-based) is not UTF-8."""
    lines = [l.encode() for l in real_lines(total)]
    lines[at - 1] = b"caf\xe9 " + lines[at - 1]
    f = tmp_path / "corpus.txt"
    f.write_bytes(b"\n".join(lines) + b"\n")
    return f


def single_error(path, **kw):
    with pytest.raises(ValueError) as e:
        tarvex_rs.train_to_hf(str(path), str(path.parent / "single-out"), multi_process=False, **kw)
    return str(e.value)


# What a single process reading the file reports, the workers reading their
# parts report too: the line number counts the lines of the parts before.
@pytest.mark.parametrize("case", ["bad-first-line", "bad-middle-line", "bad-last-line", "blank-only", "empty",
                                  "missing"])
@pytest.mark.parametrize("workers", [1, 3])
def test_corpus_errors_match_a_single_process(tmp_path, temp, process_env, case, workers):
    if case.startswith("bad-"):
        corpus = bad_line_corpus(tmp_path, {"bad-first-line": 1, "bad-middle-line": 17, "bad-last-line": 30}[case])
    else:
        corpus = tmp_path / "corpus.txt"
        if case != "missing":
            corpus.write_text({"blank-only": "  \n\t\n\n", "empty": ""}[case], encoding="utf-8")
    want = single_error(corpus)
    out = tmp_path / "out"
    got = fails_cleanly(lambda: tarvex_rs.train_to_hf(str(corpus), str(out), multi_process=True, num_workers=workers),
                        temp, process_env, out)
    assert got == want


@pytest.mark.parametrize("what, expected", [
    # Every worker misbehaves alike; the first reply to arrive is reported.
    ("exit", r"\[ipc:worker:[01]:load\] read len failed: failed to fill whole buffer"),
    # Reading its part is how a worker starts: its errors read as Init's.
    ("error", r'worker [01] init failed: Error\("x"\)'),
    ("unreadable", r'worker [01] init failed: Error\("open corpus file \S+: No such file or directory \(os error 2\)"\)'),
    ("grow", r'worker [01] init failed: Error\("corpus file \S+ has \d+ bytes here, not the \d+ the coordinator '
             r'read: it differs on this machine or changed"\)'),
    ("flip", r'worker [01] init failed: Error\("corpus file \S+ differs from the one the coordinator read \(bytes '
             r'\d+ to \d+\): it differs on this machine or changed while being read"\)'),
])
def test_corpus_part_that_cannot_be_read_fails_cleanly(corpora, tmp_path, temp, process_env, stand_in, what, expected):
    process_env.unset("MP_PY_WORKER")
    stand_in("load", what, 1)
    corpus = Corpus(tmp_path, "corpus", real_lines(2000), {}, {})
    out = tmp_path / "out"
    message = fails_cleanly(lambda: ENTRIES["file"](corpus, out, multi_process=True, num_workers=2), temp,
                            process_env, out)
    assert re.fullmatch(expected, message), message


# ---------------------------------------------------------------------------
# Parquet rows read by the workers, each its own rows of the files.


def parquet_layout(corpus, base, layout):
    """The corpus's lines as parquet laid out as `layout` says; returns the
    path to hand to train_to_hf_parquet and its keyword arguments."""
    lines = corpus.lines
    table = lambda part: pa.table({"text": pa.array(part, type=pa.string())})
    d = base / layout
    d.mkdir()
    if layout == "row-groups":
        pq.write_table(table(lines), str(d / "a.parquet"), row_group_size=97)
        return str(d / "a.parquet"), {}
    thirds = [lines[i::3] for i in range(3)]
    if layout == "files":
        for i, part in enumerate(thirds):
            pq.write_table(table(part), str(d / f"p{i}.parquet"), row_group_size=150)
        return str(d), {"recursive": False}
    if layout == "nested":
        for i, part in enumerate(thirds):
            (d / f"year={2020 + i}").mkdir()
            pq.write_table(table(part), str(d / f"year={2020 + i}" / "p.parquet"))
        return str(d), {"recursive": True}
    if layout == "uri":
        pq.write_table(table(lines), str(d / "a.parquet"), row_group_size=300)
        return "file://" + str(d / "a.parquet"), {}
    if layout == "column-missing":
        # A file without the column holds only missing values.
        pq.write_table(table(lines), str(d / "a.parquet"))
        pq.write_table(pa.table({"other": pa.array(["not read"] * 5)}), str(d / "b.parquet"))
        # pyarrow takes the schema from the first file in path order.
        return str(d), {"recursive": True}
    raise AssertionError(layout)


@pytest.mark.parametrize("workers", [1, 3])
@pytest.mark.parametrize("layout", ["row-groups", "files", "nested", "uri", "column-missing"])
def test_parquet_rows_are_read_by_the_workers(corpora, tmp_path, temp, capfd, layout, workers):
    corpus = corpora.get("real")
    path, kwargs = parquet_layout(corpus, tmp_path, layout)
    capfd.readouterr()
    tarvex_rs.train_to_hf_parquet(path, str(tmp_path / "out"), multi_process=True, num_workers=workers,
                                  **kwargs, **corpus.options)
    assert_no_children()
    assert leftovers(temp) == []
    assert_same_directory(tmp_path / "out", corpora.reference("real"))
    err = capfd.readouterr().err
    # Every row went to a worker, none through this process.
    assert re.findall(r"\[proc_pool\] workers read parquet rows=(\d+) kept=(\d+) .*workers=(\d+)", err) == [
        (str(len(corpus.lines)), str(len(corpus.lines)), str(workers))]
    assert "counted the streamed texts" not in err


@pytest.mark.parametrize("kwargs", [{"max_docs": 700}, {"sample_docs": 900, "seed": 3}])
def test_parquet_first_or_sampled_texts_are_streamed(corpora, tmp_path, temp, capfd, kwargs):
    # The first N texts or a sample of all of them is chosen where the
    # batches are read, then streamed to the workers.
    corpus = corpora.get("real")
    path, _ = parquet_layout(corpus, tmp_path, "row-groups")
    single = tmp_path / "single"
    tarvex_rs.train_to_hf_parquet(path, str(single), multi_process=False, **kwargs, **corpus.options)
    capfd.readouterr()
    tarvex_rs.train_to_hf_parquet(path, str(tmp_path / "out"), multi_process=True, num_workers=2, **kwargs,
                                  **corpus.options)
    assert_same_directory(tmp_path / "out", files_of(single))
    assert "workers read parquet" not in capfd.readouterr().err


@pytest.mark.parametrize("what, expected", [
    ("unreadable", r'worker [01] init failed: Error\("parquet file \S+ is not there on this machine"\)'),
    ("grow", r'worker [01] init failed: Error\("parquet file \S+ differs from the one the coordinator planned from '
             r'\(\d+ bytes here, not \d+\): it differs on this machine or changed"\)'),
    ("rewrite", r'worker [01] init failed: Error\("parquet file \S+ differs from the one the coordinator planned from '
                r'\((\d+ bytes here, not \d+|its metadata differs)\): it differs on this machine or changed"\)'),
])
def test_parquet_file_that_cannot_be_read_fails_cleanly(corpora, tmp_path, temp, process_env, stand_in, what,
                                                        expected):
    process_env.unset("MP_PY_WORKER")
    stand_in("load", what, 1)
    path, _ = parquet_layout(corpora.get("real"), tmp_path, "row-groups")
    out = tmp_path / "out"
    message = fails_cleanly(lambda: tarvex_rs.train_to_hf_parquet(path, str(out), multi_process=True, num_workers=2),
                            temp, process_env, out)
    assert re.fullmatch(expected, message), message


KILLER = r"""
import os, re, signal, sys, time
parent, temp = int(sys.argv[1]), sys.argv[2]


def workers():
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{d}/cmdline", "rb") as f:
                cmd = f.read()
        except OSError:
            continue
        # This script is a child of the same parent and carries the same
        # argument.
        if ppid == parent and int(d) != os.getpid() and sys.argv[3].encode() in cmd.split(b"\0"):
            yield int(d)


# A worker's line for a finished merge step shows that merging has begun
# (corpus preprocessing also runs in worker processes, before it).
deadline = time.monotonic() + 120
while not re.search(r"\[worker\] (merge|apply) done", open(sys.argv[4], errors="replace").read()
                    if os.path.exists(sys.argv[4]) else ""):
    if time.monotonic() > deadline:
        sys.exit("training never started")
    time.sleep(0.005)
for pid in workers():
    os.kill(pid, signal.SIGKILL)
    print(pid)
    break
"""


@pytest.mark.parametrize("entry, mode", [("file", "incremental"), ("iter", "full-recompute")])
def test_killed_worker_fails_cleanly(tmp_path, temp, monkeypatch, process_env, entry, mode):
    # The call holds the interpreter lock while it trains, so the killer is
    # a process of its own rather than a thread.
    corpus = Corpus(tmp_path, "corpus", real_lines(20000), {}, {})
    # The workers are new processes: they write their step lines to this
    # file, which tells the killer that merging has begun.
    worker_log = tmp_path / "workers.log"
    set_env(monkeypatch, {**MODES[mode], "LOG_FILE": str(worker_log), "LOG_LEVEL": "debug"})
    out = tmp_path / "out"
    before = process_env.get("MP_PY_WORKER")
    killer = subprocess.Popen([sys.executable, "-c", KILLER, str(os.getpid()), str(temp), WORKER_CODE, str(worker_log)],
                              stdout=subprocess.PIPE, text=True)
    try:
        with pytest.raises(ValueError) as e:
            ENTRIES[entry](corpus, out, multi_process=True, num_workers=2, aim_token_num=8000)
    finally:
        killed, _ = killer.communicate(timeout=TIMEOUT)
    assert killed.strip(), "no worker was killed"
    # Killed while it worked on a request, its reply is cut short; killed
    # between requests, the next one cannot be sent. Either way the message
    # names the worker.
    assert re.fullmatch(r"\[ipc:worker:[01]:(stats|apply)\] read (len|body) failed.*: failed to fill whole buffer"
                        r"|send to worker [01] failed: Broken pipe \(os error 32\)", str(e.value)), str(e.value)
    assert process_env.get("MP_PY_WORKER") == before
    assert_no_children()
    assert leftovers(temp) == []
    assert not out.exists()


INTERRUPT = r"""
import json, os, signal, sys, threading, time
import tarvex_rs

temp = os.environ["TMPDIR"]
parent = os.getpid()
# Signals reach the call between steps; it holds the interpreter lock while
# training, so the signal comes from another process.
killer = os.fork()
if killer == 0:
    # A merge line in the run's log shows that the merge loop has begun.
    log = os.environ["LOG_FILE"]
    while not (os.path.exists(log) and "][merge] " in open(log, errors="replace").read()):
        time.sleep(0.005)
    os.kill(parent, signal.SIGINT)
    os._exit(0)
outcome = None
try:
    tarvex_rs.train_to_hf(sys.argv[1], sys.argv[2], multi_process=True, num_workers=2, aim_token_num=8000)
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
except BaseException as e:
    outcome = f"{type(e).__name__}: {e}"
os.waitpid(killer, 0)
left = []
for d in os.listdir("/proc"):
    if d.isdigit():
        try:
            with open(f"/proc/{d}/stat") as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == parent:
                    left.append(int(d))
        except OSError:
            pass
print(json.dumps({"outcome": outcome, "children": left, "temp": sorted(os.listdir(temp)),
                  "out": os.path.exists(sys.argv[2])}))
"""


def test_interrupt_stops_training_cleanly(tmp_path, temp):
    corpus = Corpus(tmp_path, "corpus", real_lines(20000), {}, {})
    env = {k: v for k, v in os.environ.items() if k not in SWITCHES}
    env.update(LOG_FILE=str(tmp_path / "run.log"), LOG_LEVEL="info")
    r = subprocess.run([sys.executable, "-c", INTERRUPT, str(corpus.file), str(tmp_path / "out")], cwd=tmp_path,
                       env=env, capture_output=True, text=True, timeout=TIMEOUT)
    assert r.returncode == 0, r.stderr[-2000:]
    report = json.loads(r.stdout.strip().splitlines()[-1])
    assert report == {"outcome": "KeyboardInterrupt", "children": [], "temp": [], "out": False}


# A TMPDIR that is not an existing directory fails before any worker starts,
# naming it; a missing one is not created.
@pytest.mark.parametrize("where, reason", [("a-file", "Not a directory"), ("missing/deeper", "No such file or directory")])
def test_unusable_temp_directory_fails_cleanly(corpora, tmp_path, temp, monkeypatch, process_env, where, reason):
    (temp / "a-file").write_text("")
    monkeypatch.setenv("TMPDIR", str(temp / where))
    out = tmp_path / "out"
    message = fails_cleanly(lambda: ENTRIES["iter"](corpora.get("abc"), out, multi_process=True, num_workers=2),
                            temp, process_env, out)
    assert message == f"TMPDIR {temp / where}: {reason} (set TMPDIR to an existing directory, or unset it)"
    assert not (temp / "missing").exists()


# Settings that are not what they must be fail when the run starts, before
# any worker, naming the variable, its value and the range.
BUCKETS_RANGE = "is not a bucket count: set a whole number from 0 to 16777216 (below 64 counts as 64), or unset it"
TIMEOUT_RANGE = "is not a number of seconds: set a whole number from 0 (no bound) to 2147483648, or unset it (600)"


@pytest.mark.parametrize("name, value, message", [
    ("MP_BUCKETS", "abc", BUCKETS_RANGE),
    ("MP_BUCKETS", "-1", BUCKETS_RANGE),
    ("MP_BUCKETS", "", BUCKETS_RANGE),
    ("MP_BUCKETS", "33554432", BUCKETS_RANGE),
    ("MP_REPLY_TIMEOUT", "soon", TIMEOUT_RANGE),
    ("MP_REPLY_TIMEOUT", "-3", TIMEOUT_RANGE),
])
def test_invalid_run_settings_fail_at_start(corpora, tmp_path, temp, monkeypatch, process_env, name, value, message):
    monkeypatch.setenv(name, value)
    out = tmp_path / "out"
    got = fails_cleanly(lambda: ENTRIES["iter"](corpora.get("abc"), out, multi_process=True, num_workers=2),
                        temp, process_env, out)
    assert got == f'{name}="{value}" {message}'


# A worker that stops answering (SIGSTOP here; a relay whose Ray actor hangs
# looks the same to the coordinator) fails the run once the other worker
# has answered and MP_REPLY_TIMEOUT has passed, naming it, instead of
# holding the run for ever. The call runs without the interpreter lock, so
# the stopping thread gets to run.
def test_stopped_worker_fails_the_run_naming_it(tmp_path, temp, monkeypatch, process_env):
    corpus = Corpus(tmp_path, "corpus", real_lines(), {}, {})
    monkeypatch.setenv("MP_REPLY_TIMEOUT", "2")
    # The workers' step lines show that merging has begun.
    worker_log = tmp_path / "workers.log"
    set_env(monkeypatch, {"LOG_FILE": str(worker_log), "LOG_LEVEL": "debug"})
    out = tmp_path / "out"
    stopped = []

    def merging():
        return worker_log.exists() and re.search(r"\[worker\] (merge|apply) done",
                                                 worker_log.read_text(errors="replace"))

    def stop_one():
        deadline = time.monotonic() + TIMEOUT
        while not merging() and time.monotonic() < deadline:
            time.sleep(0.01)
        for pid, ppid in _processes():
            if ppid == os.getpid():
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if WORKER_CODE.encode() in f.read().split(b"\0"):
                        os.kill(pid, signal.SIGSTOP)
                        stopped.append(pid)
                        return

    import threading

    t = threading.Thread(target=stop_one)
    t.start()
    try:
        message = fails_cleanly(lambda: ENTRIES["file"](corpus, out, multi_process=True, num_workers=2,
                                                        aim_token_num=0, num_merges=10**6), temp, process_env, out)
    finally:
        t.join()
        for pid in stopped:
            if _alive(pid):
                os.kill(pid, signal.SIGKILL)
    assert stopped
    assert re.fullmatch(r"worker [01] sent no (apply|stats) reply within 2 s of the first worker's "
                        r"\(MP_REPLY_TIMEOUT sets the wait\)", message), message


# ---------------------------------------------------------------------------
# Runs killed on the way, and a full temporary folder.


def _dead_pid():
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


# Folders of these kinds whose process is gone are removed when a run
# starts; those of a living process, other names and plain files are kept.
def test_orphaned_temp_folders_are_swept(corpora, tmp_path, temp):
    dead, alive = _dead_pid(), os.getppid()
    orphans = [f"tx_apply_{dead}_17", f"tx_tok_buckets_{dead}_1065353216"]
    kept = [f"tx_apply_{alive}_18", f"tx_tok_buckets_{alive}_0", "tx_apply_x_1", "tx_apply_"]
    for name in orphans + kept:
        (temp / name / "w0").mkdir(parents=True)
        (temp / name / "w0" / "old_3.bin").write_bytes(b"x" * 100)
    (temp / f"tx_apply_{dead}_19").write_text("a file, not a folder")
    kept.append(f"tx_apply_{dead}_19")
    ENTRIES["file"](corpora.get("abc"), tmp_path / "out", multi_process=True, num_workers=2)
    assert_same_directory(tmp_path / "out", corpora.reference("abc"))
    assert leftovers(temp) == sorted(kept)


KILLED_RUN = r"""
import sys, tarvex_rs
print("started", flush=True)
tarvex_rs.train_to_hf(sys.argv[1], sys.argv[2], multi_process=True, num_workers=2, aim_token_num=0, num_merges=10**6)
"""


# A coordinator killed outright (SIGKILL) or by SIGTERM (what `timeout`,
# `docker stop` and systemd send) while merging: its workers see their input
# close, remove the step files they wrote and end; the next run removes the
# rest. Repeated, with deadlines; nothing is timed.
@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM], ids=["sigkill", "sigterm"])
@pytest.mark.parametrize("mode", ["incremental", "bucket-files"])
def test_killed_coordinator_leaves_nothing_behind(corpora, tmp_path, temp, sig, mode):
    corpus = Corpus(tmp_path, "corpus", real_lines(), {}, {})
    env = {k: v for k, v in os.environ.items() if k not in SWITCHES}
    env.update(MODES[mode])
    for attempt in range(3):
        # The run's merge lines show that merging has begun.
        log = tmp_path / f"run{attempt}.log"
        env["LOG_FILE"] = str(log)
        p = subprocess.Popen([sys.executable, "-c", KILLED_RUN, str(corpus.file), str(tmp_path / f"out{attempt}")],
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        workers = []
        try:
            assert p.stdout.readline().strip() == "started"
            deadline = time.monotonic() + TIMEOUT
            while not (log.exists() and "][merge] " in log.read_text(errors="replace")):
                assert time.monotonic() < deadline, "merging never started"
                subprocess.run(["sleep", "0.05"])
            subprocess.run(["sleep", f"0.{attempt * 3 + 1}"])
            workers = [pid for pid, ppid in _processes() if ppid == p.pid]
            assert len(workers) == 2
            p.send_signal(sig)
            p.wait(timeout=60)
            deadline = time.monotonic() + 60
            while any(_alive(pid) for pid in workers):
                assert time.monotonic() < deadline, "the workers outlived their coordinator"
                subprocess.run(["sleep", "0.05"])
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        # Nothing of a tokenizer was written. A killed run cannot remove the
        # output directory's lock file (its lock went with the process; the
        # next run takes the file over), so that may stay.
        out = tmp_path / f"out{attempt}"
        assert not out.exists() or sorted(os.listdir(out)) in ([], [".tarvex-train.lock"])
        # What the workers wrote is gone with them.
        assert [f for _, _, files in os.walk(temp) for f in files if f.endswith(".bin")] == []
    train_mp("iter", corpora.get("abc"), tmp_path / "next", temp, num_workers=2)
    assert leftovers(temp) == []


def _processes():
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat") as f:
                    yield int(d), int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                pass


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


FULL_DISK = r"""
import json, os, sys, tarvex_rs
entry, corpus, out = sys.argv[1:4]
try:
    if entry == "iter":
        with open(corpus, encoding="utf-8") as f:
            tarvex_rs.train_to_hf_iter(f.read().splitlines(), out, multi_process=True, num_workers=2, aim_token_num=300)
    else:
        # A sample of the whole corpus: the file is counted here, through
        # the spill, rather than by the workers reading their parts.
        tarvex_rs.train_to_hf(corpus, out, multi_process=True, num_workers=2, aim_token_num=300,
                              sample_docs=10**9)
    outcome = "ok"
except Exception as e:
    outcome = f"{type(e).__name__}: {e}"
print(json.dumps({"outcome": outcome, "left": os.listdir(os.environ["TMPDIR"]), "out": os.path.exists(out)}))
"""


def _tmpfs_works():
    try:
        r = subprocess.run(["unshare", "-rm", "sh", "-c", "mount -t tmpfs -o size=64k tmpfs /mnt"],
                           capture_output=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return r.returncode == 0


# A TMPDIR too small for the step files (Docker's /dev/shm is 64 MB; here a
# 64 KB tmpfs in a mount namespace of the test's own): the caller's
# ValueError names the worker, the file and the system's error, and the
# preprocessing spill names its file the same way; nothing is left in it.
@pytest.mark.parametrize("entry, mode, expected", [
    ("iter", "bucket-files", r"worker [01]: finish bucket file: {temp}/tx_apply_\d+_\d+/w[01]/(old|new)_\d+\.bin: "
                             r"No space left on device \(os error 28\)"),
    ("file", "incremental", r"write {temp}/tx_tok_buckets_\d+_\d+/bucket_\d+\.txt: No space left on device "
                            r"\(os error 28\)"),
], ids=["merge-step", "preprocessing-spill"])
def test_full_temp_directory_names_the_file(tmp_path, temp, entry, mode, expected):
    if not _tmpfs_works():
        pytest.skip("mounting a tmpfs in a mount namespace is not permitted here")
    corpus = Corpus(tmp_path, "corpus", real_lines(1500), {}, {})
    small = tmp_path / "small"
    small.mkdir()
    env = {k: v for k, v in os.environ.items() if k not in SWITCHES}
    env.update(MODES[mode])
    env["TMPDIR"] = str(small)
    r = subprocess.run(["unshare", "-rm", "sh", "-c", 'mount -t tmpfs -o size=64k tmpfs "$0" && exec "$@"', str(small),
                        sys.executable, "-c", FULL_DISK, entry, str(corpus.file), str(tmp_path / "out")],
                       env=env, capture_output=True, text=True, timeout=TIMEOUT)
    assert r.returncode == 0, r.stderr[-3000:]
    report = json.loads(r.stdout.strip().splitlines()[-1])
    assert re.fullmatch("ValueError: " + expected.format(temp=re.escape(str(small))), report["outcome"]), report
    assert report["left"] == [] and not report["out"]
    assert "PanicException" not in r.stderr
