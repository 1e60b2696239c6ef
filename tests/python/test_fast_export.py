"""The fast-tokenizer export: tokenizer.json for `tokenizers` and transformers.

Runs against whichever transformers the environment has; the test script
runs it with the current 5.x release and with the last 4.x.
"""

import json
import os
import re
import subprocess
import sys
import types
from pathlib import Path

import pytest

# Loading must work offline and without remote code.
os.environ["HF_HUB_OFFLINE"] = "1"
transformers = pytest.importorskip("transformers")
tokenizers = pytest.importorskip("tokenizers")

import tarvex_rs  # noqa: E402
from tarvex_rs_tools.fast import export_fast  # noqa: E402

from export_dir import write_export_dir  # noqa: E402
from real_text import real_lines  # noqa: E402

G = "\u0120"
SPECIALS = ["<unk>", "<pad>", "<s>", "</s>", "<mask>"]
SWITCHES = ("TARVEX_FORBID_END_INNER", "TARVEX_CROSS_WORD_WHOLE_ONLY", "TARVEX_FORBID_PUNCT_TOKENS")
WHITE_SPACE = (
    "\t\n\x0b\x0c\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + "\u2028\u2029\u202f\u205f\u3000"
)
WHITE_SPACE_RUN = re.compile(f"[{WHITE_SPACE}]+")

# Every character of a piece is a piece of its own, as in a trained
# vocabulary; "ab"/"bc" and "xĠ"/"Ġy" make ties between equally short
# segmentations.
LITERAL = "\ufdd0"  # what a literal G in a text is read as

TOKENS = [
    "a", "b", "c", "e", "h", "l", "o", "r", "w", "x", "y", "s", "<", ">", ",", ".", "\x1f", G,
    "\u4e2d", "\u6587", "\u00e9", "\U0001f600",
    "ab", "bc", "ab" + G, "hello" + G, "world" + G, "he", "ll", "o" + G, "x" + G + "y" + G, "," + G,
    "\u4e2d\u6587" + G, "\u00e9" + G, "\U0001f600" + G, G + G, "d", "xab", "cd" + G, "bcd" + G,
    # A literal mark in a text (the Maltese letter), as training stores it.
    LITERAL, LITERAL + "x" + G,
]

# Texts whose segmentation has no tie: the fast tokenizer and DpTokenizer
# give the same ids.
PLAIN_TEXTS = [
    "hello world",
    "x y x y",
    "\u4e2d\u6587 \u00e9",
    "",
    "\u2603 hello",
    "hello,  world.",
]

TRICKY_TEXTS = {
    "empty": "",
    "blanks only": "  \t \n ",
    "all white space": WHITE_SPACE,
    "words between each white space": "a" + "a".join(WHITE_SPACE) + "a",
    "leading, trailing, repeated": "   ab    bc \t ",
    "tie": "abc",
    # Taking the longest last token first would give x a bcdĠ.
    "fewest tokens, not the longest last token": "xabcd",
    "cross-word piece": "x y",
    "unseen run": "\u2603\u2603\u2603 a \u2603",
    "unseen within a word": "a\u2603\u2603b",
    "unseen only": "\u2603 \u2602\u2601",
    "CJK": "\u4e2d\u6587 \u4e2d\u6587\u4e2d \u6587",
    "unseen CJK": "\u65e5\u672c\u8a9e",
    "emoji": "\U0001f600 \U0001f600\U0001f642\U0001f642 a\U0001f600",
    "zero width space joins": "a\u200bb",
    "information separator joins": "a\x1fb \x1f",
    "format characters join": "\u180ea\ufeff b",
    "end-of-word mark in the text": "a" + G + "b c",
    "end-of-word mark alone": G,
    "end-of-word marks": G + G + " " + G + "x",
    "angle brackets without a special": "<s a> <x>>",
    "long word": "ab" * 600,
    "many words": " ".join(["hello world abc"] * 200),
}

LITERAL_SPECIAL_TEXTS = [
    "<s>",
    "a<s>b",
    "x <unk> y",
    "</s><pad><mask>",
    "hello <mask>world",
    "  <s>  ",
]


def normalize(text):
    """Words split at White_Space, each followed by the end-of-word mark; a
    literal mark in a word is read as U+FDD0."""
    return "".join(w.replace(G, LITERAL) + G for w in WHITE_SPACE_RUN.split(text) if w)


def spell(ids, pieces, normalized, unk_id):
    """The text a segmentation of `normalized` spells; an unknown token stands
    for the one character it covers."""
    out = []
    at = 0
    for i in ids:
        piece = normalized[at] if i == unk_id else pieces[i]
        out.append(piece)
        at += len(piece)
    return "".join(out)


def load_remote_class(module_path):
    """The remote-code tokenizer class, compiled from its text: nothing is
    cached to disk and no remote-code loader is involved."""
    module = types.ModuleType("tokenization_tarvex")
    source = Path(module_path).read_text(encoding="utf-8")
    exec(compile(source, str(module_path), "exec"), module.__dict__)
    return module.Tarvex


@pytest.fixture(autouse=True)
def _clean_env(monkeypatch):
    for name in SWITCHES + ("TARVEX_DISABLE_NATIVE",):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture(scope="module")
def hand(tmp_path_factory):
    """A hand-made tokenizer directory, its fast export and the tokenizers
    to compare."""
    base = tmp_path_factory.mktemp("hand")
    src = base / "src"
    vocab = write_export_dir(src, TOKENS)
    out = export_fast(src, base / "fast")
    pieces = [None] * len(vocab)
    for token, tid in vocab.items():
        pieces[tid] = token
    return types.SimpleNamespace(
        src=src,
        out=Path(out),
        vocab=vocab,
        pieces=pieces,
        dp=tarvex_rs.DpTokenizer(str(src / "vocab.json")),
        fast=tokenizers.Tokenizer.from_file(str(Path(out) / "tokenizer.json")),
        auto=transformers.AutoTokenizer.from_pretrained(str(out)),
        remote=load_remote_class(src / "tokenization_tarvex.py")(vocab_file=str(src / "vocab.json")),
    )


# ------------------------------------------------------------------ loading


def test_loads_without_remote_code(hand):
    config = json.loads((hand.out / "tokenizer_config.json").read_text(encoding="utf-8"))
    assert "auto_map" not in config
    assert config["tokenizer_class"] == "PreTrainedTokenizerFast"
    assert sorted(os.listdir(hand.out)) == ["tokenizer.json", "tokenizer_config.json"]
    tok = transformers.AutoTokenizer.from_pretrained(str(hand.out), trust_remote_code=False)
    assert type(tok) is transformers.PreTrainedTokenizerFast
    assert tok.model_max_length == 1000000000


@pytest.mark.parametrize("which", ["fast", "auto"])
def test_vocabulary_and_special_ids_as_in_vocab_json(hand, which):
    tok = getattr(hand, which)
    vocab = json.loads((hand.src / "vocab.json").read_text(encoding="utf-8"))
    assert tok.get_vocab() == vocab
    if which == "fast":
        assert [tok.token_to_id(t) for t in SPECIALS] == [0, 1, 2, 3, 4]
        assert [t.content for t in tok.get_added_tokens_decoder().values()] == SPECIALS
    else:
        assert [tok.unk_token_id, tok.pad_token_id, tok.bos_token_id, tok.eos_token_id, tok.mask_token_id] == [
            0, 1, 2, 3, 4,
        ]
        assert sorted(tok.all_special_ids) == [0, 1, 2, 3, 4]


def test_same_file_from_every_kind_of_source(hand, tmp_path):
    expected = (hand.out / "tokenizer.json").read_bytes()
    sources = {
        "directory as str": str(hand.src),
        "vocab.json": hand.src / "vocab.json",
        "DpTokenizer": hand.dp,
    }
    for name, source in sources.items():
        out = export_fast(source, tmp_path / name)
        assert out == str(tmp_path / name)
        assert (tmp_path / name / "tokenizer.json").read_bytes() == expected, name
        assert (tmp_path / name / "tokenizer_config.json").read_bytes() == (
            hand.out / "tokenizer_config.json"
        ).read_bytes(), name


def test_source_config_settings_are_kept(tmp_path):
    src = tmp_path / "src"
    write_export_dir(src, ["a", "b", G])
    config = json.loads((src / "tokenizer_config.json").read_text(encoding="utf-8"))
    config["model_max_length"] = 512
    (src / "tokenizer_config.json").write_text(json.dumps(config), encoding="utf-8")
    export_fast(src, tmp_path / "fast")
    tok = transformers.AutoTokenizer.from_pretrained(str(tmp_path / "fast"))
    assert tok.model_max_length == 512


def test_other_unknown_token(hand, tmp_path):
    export_fast(hand.src, tmp_path / "fast", unk_token="<pad>")
    fast = tokenizers.Tokenizer.from_file(str(tmp_path / "fast" / "tokenizer.json"))
    dp = tarvex_rs.DpTokenizer(str(hand.src / "vocab.json"), "<pad>")
    text = "\u2603\u2603 a"
    v = hand.vocab
    assert fast.encode(text, add_special_tokens=False).ids == dp.encode(text) == [1, 1, v[G], v["a"], v[G]]
    assert transformers.AutoTokenizer.from_pretrained(str(tmp_path / "fast")).unk_token == "<pad>"


# ----------------------------------------------------------------- encoding


@pytest.mark.parametrize("text", TRICKY_TEXTS.values(), ids=TRICKY_TEXTS.keys())
def test_normalization_and_token_count_as_dp_tokenizer(hand, text):
    normalized = normalize(text)
    assert hand.fast.normalizer.normalize_str(text) == normalized
    dp_ids = hand.dp.encode(text)
    fast_ids = hand.fast.encode(text, add_special_tokens=False).ids
    assert len(fast_ids) == len(dp_ids)
    # The same text spelled, with one unknown token per unseen character.
    assert spell(fast_ids, hand.pieces, normalized, 0) == normalized
    assert [i == 0 for i in fast_ids].count(True) == dp_ids.count(0)
    assert hand.auto(text)["input_ids"] == [2] + fast_ids + [3]


def test_ties_broken_towards_the_longest_last_token(hand):
    # Both "ab c Ġ" and "a bc Ġ" have three tokens: DpTokenizer keeps the
    # longest first token, the Unigram search the longest last one.
    v = hand.vocab
    assert hand.dp.encode("abc") == [v["ab"], v["c"], v[G]]
    assert hand.fast.encode("abc", add_special_tokens=False).ids == [v["a"], v["bc"], v[G]]


@pytest.mark.parametrize("text", PLAIN_TEXTS)
def test_ids_as_remote_code_tokenizer(hand, text):
    assert hand.fast.encode(text, add_special_tokens=False).ids == hand.dp.encode(text)
    fast, remote = hand.auto(text), hand.remote(text)
    assert dict(fast) == dict(remote)


def test_batches_and_pairs_as_remote_code_tokenizer(hand):
    for kwargs in ({}, {"padding": True}, {"padding": "max_length", "max_length": 12}):
        fast = hand.auto(PLAIN_TEXTS, **kwargs)
        remote = hand.remote(PLAIN_TEXTS, **kwargs)
        assert dict(fast) == dict(remote), kwargs
    fast = hand.auto("hello world", "x y")
    assert fast["input_ids"] == hand.remote("hello world", "x y")["input_ids"]
    assert fast["input_ids"] == [2, hand.vocab["hello" + G], hand.vocab["world" + G], 3,
                                 hand.vocab["x" + G + "y" + G], 3]


@pytest.mark.parametrize("text", LITERAL_SPECIAL_TEXTS)
def test_literal_special_tokens_as_remote_code_tokenizer(hand, text):
    # Cut out before normalization, as the remote-code tokenizer does for a
    # single text; DpTokenizer would read their characters as plain text.
    fast_ids = hand.auto(text)["input_ids"]
    assert fast_ids == hand.remote(text)["input_ids"]
    assert [i for i in fast_ids[1:-1] if i < 5] == [
        SPECIALS.index(t) for t in re.findall("|".join(map(re.escape, SPECIALS)), text)
    ]


# ----------------------------------------------------------------- decoding


@pytest.mark.parametrize("text", list(TRICKY_TEXTS.values()) + LITERAL_SPECIAL_TEXTS)
def test_decode_as_remote_code_tokenizer(hand, text):
    fast_ids = hand.auto(text)["input_ids"]
    remote_ids = hand.remote(text)["input_ids"]
    for skip in (True, False):
        assert hand.auto.decode(fast_ids, skip_special_tokens=skip) == hand.remote.decode(
            remote_ids, skip_special_tokens=skip
        ), skip


@pytest.mark.parametrize("text", ["hello   world\n", "\u3000x  y\u00a0abc ", "\u4e2d\u6587\t\u00e9", G + " x" + G, ""])
def test_decode_gives_words_between_single_blanks(hand, text):
    ids = hand.auto(text)["input_ids"]
    assert hand.auto.decode(ids, skip_special_tokens=True) == normalize(text).replace(G, " ").strip().replace(
        LITERAL, G
    )
    # A literal mark comes back as itself.
    assert hand.fast.decode(ids) == " ".join(WHITE_SPACE_RUN.split(text)).strip()


# ------------------------------------------------------------------ writing


def test_existing_directory_keeps_other_files(hand, tmp_path):
    out = tmp_path / "model"
    out.mkdir()
    (out / "config.json").write_text("{}", encoding="utf-8")
    (out / "tokenizer.json").write_text("old", encoding="utf-8")
    export_fast(hand.src, out)
    assert sorted(os.listdir(out)) == ["config.json", "tokenizer.json", "tokenizer_config.json"]
    assert (out / "config.json").read_text(encoding="utf-8") == "{}"
    assert (out / "tokenizer.json").read_bytes() == (hand.out / "tokenizer.json").read_bytes()
    assert sorted(os.listdir(tmp_path)) == ["model"]


def test_nested_out_dir_created(hand, tmp_path):
    out = tmp_path / "a" / "b" / "fast"
    export_fast(hand.src, out)
    assert sorted(os.listdir(out)) == ["tokenizer.json", "tokenizer_config.json"]
    assert sorted(os.listdir(out.parent)) == ["fast"]


def test_staging_left_by_a_killed_export_is_removed(hand, tmp_path):
    dead = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True,
                          check=True)
    stale = tmp_path / f".fast.fast-staging-{int(dead.stdout)}-0"
    stale.mkdir()
    (stale / "tokenizer.json").write_text("partial", encoding="utf-8")
    export_fast(hand.src, tmp_path / "fast")
    assert sorted(os.listdir(tmp_path)) == ["fast"]


def test_switches_warn(hand, tmp_path, monkeypatch):
    monkeypatch.setenv("TARVEX_FORBID_PUNCT_TOKENS", "1")
    with pytest.warns(UserWarning, match="TARVEX_FORBID_PUNCT_TOKENS"):
        export_fast(hand.src, tmp_path / "fast")


def _bad_vocab(content):
    def make(tmp_path):
        p = tmp_path / "vocab.json"
        p.write_text(content, encoding="utf-8")
        return p

    return make


ERRORS = {
    "missing directory": (lambda t: t / "nope", FileNotFoundError, "nope"),
    "directory without vocab.json": (lambda t: (t / "empty").mkdir() or t / "empty", FileNotFoundError, "vocab.json"),
    "not JSON": (_bad_vocab("{"), ValueError, "not valid JSON"),
    "not an object": (_bad_vocab("[1, 2]"), ValueError, "JSON object"),
    # Deeper than the parser's stack: the same ValueError, not RecursionError.
    "nested arrays": (_bad_vocab("[" * 100000), ValueError, "nested too deeply"),
    "nested objects": (_bad_vocab('{"a": ' * 100000), ValueError, "nested too deeply"),
    "id not an integer": (_bad_vocab('{"<unk>": 0, "a": 1.5}'), ValueError, "not an integer"),
    "id gap": (_bad_vocab('{"<unk>": 0, "a": 2}'), ValueError, "exactly 0..1"),
    "shared id": (_bad_vocab('{"<unk>": 0, "a": 1, "b": 1}'), ValueError, "share the id 1"),
    "empty token": (_bad_vocab('{"<unk>": 0, "": 1}'), ValueError, "empty string"),
    "no unknown token": (_bad_vocab('{"a": 0}'), ValueError, "unk_token '<unk>' not in vocab"),
    "not a path": (lambda t: 42, TypeError, "source must be"),
}


@pytest.mark.parametrize("make_source, error, message", ERRORS.values(), ids=ERRORS.keys())
def test_bad_source(tmp_path, make_source, error, message):
    source = make_source(tmp_path)
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(error, match=re.escape(message)):
        export_fast(source, tmp_path / "fast")
    assert sorted(os.listdir(tmp_path)) == before


def test_out_dir_that_is_a_file(hand, tmp_path):
    out = tmp_path / "file"
    out.write_text("keep", encoding="utf-8")
    with pytest.raises(NotADirectoryError, match=re.escape(str(out))):
        export_fast(hand.src, out)
    assert out.read_text(encoding="utf-8") == "keep"
    assert sorted(os.listdir(tmp_path)) == ["file"]


def test_out_dir_that_is_a_remote_code_directory(hand):
    before = {p.name: p.read_bytes() for p in hand.src.iterdir()}
    with pytest.raises(FileExistsError, match=re.escape(str(hand.src))):
        export_fast(hand.src, hand.src)
    assert {p.name: p.read_bytes() for p in hand.src.iterdir()} == before


# ------------------------------------------------------------- real corpus


@pytest.fixture(scope="module")
def real(tmp_path_factory):
    lines = real_lines()
    base = tmp_path_factory.mktemp("real")
    train = base / "train.txt"
    train.write_text("\n".join(l for i, l in enumerate(lines, 1) if i % 10) + "\n", encoding="utf-8")
    held = [l for i, l in enumerate(lines, 1) if i % 10 == 0 and l.strip()]
    tarvex_rs.train_to_hf(str(train), str(base / "tok"), aim_token_num=5000)
    export_fast(base / "tok", base / "fast")
    return types.SimpleNamespace(
        held=held,
        dp=tarvex_rs.DpTokenizer(str(base / "tok" / "vocab.json")),
        fast=tokenizers.Tokenizer.from_file(str(base / "fast" / "tokenizer.json")),
        auto=transformers.AutoTokenizer.from_pretrained(str(base / "fast")),
    )


def test_held_out_token_counts_equal_dp_tokenizer(real):
    dp_ids = real.dp.encode_batch(real.held)
    fast_ids = [e.ids for e in real.fast.encode_batch(real.held, add_special_tokens=False)]
    assert [len(ids) for ids in fast_ids] == [len(ids) for ids in dp_ids]
    # Where the ids differ, both spell the same text: a tie broken otherwise.
    pieces = {i: t for t, i in real.fast.get_vocab().items()}
    for text, a, b in zip(real.held, dp_ids, fast_ids):
        if a != b:
            normalized = normalize(text)
            assert spell(a, pieces, normalized, 0) == spell(b, pieces, normalized, 0) == normalized, text
    auto_ids = real.auto(real.held)["input_ids"]
    assert [len(ids) for ids in auto_ids] == [len(ids) + 2 for ids in dp_ids]


def test_held_out_decode_gives_single_blank_text(real):
    fast_ids = real.auto(real.held)["input_ids"]
    decoded = real.auto.batch_decode(fast_ids, skip_special_tokens=True)
    for text, ids, out in zip(real.held, fast_ids, decoded):
        if 0 not in ids:
            assert out == normalize(text).replace(G, " ").strip(), text


@pytest.mark.parametrize("text", PLAIN_TEXTS + ["  hello \t world  ", "x\u3000y  x y\n"])
def test_offsets_as_remote_code_tokenizer(hand, text):
    # Where the ids agree, so do the spans: a word-end mark spans the white
    # space it stands for, the last one nothing.
    fast = hand.auto(text, return_offsets_mapping=True)
    remote = hand.remote(text, return_offsets_mapping=True)
    assert fast["input_ids"] == remote["input_ids"]
    ours, theirs = remote["offset_mapping"], fast["offset_mapping"]
    if len(ours) > 2 and remote["input_ids"][-2] == hand.vocab[G]:
        # One difference: a final mark that is a token of its own spans
        # nothing here (spans never overlap), and the last character there.
        assert ours[-2][0] == ours[-2][1] == theirs[-2][1] == ours[-3][1]
        ours, theirs = ours[:-2] + ours[-1:], theirs[:-2] + theirs[-1:]
    assert ours == theirs
    assert hand.dp.encode_with_offsets(text) == (remote["input_ids"][1:-1], remote["offset_mapping"][1:-1])
