"""Export a tarvex tokenizer as a Hugging Face fast tokenizer (``tokenizer.json``).

A tokenizer directory written by training loads in ``transformers`` only with
``trust_remote_code=True``, through its ``tokenization_tarvex.py``.
:func:`export_fast` writes a second directory that needs no remote code: a
``tokenizer.json`` for the ``tokenizers`` library and a
``tokenizer_config.json`` naming ``PreTrainedTokenizerFast``::

    from tarvex_rs_tools.fast import export_fast
    export_fast("./tokenizer_out", "./tokenizer_fast")

    from transformers import AutoTokenizer
    tok = AutoTokenizer.from_pretrained("./tokenizer_fast")   # no remote code
    # or: tokenizers.Tokenizer.from_file("./tokenizer_fast/tokenizer.json")

How the pieces map onto ``tokenizers``:

* Normalization: a literal ``Ġ`` in the text becomes U+FDD0 (as in
  ``DpTokenizer``, so that it is not read as a word end), leading and
  trailing white space is stripped, every run of white space inside the
  text becomes one end-of-word mark ``Ġ`` and one more is appended after
  the last word. White space is exactly the 25 code
  points with the Unicode White_Space property, as in ``DpTokenizer``;
  nothing else in the text changes.
* Segmentation: a Unigram model in which every piece has the same score, so
  its Viterbi search returns a segmentation with the fewest pieces, the same
  count as ``DpTokenizer.encode``. Among equally short segmentations the two
  may choose differently: ``DpTokenizer`` takes the longest first token at
  every step from the left, the Unigram search keeps the longest last token
  at every step from the right (``abc`` with the pieces ``ab``, ``bc``,
  ``a``, ``c`` is ``ab c`` for one and ``a bc`` for the other). Token
  counts are equal; ids differ only on such ties.
* Unknown characters: each character that occurs in no piece becomes one
  unknown token, as in ``DpTokenizer`` (the Unigram model alone would fuse
  a run of them into a single unknown token; a pre-tokenizer isolates them).
  A trained vocabulary has every character of its pieces as a piece of its
  own; a hand-made one where some character occurs only inside longer
  pieces can make the two disagree where that character meets no piece.
* Special tokens (``<unk>``, ``<pad>``, ``<s>``, ``</s>``, ``<mask>``) keep
  their ids from ``vocab.json`` and are added tokens: written literally in a
  text they are cut out before normalization and encoded as their own ids,
  as the remote-code tokenizer does for a single text (``DpTokenizer`` sees
  them as plain characters instead).
* ``<s>`` before and ``</s>`` after the ids when special tokens are added,
  as the remote-code tokenizer frames them; decoding joins the tokens, turns
  every ``Ġ`` into a blank, strips the ends and turns U+FDD0 back into
  ``Ġ``, so words come back separated by single blanks.

The environment switches ``TARVEX_FORBID_END_INNER``,
``TARVEX_CROSS_WORD_WHOLE_ONLY`` and ``TARVEX_FORBID_PUNCT_TOKENS`` restrict
what ``DpTokenizer`` may match; the exported file always matches every
piece, like a ``DpTokenizer`` built without them.

``tokenizer.json`` is written as plain JSON, so exporting needs neither
``tokenizers`` nor ``transformers``; loading does.
"""

import json
import os
import shutil
import warnings

from tarvex_rs_tools._orphans import remove_orphaned_dirs

__all__ = ["export_fast"]

END_TOKEN = "\u0120"
# What a literal "Ġ" in a text is read as (a noncharacter), so that it is not
# taken for a word end; decoding turns it back.
LITERAL_END = "\ufdd0"

# Roles in the order of their exported ids 0..4.
SPECIAL_ROLES = (
    ("unk_token", "<unk>"),
    ("pad_token", "<pad>"),
    ("bos_token", "<s>"),
    ("eos_token", "</s>"),
    ("mask_token", "<mask>"),
)

# The Unicode White_Space code points: the only separators of words.
WHITE_SPACE = (
    [chr(c) for c in range(0x09, 0x0E)]
    + ["\u0020", "\u0085", "\u00a0", "\u1680"]
    + [chr(c) for c in range(0x2000, 0x200B)]
    + ["\u2028", "\u2029", "\u202f", "\u205f", "\u3000"]
)

# What Python's str.strip() removes besides White_Space (the information
# separators), which the remote-code tokenizer's decode strips at the ends.
_STRIP_EXTRA = [chr(c) for c in range(0x1C, 0x20)]

# Every piece scores the same negative value, so a segmentation's score is
# this value times its piece count: the best one is the shortest. A power of
# two keeps the sums exact, so equally short segmentations tie exactly.
PIECE_SCORE = -1.0

DEFAULT_MODEL_MAX_LENGTH = 1000000000

_SWITCHES = ("TARVEX_FORBID_END_INNER", "TARVEX_CROSS_WORD_WHOLE_ONLY", "TARVEX_FORBID_PUNCT_TOKENS")
_FILES = ("tokenizer.json", "tokenizer_config.json")
# Files that mark a remote-code tokenizer directory, whose
# tokenizer_config.json must not be replaced by the fast one.
_REMOTE_CODE_FILES = ("tokenization_tarvex.py", "vocab.json")
_STAGING_TAG = ".fast-staging-"


def export_fast(source, out_dir, *, unk_token=None):
    """Write a fast tokenizer (``tokenizer.json``) for a tarvex vocabulary.

    Args:
        source: an exported tokenizer directory (the one training writes), the
            path of a ``vocab.json``, or a ``tarvex_rs.DpTokenizer``. For a
            directory, or a ``vocab.json`` with a ``tokenizer_config.json``
            beside it, that config's special-token names and
            ``model_max_length`` are kept.
        out_dir: directory to write ``tokenizer.json`` and
            ``tokenizer_config.json`` into; created with its parents when
            missing. An existing directory (a model directory, say) keeps its
            other files, and a previous fast export there is replaced. It must
            not be a remote-code tokenizer directory (one holding
            ``tokenization_tarvex.py`` or ``vocab.json``): its
            ``tokenizer_config.json`` would be overwritten.
        unk_token: the unknown token; ``None`` takes it from the
            ``DpTokenizer``, else from the source's ``tokenizer_config.json``,
            else ``"<unk>"``.

    Returns:
        ``out_dir`` as a string. The directory then loads with
        ``transformers.AutoTokenizer.from_pretrained(out_dir)`` as a
        ``PreTrainedTokenizerFast`` (no remote code) and with
        ``tokenizers.Tokenizer.from_file(out_dir + "/tokenizer.json")``.

    Raises:
        FileNotFoundError: the source directory or ``vocab.json`` is missing.
        ValueError: the vocabulary is unusable: not a JSON object of tokens to
            integer ids, ids not exactly 0..N-1 each used once, or the unknown
            token absent.
        NotADirectoryError: ``out_dir`` exists and is not a directory.
        FileExistsError: ``out_dir`` is a remote-code tokenizer directory.
        TypeError: ``source`` is none of the accepted kinds.

    The files are written into a staging directory beside ``out_dir`` and
    moved into place only when complete, so a failed export leaves no
    partial ``out_dir`` behind.

    Token counts equal ``DpTokenizer.encode``'s for every text without
    literal special tokens; ids differ only where two segmentations are
    equally short (see the module documentation).
    """
    out_path = _check_out_dir(out_dir)
    vocab, config, default_unk = _load_source(source)
    if unk_token is None:
        unk_token = default_unk
    if not isinstance(unk_token, str):
        raise TypeError(f"unk_token must be a str, not {type(unk_token).__name__}")
    pieces = _pieces_by_id(vocab)
    roles = _roles(vocab, config, unk_token)
    model_max_length = config.get("model_max_length", DEFAULT_MODEL_MAX_LENGTH)
    if isinstance(model_max_length, bool) or not isinstance(model_max_length, int):
        model_max_length = DEFAULT_MODEL_MAX_LENGTH

    set_switches = [name for name in _SWITCHES if name in os.environ]
    if set_switches:
        warnings.warn(
            f"{', '.join(set_switches)} set: the fast tokenizer matches every piece of the "
            "vocabulary, like a DpTokenizer built without these switches",
            stacklevel=2,
        )

    texts = {
        "tokenizer.json": _dumps(_tokenizer_json(pieces, vocab, roles)),
        "tokenizer_config.json": _dumps(_tokenizer_config(roles, model_max_length)),
    }
    _write_atomically(out_path, texts)
    return out_path


# ----------------------------------------------------------------- source


def _load_source(source):
    """Returns (vocab dict, source tokenizer config dict, default unk token)."""
    native = _dp_tokenizer_class()
    if native is not None and isinstance(source, native):
        reduced = source.__reduce__()
        vocab, unk = reduced[1]
        return dict(vocab), {}, unk
    if not isinstance(source, (str, bytes, os.PathLike)):
        raise TypeError(
            "source must be a tokenizer directory, a vocab.json path or a tarvex_rs.DpTokenizer, "
            f"not {type(source).__name__}"
        )
    path = os.fsdecode(source)
    if os.path.isdir(path):
        vocab_path = os.path.join(path, "vocab.json")
        if not os.path.isfile(vocab_path):
            raise FileNotFoundError(f"no vocab.json in tokenizer directory {path!r}")
    elif os.path.isfile(path):
        vocab_path = path
    else:
        raise FileNotFoundError(f"tokenizer source not found: {path!r}")
    vocab = _read_json(vocab_path, "vocabulary")
    config_path = os.path.join(os.path.dirname(vocab_path), "tokenizer_config.json")
    config = {}
    if os.path.isfile(config_path):
        loaded = _read_json(config_path, "tokenizer config")
        if not isinstance(loaded, dict):
            raise ValueError(f"tokenizer config {config_path!r} is not a JSON object")
        config = loaded
    unk = config.get("unk_token")
    return vocab, config, unk if isinstance(unk, str) else "<unk>"


def _dp_tokenizer_class():
    try:
        from tarvex_rs import DpTokenizer
    except ImportError:
        return None
    return DpTokenizer


def _read_json(path, what):
    try:
        with open(path, "r", encoding="utf-8") as f:
            return json.load(f)
    except UnicodeDecodeError as e:
        raise ValueError(f"{what} {path!r} is not UTF-8: {e}") from None
    except json.JSONDecodeError as e:
        raise ValueError(f"{what} {path!r} is not valid JSON: {e}") from None
    except RecursionError:
        # Arrays or objects nested deeper than the parser's stack: no
        # vocabulary looks like that.
        raise ValueError(f"{what} {path!r} is not a vocabulary: nested too deeply") from None


def _pieces_by_id(vocab):
    """The vocabulary as a list indexed by id; the Unigram model numbers its
    pieces by position, so the ids must be exactly 0..N-1."""
    if not isinstance(vocab, dict) or not vocab:
        raise ValueError("the vocabulary must be a non-empty JSON object of tokens to ids")
    pieces = [None] * len(vocab)
    for token, tid in vocab.items():
        if isinstance(tid, bool) or not isinstance(tid, int):
            raise ValueError(f"token {token!r} has the id {tid!r}, not an integer")
        if not 0 <= tid < len(vocab):
            raise ValueError(
                f"token {token!r} has the id {tid}: ids must be exactly 0..{len(vocab) - 1}, each used once"
            )
        if pieces[tid] is not None:
            raise ValueError(f"tokens {pieces[tid]!r} and {token!r} share the id {tid}")
        if token == "":
            raise ValueError(f"the empty string is a token (id {tid}); it cannot be a piece")
        try:
            token.encode("utf-8")
        except UnicodeEncodeError:
            raise ValueError(f"token {token!r} (id {tid}) is not valid Unicode text") from None
        pieces[tid] = token
    return pieces


def _roles(vocab, config, unk_token):
    """Special-token role -> token, for the roles whose token is in the vocabulary."""
    if unk_token not in vocab:
        raise ValueError(f"unk_token {unk_token!r} not in vocab")
    roles = {}
    for role, default in SPECIAL_ROLES:
        token = unk_token if role == "unk_token" else config.get(role, default)
        if isinstance(token, str) and token in vocab:
            roles[role] = token
    return roles


# ------------------------------------------------------------ tokenizer.json


def _char_class(chars):
    """A regular-expression character class over the given characters, as
    ranges of code points."""
    points = sorted(ord(c) for c in chars)
    parts = []
    i = 0
    while i < len(points):
        j = i
        while j + 1 < len(points) and points[j + 1] == points[j] + 1:
            j += 1
        if j == i:
            parts.append("\\x{%X}" % points[i])
        else:
            parts.append("\\x{%X}-\\x{%X}" % (points[i], points[j]))
        i = j + 1
    return "".join(parts)


def _regex(pattern):
    return {"Regex": pattern}


def _tokenizer_json(pieces, vocab, roles):
    specials = sorted({vocab[token] for token in roles.values()})
    special_set = {pieces[tid] for tid in specials}

    added_tokens = [
        {
            "id": tid,
            "content": pieces[tid],
            "single_word": False,
            "lstrip": False,
            "rstrip": False,
            # Matched in the raw text, before normalization could touch it.
            "normalized": False,
            "special": True,
        }
        for tid in specials
    ]

    white = _char_class(WHITE_SPACE)
    normalizer = {
        "type": "Sequence",
        "normalizers": [
            # A literal mark in the text is a letter, read as its stand-in
            # before any mark is made.
            {"type": "Replace", "pattern": {"String": END_TOKEN}, "content": LITERAL_END},
            # Strip removes exactly the White_Space characters at both ends.
            {"type": "Strip", "strip_left": True, "strip_right": True},
            {"type": "Replace", "pattern": _regex(f"[{white}]+"), "content": END_TOKEN},
            # One more mark after the last word; an empty text stays empty.
            {"type": "Replace", "pattern": _regex(r"(?<=.)\z"), "content": END_TOKEN},
        ],
    }

    # The Unigram model fuses a run of characters without a piece into one
    # unknown token; DpTokenizer emits one per character. Cutting each such
    # character into a pre-token of its own gives one unknown token each.
    # Characters that occur in some piece stay in place, so every piece can
    # still be matched.
    known = set()
    for token in pieces:
        if token not in special_set:
            known.update(token)
    if known:
        unknown_char = f"[^{_char_class(known)}]"
    else:
        unknown_char = "[\\x{0}-\\x{10FFFF}]"
    pre_tokenizer = {
        "type": "Split",
        "pattern": _regex(unknown_char),
        "behavior": "Isolated",
        "invert": False,
    }

    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added_tokens,
        "normalizer": normalizer,
        "pre_tokenizer": pre_tokenizer,
        "post_processor": _post_processor(vocab, roles),
        "decoder": _decoder(),
        "model": {
            "type": "Unigram",
            "unk_id": vocab[roles["unk_token"]],
            "vocab": [[token, PIECE_SCORE] for token in pieces],
            "byte_fallback": False,
        },
    }


def _post_processor(vocab, roles):
    """<s> A </s> and <s> A </s> B </s>, each mark only when the vocabulary
    has it: the framing of the remote-code tokenizer."""
    bos = roles.get("bos_token")
    eos = roles.get("eos_token")
    if bos is None and eos is None:
        return None

    def special(token, type_id):
        return {"SpecialToken": {"id": token, "type_id": type_id}}

    def sequence(name, type_id):
        return {"Sequence": {"id": name, "type_id": type_id}}

    head = [special(bos, 0)] if bos is not None else []
    single = head + [sequence("A", 0)] + ([special(eos, 0)] if eos is not None else [])
    pair = single + [sequence("B", 1)] + ([special(eos, 1)] if eos is not None else [])
    special_tokens = {
        token: {"id": token, "ids": [vocab[token]], "tokens": [token]}
        for token in sorted({t for t in (bos, eos) if t is not None})
    }
    return {"type": "TemplateProcessing", "single": single, "pair": pair, "special_tokens": special_tokens}


def _decoder():
    """All tokens joined, every end-of-word mark a blank, the ends stripped of
    what Python's str.strip() strips, as the remote-code tokenizer decodes."""
    ends = _char_class(WHITE_SPACE + _STRIP_EXTRA)
    return {
        "type": "Sequence",
        "decoders": [
            {"type": "Fuse"},
            {"type": "Replace", "pattern": {"String": END_TOKEN}, "content": " "},
            {"type": "Replace", "pattern": _regex(f"\\A[{ends}]+|[{ends}]+\\z"), "content": ""},
            {"type": "Replace", "pattern": {"String": LITERAL_END}, "content": END_TOKEN},
        ],
    }


def _tokenizer_config(roles, model_max_length):
    config = {}
    for role, _ in SPECIAL_ROLES:
        if role in roles:
            config[role] = roles[role]
    config.update(
        {
            # Decoding must not glue punctuation to the word before it.
            "clean_up_tokenization_spaces": False,
            "model_input_names": ["input_ids", "attention_mask"],
            "model_max_length": model_max_length,
            "tokenizer_class": "PreTrainedTokenizerFast",
        }
    )
    return config


def _dumps(obj):
    return json.dumps(obj, ensure_ascii=False, indent=2) + "\n"


# ----------------------------------------------------------------- writing


def _check_out_dir(out_dir):
    if not isinstance(out_dir, (str, bytes, os.PathLike)):
        raise TypeError(f"out_dir must be a path, not {type(out_dir).__name__}")
    path = os.fsdecode(out_dir)
    if not path:
        raise ValueError("out_dir is empty")
    if os.path.lexists(path) and not os.path.isdir(path):
        raise NotADirectoryError(f"out_dir {path!r} exists and is not a directory")
    if os.path.isdir(path):
        for name in _REMOTE_CODE_FILES:
            if os.path.exists(os.path.join(path, name)):
                raise FileExistsError(
                    f"out_dir {path!r} holds {name}: it is a remote-code tokenizer directory, whose "
                    "tokenizer_config.json the fast export would replace; choose another directory"
                )
    return path


def _write_atomically(out_path, texts):
    parent, name = os.path.split(os.path.abspath(out_path))
    os.makedirs(parent, exist_ok=True)
    _remove_stale_staging(parent, name)
    staging = _make_staging(parent, name)
    try:
        for file_name, text in texts.items():
            with open(os.path.join(staging, file_name), "w", encoding="utf-8", newline="\n") as f:
                f.write(text)
                f.flush()
                os.fsync(f.fileno())
        if os.path.isdir(out_path):
            # Keep whatever else the directory holds; each file is replaced
            # whole, the configuration last, once the tokenizer file is in.
            for file_name in _FILES:
                os.replace(os.path.join(staging, file_name), os.path.join(out_path, file_name))
        else:
            os.rename(staging, out_path)
    finally:
        shutil.rmtree(staging, ignore_errors=True)


def _make_staging(parent, name):
    # os.mkdir rather than tempfile.mkdtemp: the directory becomes out_dir
    # and should get the ordinary permissions, not mkdtemp's owner-only ones.
    for n in range(1000):
        staging = os.path.join(parent, f".{name}{_STAGING_TAG}{os.getpid()}-{n}")
        try:
            os.mkdir(staging)
        except FileExistsError:
            continue
        return staging
    raise FileExistsError(f"no free staging directory name beside {os.path.join(parent, name)!r}")


def _remove_stale_staging(parent, name):
    """Staging directories of exports that were killed; the name carries the
    exporting process's id, so those of running exports are kept."""
    remove_orphaned_dirs(parent, f".{name}{_STAGING_TAG}", "-")
