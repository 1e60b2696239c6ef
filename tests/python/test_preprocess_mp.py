"""Corpus preprocessing in short-lived worker processes (train_to_hf with
multi_process=True drawing a sample: the whole file is read here, then
counted in chunks; without a sample each training worker reads its own part
of the file, see test_train_mp.py). The sample asked for here is larger than
any corpus, so it keeps every line in file order.

Every run happens in a child interpreter with a timeout, so a worker that
never answers fails a test instead of hanging the suite. The child reports
the call's error, any child process it still has (running or unreaped)
and any spill directory left in its TMPDIR;
the stages are checked through their debug log lines.

Worker misbehaviour is staged without touching the module: the child sets
sys.executable to a small script before importing tarvex_rs, and the module
starts that script as its worker program.
"""
import json
import os
import re
import stat
import subprocess
import sys
from pathlib import Path

import pytest

from real_text import real_lines

TIMEOUT = 300
WHOLE_SAMPLE = 10**9  # more lines than any corpus here: the sample is the corpus
END = "\u0120"
SPILL_FILES = 2048
WORKER_ARGS = ["-c", "import tarvex_rs as m; m._run_worker()"]

DRIVER = r"""
import json, os, sys
args = json.loads(sys.argv[1])
if args["executable"]:
    sys.executable = args["executable"]  # read by the module when it is imported
import tarvex_rs

if args["file_size_limit"] is not None:
    import resource, signal
    # Writes past the limit fail with EFBIG instead of killing the process.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (args["file_size_limit"], resource.getrlimit(resource.RLIMIT_FSIZE)[1]))

error = None
try:
    tarvex_rs.train_to_hf(args["corpus"], args["out"], multi_process=True, **args["kwargs"])
except Exception as e:
    error = f"{type(e).__name__}: {e}"

children = []
for d in os.listdir("/proc"):
    if d.isdigit():
        try:
            with open(f"/proc/{d}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == os.getpid():
            children.append([int(d), fields[0]])
# Looked for before this process ends, so nothing at exit can clean up.
temp = os.environ["TMPDIR"]
spill_dirs = sorted(n for n in os.listdir(temp) if n.startswith("tx_tok_buckets_")) if os.path.isdir(temp) else []
print(json.dumps({"error": error, "children": children, "pid": os.getpid(), "spill_dirs": spill_dirs}))
"""

# A stand-in worker program. FAKE_WORKER_MODE picks what it does with the
# Preprocess request; every start is recorded in FAKE_WORKER_STARTS.
FAKE_WORKER = r"""#!{python}
import json, os, struct, sys, time
with open(os.environ["FAKE_WORKER_STARTS"], "a") as f:
    f.write(json.dumps({{"pid": os.getpid(), "argv": sys.argv[1:]}}) + "\n")
mode = os.environ["FAKE_WORKER_MODE"]
if mode == "real":
    os.execv({python!r}, [{python!r}, *sys.argv[1:]])

inp, out = sys.stdin.buffer, sys.stdout.buffer

def u32(v): return struct.pack("<I", v)
def u64(v): return struct.pack("<Q", v)
def string(s): b = s.encode(); return u64(len(b)) + b

def read_frame():
    head = inp.read(8)
    if len(head) < 8:
        return None
    return inp.read(struct.unpack("<Q", head)[0])

read_frame()
if mode == "silent":
    sys.exit(0)
bodies = {{
    "error": u32(5) + string("boom"),
    "stubborn": u32(5) + string("boom"),
    "ack": u32(0),
    "apply_result": u32(3) + u64(12),
    "bad_variant": u32(11),
    "newline_symbol": u32(1) + u64(1) + u64(1) + string("\n") + u32(1),
}}
if mode == "truncated":
    out.write(u64(100) + u32(1))
    out.flush()
    sys.exit(0)
out.write(u64(len(bodies[mode])) + bodies[mode])
out.flush()
if mode == "stubborn":
    # Deaf to the closed pipes: only a kill ends it.
    while True:
        time.sleep(1)
while read_frame() is not None:
    pass
"""


def symbol_lists(lines):
    """Each kept line as its symbol list: the characters of every word, each
    word followed by the end mark. ASCII white space only in these corpora."""
    return [tuple(s for w in line.split() for s in [*w, END]) for line in lines if line.strip()]


def run(tmp_path, lines, kwargs=None, env=None, executable=None, timeout=TIMEOUT, file_size_limit=None):
    """Trains on `lines` in a child interpreter; returns its report, the
    log lines and the directory it was given as TMPDIR."""
    corpus = tmp_path / "corpus.txt"
    corpus.write_text("".join(l + "\n" for l in lines), encoding="utf-8")
    log_file = tmp_path / "run.log"
    if log_file.exists():
        log_file.unlink()
    temp = tmp_path / "temp"
    temp.mkdir(exist_ok=True)
    full_env = {k: v for k, v in os.environ.items()
                if not k.startswith(("LOG_", "MP_", "FAKE_WORKER_")) and k != "TMPDIR"}
    full_env.update({"LOG_LEVEL": "debug", "LOG_FILE": str(log_file), "TMPDIR": str(temp)})
    full_env.update(env or {})
    args = {"corpus": str(corpus), "out": str(tmp_path / "out"),
            "kwargs": {"num_merges": 3, "sample_docs": WHOLE_SAMPLE, **(kwargs or {})},
            "executable": executable, "file_size_limit": file_size_limit}
    r = subprocess.run([sys.executable, "-c", DRIVER, json.dumps(args)], cwd=tmp_path, env=full_env,
                       capture_output=True, text=True, timeout=timeout)
    assert r.returncode == 0, r.stderr[-4000:]
    report = json.loads(r.stdout.splitlines()[-1])
    log = log_file.read_text(encoding="utf-8").splitlines() if log_file.exists() else []
    return report, log, Path(full_env["TMPDIR"])


def stage_lines(log, pid):
    """Messages of the preprocessing lines the coordinator wrote."""
    prefix = re.compile(r"^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\]\[pid=(\d+)\]\[build_vocab_mp\] (.*)$")
    out = []
    for line in log:
        m = prefix.match(line)
        if m:
            assert int(m.group(1)) == pid, line
            out.append(m.group(2))
    return out


@pytest.fixture
def fake_worker(tmp_path):
    """Path of the stand-in worker and a reader for its recorded starts."""
    path = tmp_path / "fake_worker"
    path.write_text(FAKE_WORKER.format(python=sys.executable))
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    starts = tmp_path / "starts.jsonl"

    def started():
        return [json.loads(l) for l in starts.read_text().splitlines()] if starts.exists() else []

    return str(path), {"FAKE_WORKER_STARTS": str(starts)}, started


# ---------------------------------------------------------------------------
# The stages, through their log lines.

SECS = r"\d+\.\d\ds"
WORDS = ["alpha", "beta", "gamma", "delta", "eps", "zeta", "eta", "theta", "iota", "kappa", "lambda", "mu"]


def generated(n):
    # Deterministic and with repeats, so counts merge across chunks.
    return [" ".join(WORDS[(i * 7 + k * 3) % len(WORDS)] for k in range(1 + i % 4)) for i in range(n)]


@pytest.mark.parametrize("lines, workers, env, chunk_size, chunks, buckets", [
    (["hello world", "  hello \t world ", "ba", "ab", "x"], 2, {}, 4000, 1, 256),
    (generated(9000), 3, {}, 4000, 3, 256),        # 3000 per worker, raised: 4000, 4000, 1000
    (generated(9000), 2, {}, 4500, 2, 256),
    (generated(300), 1, {"MP_BUCKETS": "100"}, 4000, 1, 100),
    (generated(300), 1, {"MP_BUCKETS": "10"}, 4000, 1, 64),
], ids=["tiny", "three-chunks", "two-chunks", "buckets-100", "buckets-min"])
def test_stage_log_lines(tmp_path, lines, workers, env, chunk_size, chunks, buckets):
    report, log, temp = run(tmp_path, lines, {"num_workers": workers}, env)
    assert report["error"] is None
    assert report["children"] == []
    assert report["spill_dirs"] == []

    lists = symbol_lists(lines)
    unique = set(lists)
    spilled = sum(len(s) for s in unique)
    tokens = {s for l in unique for s in l}
    pid = report["pid"]
    msgs = stage_lines(log, pid)

    empty = [m for m in msgs if m.startswith("warn: empty bucket file")]
    spill_dir = rf"{re.escape(str(temp))}/tx_tok_buckets_{pid}_\d+"
    for m in empty:
        assert re.fullmatch(rf'warn: empty bucket file "{spill_dir}/bucket_(\d+)\.txt" \(elapsed_total={SECS}\)',
                            m), m
    names = {re.search(r"bucket_(\d+)\.txt", m).group(1) for m in empty}
    assert len(names) == len(empty)
    # Every distinct token fills one file at most; the rest are empty.
    assert SPILL_FILES - len(tokens) <= len(empty) < SPILL_FILES
    assert not any("token spill progress" in m for m in msgs)

    expected = [
        rf"start corpus_lines={len(lists)} workers={workers} chunk_size={chunk_size}",
        rf"bucket fill done partial_maps={chunks} buckets={buckets} elapsed={SECS}",
        rf"bucket reduce done unique_seqs={len(unique)} elapsed={SECS}",
        rf"token spill start unique_seqs={len(unique)} elapsed_total={SECS}",
        rf"token spill done tokens={spilled} buckets={SPILL_FILES} elapsed_total={SECS}",
        rf"token buckets dedup done unique_tokens={len(tokens)} buckets={SPILL_FILES} elapsed={SECS}",
        rf"token sort done token_set={len(tokens)} elapsed={SECS}",
        rf"token id assign done token_set={len(tokens)} elapsed={SECS} elapsed_total={SECS}",
        rf"entries mapped entries={len(unique)} elapsed={SECS} elapsed_total={SECS}",
    ]
    rest = [m for m in msgs if not m.startswith("warn: empty bucket file")]
    assert len(rest) == len(expected), rest
    for pattern, m in zip(expected, rest):
        assert re.fullmatch(pattern, m), (pattern, m)

    # The resource lines follow the spill and the dedup.
    res = [l.split("][res] ", 1)[1].split()[0] for l in log if "][res] after_token_" in l]
    assert res == ["after_token_spill", "after_token_dedup"]


def test_lines_differing_in_white_space_are_one_entry(tmp_path):
    report, log, _ = run(tmp_path, ["hello world", " hello\t\tworld  ", "hello world"], {"num_workers": 1})
    assert report["error"] is None
    msgs = stage_lines(log, report["pid"])
    assert any(re.fullmatch(rf"entries mapped entries=1 elapsed={SECS} elapsed_total={SECS}", m) for m in msgs), msgs


# A TMPDIR that is not an existing directory fails the run with a message
# naming it, and is never created (nor its missing parents).
@pytest.mark.parametrize("where, reason", [
    ("not/there", "No such file or directory"),
    ("a_file", "Not a directory"),
    ("a_file/sub", "Not a directory"),
])
def test_unusable_tmpdir(tmp_path, where, reason):
    (tmp_path / "a_file").write_text("")
    temp = tmp_path / where
    report, _, _ = run(tmp_path, ["a b", "b c"], {"num_workers": 1}, {"TMPDIR": str(temp)})
    assert report["error"] == (f"ValueError: TMPDIR {temp}: {reason} "
                               "(set TMPDIR to an existing directory, or unset it)")
    assert report["children"] == []
    assert not (tmp_path / "not").exists()


# MP_BUCKETS that is not a bucket count fails before any worker starts,
# naming the variable, its value and the range, instead of quietly meaning
# the default (or failing later with a number the user never set).
@pytest.mark.parametrize("value", ["abc", "-1", "", "18446744073709551616", "33554432"])
def test_invalid_mp_buckets(tmp_path, value):
    report, log, _ = run(tmp_path, ["a b", "b c"], {"num_workers": 1}, {"MP_BUCKETS": value})
    assert report["error"] == (f'ValueError: MP_BUCKETS="{value}" is not a bucket count: set a whole number '
                               "from 0 to 16777216 (below 64 counts as 64), or unset it")
    assert report["children"] == []
    assert not any("bucket fill" in l for l in log)


def test_spill_write_failure_removes_the_directory(tmp_path):
    # No file may grow: the spill directory and its empty files are made,
    # then the first write fails.
    report, _, _ = run(tmp_path, ["a b", "b c"], {"num_workers": 1}, file_size_limit=0)
    # The message names the file that could not be written.
    assert re.fullmatch(rf"ValueError: write {re.escape(str(tmp_path))}/temp/tx_tok_buckets_\d+_\d+/bucket_\d+\.txt: "
                        r"File too large \(os error 27\)", report["error"]), report["error"]
    assert report["spill_dirs"] == []
    assert report["children"] == []


# ---------------------------------------------------------------------------
# Worker programs that misbehave.

@pytest.mark.parametrize("mode, error", [
    ("error", 'unexpected preprocess reply: Error("boom")'),
    ("ack", "unexpected preprocess reply: Ack"),
    ("apply_result", "unexpected preprocess reply: ApplyResult { entry_count: 12 }"),
    ("silent", "[ipc:worker:preprocess] read len failed: failed to fill whole buffer"),
    ("truncated", "[ipc:worker:preprocess] read body failed (want 100 bytes): failed to fill whole buffer"),
    ("bad_variant", "[ipc:worker:preprocess] deserialize failed: invalid value: integer `11`, "
                    "expected variant index 0 <= i < 11"),
    # A line break cannot survive the line-per-symbol spill.
    ("newline_symbol", "a corpus symbol is missing from the spilled token set"),
    # Ignores its closed pipes after answering: killed, still reaped.
    ("stubborn", 'unexpected preprocess reply: Error("boom")'),
])
def test_worker_failures(tmp_path, fake_worker, mode, error):
    program, env, started = fake_worker
    report, log, temp = run(tmp_path, generated(9000), {"num_workers": 3}, {**env, "FAKE_WORKER_MODE": mode},
                            executable=program, timeout=60)
    assert report["error"] == "ValueError: " + error
    assert report["children"] == []
    assert report["spill_dirs"] == []
    assert 1 <= len(started()) <= 3
    # Failing chunks stop the call in the bucket fill; the spill is the
    # only later stage that can fail here.
    filled = any("bucket fill done" in m for m in stage_lines(log, report["pid"]))
    assert filled == (mode == "newline_symbol")


def test_workers_start_from_the_interpreter_with_the_module(tmp_path, fake_worker):
    program, env, started = fake_worker
    report, log, _ = run(tmp_path, generated(9000), {"num_workers": 3}, {**env, "FAKE_WORKER_MODE": "real"},
                         executable=program)
    assert report["error"] is None
    assert report["children"] == []
    starts = started()
    # Three chunk workers, then the training workers: all the same command.
    assert len(starts) >= 3
    assert all(s["argv"] == WORKER_ARGS for s in starts)


def test_no_worker_program(tmp_path):
    report, _, _ = run(tmp_path, ["a b"], {"num_workers": 1}, executable=str(tmp_path / "no_such_python"))
    assert report["error"] == "ValueError: No such file or directory (os error 2)"
    assert report["children"] == []


# ---------------------------------------------------------------------------
# Same directory as the in-process path.

def tree(d):
    return {p.relative_to(d).as_posix(): p.read_bytes() for p in sorted(Path(d).rglob("*")) if p.is_file()}


def train_in_process(tmp_path, lines, kwargs):
    corpus = tmp_path / "single.txt"
    corpus.write_text("".join(l + "\n" for l in lines), encoding="utf-8")
    code = ("import json, sys, tarvex_rs; "
            "tarvex_rs.train_to_hf(sys.argv[1], sys.argv[2], multi_process=False, **json.loads(sys.argv[3]))")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("LOG_", "MP_"))}
    env["LOG_FILE"] = str(tmp_path / "single.log")
    subprocess.run([sys.executable, "-c", code, str(corpus), str(tmp_path / "single"), json.dumps(kwargs)],
                   cwd=tmp_path, env=env, check=True, capture_output=True, timeout=TIMEOUT)
    return tree(tmp_path / "single")


@pytest.mark.parametrize("lines, kwargs", [
    (None, {"num_merges": 150, "num_workers": 2}),  # real text
    (["the cat  sat", "the\tcat sat ", " the cat sat", "a cat"], {"num_merges": 10, "num_workers": 2}),
    (["ba", "ab", "ba ab", "ab ba"], {"num_merges": 10, "num_workers": 1}),
    (["x"], {"num_merges": 10, "num_workers": 1}),
    (["x", "x", "x x"], {"num_merges": 10, "num_workers": 1}),
    (["é ü", "ü é", "日本 語", "a\u00a0b"], {"num_merges": 10, "num_workers": 2}),
], ids=["real-text", "white-space", "ba-ab", "only-x", "x-repeated", "non-ascii"])
def test_output_identical_to_in_process(tmp_path, lines, kwargs):
    if lines is None:
        lines = list(real_lines(3000))
    expected = train_in_process(tmp_path, lines, kwargs)
    report, _, temp = run(tmp_path, lines, kwargs)
    assert report["error"] is None
    assert report["children"] == []
    assert report["spill_dirs"] == []
    assert tree(tmp_path / "out") == expected
