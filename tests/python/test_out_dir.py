"""The output directory of a training run: it ends up describing exactly the
new tokenizer, one run at a time writes into it, and a path that cannot be
used fails before any text is read."""

import json
import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

import tarvex_rs

TEXTS = ["the cat sat on the mat", "the dog sat on the log", "a cat and a dog"] * 30
WRITTEN = {"vocab.json", "tokenizer_config.json", "special_tokens_map.json", "tokenization_tarvex.py", "README.md"}


def names(d):
    return {p.name for p in Path(d).iterdir()}


def write_parquet(path, texts):
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    pq.write_table(pa.table({"text": pa.array(texts, type=pa.string())}), str(path))


# Each training function, called on TEXTS (or on `texts`) into out.
def _file(tmp, out, texts=TEXTS, **kw):
    corpus = tmp / "corpus.txt"
    corpus.write_text("".join(t + "\n" for t in texts), encoding="utf-8")
    tarvex_rs.train_to_hf(str(corpus), str(out), **kw)


def _iter(tmp, out, texts=TEXTS, **kw):
    tarvex_rs.train_to_hf_iter(iter(texts), str(out), **kw)


def _parquet(tmp, out, texts=TEXTS, **kw):
    write_parquet(tmp / "corpus.parquet", texts)
    tarvex_rs.train_to_hf_parquet(str(tmp / "corpus.parquet"), str(out), **kw)


ENTRIES = {"file": _file, "iter": _iter, "parquet": _parquet}


# ------------------------------------------------------- an earlier tokenizer

# Files an earlier tokenizer (save_pretrained, a fast export) leaves behind
# that this export does not write: each is removed, and said so in the log.
STALE = {
    "added_tokens.json": '{"<newtok>": 8000}',
    "tokenizer.json": '{"model": {"type": "BPE"}}',
    "chat_template.jinja": "{{ messages }}",
    "merges.txt": "#version: 0.2\n",
}


def earlier_tokenizer(out):
    out.mkdir()
    for name, text in STALE.items():
        (out / name).write_text(text, encoding="utf-8")
    (out / "vocab.json").write_text('{"old": 0}', encoding="utf-8")
    # Files that are not a tokenizer's are the user's: kept as they are.
    (out / "model.safetensors").write_bytes(b"weights")
    (out / "notes").mkdir()


@pytest.mark.parametrize("entry", sorted(ENTRIES))
def test_files_of_an_earlier_tokenizer_are_removed(tmp_path, entry):
    out = tmp_path / "tok"
    earlier_tokenizer(out)
    ENTRIES[entry](tmp_path, out, aim_token_num=40)
    assert names(out) == WRITTEN | {"model.safetensors", "notes"}
    assert (out / "model.safetensors").read_bytes() == b"weights"


def test_removed_files_are_named_in_the_log(tmp_path):
    out = tmp_path / "tok"
    earlier_tokenizer(out)
    log = tmp_path / "log.txt"
    code = "import sys, tarvex_rs; tarvex_rs.train_to_hf_iter(iter(sys.argv[2:]), sys.argv[1], aim_token_num=40)"
    r = subprocess.run([sys.executable, "-c", code, str(out), *TEXTS], env=dict(os.environ, LOG_FILE=str(log)),
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    text = log.read_text(encoding="utf-8")
    for name in STALE:
        assert f"[export] removed {out / name}: it belonged to an earlier tokenizer in this directory" in text
    assert "model.safetensors" not in text


def test_saved_tokenizer_retrained_in_place_has_the_new_vocabulary(tmp_path):
    transformers = pytest.importorskip("transformers")
    out = tmp_path / "tok"
    tarvex_rs.train_to_hf_iter(iter(TEXTS), str(out), aim_token_num=40)
    hf = transformers.AutoTokenizer.from_pretrained(str(out), trust_remote_code=True)
    hf.add_tokens(["<newtok>"])
    hf.save_pretrained(str(out))
    assert (out / "added_tokens.json").exists() or (out / "tokenizer_config.json").read_text().count("<newtok>")
    # Trained again, smaller, into the same directory.
    tarvex_rs.train_to_hf_iter(iter(TEXTS), str(out), aim_token_num=25)
    size = len(json.loads((out / "vocab.json").read_text(encoding="utf-8")))
    again = transformers.AutoTokenizer.from_pretrained(str(out), trust_remote_code=True)
    assert len(again) == size == 25
    ids = again("x <newtok> y", add_special_tokens=False)["input_ids"]
    assert all(i < size for i in ids)


def test_failed_export_puts_the_earlier_files_back(tmp_path):
    # A token that is not UTF-8 cannot be exported; nothing of the earlier
    # directory may be lost on the way.
    out = tmp_path / "tok"
    out.mkdir()
    (out / "added_tokens.json").write_text("{}", encoding="utf-8")
    with pytest.raises(ValueError):
        tarvex_rs.train_to_hf_iter(iter(["\ud800 x"] * 4), str(out), aim_token_num=0)
    assert names(out) == {"added_tokens.json"}


# ------------------------------------------------------------ one run at a time

# Holds out_dir: trains from an iterable that reports it has been asked for
# its first text (the directory is claimed by then) and then waits for a
# line on standard input before it goes on.
HOLDER = r"""
import sys, tarvex_rs
def texts():
    print("claimed", flush=True)
    if not sys.stdin.readline():
        raise RuntimeError("told to fail")
    yield from ["the cat sat on the mat", "a cat and a dog"] * 20
tarvex_rs.train_to_hf_iter(texts(), sys.argv[1], aim_token_num=30)
print("done", flush=True)
"""


@pytest.fixture
def holder(tmp_path):
    """Starts a process that holds tmp_path/out; yields it."""
    p = subprocess.Popen([sys.executable, "-c", HOLDER, str(tmp_path / "out")], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         env=dict(os.environ, LOG_FILE=str(tmp_path / "holder.log")))
    try:
        assert p.stdout.readline().strip() == "claimed", p.stderr.read()
        yield p
    finally:
        if p.poll() is None:
            p.kill()
        p.wait()


@pytest.mark.parametrize("entry", sorted(ENTRIES))
def test_second_run_into_the_same_directory_is_refused(tmp_path, holder, entry):
    out = tmp_path / "out"
    with pytest.raises(ValueError) as e:
        ENTRIES[entry](tmp_path, out, aim_token_num=30)
    assert str(e.value) == (f"output directory {out} is in use by another training run (pid {holder.pid}); "
                            "wait for it to finish or choose another output directory")
    # The first run goes on undisturbed and lets go of the directory when
    # it ends; then the second one may write.
    holder.stdin.write("go\n")
    holder.stdin.flush()
    assert holder.stdout.readline().strip() == "done"
    assert holder.wait(timeout=60) == 0
    assert names(out) == WRITTEN
    ENTRIES[entry](tmp_path, out, aim_token_num=30)
    assert names(out) == WRITTEN


@pytest.mark.parametrize("ending", ["killed", "failed"])
def test_directory_is_free_again_however_the_holder_ends(tmp_path, holder, ending):
    out = tmp_path / "out"
    if ending == "killed":
        holder.send_signal(signal.SIGKILL)
    else:
        holder.stdin.close()  # the iterable raises: the run fails
    holder.wait(timeout=60)
    assert holder.returncode != 0
    _iter(tmp_path, out, aim_token_num=30)
    assert names(out) == WRITTEN


def test_lock_is_gone_after_success_and_failure(tmp_path):
    out = tmp_path / "out"
    _iter(tmp_path, out, aim_token_num=30)
    assert names(out) == WRITTEN
    fresh = tmp_path / "fresh" / "deeper"
    with pytest.raises(ValueError, match="no training texts"):
        tarvex_rs.train_to_hf_iter(iter([]), str(fresh))
    # A failed run leaves nothing: not the directories it made, not its lock.
    assert not (tmp_path / "fresh").exists()


# ------------------------------------------------------------ checked first

def _never(*_):
    raise AssertionError("the corpus was read")
    yield


@pytest.mark.parametrize("path, message", [
    ("/proc/tarvex-x", "create directory /proc/tarvex-x: No such file or directory (os error 2)"),
    ("{taken}/sub", "create directory {taken}/sub: Not a directory (os error 20)"),
    ("{taken}", "create directory {taken}: File exists (os error 17)"),
])
def test_unusable_output_path_fails_before_reading(tmp_path, path, message):
    taken = tmp_path / "taken"
    taken.write_text("x")
    with pytest.raises(ValueError) as e:
        tarvex_rs.train_to_hf_iter(_never(), path.format(taken=taken))
    assert str(e.value) == message.format(taken=taken)
    assert taken.read_text() == "x"
