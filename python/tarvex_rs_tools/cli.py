"""Command line: ``tarvex-train``, ``tarvex-encode`` and ``tarvex-export-fast``.

``tarvex-train`` runs the training in a child process of its own. Training
holds the interpreter lock between merge steps, so a progress display in the
same process would not get to run; the child instead reports its progress
through a pipe (``TARVEX_PROGRESS_FD``) and its result as one JSON line on
its standard output. The per-step log lines go to a log file, not to the
terminal.
"""

import argparse
import io
import json
import os
import selectors
import signal
import subprocess
import sys
import time
from pathlib import Path

# Every training option of the three training functions: (name, type,
# default, help). The defaults are those of the functions themselves.
_TRAIN_OPTIONS = [
    ("num_merges", int, 50000, "upper bound on merge steps; training may stop earlier (aim reached, nothing left to merge)"),
    ("n_max", int, 6, "longest sequence merged in one step, in tokens (at most 16)"),
    ("n_min", int, 2, "shortest sequence merged in one step, in tokens (at least 2)"),
    ("max_token_chars", int, 0, "longest merged token in characters, the end-of-word mark counting as one; 0: no limit"),
    ("num_workers", int, 0, "threads (or worker processes with --multi-process); 0: one per processor"),
    ("use_heap", bool, False, "select candidates through a heap instead of scanning the statistics (same result)"),
    ("multi_process", bool, False, "keep the corpus in worker processes, the statistics in this one (same result)"),
    ("forbid_punct_word_mix", bool, False, "never merge letters or digits with punctuation or symbols into one token"),
    ("forbid_punct_tokens", bool, False, "never make tokens holding punctuation or symbols, except as the --allow-* options say"),
    ("allow_space_punct_tokens", bool, False, "with --forbid-punct-tokens: allow punctuation-only words such as '.Ġ'"),
    ("allow_abbrev_tokens", bool, False, "with --forbid-punct-tokens: allow abbreviations such as 'U.S.Ġ' or '3.14Ġ'"),
    ("allow_hyphen_tokens", bool, False, "with --forbid-punct-tokens: allow hyphenated words such as 'well-knownĠ'"),
    ("allow_word_final_punct_tokens", bool, False,
     "with --forbid-punct-tokens: allow a word followed by 1-3 closing punctuation marks, such as 'end.Ġ'"),
    ("allow_apostrophe_tokens", bool, False, "with --forbid-punct-tokens: allow words with apostrophes such as \"don'tĠ\""),
    ("allow_cross_word_punct_word_mix_tokens", bool, False,
     "with --forbid-punct-tokens: allow tokens of two or more whole words, each of them valid by the rules above"),
    ("cross_word_start_vocab", int, 0,
     "hold back tokens spanning two or more words until the vocabulary has this many tokens; 0: no restriction"),
    ("max_token_words", int, 0, "most word ends in one token; 0: no limit"),
    ("forbid_incomplete_cross_word", bool, False, "a token that contains a word end must itself end at a word end"),
    ("chunk_size", int, 4096, "texts counted per chunk when reading standard input, several files or parquet"),
]

_PARQUET_SUFFIXES = (".parquet", ".parq")


def _flag(name):
    return "--" + name.replace("_", "-")


def _train_parser():
    p = argparse.ArgumentParser(
        prog="tarvex-train",
        description="Train a tokenizer whose vocabulary minimises tokens per character, and write it as a "
        "directory that transformers loads (vocab.json, tokenizer_config.json, tokenization_tarvex.py).",
        epilog="Corpus files hold one text per line. With no file, or '-', texts are read from standard input. "
        "A path ending in .parquet (or --parquet) is read through pyarrow; a directory with --parquet reads "
        "every parquet file below it. The per-merge log lines go to OUT's parent folder (OUT.log) or to "
        "LOG_FILE when that is set.",
    )
    p.add_argument("corpus", nargs="*", help="corpus files, '-' for standard input, or a parquet file or folder")
    p.add_argument("--out", "-o", required=True, help="output directory (created; other files in it are kept)")
    p.add_argument("--vocab-size", "--aim-token-num", dest="aim_token_num", type=int, default=20000,
                   help="vocabulary size to reach, the five special tokens included; 0: no limit "
                   "(then --num-merges decides) (default: %(default)s)")
    for name, kind, default, text in _TRAIN_OPTIONS:
        if kind is bool:
            p.add_argument(_flag(name), dest=name, action="store_true", help=text)
        else:
            p.add_argument(_flag(name), dest=name, type=kind, default=default, help=text + " (default: %(default)s)")
    p.add_argument("--max-docs", type=int, default=0, help="read at most this many non-blank texts; 0: all "
                   "(standard input, several files or parquet)")
    g = p.add_argument_group("parquet")
    g.add_argument("--parquet", action="store_true", help="read the corpus path as parquet (a file or a folder)")
    g.add_argument("--text-column", default="text", help="column holding the texts (default: %(default)s)")
    g.add_argument("--batch-size", type=int, default=8192, help="rows read per batch (default: %(default)s)")
    g.add_argument("--no-recursive", dest="recursive", action="store_false", help="do not descend into subfolders")
    p.add_argument("--fast-out", help="also write a fast tokenizer (tokenizer.json, no remote code) to this directory")
    p.add_argument("--progress", choices=("auto", "bar", "lines", "none"), default="auto",
                   help="progress display: a bar on a terminal, periodic lines otherwise (default: %(default)s)")
    return p


def _source_of(a):
    """Which training function reads the corpus, and its first argument."""
    paths = a.corpus or ["-"]
    if a.parquet or (len(paths) == 1 and paths[0].lower().endswith(_PARQUET_SUFFIXES)):
        if len(paths) != 1:
            raise SystemExit("tarvex-train: error: give one parquet file or folder")
        return "parquet", paths[0]
    if len(paths) == 1 and paths[0] != "-" and a.max_docs == 0:
        return "file", paths[0]
    for path in paths:
        if path != "-" and not os.path.isfile(path):
            raise SystemExit(f"tarvex-train: error: corpus file not found: {path}")
    return "iter", paths


def _child_request(a):
    kind, source = _source_of(a)
    options = {name: getattr(a, name) for name, _, _, _ in _TRAIN_OPTIONS}
    options["aim_token_num"] = a.aim_token_num
    if kind == "file":
        options.pop("chunk_size")
    else:
        options["max_docs"] = a.max_docs
    if kind == "parquet":
        options.update(text_column=a.text_column, batch_size=a.batch_size, recursive=a.recursive)
    return {"kind": kind, "source": source, "out": a.out, "options": options}


def _lines_of(paths):
    # Lines end at "\n" only, as in a corpus file given to train_to_hf: a
    # carriage return or another line separator stays in its text (where
    # it is white space).
    for path in paths:
        if path == "-":
            stream = io.TextIOWrapper(sys.stdin.buffer, encoding="utf-8", newline="\n")
            for line in stream:
                yield line.rstrip("\n")
            stream.detach()
        else:
            with open(path, encoding="utf-8", newline="\n") as f:
                for line in f:
                    yield line.rstrip("\n")


def _run_child(request_text):
    """Body of the training child: trains, prints one JSON result line."""
    import tarvex_rs

    # The parent forwards Ctrl-C; honour it even when this process was
    # started with SIGINT ignored (as shells do for background jobs).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    request = json.loads(request_text)
    out = sys.stdout
    # The log writes to standard error; the result alone goes to stdout.
    result = {"ok": False}
    try:
        kind, source, options = request["kind"], request["source"], request["options"]
        if kind == "file":
            tarvex_rs.train_to_hf(source, request["out"], **options)
        elif kind == "parquet":
            tarvex_rs.train_to_hf_parquet(source, request["out"], **options)
        else:
            tarvex_rs.train_to_hf_iter(_lines_of(source), request["out"], **options)
        result["ok"] = True
    except KeyboardInterrupt:
        # A second Ctrl-C must not cut the report short.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        result["interrupted"] = True
    except BaseException as e:  # reported to the parent, which prints it
        result["error"] = f"{type(e).__name__}: {e}"
    out.write(json.dumps(result) + "\n")
    out.flush()
    return 0 if result["ok"] else (130 if result.get("interrupted") else 1)


class _Display:
    """The progress bar on a terminal, or a line every few seconds otherwise."""

    def __init__(self, mode, stream):
        if mode == "auto":
            mode = "bar" if stream.isatty() else "lines"
        self.mode = mode
        self.stream = stream
        self.bar = None
        self.start_vocab = self.aim = self.merges = 0
        self.t_start = None
        self.last_line = 0.0
        self.steps = 0
        self.vocab = 0

    def note(self, text):
        if self.mode == "none":
            return
        if self.bar is not None:
            self.bar.write(text, file=self.stream)
        else:
            print(text, file=self.stream, flush=True)

    def start(self, vocab, aim, merges):
        self.start_vocab, self.aim, self.merges = vocab, aim, merges
        self.vocab = vocab
        self.t_start = time.monotonic()
        self.goal = aim if aim else vocab + merges
        if self.mode == "bar":
            try:
                from tqdm import tqdm
            except ImportError:  # the bar is a nicety; lines carry the same facts
                self.mode = "lines"
            else:
                self.bar = tqdm(total=self.goal, initial=vocab, unit="tok", file=self.stream, dynamic_ncols=True,
                                desc="vocabulary", bar_format="{desc} {n_fmt}/{total_fmt} |{bar}| "
                                "{percentage:3.0f}% [{elapsed}<{remaining}{postfix}]")
        self.note(f"merging: vocabulary {vocab} of {self.goal} (at most {merges} merges)")

    def _rate(self):
        elapsed = time.monotonic() - self.t_start if self.t_start else 0.0
        return (self.steps / elapsed if elapsed > 0 else 0.0), elapsed

    def step(self, steps, vocab):
        self.steps, self.vocab = steps, vocab
        rate, elapsed = self._rate()
        if self.bar is not None:
            self.bar.n = min(vocab, self.goal)
            self.bar.set_postfix_str(f"{rate:.0f} merges/s", refresh=False)
            self.bar.refresh()
        elif self.mode == "lines" and time.monotonic() - self.last_line >= 5.0:
            self.last_line = time.monotonic()
            grown = vocab - self.start_vocab
            left = (self.goal - vocab) * elapsed / grown if grown > 0 else 0.0
            pct = 100.0 * vocab / self.goal if self.goal else 100.0
            print(f"progress: vocabulary {vocab}/{self.goal} ({pct:.0f}%), {rate:.0f} merges/s, "
                  f"{_clock(elapsed)} elapsed, about {_clock(left)} left", file=self.stream, flush=True)

    def close(self):
        if self.bar is not None:
            self.bar.close()
            self.bar = None


def _clock(seconds):
    seconds = int(seconds + 0.5)
    return f"{seconds // 3600}:{seconds // 60 % 60:02d}:{seconds % 60:02d}" if seconds >= 3600 else \
        f"{seconds // 60}:{seconds % 60:02d}"


def _log_path(out):
    if os.environ.get("LOG_FILE"):
        return os.environ["LOG_FILE"]
    out_path = Path(out).resolve()
    return str(out_path.parent / (out_path.name + ".log"))


def train_main(argv=None):
    """Entry point of ``tarvex-train``."""
    a = _train_parser().parse_args(argv)
    request = _child_request(a)
    log_file = _log_path(a.out)
    try:
        Path(log_file).parent.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        print(f"tarvex-train: error: cannot make the log file's folder: {e}", file=sys.stderr)
        return 1
    display = _Display(a.progress, sys.stderr)
    read_end, write_end = os.pipe()
    env = dict(os.environ, TARVEX_PROGRESS_FD=str(write_end), LOG_FILE=log_file)
    t0 = time.monotonic()
    # SIGTERM stops a run the way Ctrl-C does: the child is stopped and
    # nothing is written.
    signal.signal(signal.SIGTERM, _raise_interrupt)
    display.note(f"training {request['kind']} corpus {request['source']} -> {a.out} (log: {log_file})")
    child = subprocess.Popen(
        [sys.executable, "-m", "tarvex_rs_tools.cli", "--train-child", json.dumps(request)],
        env=env, pass_fds=(write_end,), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
    )
    os.close(write_end)
    done = {}
    interrupted = False
    try:
        result_text = _follow(child, read_end, display, done)
    except KeyboardInterrupt:
        interrupted = True
        result_text = _stop(child)
    finally:
        os.close(read_end)
        display.close()
    try:
        result = json.loads(result_text.strip().splitlines()[-1]) if result_text.strip() else {}
    except ValueError:
        result = {}
    if interrupted or result.get("interrupted"):
        print("tarvex-train: interrupted; nothing was written to " + a.out, file=sys.stderr)
        return 130
    if not result.get("ok"):
        message = result.get("error") or f"the training process ended with status {child.returncode}"
        print(f"tarvex-train: error: {message}", file=sys.stderr)
        return 1
    fast_note = ""
    if a.fast_out:
        from tarvex_rs_tools.fast import export_fast

        try:
            export_fast(a.out, a.fast_out)
        except (OSError, ValueError) as e:
            print(f"tarvex-train: error: fast tokenizer export: {e}", file=sys.stderr)
            return 1
        fast_note = f"\n  fast tokenizer:    {a.fast_out} (tokenizer.json; loads without remote code)"
    _summary(a, done, time.monotonic() - t0, log_file, fast_note)
    return 0


def _raise_interrupt(signum, frame):
    raise KeyboardInterrupt


def _follow(child, progress_fd, display, done):
    """Shows progress until the child ends; returns its standard output."""
    sel = selectors.DefaultSelector()
    sel.register(progress_fd, selectors.EVENT_READ, "progress")
    sel.register(child.stdout, selectors.EVENT_READ, "stdout")
    sel.register(child.stderr, selectors.EVENT_READ, "stderr")
    pending = {"progress": b"", "stderr": b""}
    stdout = b""
    exited_at = None
    while len(sel.get_map()) > 0:
        events = sel.select(timeout=0.5)
        if child.poll() is not None:
            # Something the child started may still hold a pipe open; what
            # the child itself wrote has arrived a moment after its exit.
            exited_at = exited_at or time.monotonic()
            if not events and time.monotonic() - exited_at > 1.0:
                break
        for key, _ in events:
            fd = key.fd if key.data == "progress" else key.fileobj.fileno()
            data = os.read(fd, 65536)
            if not data:
                sel.unregister(key.fileobj)
                continue
            if key.data == "stdout":
                stdout += data
                continue
            pending[key.data] += data
            *lines, pending[key.data] = pending[key.data].split(b"\n")
            for line in lines:
                text = line.decode("utf-8", "replace")
                if key.data == "progress":
                    _progress_line(text, display, done)
                elif not _is_log_line(text):
                    # Warnings and other messages; the log lines themselves
                    # are already in the log file.
                    display.note(text)
    child.wait()
    return stdout.decode("utf-8", "replace")


def _is_log_line(text):
    return text.startswith("[") and "][pid=" in text[:40]


def _progress_line(text, display, done):
    head, _, rest = text.partition(" ")
    fields = dict(kv.split("=", 1) for kv in rest.split() if "=" in kv)
    if head == "start":
        display.start(int(fields["vocab"]), int(fields["aim"]), int(fields["merges"]))
    elif head == "step":
        display.step(int(rest.split()[0]), int(fields["vocab"]))
    elif head == "done":
        done.update({k: int(v) for k, v in fields.items()})
        display.last_line = 0.0
        display.step(done["steps"], done["vocab"])


def _stop(child):
    """Ctrl-C: the child got the same signal from the terminal; make sure it
    stops (it writes nothing on an interrupt) and collect its report."""
    try:
        child.wait(timeout=0.5)
    except subprocess.TimeoutExpired:
        child.send_signal(signal.SIGINT)
    try:
        out, _ = child.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        child.kill()
        out, _ = child.communicate()
    except KeyboardInterrupt:
        child.kill()
        out, _ = child.communicate()
    return (out or b"").decode("utf-8", "replace")


def _summary(a, done, seconds, log_file, fast_note):
    vocab_json = Path(a.out) / "vocab.json"
    try:
        size = len(json.loads(vocab_json.read_text(encoding="utf-8")))
    except (OSError, ValueError):
        size = done.get("vocab", 0)
    tokens, chars = done.get("tokens"), done.get("chars")
    tpc = f"{tokens / chars:.4f} ({tokens} tokens for {chars} characters)" if tokens and chars else "n/a"
    print(
        f"tarvex-train: done in {_clock(seconds)}\n"
        f"  vocabulary:        {size} tokens (aim {a.aim_token_num or 'none'}, {done.get('steps', 0)} merges)\n"
        f"  tokens per char:   {tpc}\n"
        f"  tokenizer:         {a.out} (AutoTokenizer.from_pretrained(..., trust_remote_code=True)){fast_note}\n"
        f"  log:               {log_file}",
        file=sys.stderr,
    )


def encode_main(argv=None):
    """Entry point of ``tarvex-encode``: one line of ids (or tokens) per input line."""
    p = argparse.ArgumentParser(
        prog="tarvex-encode",
        description="Encode texts, one per line, with the fewest tokens; prints one line per text.",
    )
    p.add_argument("tokenizer", help="tokenizer directory (or its vocab.json)")
    p.add_argument("files", nargs="*", help="text files, one text per line; none or '-': standard input")
    p.add_argument("--format", choices=("ids", "tokens", "json"), default="ids",
                   help="ids separated by blanks, tokens separated by blanks, or a JSON list of ids per line")
    p.add_argument("--unk-token", default="<unk>", help="token for characters never seen in training")
    p.add_argument("--batch", type=int, default=4096, help="lines encoded per parallel batch (default: %(default)s)")
    a = p.parse_args(argv)
    import tarvex_rs

    vocab = a.tokenizer
    if os.path.isdir(vocab):
        vocab = os.path.join(vocab, "vocab.json")
    try:
        tok = tarvex_rs.DpTokenizer(vocab, a.unk_token)
        id_to_token = None
        if a.format == "tokens":
            with open(vocab, encoding="utf-8") as f:
                id_to_token = {i: t for t, i in json.load(f).items()}
        if a.batch < 1:
            raise ValueError("--batch must be at least 1")
        out = sys.stdout
        batch = []
        size = 0
        for line in _encode_lines_of(a.files or ["-"]):
            if len(line) >= _ENCODE_BATCH_CHARS:
                # A very long line alone: encode reads an ASCII text in
                # place, where a batch would copy it.
                if batch:
                    _write_encoded(out, tok.encode_batch(batch), a.format, id_to_token)
                    batch = []
                    size = 0
                ids = [tok.encode(line)]
                del line
                _write_encoded(out, ids, a.format, id_to_token)
                continue
            batch.append(line)
            size += len(line)
            # A batch also ends at a few million characters, so that a file
            # of very long lines is not held (with its ids) all at once.
            if len(batch) >= a.batch or size >= _ENCODE_BATCH_CHARS:
                _write_encoded(out, tok.encode_batch(batch), a.format, id_to_token)
                batch = []
                size = 0
        if batch:
            _write_encoded(out, tok.encode_batch(batch), a.format, id_to_token)
        out.flush()
    except BrokenPipeError:
        # `tarvex-encode ... | head` is not an error.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    except (OSError, ValueError, UnicodeDecodeError) as e:
        print(f"tarvex-encode: error: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    return 0


_ENCODE_BATCH_CHARS = 1 << 22
# Ids written per piece of one output line: a very long line's ids are
# written in pieces instead of as one string many times their size.
_WRITE_IDS = 1 << 16


def _encode_lines_of(paths):
    # Lines end at "\n" only, as in a corpus file; each is decoded on its
    # own, so invalid UTF-8 is reported with the file and line it is in.
    for path in paths:
        name = "<stdin>" if path == "-" else path
        f = sys.stdin.buffer if path == "-" else open(path, "rb")
        try:
            for number, raw in enumerate(f, 1):
                # Decoded from a view without its newline: a very long line
                # is not copied once more.
                end = len(raw) - 1 if raw.endswith(b"\n") else len(raw)
                try:
                    text = str(memoryview(raw)[:end], "utf-8")
                except UnicodeDecodeError as e:
                    raise ValueError(
                        f"{name}: line {number}: invalid UTF-8 at byte {e.start + 1} of the line "
                        f"({raw[e.start:e.start + 4]!r}...)"
                    ) from None
                del raw
                yield text
                del text
        finally:
            if f is not sys.stdin.buffer:
                f.close()


def _write_encoded(out, rows, fmt, id_to_token):
    for k in range(len(rows)):
        ids = rows[k]
        rows[k] = None  # each row's ids are freed once written
        if fmt == "json":
            out.write(json.dumps(ids) + "\n") if len(ids) <= _WRITE_IDS else _write_pieces(
                out, ids, lambda part: ", ".join(map(str, part)), "[", "]\n", ", ")
        elif fmt == "tokens":
            _write_pieces(out, ids, lambda part: " ".join(id_to_token[i] for i in part), "", "\n", " ")
        else:
            _write_pieces(out, ids, lambda part: " ".join(map(str, part)), "", "\n", " ")


def _write_pieces(out, ids, render, head, tail, sep):
    out.write(head)
    for start in range(0, len(ids), _WRITE_IDS):
        if start:
            out.write(sep)
        out.write(render(ids[start:start + _WRITE_IDS]))
    out.write(tail)


def export_fast_main(argv=None):
    """Entry point of ``tarvex-export-fast``."""
    p = argparse.ArgumentParser(
        prog="tarvex-export-fast",
        description="Write a fast tokenizer (tokenizer.json + tokenizer_config.json) that transformers' "
        "AutoTokenizer and the tokenizers library load without remote code.",
    )
    p.add_argument("source", help="trained tokenizer directory (or its vocab.json)")
    p.add_argument("out", help="output directory")
    p.add_argument("--unk-token", default=None, help="unknown token (default: the source's, else <unk>)")
    a = p.parse_args(argv)
    from tarvex_rs_tools.fast import export_fast

    try:
        path = export_fast(a.source, a.out, unk_token=a.unk_token)
    except (OSError, ValueError, TypeError) as e:
        print(f"tarvex-export-fast: error: {e}", file=sys.stderr)
        return 1
    print(f"wrote {path}/tokenizer.json and {path}/tokenizer_config.json", file=sys.stderr)
    return 0


def _entry(main):
    def run():
        sys.exit(main())

    return run


train = _entry(train_main)
encode = _entry(encode_main)
export = _entry(export_fast_main)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--train-child":
        sys.exit(_run_child(sys.argv[2]))
    sys.exit(train_main())
