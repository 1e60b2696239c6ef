"""Training next to other Python threads: the interpreter lock is free while
training works on its own data, and a second training call in the same
process is refused at once instead of disturbing the first."""

import random
import threading

import pytest

import tarvex_rs


def _texts(n_lines=12000, seed=7):
    rng = random.Random(seed)
    syllables = ["ka", "to", "ri", "ne", "sul", "mo", "pa", "de", "li", "qu", "ver", "an", "os", "te"]
    words = ["".join(rng.choice(syllables) for _ in range(rng.randint(1, 4))) for _ in range(2000)]
    return [" ".join(rng.choice(words) for _ in range(rng.randint(4, 14))) for _ in range(n_lines)]


@pytest.fixture(scope="module")
def texts():
    return _texts()


@pytest.fixture
def corpus_file(tmp_path, texts):
    path = tmp_path / "corpus.txt"
    path.write_text("\n".join(texts) + "\n", encoding="utf-8")
    return str(path)


def options(multi_process):
    # A multi-process step costs file traffic: fewer steps keep it short.
    return dict(aim_token_num=0, num_merges=60 if multi_process else 6000, num_workers=2,
                multi_process=multi_process)


def _read_dir(path):
    return {p.name: p.read_bytes() for p in sorted(path.iterdir())}


class Ticker:
    """A thread that counts while it gets to run, the way a progress widget,
    a health check or a data loader would."""

    def __init__(self):
        self.ticks = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.wait(0.001):
            self.ticks += 1

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


# While the merge loop runs a thread sleeping 1 ms between ticks would tick
# thousands of times; with the lock held from start to end it ticks a
# handful of times at most (only before and after the call).
@pytest.mark.parametrize("source,multi_process", [("file", False), ("file", True), ("iter", False), ("iter", True)])
def test_other_threads_run_while_training(corpus_file, texts, tmp_path, process_env, source, multi_process):
    out = tmp_path / "out"
    with Ticker() as ticker:
        if source == "file":
            tarvex_rs.train_to_hf(corpus_file, str(out), **options(multi_process))
        else:
            tarvex_rs.train_to_hf_iter(iter(texts), str(out), **options(multi_process))
    assert ticker.ticks >= 100, ticker.ticks
    assert (out / "vocab.json").exists()


# A second call while one runs: refused at once with RuntimeError, the first
# one's output is exactly what it gives alone, and the next call after it
# works. The first call is held inside its input (a generator waiting for
# the second call to return), so the overlap does not depend on timing.
@pytest.mark.parametrize("first_mp,second", [(False, "file"), (False, "iter"), (False, "parquet"), (True, "file")])
def test_second_training_call_is_refused(corpus_file, texts, tmp_path, process_env, first_mp, second):
    inside, second_done = threading.Event(), threading.Event()
    result = {}

    def held_texts():
        inside.set()
        second_done.wait(60)
        yield from texts

    def first():
        try:
            tarvex_rs.train_to_hf_iter(held_texts(), str(tmp_path / "first"), **options(first_mp))
            result["first"] = "ok"
        except BaseException as e:  # reported to the test thread
            result["first"] = e

    t = threading.Thread(target=first)
    t.start()
    try:
        assert inside.wait(60)
        with pytest.raises(RuntimeError, match="another training call is already running in this process"):
            if second == "file":
                tarvex_rs.train_to_hf(corpus_file, str(tmp_path / "second"), **options(False))
            elif second == "iter":
                tarvex_rs.train_to_hf_iter(iter(texts), str(tmp_path / "second"), **options(False))
            else:
                pytest.importorskip("pyarrow")
                import pyarrow as pa
                import pyarrow.parquet as pq

                pq.write_table(pa.table({"text": texts}), tmp_path / "data.parquet")
                tarvex_rs.train_to_hf_parquet(str(tmp_path / "data.parquet"), str(tmp_path / "second"), **options(False))
    finally:
        second_done.set()
        t.join(300)
    assert result["first"] == "ok", result["first"]
    assert not (tmp_path / "second").exists()
    tarvex_rs.train_to_hf(corpus_file, str(tmp_path / "alone"), **dict(options(first_mp), multi_process=False))
    assert _read_dir(tmp_path / "first") == _read_dir(tmp_path / "alone")

