"""The emitted tokenization_tarvex.py loaded through transformers.

Runs against whichever transformers the environment has; the test script
runs it once with the current 5.x release and once with the last 4.x.
"""

import json
import re
import os
import tempfile

import pytest

# Offline, and dynamic modules cached away from the user's home.
os.environ["HF_HUB_OFFLINE"] = "1"
os.environ.setdefault("HF_MODULES_CACHE", tempfile.mkdtemp(prefix="tarvex_hf_modules_"))
transformers = pytest.importorskip("transformers")

import tarvex_rs  # noqa: E402

from export_dir import write_export_dir  # noqa: E402

G = "\u0120"
SWITCHES = ("TARVEX_FORBID_END_INNER", "TARVEX_CROSS_WORD_WHOLE_ONLY", "TARVEX_FORBID_PUNCT_TOKENS")
TOKENS = [
    "a", "b", "c", "d", "e", "h", "l", "o", "r", "w", "x", "y", ",", ".", G, "\u4e2d", "\u6587",
    "ab", "bc", "ab" + G, "hello" + G, "world" + G, "he", "ll", "o" + G, "x" + G + "y" + G, "," + G,
    "\u4e2d\u6587" + G, "\u00e9", "\u00e9" + G, "\u0915\u0903" + G, "\u0915",
]
TEXTS = [
    "hello world",
    "abc abcd, bca.",
    "",
    "   ",
    "x y xx y",
    "\u4e2d\u6587 \u4e2d\u6587\u4e2d",
    "\u00e9t\u00e9 \u2603 caf\u00e9",
    "hello\u00a0world\u3000hello",
    "\u0915\u0903 \u0915",
    "zzz qq",
    "a" * 200,
]


@pytest.fixture(autouse=True)
def _clean_env(monkeypatch):
    for name in SWITCHES + ("TARVEX_DISABLE_NATIVE",):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture(scope="module")
def export(tmp_path_factory):
    out = tmp_path_factory.mktemp("tok")
    vocab = write_export_dir(out, TOKENS)
    return str(out), vocab


def load(path, **kwargs):
    return transformers.AutoTokenizer.from_pretrained(path, trust_remote_code=True, **kwargs)


@pytest.fixture(scope="module")
def native(export):
    tok = load(export[0])
    assert tok._native is not None
    return tok


@pytest.fixture
def spy(native, monkeypatch):
    calls = []
    real = native._batch_encode_native

    def wrapped(*args, **kwargs):
        calls.append(args)
        return real(*args, **kwargs)

    monkeypatch.setattr(native, "_batch_encode_native", wrapped)
    return calls


def test_loads_offline_from_the_exported_files(export, native):
    path, vocab = export
    assert sorted(os.listdir(path)) == [
        "special_tokens_map.json", "tokenization_tarvex.py", "tokenizer_config.json", "vocab.json"]
    assert type(native).__name__ == "Tarvex"
    assert isinstance(native._native, tarvex_rs.DpTokenizer)
    assert native.vocab_size == len(vocab) and native.get_vocab() == vocab
    assert (native.unk_token_id, native.pad_token_id, native.bos_token_id, native.eos_token_id,
            native.mask_token_id) == (0, 1, 2, 3, 4)
    # The base class found every special token in the vocabulary.
    assert len(native) == len(vocab)
    text = open(os.path.join(path, "tokenization_tarvex.py"), "rb").read()
    assert b"\r\n" in text and b"\n" not in text.replace(b"\r\n", b"")


def test_native_and_pure_python_paths_agree(export, native, monkeypatch):
    path, vocab = export
    monkeypatch.setenv("TARVEX_DISABLE_NATIVE", "")
    pure = load(path)
    assert pure._native is None
    dp = tarvex_rs.DpTokenizer(os.path.join(path, "vocab.json"))
    for text in TEXTS:
        assert pure.tokenize(text) == native.tokenize(text), text
        assert native.convert_tokens_to_ids(native.tokenize(text)) == dp.encode(text), text
        assert pure(text)["input_ids"] == native(text)["input_ids"], text
    want = [[2] + dp.encode(t) + [3] for t in TEXTS]
    assert native(TEXTS)["input_ids"] == want
    assert pure(TEXTS)["input_ids"] == want
    assert pure(TEXTS, padding=True) == native(TEXTS, padding=True)


@pytest.mark.parametrize("switch", SWITCHES)
def test_paths_agree_under_each_switch(export, monkeypatch, switch):
    path, _ = export
    monkeypatch.setenv(switch, "0")
    native = load(path)
    monkeypatch.setenv("TARVEX_DISABLE_NATIVE", "1")
    pure = load(path)
    assert native._native is not None and pure._native is None
    for text in TEXTS:
        if switch == "TARVEX_FORBID_PUNCT_TOKENS" and "\u0903" in text:
            continue  # documented: str.isalnum() rejects U+0903, the native class keeps it
        assert pure.tokenize(text) == native.tokenize(text), (switch, text)


def test_documented_pure_python_differences(export, monkeypatch):
    path, _ = export
    monkeypatch.setenv("TARVEX_FORBID_PUNCT_TOKENS", "")
    native = load(path)
    monkeypatch.setenv("TARVEX_DISABLE_NATIVE", "")
    pure = load(path)
    # U+0903 is Alphabetic (kept natively) but fails str.isalnum().
    assert native.tokenize("\u0915\u0903") == ["\u0915\u0903" + G]
    assert pure.tokenize("\u0915\u0903") == ["\u0915", "<unk>", G]
    # str.split() also breaks words at U+001C..U+001F.
    assert native._tokenize("a\x1fb") == ["a", "<unk>", "b", G]
    assert pure._tokenize("a\x1fb") == ["a", G, "b", G]


def test_cross_word_token_only_at_word_start(export, monkeypatch):
    path, vocab = export
    monkeypatch.setenv("TARVEX_CROSS_WORD_WHOLE_ONLY", "")
    for disable in (False, True):
        if disable:
            monkeypatch.setenv("TARVEX_DISABLE_NATIVE", "")
        tok = load(path)
        assert tok.tokenize("x y") == ["x" + G + "y" + G]
        assert tok.tokenize("ax y") == ["a", "x", G, "y", G]


def test_decoding(native):
    assert native.convert_tokens_to_string(["a", "b" + G, "c" + G]) == "ab c"
    assert native.decode(native("hello world abc")["input_ids"], skip_special_tokens=True) == "hello world abc"
    assert native.convert_ids_to_tokens([0, 999999]) == ["<unk>", "<unk>"]
    assert native.convert_tokens_to_ids(["hello" + G, "nope"]) == [native.vocab["hello" + G], 0]


BATCH = ["hello world", "abc"]


def ids_of(native, text):
    return native._native.encode(text)


@pytest.mark.parametrize(
    "kwargs,check",
    [
        ({"padding": True}, "longest"),
        ({"padding": "longest"}, "longest"),
        ({"padding": "max_length", "max_length": 9}, 9),
        ({"padding": True, "pad_to_multiple_of": 8}, 8),
        ({"padding": False}, "none"),
    ],
)
def test_fast_path_padding(native, spy, kwargs, check):
    out = native(BATCH, **kwargs)
    assert len(spy) == 1
    raw = [[2] + ids_of(native, t) + [3] for t in BATCH]
    longest = max(map(len, raw))
    target = {"longest": longest, "none": None}.get(check, check)
    if target == 8:
        target = -(-longest // 8) * 8
    for seq, mask, real in zip(out["input_ids"], out["attention_mask"], raw):
        if target is None or len(real) >= target:
            assert seq == real and mask == [1] * len(real)
        else:
            assert seq == real + [1] * (target - len(real))  # right-padded with <pad>
            assert mask == [1] * len(real) + [0] * (target - len(real))


def test_fast_path_options(native, spy):
    raw = [ids_of(native, t) for t in BATCH]
    out = native(BATCH, add_special_tokens=False, return_length=True, return_attention_mask=False)
    assert out["input_ids"] == raw
    assert out["length"] == [len(r) for r in raw]
    assert "attention_mask" not in out
    assert native(("abc",))["input_ids"] == [[2] + ids_of(native, "abc") + [3]]
    assert native([])["input_ids"] == []
    assert len(spy) == 3


# Every option the batch fast path accepts gives what the base class gives
# for the same batch (and so what single-text calls give, text by text).
# The base path is forced by making the fast path decline.
PARITY_TEXTS = ["hello world hello world", "abc", "", "x y xx y ab", "\u4e2d\u6587 zzz"]


@pytest.mark.parametrize(
    "kwargs",
    [
        {},
        {"truncation": True, "max_length": 3},
        {"truncation": True, "max_length": 6},
        {"truncation": "longest_first", "max_length": 4},
        {"truncation": "only_first", "max_length": 4},
        {"truncation": "do_not_truncate", "max_length": 3},
        {"truncation": False, "max_length": 3},
        {"max_length": 4},
        {"truncation": True},
        {"truncation": True, "max_length": 2},
        {"truncation": True, "max_length": 1},
        {"truncation": True, "max_length": 3, "add_special_tokens": False},
        {"padding": True},
        {"padding": "max_length", "max_length": 12},
        {"padding": True, "pad_to_multiple_of": 8},
        {"padding": True, "padding_side": "left"},
        {"padding": "max_length", "max_length": 8, "truncation": True, "padding_side": "left"},
        {"padding": True, "truncation": True, "max_length": 5, "return_length": True},
        {"padding": True, "return_attention_mask": False},
        {"return_token_type_ids": True, "padding": True},
    ],
    ids=lambda kw: ",".join(f"{k}={v}" for k, v in kw.items()) or "defaults",
)
@pytest.mark.parametrize("sides", [("right", "right"), ("left", "left")], ids=["right-sides", "left-sides"])
def test_fast_path_equals_base_path(native, monkeypatch, kwargs, sides):
    monkeypatch.setattr(native, "padding_side", sides[0])
    monkeypatch.setattr(native, "truncation_side", sides[1])
    fast = native(PARITY_TEXTS, **kwargs)
    monkeypatch.setattr(native, "_batch_encode_native", lambda *a, **k: None)
    base = native(PARITY_TEXTS, **kwargs)
    assert dict(fast) == dict(base)
    if not kwargs.get("padding"):
        for i, text in enumerate(PARITY_TEXTS):
            single = native(text, **kwargs)
            assert {k: v[i] for k, v in fast.items()} == dict(single)


@pytest.mark.parametrize(
    "kwargs,answers",
    [
        ({"truncation": True, "max_length": 6}, True),
        ({"truncation": "do_not_truncate", "max_length": 3}, True),
        ({"padding": True, "padding_side": "left"}, True),
        # A sequence that cannot be cut short enough: the base path logs it
        # and keeps it whole, so it answers.
        ({"truncation": True, "max_length": 1}, False),
        ({"return_token_type_ids": True}, False),
        ({"truncation": "only_second", "max_length": 3}, False),
    ],
)
def test_fast_path_declines_what_it_does_not_reproduce(native, kwargs, answers):
    assert (native._batch_encode_native(PARITY_TEXTS, **kwargs) is not None) == answers


# The exported model_max_length means "no limit": padding to it is refused
# on every path instead of building sequences of a billion ids.
@pytest.mark.parametrize(
    "call",
    [
        lambda t: t("abc", padding="max_length"),
        lambda t: t(["abc"], padding="max_length"),
        lambda t: t.batch_encode_plus(["abc"], padding="max_length"),
        lambda t: t(["abc"], padding="max_length", truncation=True),
    ],
    ids=["single", "batch", "batch_encode_plus", "with-truncation"],
)
def test_padding_to_unlimited_length_is_refused(native, call):
    with pytest.raises(ValueError, match="needs max_length"):
        call(native)
    assert native(["abc"], padding="max_length", max_length=9)["input_ids"][0][-1] == 1


# A text holding a special token: the base path keeps the token whole and
# gives no end-of-word mark after it; the batch must give the same.
@pytest.mark.parametrize("text", ["<s> hello", "hello</s>", "a <pad> b <mask>", "<unk>", "x<s>y"])
def test_special_token_literals_match_single_path(native, spy, text):
    assert native([text, "abc"])["input_ids"][0] == native(text)["input_ids"]
    assert native.batch_encode_plus([text])["input_ids"][0] == native(text)["input_ids"]


# Added tokens get ids of their own after the vocabulary, count in len()
# and get_vocab(), decode to themselves, stay whole inside a text on both
# paths, and survive saving and loading.
def test_added_tokens(export, tmp_path):
    tok = load(export[0])
    size = len(tok)
    assert size == tok.vocab_size == len(export[1])
    assert tok.add_tokens(["<a>"]) == 1
    assert tok.add_tokens(["<b>", "<a>"]) == 1
    assert tok.add_special_tokens({"additional_special_tokens": ["<|im_start|>", "<|im_end|>"]}) == 2
    new = ["<a>", "<b>", "<|im_start|>", "<|im_end|>"]
    ids = tok.convert_tokens_to_ids(new)
    assert ids == list(range(size, size + 4))
    assert len(tok) == size + 4
    vocab = tok.get_vocab()
    assert len(vocab) == len(tok) and all(vocab[t] == i for t, i in zip(new, ids))
    for t, i in zip(new, ids):
        assert tok.decode([i]) == t
    text = "hello<a>world <|im_start|>abc<b> <|im_end|>"
    single = tok(text)["input_ids"]
    for i in ids:
        assert single.count(i) == 1
    assert tok([text, "abc"])["input_ids"][0] == single
    assert tok(text.replace("<a>", " ").replace("<b>", " "))["input_ids"] != single
    saved = str(tmp_path / "saved")
    tok.save_pretrained(saved)
    again = load(saved)
    assert len(again) == len(tok) and again(text)["input_ids"] == single


def test_fast_path_tensors(native):
    np = pytest.importorskip("numpy")
    out = native(BATCH, padding=True, return_tensors="np")
    assert isinstance(out["input_ids"], np.ndarray) and out["input_ids"].shape[0] == 2


@pytest.mark.parametrize(
    "call",
    [
        lambda t: t("hello world"),
        lambda t: t(BATCH, text_pair=["a", "b"]),
        lambda t: t(BATCH, split_special_tokens=False),
        lambda t: t(BATCH, return_special_tokens_mask=True),
        lambda t: t(BATCH, stride=1),
        lambda t: t([["hello", "world"]], is_split_into_words=True),
    ],
    ids=["single", "pair", "extra-kwarg", "special-mask", "stride", "split-words"],
)
def test_base_class_path(native, spy, call):
    out = call(native)
    assert spy == []
    assert "input_ids" in out


def test_offsets_go_to_the_base_class(native, spy):
    # Whatever the base class makes of offsets (4.x refuses them for Python
    # tokenizers), the fast path must not answer.
    try:
        native(BATCH, return_offsets_mapping=True)
    except NotImplementedError:
        pass
    assert spy == []


def test_batch_encode_plus(native, spy):
    want = native(BATCH, padding=True)
    assert len(spy) == 1
    assert native.batch_encode_plus(BATCH, padding=True) == want
    assert native.batch_encode_plus(tuple(BATCH), padding=True) == want
    assert len(spy) == 3
    try:
        native.batch_encode_plus([])  # empty: the base class (5.x rejects an empty batch)
    except ValueError:
        pass
    assert len(spy) == 3
    # Options the fast path declines go to the base class, without bouncing
    # back through __call__ (4.x implements batch __call__ via this method).
    out = native.batch_encode_plus(BATCH, return_special_tokens_mask=True)
    assert out["special_tokens_mask"][0][0] == 1
    plain = [[2] + ids_of(native, t) + [3] for t in BATCH]
    assert native.batch_encode_plus(BATCH, split_special_tokens=False)["input_ids"] == plain
    assert len(spy) == 3
    with pytest.raises(Exception):
        native.batch_encode_plus(["a", 5])  # a non-str element: the base class, which rejects it
    assert len(spy) == 3


def test_save_vocabulary(native, tmp_path):
    out = native.save_vocabulary(str(tmp_path / "new"), filename_prefix="x")
    assert out == (str(tmp_path / "new" / "x-vocab.json"),)
    text = open(out[0], encoding="utf-8").read()
    assert text.endswith("}\n") and G in text
    assert json.loads(text) == native.vocab
    assert native.save_vocabulary(str(tmp_path)) == (str(tmp_path / "vocab.json"),)
    saved = native.save_pretrained(str(tmp_path / "saved"))
    assert any(p.endswith("vocab.json") for p in saved)


# A saved tokenizer (trainer checkpoints, hub uploads) loads again, twice
# over, with the same ids.
def test_saved_tokenizer_loads_again(native, tmp_path):
    first = str(tmp_path / "saved")
    native.save_pretrained(first)
    again = load(first)
    second = str(tmp_path / "saved-again")
    again.save_pretrained(second)
    third = load(second)
    for text in TEXTS:
        assert again(text)["input_ids"] == native(text)["input_ids"] == third(text)["input_ids"]


# Data loaders and datasets.map(num_proc=...) pickle the tokenizer: the
# copy encodes natively, with the same ids.
def test_pickled_tokenizer_keeps_native_path_and_ids(native):
    import copy
    import pickle

    for other in (pickle.loads(pickle.dumps(native)), copy.deepcopy(native)):
        assert other._native is not None
        for text in TEXTS:
            assert other(text)["input_ids"] == native(text)["input_ids"]


def test_construction_errors(export, tmp_path):
    path, _ = export
    cls = type(load(path))
    with pytest.raises(FileNotFoundError) as e:
        cls(str(tmp_path / "missing.json"))
    assert str(e.value) == f"vocab_file not found: {tmp_path / 'missing.json'}"
    with pytest.raises(ValueError) as e:
        cls(os.path.join(path, "vocab.json"), unk_token="<zzz>")
    assert str(e.value) == "unk_token '<zzz>' not in vocab"
    bad = tmp_path / "bad.json"
    bad.write_text("{not json", encoding="utf-8")
    with pytest.raises(json.JSONDecodeError):
        cls(str(bad))


def test_native_constructor_failure_falls_back(export, tmp_path):
    # A vocabulary the native reader rejects (a fractional id) still loads
    # on the pure-Python path.
    path, _ = export
    cls = type(load(path))
    odd = tmp_path / "vocab.json"
    odd.write_text('{"<unk>": 0, "<pad>": 1, "<s>": 2, "</s>": 3, "<mask>": 4, "a": 5.0}', encoding="utf-8")
    tok = cls(str(odd))
    assert tok._native is None
    assert tok.tokenize("aa") == ["a", "a", "<unk>"]


def test_trained_directory_end_to_end(tmp_path):
    # A directory written by training itself: DpTokenizer, the native module
    # path and the pure-Python path agree on every line of the corpus.
    lines = ["the quick brown fox jumps over the lazy dog", "the lazy dog sleeps, the fox runs.",
             "\u4e2d\u6587 \u6587\u672c the fox"] * 20
    corpus = tmp_path / "corpus.txt"
    corpus.write_text("\n".join(lines) + "\n", encoding="utf-8")
    out = tmp_path / "trained"
    try:
        tarvex_rs.train_to_hf(str(corpus), str(out), aim_token_num=60)
    except ValueError as e:
        if "not built yet" in str(e):
            pytest.skip(f"training unavailable in this build: {e}")
        raise
    assert (out / "tokenization_tarvex.py").read_bytes() == open(
        os.path.join(os.path.dirname(__file__), "..", "..", "src", "export", "tokenization_tarvex.py"), "rb"
    ).read().replace(b"\n", b"\r\n")
    dp = tarvex_rs.DpTokenizer(str(out / "vocab.json"))
    native = load(str(out))
    os.environ["TARVEX_DISABLE_NATIVE"] = ""
    try:
        pure = load(str(out))
    finally:
        del os.environ["TARVEX_DISABLE_NATIVE"]
    assert native._native is not None and pure._native is None
    texts = lines[:3] + ["unseen w\u00f6rds here"]
    want = dp.encode_batch(texts)
    assert want == [dp.encode(t) for t in texts]
    assert native(texts, add_special_tokens=False)["input_ids"] == want
    assert [pure.convert_tokens_to_ids(pure._tokenize(t)) for t in texts] == want
    assert sum(map(len, want[:3])) < sum(len(t) for t in lines[:3]) / 2  # training merged something


def test_without_the_extension(tmp_path, monkeypatch):
    # The module imports on a machine without tarvex_rs and runs in pure
    # Python. A fresh directory makes transformers import the module anew.
    import sys

    write_export_dir(tmp_path / "noext", TOKENS)
    monkeypatch.setitem(sys.modules, "tarvex_rs", None)  # import fails
    tok = load(str(tmp_path / "noext"))
    module = sys.modules[type(tok).__module__]
    assert module._NATIVE_AVAILABLE is False and module._NativeDpTokenizer is None
    assert tok._native is None
    assert tok.tokenize("hello world") == ["hello" + G, "world" + G]
    assert tok(["hello world"])["input_ids"] == [[2, tok.vocab["hello" + G], tok.vocab["world" + G], 3]]


# ---- offsets ------------------------------------------------------------------

LITERAL = "\ufdd0"  # what a literal G in a text is read as
OFFSET_TEXTS = TEXTS + [
    "  hello \t world  ",
    "abc\u3000\u3000x y\n",
    "ab" + G + "c d" + G,
    "\u2603\u2603 a",
    "x",
]


def token_text_of(piece, last):
    # A span's characters as the token spells them: each run of white space
    # is one word-end mark, a literal mark is its stand-in, and the last
    # token also holds the mark after the last word, which spans nothing.
    spelled = "".join(G if part.isspace() else part.replace(G, LITERAL) for part in re.split(r"(\s+)", piece))
    return spelled + (G if last else "")


def check_spans_cut_the_text(text, ids, offsets, tok):
    assert len(offsets) == len(ids)
    words = text.split()
    if not words:
        assert offsets == []
        return
    assert offsets[0][0] == len(text) - len(text.lstrip())
    assert offsets[-1][1] == len(text.rstrip())
    for k, (tid, (start, end)) in enumerate(zip(ids, offsets)):
        if k + 1 < len(offsets):
            assert end == offsets[k + 1][0], (text, k)  # consecutive spans meet
        if tid == tok.unk_token_id:
            assert end - start == 1
            continue
        assert token_text_of(text[start:end], k + 1 == len(ids)) == tok.convert_ids_to_tokens(tid), (text, k)


@pytest.mark.parametrize("path", ["native", "pure"])
def test_offsets_cut_the_text_into_the_tokens(export, native, monkeypatch, path):
    if path == "pure":
        monkeypatch.setenv("TARVEX_DISABLE_NATIVE", "")
        tok = load(export[0])
        assert tok._native is None
    else:
        tok = native
    for text in OFFSET_TEXTS:
        out = tok(text, return_offsets_mapping=True, add_special_tokens=False)
        assert out["input_ids"] == tok(text, add_special_tokens=False)["input_ids"], text
        check_spans_cut_the_text(text, out["input_ids"], out["offset_mapping"], tok)
        if path == "native":
            dp = tok._native
            assert dp.encode_with_offsets(text) == (out["input_ids"], out["offset_mapping"]), text
        else:
            assert (out["input_ids"], out["offset_mapping"]) == native.encode_with_offsets(text), text


def test_dp_tokenizer_offsets_without_transformers(export):
    dp = tarvex_rs.DpTokenizer(os.path.join(export[0], "vocab.json"))
    v = export[1]
    assert dp.encode_with_offsets("  hello   world ") == (
        [v["hello" + G], v["world" + G]],
        [(2, 10), (10, 15)],
    )
    assert dp.encode_with_offsets("") == ([], [])
    assert dp.encode_with_offsets("\u00e9 \u2603") == ([v["\u00e9" + G], 0, v[G]], [(0, 2), (2, 3), (3, 3)])
    with pytest.raises(TypeError):
        dp.encode_with_offsets(b"x")


@pytest.mark.parametrize(
    "kwargs",
    [
        {},
        {"add_special_tokens": False},
        {"padding": True},
        {"padding": "max_length", "max_length": 12, "padding_side": "left"},
        {"truncation": True, "max_length": 4},
        {"truncation": True, "max_length": 4, "padding": True, "return_special_tokens_mask": True},
        {"return_token_type_ids": True, "return_length": True, "padding": True},
    ],
    ids=["plain", "no-specials", "longest", "max-length-left", "cut", "cut-padded-mask", "type-ids-length"],
)
def test_offsets_with_specials_padding_and_cuts(native, kwargs):
    texts = ["hello world", "abc abcd, bca.", "", "x y xx y"]
    with_offsets = native(texts, return_offsets_mapping=True, **kwargs)
    plain = native(texts, **kwargs)
    offsets = with_offsets.pop("offset_mapping")
    assert dict(with_offsets) == dict(plain)
    for text, ids, spans in zip(texts, plain["input_ids"], offsets):
        assert len(spans) == len(ids)
        own = dict(zip(*native.encode_with_offsets(text)))
        for tid, span in zip(ids, spans):
            if tid in (native.pad_token_id, native.bos_token_id, native.eos_token_id):
                assert span == (0, 0)
            else:
                assert span == own[tid] or span in native.encode_with_offsets(text)[1]
    # One text gives one sequence, not a batch of one.
    one = native("hello world", return_offsets_mapping=True)
    assert one["offset_mapping"] == [(0, 0), (0, 6), (6, 11), (0, 0)]
    assert one["input_ids"] == native("hello world")["input_ids"]
    assert native.batch_encode_plus(texts, return_offsets_mapping=True, **kwargs)["offset_mapping"] == offsets


def test_offsets_of_added_and_special_tokens(native):
    text = "a <pad> b<mask>"
    out = native(text, return_offsets_mapping=True, add_special_tokens=False)
    assert out["input_ids"] == native(text, add_special_tokens=False)["input_ids"]
    spans = dict(zip(out["input_ids"], out["offset_mapping"]))
    assert spans[native.pad_token_id] == (2, 7)
    assert spans[native.mask_token_id] == (9, 15)


@pytest.mark.parametrize(
    "kwargs", [{"text_pair": "x"}, {"stride": 2, "max_length": 4, "truncation": True}, {"is_split_into_words": True}]
)
def test_offsets_refuse_what_they_do_not_support(native, kwargs):
    with pytest.raises(NotImplementedError, match="return_offsets_mapping"):
        native(["hello world"] if "is_split_into_words" not in kwargs else [["hello", "world"]],
               return_offsets_mapping=True, **kwargs)


# ---- decoding ------------------------------------------------------------------


def test_dp_tokenizer_decode_as_transformers(export, native):
    dp = tarvex_rs.DpTokenizer(os.path.join(export[0], "vocab.json"))
    for text in OFFSET_TEXTS:
        ids = dp.encode(text)
        assert dp.decode(ids) == native.decode(ids), text
        assert dp.decode(tuple(ids)) == dp.decode(iter(ids)) == native.decode(ids)
    assert dp.decode([]) == ""
    assert dp.decode([0, 1, 2]) == "<unk><pad><s>"


@pytest.mark.parametrize(
    "ids, exc, message",
    [
        ([10**6], ValueError, "decode: id 1000000 is not in the vocabulary"),
        ([-1], ValueError, "decode: id -1 is not in the vocabulary"),
        ([2**70], ValueError, "is not in the vocabulary"),
        (["a"], TypeError, "expected int"),
        ([1.0], TypeError, "expected int"),
        ("abc", TypeError, "sequence of ints"),
        (5, TypeError, "sequence of ints"),
    ],
)
def test_dp_tokenizer_decode_rejects(export, ids, exc, message):
    dp = tarvex_rs.DpTokenizer(os.path.join(export[0], "vocab.json"))
    with pytest.raises(exc, match=re.escape(message)):
        dp.decode(ids)


# ---- a literal G in the text ---------------------------------------------------------


def test_literal_end_mark_survives_training_encoding_and_decoding(tmp_path, monkeypatch):
    # Maltese writes the letter U+0120: it must not be read as a word end by
    # training, DpTokenizer, either transformers path or the fast export,
    # and decoding must give it back.
    from tarvex_rs_tools.fast import export_fast

    lines = [
        "\u0120unju u \u0120enerali ta \u0120unju",
        "il \u0120enerali ma\u0121ni \u0120unju ka\u0120to",
        "ka to \u0120unju u ka to",
    ] * 15
    corpus = tmp_path / "corpus.txt"
    corpus.write_text("\n".join(lines) + "\n", encoding="utf-8")
    out = tmp_path / "trained"
    tarvex_rs.train_to_hf(str(corpus), str(out), aim_token_num=40)
    vocab = json.loads((out / "vocab.json").read_text(encoding="utf-8"))
    # The vocabulary holds the letter through its stand-in, never as a mark
    # inside a word.
    assert LITERAL in vocab
    assert any(t.startswith(LITERAL + "unju") for t in vocab)

    dp = tarvex_rs.DpTokenizer(str(out / "vocab.json"))
    assert dp.encode("ka\u0120to") != dp.encode("ka to")
    native = load(str(out))
    monkeypatch.setenv("TARVEX_DISABLE_NATIVE", "")
    pure = load(str(out))
    monkeypatch.delenv("TARVEX_DISABLE_NATIVE")
    fast_dir = export_fast(str(out), tmp_path / "fast")
    fast = transformers.AutoTokenizer.from_pretrained(fast_dir)
    texts = sorted(set(lines)) + ["ka\u0120to", "\u0120 \u0120\u0120", "ka to"]
    for text in texts:
        ids = dp.encode(text)
        assert native(text, add_special_tokens=False)["input_ids"] == ids, text
        assert pure(text, add_special_tokens=False)["input_ids"] == ids, text
        assert len(fast(text, add_special_tokens=False)["input_ids"]) == len(ids), text
        back = " ".join(text.split())
        assert dp.decode(ids) == native.decode(ids) == pure.decode(ids) == back, text
        assert fast.decode(fast(text, add_special_tokens=False)["input_ids"]) == back, text
        enc = native(text, return_offsets_mapping=True, add_special_tokens=False)
        check_spans_cut_the_text(text, enc["input_ids"], enc["offset_mapping"], native)
