import os

from pathlib import Path

import pytest
import tarvex_rs


@pytest.mark.parametrize("kwargs, exc, fragment", [
    ({"corpus_file": 3}, TypeError, "corpus_file"),
    ({"out_dir": 2.5}, TypeError, "out_dir"),
    ({"num_merges": "5"}, TypeError, "num_merges"),
    ({"num_merges": -1}, OverflowError, "num_merges"),
    ({"aim_token_num": 1.5}, TypeError, "aim_token_num"),
    ({"n_max": -6}, OverflowError, "n_max"),
    ({"multi_process": 1}, TypeError, "multi_process"),
    ({"use_heap": None}, TypeError, "use_heap"),
    ({"forbid_incomplete_cross_word": "yes"}, TypeError, "forbid_incomplete_cross_word"),
    ({"cross_word_start_vocab": 2 ** 64}, OverflowError, "cross_word_start_vocab"),
])
def test_conversion_errors_name_the_argument(corpus, tmp_path, kwargs, exc, fragment):
    args = {"corpus_file": corpus("a b\n"), "out_dir": str(tmp_path / "out")}
    args.update(kwargs)
    with pytest.raises(exc, match=fragment):
        tarvex_rs.train_to_hf(**args)


def test_conversion_in_signature_order(tmp_path):
    # The first failing argument in signature order is the one reported.
    with pytest.raises(TypeError, match="corpus_file"):
        tarvex_rs.train_to_hf(1, 2, num_merges="x")
    with pytest.raises(TypeError, match="num_merges"):
        tarvex_rs.train_to_hf("c", "o", num_merges="x", n_min=-1)
    with pytest.raises(TypeError, match="missing required argument 'out_dir'"):
        tarvex_rs.train_to_hf("c")
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        tarvex_rs.train_to_hf("c", "o", bogus=1)
    with pytest.raises(TypeError, match="multiple values"):
        tarvex_rs.train_to_hf("c", "o", corpus_file="c")


FUNCS = {
    "file": lambda out, **kw: tarvex_rs.train_to_hf("missing.txt", out, **kw),
    "iter": lambda out, **kw: tarvex_rs.train_to_hf_iter(iter(["a b"]), out, **kw),
}


@pytest.mark.parametrize("source", sorted(FUNCS))
@pytest.mark.parametrize("kwargs, message", [
    ({"n_min": 1}, "n_min must be >= 2"),
    ({"n_min": 1, "n_max": 0}, "n_min must be >= 2"),
    ({"n_min": 0}, "n_min must be >= 2"),
    ({"n_min": 3, "n_max": 2}, "n_max must be >= n_min"),
    ({"n_max": 17}, "n_max must be <= 16"),
    ({"n_min": 17, "n_max": 17}, "n_max must be <= 16"),
    ({"n_max": 2 ** 40}, "n_max must be <= 16"),
])
def test_validation_messages(tmp_path, source, kwargs, message):
    with pytest.raises(ValueError) as e:
        FUNCS[source](str(tmp_path / "out"), **kwargs)
    assert str(e.value) == message
    assert not (tmp_path / "out").exists()


def test_n_max_16_passes_validation(tmp_path):
    # The longest window merge application supports: the call goes on and
    # fails only on the missing corpus file.
    with pytest.raises(ValueError) as e:
        FUNCS["file"](str(tmp_path / "out"), n_max=16)
    assert "No such file or directory" in str(e.value)


def test_chunk_size_zero_rejected(tmp_path):
    with pytest.raises(ValueError) as e:
        tarvex_rs.train_to_hf_iter([], str(tmp_path / "o"), chunk_size=0)
    assert str(e.value) == "chunk_size must be >= 1"


@pytest.mark.parametrize("content, message", [
    (" \n\t\n\r\n", "corpus is empty: {path}"),
    ("", "corpus is empty: {path}"),
    (b"fine\n\xff\xfe bad\n", "read corpus file {path}: line 2: stream did not contain valid UTF-8"),
])
def test_corpus_errors(corpus, tmp_path, content, message):
    path = corpus(content)
    out = tmp_path / "out"
    with pytest.raises(ValueError) as e:
        tarvex_rs.train_to_hf(path, str(out))
    assert str(e.value) == message.format(path=path)
    assert not out.exists()


def test_missing_corpus_reports_os_error(tmp_path):
    with pytest.raises(ValueError, match="No such file or directory"):
        tarvex_rs.train_to_hf(str(tmp_path / "nope.txt"), str(tmp_path / "out"))


@pytest.mark.parametrize("before", [None, "x", ""])
@pytest.mark.parametrize("multi_process", [False, True])
def test_mp_py_worker_restored(process_env, corpus, tmp_path, before, multi_process):
    if before is None:
        process_env.unset("MP_PY_WORKER")
    else:
        process_env.set("MP_PY_WORKER", before)
    paths = [corpus("a b\n"), corpus("  \n", name="empty.txt")]
    for path in paths:
        try:
            tarvex_rs.train_to_hf(path, str(tmp_path / "out"), multi_process=multi_process, num_merges=0)
        except ValueError:
            pass
        assert process_env.get("MP_PY_WORKER") == before
    # Validation errors come before the environment is touched at all.
    with pytest.raises(ValueError):
        tarvex_rs.train_to_hf(paths[0], str(tmp_path / "out"), n_min=1, multi_process=multi_process)
    assert process_env.get("MP_PY_WORKER") == before


# A NUL would cut the path short at the system call and silently name
# another file; every path argument refuses it, as open() does.
@pytest.mark.parametrize("call", [
    lambda c, d: tarvex_rs.train_to_hf(c + "\0x", d),
    lambda c, d: tarvex_rs.train_to_hf(c, d + "\0x"),
    lambda c, d: tarvex_rs.train_to_hf_iter(["a b"], d + "\0x"),
    lambda c, d: tarvex_rs.train_to_hf_parquet(c + "\0x", d),
    lambda c, d: tarvex_rs.DpTokenizer(c + "\0x"),
])
def test_paths_with_nul_bytes_are_refused(corpus, tmp_path, call):
    path = corpus("a b\n")
    with pytest.raises(ValueError, match="embedded null byte"):
        call(path, str(tmp_path / "out"))
    assert not (tmp_path / "out").exists()


# Every path argument takes what open() takes: str, bytes or any os.PathLike
# (pathlib.Path, a class of the caller's own), with the same result as the
# str path; the NUL check holds for each form; anything else is a TypeError
# naming the argument.
class _OwnPath:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("as_path", [Path, lambda p: os.fsencode(str(p)), lambda p: _OwnPath(str(p))],
                         ids=["pathlib", "bytes", "fspath"])
def test_path_arguments_take_any_path_like(corpus, tmp_path, as_path):
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    from tarvex_rs_tools.fast import export_fast

    text = "ab ab abc abc ab\nabc ab ca\n" * 3
    path = corpus(text)
    pq.write_table(pa.table({"text": text.splitlines()}), tmp_path / "c.parquet")
    tarvex_rs.train_to_hf(path, str(tmp_path / "want"), aim_token_num=0)
    want = {n: (tmp_path / "want" / n).read_bytes() for n in os.listdir(tmp_path / "want")}
    tarvex_rs.train_to_hf(as_path(Path(path)), as_path(tmp_path / "file"), aim_token_num=0)
    tarvex_rs.train_to_hf_iter(text.splitlines(), as_path(tmp_path / "iter"), aim_token_num=0)
    tarvex_rs.train_to_hf_parquet(as_path(tmp_path / "c.parquet"), as_path(tmp_path / "parquet"), aim_token_num=0)
    for out in ("file", "iter", "parquet"):
        assert {n: (tmp_path / out / n).read_bytes() for n in os.listdir(tmp_path / out)} == want, out
    tok = tarvex_rs.DpTokenizer(as_path(tmp_path / "file" / "vocab.json"))
    assert tok.encode("abc ab") == tarvex_rs.DpTokenizer(str(tmp_path / "want" / "vocab.json")).encode("abc ab")
    assert export_fast(as_path(tmp_path / "file"), as_path(tmp_path / "fast")) == str(tmp_path / "fast")
    assert (tmp_path / "fast" / "tokenizer.json").exists()
    with pytest.raises(ValueError, match="embedded null byte"):
        tarvex_rs.DpTokenizer(as_path(Path(str(tmp_path / "file" / "vocab.json") + "\0x")))


@pytest.mark.parametrize("call, name", [
    (lambda p: tarvex_rs.train_to_hf(3, p), "corpus_file"),
    (lambda p: tarvex_rs.train_to_hf_iter(["a b"], 3.5), "out_dir"),
    (lambda p: tarvex_rs.DpTokenizer(["vocab.json"]), "vocab_file"),
])
def test_non_path_arguments_are_type_errors(tmp_path, call, name):
    with pytest.raises(TypeError, match=f"argument '{name}' must be str, bytes or os.PathLike, not "):
        call(str(tmp_path / "out"))


# Thread counts past four per processor get that bound (with a warning) and
# the same result; a count no machine could start is no crash.
@pytest.mark.parametrize("num_workers", [64, 2 ** 62])
@pytest.mark.parametrize("multi_process", [False, True])
def test_huge_thread_counts_train_as_usual(corpus, tmp_path, num_workers, multi_process):
    path = corpus("ab ab abc abc ab\nabc ab\n" * 3)
    tarvex_rs.train_to_hf(path, str(tmp_path / "want"), aim_token_num=0, num_workers=2)
    tarvex_rs.train_to_hf(path, str(tmp_path / "got"), aim_token_num=0, num_workers=num_workers,
                          multi_process=multi_process)
    for name in sorted(os.listdir(tmp_path / "want")):
        assert (tmp_path / "got" / name).read_bytes() == (tmp_path / "want" / name).read_bytes(), name


# The bound is reported when a pool is built, not at every merge step.
def test_thread_bound_warned_once_per_pool(corpus, tmp_path):
    import subprocess
    import sys

    path = corpus("".join(f"w{i} ab{i % 7} abc{i % 5} x{i % 3}y\n" for i in range(200)))
    code = "import sys, tarvex_rs; tarvex_rs.train_to_hf(sys.argv[1], sys.argv[2], aim_token_num=0, num_workers=64)"
    env = {k: v for k, v in os.environ.items() if not k.startswith("LOG_")}
    env["LOG_FILE"] = os.devnull
    r = subprocess.run([sys.executable, "-c", code, path, str(tmp_path / "out")], capture_output=True, text=True,
                       env=env, timeout=300)
    assert r.returncode == 0, r.stderr
    merges = r.stderr.count("][merge] ")
    warnings = r.stderr.count("is more than 4 threads per processor")
    assert merges > 20
    assert 1 <= warnings <= 4, (warnings, merges)
