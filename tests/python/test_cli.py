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
    ],
)
def test_train_errors(small, tmp_path, case, args, message):
    taken = tmp_path / "taken"
    taken.write_text("keep")
    fill = {"corpus": small, "taken": taken, "tmp": tmp_path}
    r = run("tarvex-train", *[a.format(**fill) for a in args])
    assert r.returncode in (1, 2) and message.format(**fill) in r.stderr, r.stderr
    assert taken.read_text() == "keep" and not (tmp_path / "o").exists()




# Ctrl-C (or SIGTERM) while merging: the run stops with status 130, nothing
# is written to the output directory and no process is left behind. The
# signal goes to the command alone, as `kill` sends it; a terminal's Ctrl-C
# reaches the whole process group, which the command handles the same way.
@pytest.mark.parametrize("sig,group", [(signal.SIGINT, False), (signal.SIGINT, True), (signal.SIGTERM, False)],
                         ids=["sigint", "sigint-group", "sigterm"])
def test_train_interrupt_leaves_nothing(tmp_path, sig, group):
    rng = random.Random(7)
    words = ["".join(rng.choice("abcdefghijklmnop") for _ in range(rng.randint(2, 9))) for _ in range(3000)]
    corpus = tmp_path / "big.txt"
    corpus.write_text("\n".join(" ".join(rng.choice(words) for _ in range(12)) for _ in range(40000)) + "\n")
    out = tmp_path / "out"
    e = {k: v for k, v in os.environ.items() if k not in ("LOG_FILE", "LOG_LEVEL")}
    p = subprocess.Popen([str(BIN / "tarvex-train"), str(corpus), "--out", str(out), "--vocab-size", "60000",
                          "--num-merges", "60000"], stderr=subprocess.PIPE, text=True, env=e,
                         start_new_session=True)
    try:
        seen = []
        for line in p.stderr:
            seen.append(line)
            if line.startswith("merging:"):
                break
        assert seen and seen[-1].startswith("merging:"), "".join(seen)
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


def test_train_writes_fast_export_too(small, tmp_path):
    pytest.importorskip("tokenizers")
    r = run("tarvex-train", small, "--out", tmp_path / "tok", "--vocab-size", 50, "--fast-out", tmp_path / "fast")
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "fast" / "tokenizer.json").is_file() and "fast tokenizer:" in r.stderr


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
