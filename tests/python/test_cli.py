"""The console scripts installed with the package: tarvex-train,
tarvex-encode and tarvex-export-fast, run as a user runs them."""

import json
import os
import random
import signal
import subprocess
import sys
from pathlib import Path

import pytest

import tarvex_rs
from procs import children_of

BIN = Path(sys.executable).parent
TEXTS = [
    "the cat sat on the mat",
    "the dog sat on the log",
    "a cat and a dog",
    "",
    "   the   mat   ",
    "\u4e2d\u6587 \u4e2d\u6587\u5b57",
] * 20


def run(tool, *args, stdin=None, env=None, timeout=120):
    e = {k: v for k, v in os.environ.items() if k not in ("LOG_FILE", "LOG_LEVEL")}
    e.update(env or {})
    return subprocess.run([str(BIN / tool), *map(str, args)], input=stdin, capture_output=True, text=True,
                          env=e, timeout=timeout)


def files_of(d):
    return {p.name: p.read_bytes() for p in Path(d).iterdir()}


@pytest.fixture
def small(tmp_path):
    path = tmp_path / "corpus.txt"
    path.write_text("\n".join(TEXTS) + "\n", encoding="utf-8")
    return path


def test_train_file_matches_the_library_and_reports(small, tmp_path):
    out = tmp_path / "cli" / "tok"
    r = run("tarvex-train", small, "--out", out, "--vocab-size", 60, "--n-max", 4)
    assert r.returncode == 0, r.stderr
    tarvex_rs.train_to_hf(str(small), str(tmp_path / "lib"), aim_token_num=60, n_max=4)
    assert files_of(out) == files_of(tmp_path / "lib")
    # The terminal gets progress and a summary, not the per-merge log lines,
    # which go to a log file beside the output.
    assert "][pid=" not in r.stderr
    assert "merging: vocabulary" in r.stderr and "progress: vocabulary" in r.stderr
    assert "tokens per char:" in r.stderr and str(out) in r.stderr
    log = (tmp_path / "cli" / "tok.log").read_text(encoding="utf-8")
    assert "[merge]" in log and "[tpc]" in log


@pytest.mark.parametrize("how", ["stdin", "two-files", "max-docs", "line-separators"])
def test_train_streams_lines_like_the_iterable_entry(small, tmp_path, how):
    out = tmp_path / "cli"
    lines = TEXTS
    if how == "line-separators":
        # Only "\n" ends a line, on standard input as in a corpus file.
        lines = ["one\rtwo three", "four\r", "five\u2028six\x85seven", "eight"] * 10
        r = run("tarvex-train", "-", "--out", out, "--vocab-size", 50, stdin="\n".join(lines) + "\n")
        assert r.returncode == 0, r.stderr
        single = tmp_path / "one.txt"
        single.write_bytes(("\n".join(lines) + "\n").encode())
        tarvex_rs.train_to_hf(str(single), str(tmp_path / "file"), aim_token_num=50)
        assert files_of(out) == files_of(tmp_path / "file")
    elif how == "stdin":
        r = run("tarvex-train", "-", "--out", out, "--vocab-size", 50, stdin="\n".join(TEXTS) + "\n")
    elif how == "two-files":
        second = tmp_path / "second.txt"
        second.write_text("more lines here\nand here\n", encoding="utf-8")
        lines = TEXTS + ["more lines here", "and here"]
        r = run("tarvex-train", small, second, "--out", out, "--vocab-size", 50)
    else:
        lines = TEXTS[:40]
        # Blank texts do not count towards max_docs.
        r = run("tarvex-train", small, "--out", out, "--vocab-size", 50,
                "--max-docs", sum(1 for t in lines if t.strip()))
    assert r.returncode == 0, r.stderr
    tarvex_rs.train_to_hf_iter(iter(lines), str(tmp_path / "lib"), aim_token_num=50)
    assert files_of(out) == files_of(tmp_path / "lib")


def test_train_parquet(tmp_path):
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    path = tmp_path / "data.parquet"
    pq.write_table(pa.table({"body": TEXTS}), path)
    r = run("tarvex-train", path, "--text-column", "body", "--out", tmp_path / "cli", "--vocab-size", 50)
    assert r.returncode == 0, r.stderr
    tarvex_rs.train_to_hf_iter(iter(TEXTS), str(tmp_path / "lib"), aim_token_num=50)
    assert files_of(tmp_path / "cli") == files_of(tmp_path / "lib")


@pytest.mark.parametrize(
    "case,args,message",
    [
        ("out-is-a-file", ["{corpus}", "--out", "{taken}"], "create directory {taken}: File exists"),
        ("missing-corpus", ["{tmp}/nope.txt", "--out", "{tmp}/o"], "nope.txt"),
        ("missing-of-two", ["{corpus}", "{tmp}/nope.txt", "--out", "{tmp}/o"], "corpus file not found"),
        ("bad-option", ["{corpus}", "--out", "{tmp}/o", "--n-min", "1"], "n_min must be >= 2"),
        ("no-out", ["{corpus}"], "--out"),
        # Counts are refused under the option's own name, not the training
        # function's parameter name.
        ("negative-vocab-size", ["{corpus}", "--out", "{tmp}/o", "--vocab-size", "-5"],
         "tarvex-train: error: argument --vocab-size/--aim-token-num: must be a whole number, 0 or more (got -5)"),
        ("negative-workers", ["{corpus}", "--out", "{tmp}/o", "--num-workers", "-1"],
         "tarvex-train: error: argument --num-workers: must be a whole number, 0 or more (got -1)"),
        ("word-max-docs", ["{corpus}", "--out", "{tmp}/o", "--max-docs", "many"],
         "tarvex-train: error: argument --max-docs: must be a whole number, 0 or more (got 'many')"),
    ],
)
def test_train_errors(small, tmp_path, case, args, message):
    taken = tmp_path / "taken"
    taken.write_text("keep")
    fill = {"corpus": small, "taken": taken, "tmp": tmp_path}
    r = run("tarvex-train", *[a.format(**fill) for a in args])
    assert r.returncode in (1, 2) and message.format(**fill) in r.stderr, r.stderr
    assert taken.read_text() == "keep" and not (tmp_path / "o").exists()




# Started with standard input closed (`tarvex-train - ... <&-`): one line in
# the command's own terms, nothing written.
@pytest.mark.parametrize("args", [["-"], []], ids=["dash", "no-corpus"])
def test_train_with_closed_stdin(tmp_path, args):
    e = {k: v for k, v in os.environ.items() if k not in ("LOG_FILE", "LOG_LEVEL")}
    r = subprocess.run([str(BIN / "tarvex-train"), *args, "--out", str(tmp_path / "o")], capture_output=True,
                       text=True, env=e, timeout=120, preexec_fn=lambda: os.close(0))
    assert r.returncode == 1
    assert r.stderr.strip() == "tarvex-train: error: standard input is closed: give corpus files, or pipe the texts in"
    assert not (tmp_path / "o").exists()


def big_corpus(path, lines):
    """A corpus that takes a while to train on, so that signals arrive while
    it merges."""
    rng = random.Random(7)
    words = ["".join(rng.choice("abcdefghijklmnop") for _ in range(rng.randint(2, 9))) for _ in range(3000)]
    path.write_text("\n".join(" ".join(rng.choice(words) for _ in range(12)) for _ in range(lines)) + "\n")
    return path


def start_merging(args, env):
    """Starts tarvex-train in a session of its own and returns it once its
    progress says it is merging."""
    p = subprocess.Popen([str(BIN / "tarvex-train"), *map(str, args)], stderr=subprocess.PIPE, text=True, env=env,
                         start_new_session=True)
    seen = []
    for line in p.stderr:
        seen.append(line)
        if line.startswith("merging:"):
            break
    if not (seen and seen[-1].startswith("merging:")):
        p.kill()
        p.wait()
        pytest.fail("".join(seen))
    return p


# Ctrl-C (or SIGTERM) while merging: the run stops with status 130, nothing
# is written to the output directory and no process is left behind. The
# signal goes to the command alone, as `kill` sends it; a terminal's Ctrl-C
# reaches the whole process group, which the command handles the same way.
@pytest.mark.parametrize("sig,group", [(signal.SIGINT, False), (signal.SIGINT, True), (signal.SIGTERM, False)],
                         ids=["sigint", "sigint-group", "sigterm"])
def test_train_interrupt_leaves_nothing(tmp_path, sig, group):
    corpus = big_corpus(tmp_path / "big.txt", 40000)
    out = tmp_path / "out"
    e = {k: v for k, v in os.environ.items() if k not in ("LOG_FILE", "LOG_LEVEL")}
    p = start_merging([corpus, "--out", out, "--vocab-size", "60000", "--num-merges", "60000"], e)
    try:
        children = children_of(p.pid)
        if group:
            os.killpg(p.pid, sig)
        else:
            p.send_signal(sig)
        rest = p.stderr.read()
        p.wait(timeout=60)
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    assert p.returncode == 130, rest
    assert "interrupted; nothing was written" in rest
    assert not out.exists()
    for pid in children:
        assert not Path(f"/proc/{pid}").exists()


def _gone(pid):
    """True once pid has ended (a zombie nobody reaps counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


# The command killed outright (SIGKILL) or hung up while merging: its
# training child (and with --multi-process, the child's workers) stops
# instead of training on, and writes nothing. Repeated runs, each with a
# deadline; nothing is timed.
@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGHUP], ids=["sigkill", "sighup"])
@pytest.mark.parametrize("multi_process", [False, True], ids=["single", "mp"])
def test_train_killed_command_stops_its_child(tmp_path, sig, multi_process):
    corpus = big_corpus(tmp_path / "big.txt", 20000)
    temp = tmp_path / "tmp"
    temp.mkdir()
    e = {k: v for k, v in os.environ.items() if k not in ("LOG_FILE", "LOG_LEVEL")}
    e["TMPDIR"] = str(temp)
    for attempt in range(2):
        out = tmp_path / f"out{attempt}"
        args = [corpus, "--out", out, "--vocab-size", "0", "--num-merges", "60000", "--num-workers", "2"]
        p = start_merging(args + (["--multi-process"] if multi_process else []), e)
        family = []
        try:
            family = children_of(p.pid)
            family += [w for c in family for w in children_of(c)]
            assert family
            p.send_signal(sig)
            p.wait(timeout=60)
            for _ in range(600):
                if all(_gone(pid) for pid in family):
                    break
                subprocess.run(["sleep", "0.1"])
        finally:
            for pid in [p.pid] + family:
                if not _gone(pid):
                    os.kill(pid, signal.SIGKILL)
            p.wait()
        assert [pid for pid in family if not _gone(pid)] == []
        assert not out.exists()
        assert not [n for n in os.listdir(temp) if n.startswith("tx_")]


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    d = tmp_path_factory.mktemp("enc")
    tarvex_rs.train_to_hf_iter(iter(TEXTS), str(d / "tok"), aim_token_num=60)
    return d / "tok"


@pytest.mark.parametrize("fmt", ["ids", "tokens", "json"])
@pytest.mark.parametrize("source", ["file", "stdin"])
def test_encode(trained, tmp_path, fmt, source):
    texts = ["the cat sat", "", "zebra \u4e2d", "a dog"]
    tok = tarvex_rs.DpTokenizer(str(trained / "vocab.json"))
    vocab = json.loads((trained / "vocab.json").read_text(encoding="utf-8"))
    names = {i: t for t, i in vocab.items()}
    want = tok.encode_batch(texts)
    if source == "file":
        f = tmp_path / "in.txt"
        f.write_text("\n".join(texts) + "\n", encoding="utf-8")
        r = run("tarvex-encode", trained, f, "--format", fmt, "--batch", 3)
    else:
        r = run("tarvex-encode", trained / "vocab.json", "--format", fmt, stdin="\n".join(texts) + "\n")
    assert r.returncode == 0, r.stderr
    got = r.stdout.split("\n")[:-1]
    if fmt == "json":
        assert [json.loads(line) for line in got] == want
    elif fmt == "tokens":
        assert got == [" ".join(names[i] for i in ids) for ids in want]
    else:
        assert got == [" ".join(map(str, ids)) for ids in want]


@pytest.mark.parametrize("args,message", [(["{tmp}/none"], "vocab"), (["{tok}", "{tmp}/missing.txt"], "missing.txt"),
                                          (["{tok}", "--batch", "0"], "--batch")])
def test_encode_errors(trained, tmp_path, args, message):
    r = run("tarvex-encode", *[a.format(tmp=tmp_path, tok=trained) for a in args], stdin="x\n")
    assert r.returncode == 1 and message in r.stderr, r.stderr


def test_export_fast_command(trained, tmp_path):
    tokenizers = pytest.importorskip("tokenizers")
    r = run("tarvex-export-fast", trained, tmp_path / "fast")
    assert r.returncode == 0, r.stderr
    fast = tokenizers.Tokenizer.from_file(str(tmp_path / "fast" / "tokenizer.json"))
    tok = tarvex_rs.DpTokenizer(str(trained / "vocab.json"))
    for text in TEXTS[:6]:
        assert len(fast.encode(text, add_special_tokens=False).ids) == len(tok.encode(text))
    taken = tmp_path / "taken"
    taken.write_text("x")
    r = run("tarvex-export-fast", trained, taken)
    assert r.returncode == 1 and str(taken) in r.stderr


# A malformed vocabulary is one line from the command, however it is
# malformed (nesting too deep for the parser included), never a traceback.
@pytest.mark.parametrize("content, message", [("{", "is not valid JSON"), ("[" * 100000, "nested too deeply")],
                         ids=["truncated", "nested"])
def test_export_fast_command_bad_vocabulary(tmp_path, content, message):
    (tmp_path / "vocab.json").write_text(content, encoding="utf-8")
    r = run("tarvex-export-fast", tmp_path / "vocab.json", tmp_path / "fast")
    assert r.returncode == 1
    lines = r.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("tarvex-export-fast: error: ") and message in lines[0], r.stderr
    assert not (tmp_path / "fast").exists()


def test_train_writes_fast_export_too(small, tmp_path):
    pytest.importorskip("tokenizers")
    r = run("tarvex-train", small, "--out", tmp_path / "tok", "--vocab-size", 50, "--fast-out", tmp_path / "fast")
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "fast" / "tokenizer.json").is_file() and "fast tokenizer:" in r.stderr


# ------------------------------------------------------ what a new user meets

def run_waiting_stdin(tool, *args, timeout=60):
    """Runs the tool with a standard input that stays open and empty: a run
    that reads its corpus first would wait here until the timeout."""
    read_end, write_end = os.pipe()
    try:
        e = {k: v for k, v in os.environ.items() if k not in ("LOG_FILE", "LOG_LEVEL")}
        return subprocess.run([str(BIN / tool), *map(str, args)], stdin=read_end, capture_output=True, text=True,
                              env=e, timeout=timeout)
    finally:
        os.close(read_end)
        os.close(write_end)


@pytest.mark.parametrize("args, message", [
    (["--out", "{tmp}/tok", "--fast-out", "{tmp}/tok"], "--fast-out must be another directory than --out "
                                                        "(both are {tmp}/tok)"),
    (["--out", "{tmp}/tok", "--fast-out", "{tmp}/./tok/"], "--fast-out must be another directory than --out"),
    (["--out", "{tmp}/tok", "--fast-out", "/proc/tarvex-fast"], "cannot write the --fast-out directory "
                                                                 "/proc/tarvex-fast"),
    (["--out", "/proc/tarvex-out"], "create directory /proc/tarvex-out: No such file or directory"),
    (["--out", "{tmp}/tok", "--eval", "{tmp}/held-out.txt"], "--eval file not found: {tmp}/held-out.txt"),
], ids=["fast-out-is-out", "fast-out-is-out-spelled-otherwise", "fast-out-cannot-be-made", "out-cannot-be-made",
        "eval-missing"])
def test_train_checks_paths_before_reading_the_corpus(tmp_path, args, message):
    r = run_waiting_stdin("tarvex-train", "-", *[a.format(tmp=tmp_path) for a in args])
    assert r.returncode in (1, 2) and message.format(tmp=tmp_path) in r.stderr, r.stderr
    assert not (tmp_path / "tok").exists() and not Path("/proc/tarvex-fast").exists()


def test_train_summary_says_why_it_stopped_and_measures_held_out_text(small, tmp_path):
    held = tmp_path / "held.txt"
    held.write_text("the cat and the dog\n\nsat on a log\n", encoding="utf-8")
    out = tmp_path / "tok"
    r = run("tarvex-train", small, "--out", out, "--vocab-size", 30, "--eval", held)
    assert r.returncode == 0, r.stderr
    tok = tarvex_rs.DpTokenizer(str(out))
    tokens = len(tok.encode("the cat and the dog")) + len(tok.encode("sat on a log"))
    chars = len("the cat and the dog") + len("sat on a log")
    assert "  stopped because:   the vocabulary reached the aim\n" in r.stderr
    assert "tokens per char:   " in r.stderr and " on the training text (" in r.stderr
    assert f"{tokens / chars:.4f} on {held} ({tokens} tokens for {chars} characters)" in r.stderr
    r = run("tarvex-train", small, "--out", tmp_path / "few", "--vocab-size", 500, "--num-merges", 3)
    assert "  stopped because:   --num-merges ran out before the aim\n" in r.stderr, r.stderr
    r = run("tarvex-train", small, "--out", tmp_path / "all", "--vocab-size", 0)
    assert "  stopped because:   no sequence occurs twice any more\n" in r.stderr, r.stderr


def test_train_shows_warnings_but_not_the_log(small, tmp_path):
    r = run("tarvex-train", small, "--out", tmp_path / "tok", "--vocab-size", 40, "--num-workers", 100000)
    assert r.returncode == 0, r.stderr
    warning = [l for l in r.stderr.splitlines() if "num_workers=100000 is more than 4 threads per processor" in l]
    assert len(warning) == 1 and warning[0].startswith("tarvex-train: warning: [pool] "), r.stderr
    assert "][pid=" not in r.stderr and "[merge]" not in r.stderr
    assert "num_workers=100000 is more than" in (tmp_path / "tok.log").read_text(encoding="utf-8")


@pytest.mark.parametrize("tool", ["tarvex-train", "tarvex-encode"])
def test_version(tool):
    r = run(tool, "--version")
    assert r.returncode == 0 and r.stdout == f"{tool} {tarvex_rs.__version__}\n", (r.stdout, r.stderr)


@pytest.mark.parametrize("tool", ["tarvex-train", "tarvex-encode"])
def test_invalid_utf8_names_the_file_and_line(small, tmp_path, tool):
    bad = tmp_path / "bad.txt"
    bad.write_bytes(b"fine\nstill fine\nnot \xff fine\n")
    if tool == "tarvex-train":
        r = run(tool, small, bad, "--out", tmp_path / "tok")
    else:
        tok = tmp_path / "enc"
        tarvex_rs.train_to_hf_iter(iter(TEXTS), str(tok), aim_token_num=40)
        r = run(tool, tok, small, bad)
    assert r.returncode == 1
    if tool == "tarvex-train":
        assert f"read corpus file {bad}: line 3: stream did not contain valid UTF-8" in r.stderr, r.stderr
    else:
        assert f"{bad}: line 3: invalid UTF-8 at byte 5 of the line" in r.stderr, r.stderr
    assert not (tmp_path / "tok").exists()


def test_sample_docs_matches_the_library(tmp_path):
    texts = [f"doc {i} " + "ab" * (i % 7) for i in range(300)]
    corpus = tmp_path / "c.txt"
    corpus.write_text("".join(t + "\n" for t in texts), encoding="utf-8")
    r = run("tarvex-train", corpus, "--out", tmp_path / "cli", "--vocab-size", 60, "--sample-docs", 40, "--seed", 5)
    assert r.returncode == 0, r.stderr
    tarvex_rs.train_to_hf_iter(iter(texts), str(tmp_path / "lib"), aim_token_num=60, sample_docs=40, seed=5)
    assert files_of(tmp_path / "cli") == files_of(tmp_path / "lib")


def test_train_from_a_terminal_says_it_waits_for_input(tmp_path):
    import pty

    master, slave = pty.openpty()
    e = {k: v for k, v in os.environ.items() if k not in ("LOG_FILE", "LOG_LEVEL")}
    p = subprocess.Popen([str(BIN / "tarvex-train"), "--out", str(tmp_path / "tok"), "--progress", "lines"],
                         stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=e)
    os.close(slave)
    try:
        first = p.stderr.readline()
        second = p.stderr.readline()
        assert "waiting for texts on standard input (the terminal)" in second, first + second
        os.write(master, b"the cat sat\n\x04")  # a line, then Ctrl-D
        rest = p.stderr.read()
        assert p.wait(timeout=60) == 0, rest
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        os.close(master)


class _FakeClock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


class _Stream:
    def __init__(self, tty):
        self.tty, self.text = tty, ""

    def isatty(self):
        return self.tty

    def fileno(self):
        raise OSError("no size")  # as a terminal without a size answers

    def write(self, s):
        self.text += s

    def flush(self):
        pass


def test_terminal_without_a_size_gets_progress_lines():
    from tarvex_rs_tools import cli

    assert cli._Display("auto", _Stream(tty=True)).mode == "lines"
    assert cli._Display("auto", _Stream(tty=False)).mode == "lines"


def test_time_left_follows_the_recent_rate(monkeypatch):
    # 10 merges in the first 20 s, then 100 a second: the estimate must
    # follow the recent pace, not the average since the start.
    from tarvex_rs_tools import cli

    clock = _FakeClock()
    monkeypatch.setattr(cli.time, "monotonic", clock)
    stream = _Stream(tty=False)
    d = cli._Display("lines", stream)
    d.start(100, 10100, 50000)
    for t in range(1, 21):
        clock.now += 1
        d.step(t // 2, 100 + t // 2)
    for t in range(1, 31):
        clock.now += 1
        d.step(10 + 100 * t, 110 + 100 * t)
    last = stream.text.strip().splitlines()[-1]
    # The last line came at 0:46, with 10100 - 2710 = 7390 tokens left at
    # 100 a second: 74 s. (The average since the start, 57 merges a
    # second, would say 2:10.)
    assert last.startswith("progress: vocabulary 2710/10100 (27%), 57 merges/s, 0:46 elapsed"), last
    assert last.endswith("about 1:14 left"), last


def test_failed_worker_is_reported_once_with_its_number(tmp_path):
    from real_text import real_lines

    corpus = tmp_path / "corpus.txt"
    corpus.write_text("".join(l + "\n" for l in real_lines()), encoding="utf-8")
    out = tmp_path / "tok"
    e = {k: v for k, v in os.environ.items() if k not in ("LOG_FILE", "LOG_LEVEL")}
    p = subprocess.Popen([str(BIN / "tarvex-train"), str(corpus), "--out", str(out), "--vocab-size", "5000",
                          "--multi-process", "--num-workers", "2", "--progress", "lines"],
                         stderr=subprocess.PIPE, text=True, env=e)
    try:
        for line in p.stderr:
            if line.startswith("merging:"):
                break
        (child,) = children_of(p.pid)
        workers = sorted(children_of(child))
        assert len(workers) == 2
        os.kill(workers[1], signal.SIGKILL)
        rest = p.stderr.read()
        p.wait(timeout=120)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == 1
    errors = [l for l in rest.splitlines() if "error" in l.lower()]
    assert len(errors) == 1 and errors[0].startswith("tarvex-train: error: worker process 1 failed"), rest
    assert "Traceback" not in rest
    log = (tmp_path / "tok.log").read_text(encoding="utf-8")
    assert "[tarvex-train] error: worker process 1 failed" in log
    assert not out.exists()


@pytest.mark.parametrize(
    "data, where",
    [
        (b"ok\nfine\nbad \xff here\n", "line 3: invalid UTF-8 at byte 5"),
        (b"\xc3\n", "line 1: invalid UTF-8 at byte 1"),
        (b"a\r\nb\n" * 3 + b"truncated \xe4\xb8", "line 7: invalid UTF-8 at byte 11"),
    ],
    ids=["middle", "cut sequence", "last line without newline"],
)
@pytest.mark.parametrize("source", ["file", "stdin"])
def test_encode_names_the_line_of_invalid_utf8(trained, tmp_path, data, where, source):
    if source == "file":
        f = tmp_path / "in.txt"
        f.write_bytes(data)
        r = run("tarvex-encode", trained, f)
        name = str(f)
    else:
        r = subprocess.run([str(BIN / "tarvex-encode"), str(trained)], input=data, capture_output=True, timeout=120)
        r = subprocess.CompletedProcess(r.args, r.returncode, r.stdout.decode(), r.stderr.decode())
        name = "<stdin>"
    assert r.returncode == 1
    assert f"tarvex-encode: error: {name}: {where}" in r.stderr, r.stderr
    assert "Traceback" not in r.stderr


def test_encode_long_lines_and_many_ids(trained, tmp_path):
    # Lines whose ids are written in pieces, and a batch cut by size: the
    # output is still one line of ids per text.
    tok = tarvex_rs.DpTokenizer(str(trained / "vocab.json"))
    texts = ["zq " * 70_000, "the cat sat", "\u4e2d" * 150_000, ""]
    f = tmp_path / "in.txt"
    f.write_text("\n".join(texts) + "\n", encoding="utf-8")
    for fmt in ("ids", "json"):
        r = run("tarvex-encode", trained, f, "--format", fmt)
        assert r.returncode == 0, r.stderr
        got = r.stdout.split("\n")[:-1]
        want = tok.encode_batch(texts)
        if fmt == "json":
            assert [json.loads(line) for line in got] == want
        else:
            assert got == [" ".join(map(str, ids)) for ids in want]
