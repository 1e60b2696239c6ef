"""What training refuses before it starts, why it stops, and the sample it
trains on when asked for one."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import tarvex_rs
from test_out_dir import ENTRIES

TEXTS = ["the cat sat on the mat", "the dog sat on the log", "a cat and a dog"] * 30
# Distinct characters of TEXTS, the end-of-word mark among them, and the
# five special tokens.
ALPHABET = len(set("".join(TEXTS).replace(" ", "")) | {"\u0120"}) + 5


# ----------------------------------------------- an aim below the alphabet

@pytest.mark.parametrize("entry", sorted(ENTRIES))
@pytest.mark.parametrize("multi_process", [False, True])
@pytest.mark.parametrize("aim", [1, ALPHABET - 1])
def test_aim_below_the_alphabet_is_refused(tmp_path, entry, multi_process, aim):
    out = tmp_path / "out"
    with pytest.raises(ValueError) as e:
        ENTRIES[entry](tmp_path, out, aim_token_num=aim, multi_process=multi_process, num_workers=2)
    assert str(e.value) == (
        f"vocabulary size {aim} is smaller than the {ALPHABET} tokens the corpus needs ({ALPHABET - 5} distinct "
        f"characters, the end-of-word mark among them, and 5 special tokens): ask for at least {ALPHABET}, "
        "or 0 for no limit")
    assert not out.exists()


@pytest.mark.parametrize("aim", [ALPHABET, 0])
def test_aim_at_the_alphabet_or_none_trains(tmp_path, aim):
    out = tmp_path / "out"
    tarvex_rs.train_to_hf_iter(iter(TEXTS), str(out), aim_token_num=aim, num_merges=5)
    size = len(json.loads((out / "vocab.json").read_text(encoding="utf-8")))
    assert size == (ALPHABET if aim else ALPHABET + 5)


# ------------------------------------------------------- why it stopped

@pytest.mark.parametrize("options, line", [
    ({"aim_token_num": ALPHABET + 3}, f"stop: reached the aim: vocabulary {ALPHABET + 3} of aim_token_num="
                                      f"{ALPHABET + 3} after 3 merges"),
    ({"aim_token_num": ALPHABET + 50, "num_merges": 4}, f"stop: num_merges=4 ran out: vocabulary {ALPHABET + 4} "
                                                        f"of aim_token_num={ALPHABET + 50} after 4 merges"),
    ({"aim_token_num": 0}, "stop: no sequence occurs twice any more: vocabulary {vocab} of aim_token_num=none "
                           "after {merges} merges"),
], ids=["aim", "num-merges", "exhausted"])
@pytest.mark.parametrize("multi_process", [False, True])
def test_closing_log_line_says_why_training_stopped(tmp_path, options, line, multi_process):
    log = tmp_path / "log.txt"
    code = ("import json, sys, tarvex_rs\n"
            "tarvex_rs.train_to_hf_iter(iter(json.loads(sys.argv[3])), sys.argv[1], num_workers=2, "
            "multi_process=sys.argv[4] == '1', **json.loads(sys.argv[2]))\n")
    r = subprocess.run([sys.executable, "-c", code, str(tmp_path / "out"), json.dumps(options), json.dumps(TEXTS),
                        "1" if multi_process else "0"], env=dict(os.environ, LOG_FILE=str(log)),
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    lines = log.read_text(encoding="utf-8").splitlines()
    merges = sum("][merge] " in l for l in lines)
    vocab = len(json.loads((tmp_path / "out" / "vocab.json").read_text(encoding="utf-8")))
    # The last line of the run, after the tokens-per-character line.
    assert lines[-1].endswith("][train] " + line.format(vocab=vocab, merges=merges)), lines[-3:]
    assert "][tpc] " in lines[-2]


# ------------------------------------------------------------- sampling

DOCS = [f"text {i} " + " ".join(f"w{(i * 7 + k) % 97}" for k in range(i % 5 + 1)) for i in range(400)]


def trained_on(tmp_path, name, entry, texts, **kw):
    out = tmp_path / name
    ENTRIES[entry](tmp_path, out, texts=texts, aim_token_num=0, num_merges=0, **kw)
    return out


def sample_of(tmp_path, name, entry, **kw):
    """The distinct texts a run trained on, read back from its vocabulary:
    with num_merges=0 the vocabulary is the sample's characters, so each
    text gets a character of its own here."""
    texts = [chr(0x4E00 + i) + " " + d for i, d in enumerate(DOCS)]
    out = trained_on(tmp_path, name, entry, texts, **kw)
    vocab = json.loads((out / "vocab.json").read_text(encoding="utf-8"))
    return {ord(t) - 0x4E00 for t in vocab if len(t) == 1 and 0x4E00 <= ord(t) < 0x4E00 + len(DOCS)}


@pytest.mark.parametrize("entry", sorted(ENTRIES))
def test_sample_docs_is_the_same_sample_for_the_same_seed(tmp_path, entry):
    first = sample_of(tmp_path, "a", entry, sample_docs=50, seed=7)
    again = sample_of(tmp_path, "b", entry, sample_docs=50, seed=7)
    other = sample_of(tmp_path, "c", entry, sample_docs=50, seed=8)
    assert len(first) == 50 and first == again
    assert other != first
    # More than there are: all of them.
    assert sample_of(tmp_path, "d", entry, sample_docs=10 ** 6, seed=7) == set(range(len(DOCS)))


def test_sample_docs_is_the_same_for_every_entry(tmp_path):
    samples = {entry: sample_of(tmp_path, entry, entry, sample_docs=60, seed=3) for entry in ENTRIES}
    assert len(set(map(frozenset, samples.values()))) == 1


def test_sample_docs_draws_from_the_whole_corpus(tmp_path):
    # Not the first N: over many seeds every text is drawn about equally
    # often, the last ones as often as the first.
    counts = [0] * len(DOCS)
    for seed in range(40):
        for i in sample_of(tmp_path, f"s{seed}", "iter", sample_docs=100, seed=seed):
            counts[i] += 1
    first, last = sum(counts[:100]), sum(counts[-100:])
    assert sum(counts) == 40 * 100
    assert 0.7 < first / last < 1.4, (first, last)


def test_sample_docs_with_max_docs_samples_the_first_texts(tmp_path):
    got = sample_of(tmp_path, "m", "iter", sample_docs=30, seed=1, max_docs=100)
    assert len(got) == 30 and max(got) < 100
