"""Hugging Face remote-code tokenizer for Tarvex.

功能：
- 复现原生归一化：按空白切分单词，并在每个单词后追加 "Ġ"（END_TOKEN）；
- 使用 Trie + DP 做全局最少 token 的切分（即最小 tokens/char）；
- 若已安装 tarvex_rs 原生扩展，则自动使用其 DpTokenizer（更快，批量时释放 GIL）。

用法：
    from transformers import AutoTokenizer
    tok = AutoTokenizer.from_pretrained("user/repo", trust_remote_code=True)
"""

import json
import os
import re

from transformers import PreTrainedTokenizer

END_TOKEN = "\u0120"
# A literal "Ġ" in a text is a letter (Maltese writes it), not a word end: it
# is read as this noncharacter, which the vocabulary holds in its place, and
# decoding turns it back.
LITERAL_END = "\ufdd0"

try:
    from tarvex_rs import DpTokenizer as _NativeDpTokenizer

    _NATIVE_AVAILABLE = True
except Exception:  # a missing or broken extension just means the pure-Python path
    _NativeDpTokenizer = None
    _NATIVE_AVAILABLE = False


def _env_on(name):
    # A switch is on when the variable is present with a valid Unicode value,
    # whatever the value ("" and "0" included).
    value = os.environ.get(name)
    if value is None:
        return False
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


class _TrieNode:
    __slots__ = ("next", "term_id")

    def __init__(self):
        self.next = {}
        self.term_id = None


class _TokenTrie:
    """Token trie over the vocabulary, with the same filters as DpTokenizer."""

    def __init__(self, vocab):
        self.nodes = [_TrieNode()]
        self._require_word_start = set()

        forbid_end_inner = _env_on("TARVEX_FORBID_END_INNER")
        cross_word_whole_only = (not forbid_end_inner) and _env_on("TARVEX_CROSS_WORD_WHOLE_ONLY")
        forbid_punct_tokens = _env_on("TARVEX_FORBID_PUNCT_TOKENS")

        def has_hard_punct(token):
            return any(ch != END_TOKEN and ch != LITERAL_END and not ch.isalnum() for ch in token)

        for token, tid in vocab.items():
            if forbid_punct_tokens and len(token) > 1 and has_hard_punct(token):
                continue
            if token == "":
                # Never matched: the walk only visits nodes below the root.
                self.nodes[0].term_id = tid
                continue
            if END_TOKEN in token[:-1]:
                if forbid_end_inner:
                    continue
                if cross_word_whole_only:
                    if not token.endswith(END_TOKEN) or token.startswith(END_TOKEN):
                        continue
                    self._require_word_start.add(tid)
            self._insert(token, tid)

    def _insert(self, token, tid):
        nodes = self.nodes
        at = 0
        for ch in token:
            nxt = nodes[at].next.get(ch)
            if nxt is None:
                nxt = len(nodes)
                nodes.append(_TrieNode())
                nodes[at].next[ch] = nxt
            at = nxt
        nodes[at].term_id = tid

    def dp_min_ids(self, s, unk_id, lengths=None):
        """Fewest tokens; on equal counts the longest first token wins. Each
        token's length in characters is appended to `lengths` when given."""
        n = len(s)
        if n == 0:
            return []
        sentinel = 10**18
        nodes = self.nodes
        word_start_only = self._require_word_start
        dp = [sentinel] * (n + 1)
        back_next = [-1] * (n + 1)
        back_id = [0] * (n + 1)
        dp[n] = 0
        for i in range(n - 1, -1, -1):
            at_word_start = i == 0 or s[i - 1] == END_TOKEN
            best = dp[i]
            best_next = -1
            best_id = 0
            node = nodes[0]
            j = i
            while j < n:
                if not node.next:
                    break
                nxt = node.next.get(s[j])
                if nxt is None:
                    break
                node = nodes[nxt]
                tid = node.term_id
                if tid is not None and (at_word_start or tid not in word_start_only):
                    c = dp[j + 1] + 1
                    # Lengths only grow along the walk, so an equal count here
                    # means a strictly longer first token.
                    if c < best or (c == best and (best_next < 0 or j + 1 > best_next)):
                        best = c
                        best_next = j + 1
                        best_id = tid
                j += 1
            if best_next < 0:
                # Nothing starts here: one unknown token for this character.
                best = dp[i + 1] + 1
                best_next = i + 1
                best_id = unk_id
            dp[i] = best
            back_next[i] = best_next
            back_id[i] = best_id
        out = []
        at = 0
        while at < n:
            if back_next[at] < 0:
                out.append(unk_id)
                nxt = at + 1
            else:
                out.append(back_id[at])
                nxt = back_next[at]
            if lengths is not None:
                lengths.append(nxt - at)
            at = nxt
        return out


def _normalize(text):
    return "".join(word + END_TOKEN for word in text.replace(END_TOKEN, LITERAL_END).split())


_WORD = re.compile(r"\S+")


def _normalize_with_offsets(text):
    """The normalized text and, one entry longer, where each of its
    characters begins in `text`: a word-end mark where the white space after
    its word begins, the last one (and the final entry) where the last word
    ends, so that characters a..b of the normalized text came from
    text[begins[a]:begins[b]]."""
    chars = []
    begins = []
    for m in _WORD.finditer(text):
        start = m.start()
        for k, ch in enumerate(m.group()):
            chars.append(LITERAL_END if ch == END_TOKEN else ch)
            begins.append(start + k)
        chars.append(END_TOKEN)
        begins.append(m.end())
    begins.append(begins[-1] if begins else 0)
    return "".join(chars), begins


class Tarvex(PreTrainedTokenizer):
    vocab_files_names = {"vocab_file": "vocab.json"}
    model_input_names = ["input_ids", "attention_mask"]

    # Defaults for the base initializer, which may look tokens up before this
    # class has finished its own set-up.
    _native = None
    _trie = None
    _unk_id = None
    _added_pattern = None

    def __init__(
        self,
        vocab_file,
        unk_token="<unk>",
        pad_token="<pad>",
        bos_token="<s>",
        eos_token="</s>",
        mask_token="<mask>",
        **kwargs,
    ):
        if not vocab_file or not os.path.isfile(vocab_file):
            raise FileNotFoundError(f"vocab_file not found: {vocab_file}")
        with open(vocab_file, "r", encoding="utf-8") as f:
            raw = json.load(f)
        # The base initializer asks for the vocabulary, so it must be loaded
        # first; the special tokens are already in it with their ids.
        self.vocab = {token: int(tid) for token, tid in raw.items()}
        self.id_to_token = {tid: token for token, tid in self.vocab.items()}

        super().__init__(
            unk_token=unk_token,
            pad_token=pad_token,
            bos_token=bos_token,
            eos_token=eos_token,
            mask_token=mask_token,
            **kwargs,
        )

        unk = str(self.unk_token)
        if unk not in self.vocab:
            raise ValueError(f"unk_token {unk!r} not in vocab")
        self._unk_id = self.vocab[unk]
        self._trie = _TokenTrie(self.vocab)

        self._native = None
        if _NATIVE_AVAILABLE and not _env_on("TARVEX_DISABLE_NATIVE"):
            try:
                self._native = _NativeDpTokenizer(vocab_file, unk)
            except Exception:
                self._native = None

    @property
    def vocab_size(self):
        return len(self.vocab)

    def get_vocab(self):
        # Tokens added after loading count too: the base class numbers the
        # next added token by the size of this mapping.
        vocab = dict(self.vocab)
        vocab.update(self.added_tokens_encoder)
        return vocab

    def _tokenize(self, text):
        if self._native is not None:
            ids = self._native.encode(text)
        else:
            ids = self._trie.dp_min_ids(_normalize(text), self._unk_id)
        return [self.id_to_token[i] for i in ids]

    def __call__(
        self,
        text=None,
        text_pair=None,
        add_special_tokens=True,
        padding=False,
        truncation=None,
        max_length=None,
        stride=0,
        is_split_into_words=False,
        pad_to_multiple_of=None,
        padding_side=None,
        return_tensors=None,
        return_token_type_ids=None,
        return_attention_mask=None,
        return_overflowing_tokens=False,
        return_special_tokens_mask=False,
        return_offsets_mapping=False,
        return_length=False,
        verbose=True,
        **kwargs,
    ):
        self._check_padding_target(padding, max_length)
        # What both native paths take: the framing, padding and outputs.
        shaping = dict(
            add_special_tokens=add_special_tokens,
            padding=padding,
            truncation=truncation,
            max_length=max_length,
            pad_to_multiple_of=pad_to_multiple_of,
            padding_side=padding_side,
            return_tensors=return_tensors,
            return_token_type_ids=return_token_type_ids,
            return_attention_mask=return_attention_mask,
            return_length=return_length,
            verbose=verbose,
        )
        if return_offsets_mapping:
            return self._call_with_offsets(
                text,
                text_pair=text_pair,
                is_split_into_words=is_split_into_words,
                stride=stride,
                return_overflowing_tokens=return_overflowing_tokens,
                return_special_tokens_mask=return_special_tokens_mask,
                extra_kwargs=kwargs,
                **shaping,
            )
        if self._fast_path_eligible(
            text,
            text_pair,
            is_split_into_words,
            stride,
            return_overflowing_tokens,
            return_special_tokens_mask,
            return_offsets_mapping,
            kwargs,
        ):
            out = self._batch_encode_native(text, **shaping)
            if out is not None:
                return out
        if padding_side is not None:
            # Only passed on when given, so base classes that predate the
            # argument keep working.
            kwargs["padding_side"] = padding_side
        return super().__call__(
            text,
            text_pair=text_pair,
            add_special_tokens=add_special_tokens,
            padding=padding,
            truncation=truncation,
            max_length=max_length,
            stride=stride,
            is_split_into_words=is_split_into_words,
            pad_to_multiple_of=pad_to_multiple_of,
            return_tensors=return_tensors,
            return_token_type_ids=return_token_type_ids,
            return_attention_mask=return_attention_mask,
            return_overflowing_tokens=return_overflowing_tokens,
            return_special_tokens_mask=return_special_tokens_mask,
            return_offsets_mapping=return_offsets_mapping,
            return_length=return_length,
            verbose=verbose,
            **kwargs,
        )

    # The exported model_max_length stands for "no limit"; padding to it
    # would build sequences of a billion ids and exhaust memory.
    _NO_LIMIT = 10**9

    def _check_padding_target(self, padding, max_length):
        if max_length is None and self.model_max_length >= self._NO_LIMIT and str(
            getattr(padding, "value", padding)
        ) == "max_length":
            raise ValueError(
                "padding='max_length' needs max_length: this tokenizer's model_max_length "
                f"({self.model_max_length}) means no limit, and padding to it would exhaust memory"
            )

    def _fast_path_eligible(
        self,
        text,
        text_pair,
        is_split_into_words,
        stride,
        return_overflowing_tokens,
        return_special_tokens_mask,
        return_offsets_mapping,
        extra_kwargs,
    ):
        return (
            self._native is not None
            and text_pair is None
            and isinstance(text, (list, tuple))
            and not is_split_into_words
            and stride == 0
            and not return_overflowing_tokens
            and not return_special_tokens_mask
            and not return_offsets_mapping
            and not extra_kwargs
            and all(isinstance(t, str) for t in text)
        )

    # Keyword arguments of __call__ that the fast path handles itself.
    _FAST_PATH_KWARGS = frozenset(
        (
            "add_special_tokens",
            "padding",
            "truncation",
            "max_length",
            "pad_to_multiple_of",
            "padding_side",
            "return_tensors",
            "return_token_type_ids",
            "return_attention_mask",
            "return_length",
            "verbose",
        )
    )

    def batch_encode_plus(self, batch_text_or_text_pairs, **kwargs):
        batch = batch_text_or_text_pairs
        self._check_padding_target(kwargs.get("padding", False), kwargs.get("max_length"))
        if kwargs.get("return_offsets_mapping"):
            kwargs = dict(kwargs)
            kwargs.pop("return_offsets_mapping")
            extra_kwargs = {k: kwargs.pop(k) for k in list(kwargs) if k not in self._OFFSETS_KWARGS}
            return self._call_with_offsets(list(batch), extra_kwargs=extra_kwargs, **kwargs)
        extra = {k: v for k, v in kwargs.items() if k not in self._FAST_PATH_KWARGS}
        eligible = self._fast_path_eligible(
            batch,
            extra.pop("text_pair", None),
            extra.pop("is_split_into_words", False),
            extra.pop("stride", 0),
            extra.pop("return_overflowing_tokens", False),
            extra.pop("return_special_tokens_mask", False),
            extra.pop("return_offsets_mapping", False),
            extra,
        )
        if eligible and len(batch) > 0:
            # Called directly rather than through __call__: older base classes
            # implement __call__ on batches through this very method, so a
            # batch the fast path declines must go straight to the base.
            out = self._batch_encode_native(list(batch), **kwargs)
            if out is not None:
                return out
        base = getattr(super(), "batch_encode_plus", None)
        if base is not None:
            return base(batch, **kwargs)
        # Newer transformers releases dropped batch_encode_plus from the base
        # class; its __call__ does the same work.
        return super().__call__(batch, **kwargs)

    def _special_ids(self):
        # The BOS and EOS ids that exist in the vocabulary, each as a list of
        # zero or one id.
        bos, eos = self.bos_token, self.eos_token
        bos_id = self.vocab.get(str(bos)) if bos is not None else None
        eos_id = self.vocab.get(str(eos)) if eos is not None else None
        return ([bos_id] if bos_id is not None else []), ([eos_id] if eos_id is not None else [])

    # The base class path frames sequences the same way as the batch fast
    # path, so a call gives the same ids whichever path serves it.
    def build_inputs_with_special_tokens(self, token_ids_0, token_ids_1=None):
        head, tail = self._special_ids()
        out = head + list(token_ids_0) + tail
        if token_ids_1 is not None:
            out += list(token_ids_1) + tail
        return out

    def create_token_type_ids_from_sequences(self, token_ids_0, token_ids_1=None):
        # One type id per framed position (some base classes count the bare
        # ids only): 0 for the first sequence and its marks, 1 for the second.
        head, tail = self._special_ids()
        out = [0] * (len(head) + len(token_ids_0) + len(tail))
        if token_ids_1 is not None:
            out += [1] * (len(token_ids_1) + len(tail))
        return out

    def get_special_tokens_mask(self, token_ids_0, token_ids_1=None, already_has_special_tokens=False):
        if already_has_special_tokens:
            return super().get_special_tokens_mask(token_ids_0, token_ids_1, already_has_special_tokens=True)
        head, tail = self._special_ids()
        mask = [1] * len(head) + [0] * len(token_ids_0) + [1] * len(tail)
        if token_ids_1 is not None:
            mask += [0] * len(token_ids_1) + [1] * len(tail)
        return mask

    def _added_regex(self):
        # The added tokens (the special tokens included), longest first, or
        # None when there are none.
        added = tuple(self.added_tokens_encoder)
        if self._added_pattern is None or self._added_pattern[0] != added:
            pattern = re.compile("|".join(re.escape(t) for t in sorted(added, key=len, reverse=True) if t))
            self._added_pattern = (added, pattern if pattern.pattern else None)
        return self._added_pattern[1]

    def _holds_added_token(self, texts):
        # The base path cuts a text at every added token (the special tokens
        # included) and keeps each whole; the native encoder knows only the
        # vocabulary, so such texts are left to the base path.
        pattern = self._added_regex()
        return pattern is not None and any(pattern.search(t) for t in texts)

    # ---- offsets -------------------------------------------------------------

    # Keyword arguments of batch_encode_plus that _call_with_offsets takes:
    # the fast path's, and those of pairs, overflow and special-token masks.
    _OFFSETS_KWARGS = _FAST_PATH_KWARGS | frozenset(
        ("text_pair", "is_split_into_words", "stride", "return_overflowing_tokens", "return_special_tokens_mask")
    )

    def _encode_plain_with_offsets(self, text, lo, hi, ids, offsets):
        # Ids of text[lo:hi] (which holds no added token), with spans in text.
        piece = text[lo:hi]
        if self._native is not None:
            piece_ids, spans = self._native.encode_with_offsets(piece)
        else:
            normalized, begins = _normalize_with_offsets(piece)
            lengths = []
            piece_ids = self._trie.dp_min_ids(normalized, self._unk_id, lengths)
            spans = []
            at = 0
            for n in lengths:
                spans.append((begins[at], begins[at + n]))
                at += n
        ids.extend(piece_ids)
        offsets.extend((a + lo, b + lo) for a, b in spans)

    def encode_with_offsets(self, text):
        """(ids, offsets): the ids of the text without special tokens around
        it, and for each its span (start, end) in the text. A word-end mark
        spans the white space it stands for (nothing after the last word), so
        consecutive spans meet; an added token spans its own characters."""
        ids, offsets = [], []
        pos = 0
        pattern = self._added_regex()
        if pattern is not None:
            for m in pattern.finditer(text):
                self._encode_plain_with_offsets(text, pos, m.start(), ids, offsets)
                ids.append(self.added_tokens_encoder[m.group()])
                offsets.append((m.start(), m.end()))
                pos = m.end()
        self._encode_plain_with_offsets(text, pos, len(text), ids, offsets)
        return ids, offsets

    def _call_with_offsets(
        self,
        text,
        text_pair=None,
        is_split_into_words=False,
        stride=0,
        return_overflowing_tokens=False,
        add_special_tokens=True,
        padding=False,
        truncation=None,
        max_length=None,
        pad_to_multiple_of=None,
        padding_side=None,
        return_tensors=None,
        return_token_type_ids=None,
        return_attention_mask=None,
        return_special_tokens_mask=False,
        return_length=False,
        verbose=True,
        extra_kwargs=None,
    ):
        from transformers.tokenization_utils_base import TruncationStrategy

        if text_pair is not None or is_split_into_words or stride or return_overflowing_tokens or extra_kwargs:
            unsupported = [
                name
                for name, on in (
                    ("text_pair", text_pair is not None),
                    ("is_split_into_words", is_split_into_words),
                    ("stride", stride),
                    ("return_overflowing_tokens", return_overflowing_tokens),
                )
                if on
            ] + sorted(extra_kwargs or ())
            raise NotImplementedError(
                "return_offsets_mapping=True takes a text or a list of texts; not supported with "
                + ", ".join(unsupported)
            )
        single = isinstance(text, str)
        texts = [text] if single else text
        if not isinstance(texts, (list, tuple)) or not all(isinstance(t, str) for t in texts):
            raise TypeError("text must be a str or a list or tuple of str with return_offsets_mapping=True")
        padding_strategy, truncation_strategy, max_length, _ = self._get_padding_truncation_strategies(
            padding=padding,
            truncation=truncation,
            max_length=max_length,
            pad_to_multiple_of=pad_to_multiple_of,
            verbose=verbose,
        )
        encoded = [self.encode_with_offsets(t) for t in texts]
        cut = truncation_strategy != TruncationStrategy.DO_NOT_TRUNCATE and max_length is not None
        return self._assemble(
            [e[0] for e in encoded],
            [e[1] for e in encoded],
            single=single,
            add_special_tokens=add_special_tokens,
            padding_strategy=padding_strategy,
            max_length=max_length,
            cut=cut,
            pad_to_multiple_of=pad_to_multiple_of,
            side=padding_side if padding_side is not None else self.padding_side,
            return_tensors=return_tensors,
            return_token_type_ids=return_token_type_ids,
            return_attention_mask=return_attention_mask,
            return_special_tokens_mask=return_special_tokens_mask,
            return_length=return_length,
        )

    def _batch_encode_native(
        self,
        texts,
        add_special_tokens=True,
        padding=False,
        truncation=None,
        max_length=None,
        pad_to_multiple_of=None,
        padding_side=None,
        return_tensors=None,
        return_token_type_ids=None,
        return_attention_mask=None,
        return_length=False,
        verbose=True,
    ):
        """Encodes a batch natively, giving exactly what the base path gives.

        Returns None for what it does not reproduce (the caller then takes
        the base path): texts holding added tokens, token type ids, the
        truncation strategies meant for pairs, and sequences too short to be
        cut to max_length (the base path logs and keeps them whole).
        """
        from transformers.tokenization_utils_base import PaddingStrategy, TruncationStrategy

        if return_token_type_ids or self._holds_added_token(texts):
            return None
        padding_strategy, truncation_strategy, max_length, _ = self._get_padding_truncation_strategies(
            padding=padding,
            truncation=truncation,
            max_length=max_length,
            pad_to_multiple_of=pad_to_multiple_of,
            verbose=verbose,
        )
        if truncation_strategy not in (
            TruncationStrategy.DO_NOT_TRUNCATE,
            TruncationStrategy.LONGEST_FIRST,
            TruncationStrategy.ONLY_FIRST,
        ):
            return None
        cut = truncation_strategy != TruncationStrategy.DO_NOT_TRUNCATE and max_length is not None
        if cut and self.truncation_side not in ("right", "left"):
            return None
        side = padding_side if padding_side is not None else self.padding_side
        if padding_strategy != PaddingStrategy.DO_NOT_PAD and side not in ("right", "left"):
            return None

        id_lists = self._native.encode_batch(texts)
        if cut:
            # The base path keeps a sequence too short to be cut whole (and
            # logs); leave those to it.
            n_special = sum(map(len, self._special_ids())) if add_special_tokens else 0
            for ids in id_lists:
                remove = len(ids) + n_special - max_length
                if remove > 0 and len(ids) <= remove:
                    return None
        return self._assemble(
            id_lists,
            None,
            single=False,
            add_special_tokens=add_special_tokens,
            padding_strategy=padding_strategy,
            max_length=max_length,
            cut=cut,
            pad_to_multiple_of=pad_to_multiple_of,
            side=side,
            return_tensors=return_tensors,
            return_token_type_ids=None,
            return_attention_mask=return_attention_mask,
            return_special_tokens_mask=False,
            return_length=return_length,
        )

    def _assemble(
        self,
        id_lists,
        offset_lists,
        single,
        add_special_tokens,
        padding_strategy,
        max_length,
        cut,
        pad_to_multiple_of,
        side,
        return_tensors,
        return_token_type_ids,
        return_attention_mask,
        return_special_tokens_mask,
        return_length,
    ):
        """Frames, cuts and pads encoded texts as the base class does, with
        their offsets when given (special and padding tokens span (0, 0))."""
        from transformers import BatchEncoding
        from transformers.tokenization_utils_base import PaddingStrategy

        head, tail = self._special_ids() if add_special_tokens else ([], [])
        n_special = len(head) + len(tail)
        input_ids, offsets, special_masks = [], [], []
        for k, ids in enumerate(id_lists):
            spans = offset_lists[k] if offset_lists is not None else None
            if cut:
                remove = len(ids) + n_special - max_length
                if remove > 0:
                    # A sequence shorter than what must go is kept whole.
                    if len(ids) > remove:
                        if self.truncation_side == "right":
                            ids = ids[:-remove]
                            spans = spans[:-remove] if spans is not None else None
                        else:
                            ids = ids[remove:]
                            spans = spans[remove:] if spans is not None else None
            input_ids.append(head + ids + tail if n_special else list(ids))
            if spans is not None:
                offsets.append([(0, 0)] * len(head) + list(spans) + [(0, 0)] * len(tail))
            special_masks.append([1] * len(head) + [0] * len(ids) + [1] * len(tail))
        lengths = [len(ids) for ids in input_ids]

        # Padding as the base class pads a batch.
        if return_attention_mask is None:
            return_attention_mask = "attention_mask" in self.model_input_names
        target = None
        if padding_strategy == PaddingStrategy.LONGEST:
            target = max(lengths, default=0)
        elif padding_strategy == PaddingStrategy.MAX_LENGTH:
            target = max_length
        if target is not None and pad_to_multiple_of is not None and target % pad_to_multiple_of != 0:
            target = (target // pad_to_multiple_of + 1) * pad_to_multiple_of
        masks = [[1] * n for n in lengths] if return_attention_mask else None
        type_ids = [[0] * n for n in lengths] if return_token_type_ids else None
        if target is not None:
            pad_id = self.pad_token_id
            for i, n in enumerate(lengths):
                fill = target - n
                if fill <= 0:
                    continue
                columns = [(input_ids, pad_id), (special_masks, 1)]
                if offset_lists is not None:
                    columns.append((offsets, (0, 0)))
                if masks is not None:
                    columns.append((masks, 0))
                if type_ids is not None:
                    columns.append((type_ids, self.pad_token_type_id))
                for column, value in columns:
                    if side == "right":
                        column[i] = column[i] + [value] * fill
                    else:
                        column[i] = [value] * fill + column[i]

        data = {"input_ids": input_ids}
        if type_ids is not None:
            data["token_type_ids"] = type_ids
        if return_special_tokens_mask:
            data["special_tokens_mask"] = special_masks
        if offset_lists is not None:
            data["offset_mapping"] = offsets
        if return_length:
            data["length"] = lengths
        if masks is not None:
            data["attention_mask"] = masks
        if single:
            data = {key: value[0] for key, value in data.items()}
            return BatchEncoding(data, tensor_type=return_tensors, prepend_batch_axis=return_tensors is not None)
        return BatchEncoding(data, tensor_type=return_tensors)

    def _convert_token_to_id(self, token):
        return self.vocab.get(token, self._unk_id)

    def _convert_id_to_token(self, index):
        return self.id_to_token.get(int(index), str(self.unk_token))

    def convert_tokens_to_string(self, tokens):
        return "".join(tokens).replace(END_TOKEN, " ").strip().replace(LITERAL_END, END_TOKEN)

    def save_pretrained(self, save_directory, *args, **kwargs):
        saved = super().save_pretrained(save_directory, *args, **kwargs)
        # transformers records a remote-code class whose name lacks
        # "Tokenizer" as a bare "module.Class" string in auto_map, which its
        # own loader then fails to unpack; write the (slow, fast) pair that
        # it reads back.
        for path in saved or ():
            if not str(path).endswith("tokenizer_config.json") or not os.path.isfile(path):
                continue
            with open(path, "r", encoding="utf-8") as f:
                config = json.load(f)
            auto_map = config.get("auto_map")
            if isinstance(auto_map, dict) and isinstance(auto_map.get("AutoTokenizer"), str):
                auto_map["AutoTokenizer"] = [auto_map["AutoTokenizer"], None]
                with open(path, "w", encoding="utf-8") as f:
                    f.write(json.dumps(config, indent=2, sort_keys=True, ensure_ascii=False) + "\n")
        return saved

    def save_vocabulary(self, save_directory, filename_prefix=None):
        os.makedirs(save_directory, exist_ok=True)
        name = (filename_prefix + "-" if filename_prefix else "") + "vocab.json"
        path = os.path.join(save_directory, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(json.dumps(self.vocab, ensure_ascii=False, indent=2))
            f.write("\n")
        return (path,)
