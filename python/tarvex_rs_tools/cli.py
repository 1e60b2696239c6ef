"""Command line: ``tarvex-train``, ``tarvex-encode`` and ``tarvex-export-fast``.

``tarvex-train`` runs the training in a child process of its own, so that a
stop of the command (Ctrl-C, SIGTERM) can always reach a training that is
busy in native code and its worker processes; the child reports its progress
through a pipe (``TARVEX_PROGRESS_FD``) and its result as one JSON line on
its standard output. The per-step log lines go to a log file, not to the
terminal.
"""

import argparse
import json
import os
import re
import selectors
import signal
import subprocess
import sys
import time
from pathlib import Path

def _train_options():
    """The generic training options of the command line, as (name, type,
    default, help): read from the module's option table, where the training
    functions' signatures and docstrings come from too. The options with a
    spelling or group of their own here (--vocab-size, --max-docs,
    --sample-docs, --seed, the parquet ones) are left to the parser."""
    import tarvex_rs

    kinds = {"count": int, "flag": bool, "str": str}
    return [(name, kinds[kind], default, text)
            for name, kind, default, text, _, generic in tarvex_rs._train_options() if generic]


_PARQUET_SUFFIXES = (".parquet", ".parq")


class _Version(argparse.Action):
    """``--version``: the version of the tarvex_rs module these commands run
    (imported only when asked for)."""

    def __init__(self, option_strings, dest=argparse.SUPPRESS, default=argparse.SUPPRESS, help=None):
        super().__init__(option_strings, dest=dest, default=default, nargs=0,
                         help=help or "print the tarvex_rs version and exit")

    def __call__(self, parser, namespace, values, option_string=None):
        import tarvex_rs

        print(f"{parser.prog} {tarvex_rs.__version__}")
        parser.exit()


def _count(text):
    """An argparse type for the count options: a whole number, 0 or more, so
    that a negative value is refused under the option's own name rather than
    by the training function under its parameter's."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a whole number, 0 or more (got {text!r})") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be a whole number, 0 or more (got {value})")
    return value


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
    p.add_argument("--version", action=_Version)
    p.add_argument("corpus", nargs="*", help="corpus files, '-' for standard input, or a parquet file or folder")
    p.add_argument("--out", "-o", required=True,
                   help="output directory (created; files of an earlier tokenizer in it are replaced or removed, "
                   "other files are kept; one training run at a time)")
    p.add_argument("--vocab-size", "--aim-token-num", dest="aim_token_num", type=_count, default=20000,
                   help="vocabulary size to reach, the five special tokens included; 0: no limit "
                   "(then --num-merges decides) (default: %(default)s)")
    for name, kind, default, text in _train_options():
        if kind is bool:
            p.add_argument(_flag(name), dest=name, action="store_true", help=text)
        else:
            p.add_argument(_flag(name), dest=name, type=_count, default=default, help=text + " (default: %(default)s)")
    p.add_argument("--max-docs", type=_count, default=0, help="read at most this many non-blank texts (the first "
                   "ones); 0: all (standard input, several files or parquet)")
    p.add_argument("--sample-docs", dest="sample_docs", type=_count, default=0,
                   help="train on a uniform random sample of this many non-blank texts, drawn in one pass holding "
                   "only the sample (for a corpus larger than memory); 0: all (default: %(default)s)")
    p.add_argument("--seed", type=_count, default=0,
                   help="picks the --sample-docs sample; the same seed gives the same sample (default: %(default)s)")
    g = p.add_argument_group("parquet")
    g.add_argument("--parquet", action="store_true", help="read the corpus path as parquet (a file or a folder)")
    g.add_argument("--text-column", default="text", help="column holding the texts (default: %(default)s)")
    g.add_argument("--batch-size", type=_count, default=8192, help="rows read per batch (default: %(default)s)")
    g.add_argument("--no-recursive", dest="recursive", action="store_false", help="do not descend into subfolders")
    p.add_argument("--fast-out", help="also write a fast tokenizer (tokenizer.json, no remote code) to this "
                   "directory (not the --out directory)")
    p.add_argument("--eval", metavar="FILE", help="also measure tokens per character on this held-out file "
                   "(one text per line) and show it in the summary")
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
    options = {name: getattr(a, name) for name, _, _, _ in _train_options()}
    options["aim_token_num"] = a.aim_token_num
    options.update(sample_docs=a.sample_docs, seed=a.seed)
    if kind == "file":
        options.pop("chunk_size")
    else:
        options["max_docs"] = a.max_docs
    if kind == "parquet":
        options.update(text_column=a.text_column, batch_size=a.batch_size, recursive=a.recursive)
    return {"kind": kind, "source": source, "out": a.out, "options": options}


def _lines_of(paths, on_read=None):
    """The texts of the files in order, one per line. A line that is not
    UTF-8 stops the run with an error naming its file and line number.
    `on_read(path, done, total)` hears of the bytes read from each file
    (total is None for a stream of unknown length)."""
    # Lines end at "\n" only, as in a corpus file given to train_to_hf: a
    # carriage return or another line separator stays in its text (where
    # it is white space).
    for path in paths:
        if path == "-":
            yield from _decoded_lines(sys.stdin.buffer, "standard input", on_read, None)
        else:
            with open(path, "rb") as f:
                yield from _decoded_lines(f, path, on_read, os.fstat(f.fileno()).st_size)


def _decoded_lines(stream, name, on_read, total):
    done = 0
    for number, raw in enumerate(stream, 1):
        done += len(raw)
        if on_read is not None and number % 4096 == 0:
            on_read(name, done, total)
        try:
            yield raw.decode("utf-8").rstrip("\n")
        except UnicodeDecodeError as e:
            raise ValueError(f"read corpus file {name}: line {number}: stream did not contain valid UTF-8 "
                             f"(byte {e.start + 1} of the line)") from None
    if on_read is not None:
        on_read(name, done, total)


class _ReadProgress:
    """Reports the reading of a corpus through the progress channel, as the
    native reader does for a single file: ``read bytes=N total=M file=NAME``
    lines, at most every 100 ms, never blocking."""

    def __init__(self):
        fd = os.environ.get("TARVEX_PROGRESS_FD")
        self.fd = int(fd) if fd and fd.isdigit() and int(fd) > 2 else None
        self.last = 0.0
        if self.fd is not None:
            try:
                os.set_blocking(self.fd, False)
            except OSError:
                self.fd = None

    def __call__(self, name, done, total):
        now = time.monotonic()
        if self.fd is None or now - self.last < 0.1:
            return
        self.last = now
        line = f"read bytes={done} total={total if total is not None else 0} file={name}\n"
        try:
            os.write(self.fd, line.encode("utf-8", "replace"))
        except BlockingIOError:
            pass  # a reader that falls behind misses an update
        except OSError:
            self.fd = None


def _run_child(request_text):
    """Body of the training child: trains, prints one JSON result line."""
    import tarvex_rs

    # The parent forwards Ctrl-C; honour it even when this process was
    # started with SIGINT ignored (as shells do for background jobs).
    # SIGTERM and SIGHUP (a closed terminal, `timeout`, `docker stop` on the
    # whole group) stop it the same way: workers reaped, temporary files
    # removed, nothing written.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, _raise_interrupt)
    signal.signal(signal.SIGHUP, _raise_interrupt)
    if not _end_with_parent():
        return 1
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
            tarvex_rs.train_to_hf_iter(_lines_of(source, _ReadProgress()), request["out"], **options)
        result["ok"] = True
    except KeyboardInterrupt:
        # A second Ctrl-C must not cut the report short.
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        result["interrupted"] = True
    except BaseException as e:  # reported to the parent, which prints it
        result["error"] = f"{type(e).__name__}: {e}"
    out.write(json.dumps(result) + "\n")
    out.flush()
    return 0 if result["ok"] else (130 if result.get("interrupted") else 1)


_PR_SET_PDEATHSIG = 1


def _end_with_parent():
    """Ties the training child to the command that started it: when the
    command dies (SIGKILL, a hang-up) the child gets SIGTERM and stops
    without writing, instead of training on and writing the output
    directory with nobody reporting it. A parent that died before the tie
    was made shows as another parent process; then the child ends at once.
    Returns False in that case."""
    try:
        import ctypes

        ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, int(signal.SIGTERM), 0, 0, 0)
    except (OSError, AttributeError):
        pass
    expected = os.environ.pop("TARVEX_TRAIN_PARENT", "")
    return not expected.isdigit() or os.getppid() == int(expected)


class _Display:
    """The progress bar on a terminal, or a line every few seconds otherwise.

    Three phases: reading the corpus (bytes read of the file's size),
    counting (until the merge loop starts) and merging (vocabulary size
    against the aim). The time left comes from the rate of the last
    RATE_WINDOW seconds: the first merges are far slower than the later
    ones, so the average since the start overestimates for most of a run."""

    RATE_WINDOW = 10.0
    LINE_EVERY = 5.0

    def __init__(self, mode, stream):
        if mode == "auto":
            mode = "bar" if stream.isatty() and _terminal_columns(stream) > 0 else "lines"
        self.mode = mode
        self.stream = stream
        self.bar = None
        self.phase = None
        self.start_vocab = self.aim = self.merges = 0
        self.t_start = None
        self.t_run = time.monotonic()
        self.last_line = 0.0
        self.steps = 0
        self.vocab = 0
        self.recent = []  # (time, vocabulary size) over the last RATE_WINDOW seconds

    def note(self, text):
        if self.mode == "none":
            return
        if self.bar is not None:
            self.bar.write(text, file=self.stream)
        else:
            print(text, file=self.stream, flush=True)

    def _tqdm(self, **kwargs):
        try:
            from tqdm import tqdm
        except ImportError:  # the bar is a nicety; lines carry the same facts
            self.mode = "lines"
            return None
        return tqdm(file=self.stream, dynamic_ncols=True, **kwargs)

    def _due(self):
        now = time.monotonic()
        if now - self.last_line < self.LINE_EVERY:
            return False
        self.last_line = now
        return True

    def read(self, name, done, total):
        """Bytes read from the corpus so far (total 0: a stream)."""
        if self.phase != "read" or (self.bar is not None and self.bar.desc != f"reading {name}"):
            self.close()
            self.phase = "read"
            if self.mode == "bar":
                self.bar = self._tqdm(total=total or None, unit="B", unit_scale=True, desc=f"reading {name}")
            elif self.mode == "lines":
                self.note(f"reading {name}")
        if self.bar is not None:
            self.bar.n = done
            self.bar.refresh()
        elif self.mode == "lines" and self._due():
            size = f"{done / 1e6:.1f} of {total / 1e6:.1f} MB ({100.0 * done / total:.0f}%)" if total else \
                f"{done / 1e6:.1f} MB"
            print(f"progress: reading {name}, {size}, {_clock(time.monotonic() - self.t_run)} elapsed",
                  file=self.stream, flush=True)

    def idle(self):
        """Called every half second while nothing else arrives."""
        if self.phase == "merge" or self.mode == "none":
            return
        if self.phase == "read" and self.bar is not None:
            # Reading has ended (or stalls); what follows is counting.
            self.close()
            self.phase = "count"
            self.note("counting the texts and the statistics of the corpus ...")
        elif self.mode == "lines" and self._due():
            print(f"progress: reading and counting the corpus, {_clock(time.monotonic() - self.t_run)} elapsed",
                  file=self.stream, flush=True)

    def start(self, vocab, aim, merges):
        self.close()
        self.phase = "merge"
        self.start_vocab, self.aim, self.merges = vocab, aim, merges
        self.vocab = vocab
        self.t_start = time.monotonic()
        self.recent = [(self.t_start, vocab)]
        self.last_line = 0.0
        self.goal = aim if aim else vocab + merges
        if self.mode == "bar":
            self.bar = self._tqdm(total=self.goal, initial=vocab, unit="tok", desc="vocabulary",
                                  bar_format="{desc} {n_fmt}/{total_fmt} |{bar}| {percentage:3.0f}% "
                                  "[{elapsed}<{postfix}]")
        self.note(f"merging: vocabulary {vocab} of {self.goal} (at most {merges} merges)")

    def _rate(self):
        """Merges per second since the start, and vocabulary growth per
        second over the recent window."""
        now = time.monotonic()
        elapsed = now - self.t_start if self.t_start else 0.0
        overall = self.steps / elapsed if elapsed > 0 else 0.0
        t0, v0 = self.recent[0] if self.recent else (now, self.vocab)
        recent = (self.vocab - v0) / (now - t0) if now - t0 > 0.5 else None
        return overall, recent, elapsed

    def step(self, steps, vocab):
        self.steps, self.vocab = steps, vocab
        now = time.monotonic()
        self.recent.append((now, vocab))
        while len(self.recent) > 2 and now - self.recent[1][0] >= self.RATE_WINDOW:
            self.recent.pop(0)
        rate, growth, elapsed = self._rate()
        if growth is None:
            grown = vocab - self.start_vocab
            growth = grown / elapsed if grown > 0 and elapsed > 0 else 0.0
        left = (self.goal - vocab) / growth if growth > 0 else None
        left_text = _clock(left) if left is not None else "?"
        if self.bar is not None:
            self.bar.n = min(vocab, self.goal)
            self.bar.set_postfix_str(f"{left_text}, {rate:.0f} merges/s", refresh=False)
            self.bar.refresh()
        elif self.mode == "lines" and self._due():
            pct = 100.0 * vocab / self.goal if self.goal else 100.0
            print(f"progress: vocabulary {vocab}/{self.goal} ({pct:.0f}%), {rate:.0f} merges/s, "
                  f"{_clock(elapsed)} elapsed, about {left_text} left", file=self.stream, flush=True)

    def close(self):
        if self.bar is not None:
            self.bar.close()
            self.bar = None


def _terminal_columns(stream):
    try:
        return os.get_terminal_size(stream.fileno()).columns
    except (OSError, ValueError):
        return 0


def _clock(seconds):
    seconds = int(seconds + 0.5)
    return f"{seconds // 3600}:{seconds // 60 % 60:02d}:{seconds % 60:02d}" if seconds >= 3600 else \
        f"{seconds // 60}:{seconds % 60:02d}"


def _log_path(out):
    if os.environ.get("LOG_FILE"):
        return os.environ["LOG_FILE"]
    out_path = Path(out).resolve()
    return str(out_path.parent / (out_path.name + ".log"))


def _same_path(a, b):
    return os.path.realpath(a) == os.path.realpath(b)


def _check_fast_out(fast_out, out):
    """--fast-out is checked before the corpus is read: it must be another
    directory than --out (its tokenizer_config.json would replace the trained
    one's, and the directory would no longer load with remote code), and it
    must be a directory that can be made. Made and removed again here."""
    if _same_path(fast_out, out):
        return f"--fast-out must be another directory than --out (both are {out})"
    made = []
    path = os.path.abspath(fast_out)
    try:
        missing = []
        while not os.path.lexists(path):
            missing.append(path)
            path = os.path.dirname(path)
        if not os.path.isdir(path):
            raise NotADirectoryError(f"{path} is not a directory")
        for d in reversed(missing):
            os.mkdir(d)
            made.append(d)
        probe = os.path.join(os.path.abspath(fast_out), f".tarvex-probe-{os.getpid()}")
        os.mkdir(probe)
        os.rmdir(probe)
    except OSError as e:
        return f"cannot write the --fast-out directory {fast_out}: {e}"
    finally:
        for d in reversed(made):
            try:
                os.rmdir(d)
            except OSError:
                pass
    return None


def train_main(argv=None):
    """Entry point of ``tarvex-train``."""
    a = _train_parser().parse_args(argv)
    request = _child_request(a)
    problem = _check_fast_out(a.fast_out, a.out) if a.fast_out else None
    if problem is None and a.eval and not os.path.isfile(a.eval):
        problem = f"--eval file not found: {a.eval}"
    if problem:
        print(f"tarvex-train: error: {problem}", file=sys.stderr)
        return 2
    if request["kind"] == "iter" and "-" in request["source"] and _stdin_closed():
        print("tarvex-train: error: standard input is closed: give corpus files, or pipe the texts in",
              file=sys.stderr)
        return 1
    log_file = _log_path(a.out)
    try:
        Path(log_file).parent.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        print(f"tarvex-train: error: cannot make the log file's folder: {e}", file=sys.stderr)
        return 1
    display = _Display(a.progress, sys.stderr)
    read_end, write_end = os.pipe()
    # The child's standard error carries warnings and errors only; every
    # line, the per-step ones included, goes to the log file.
    env = dict(os.environ, TARVEX_PROGRESS_FD=str(write_end), LOG_FILE=log_file, TARVEX_STDERR_LEVEL="warn",
               TARVEX_TRAIN_PARENT=str(os.getpid()))
    t0 = time.monotonic()
    # SIGTERM stops a run the way Ctrl-C does: the child is stopped and
    # nothing is written.
    signal.signal(signal.SIGTERM, _raise_interrupt)
    display.note(f"training {request['kind']} corpus {request['source']} -> {a.out} (log: {log_file})")
    if request["kind"] == "iter" and "-" in request["source"] and sys.stdin.isatty():
        display.note("waiting for texts on standard input (the terminal), one per line; end them with Ctrl-D")
    child = subprocess.Popen(
        [sys.executable, "-m", "tarvex_rs_tools.cli", "--train-child", json.dumps(request)],
        env=env, pass_fds=(write_end,), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
    )
    os.close(write_end)
    done = {}
    interrupted = False
    try:
        result_text = _follow(child, read_end, display, done, log_file)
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
        message = _error_text(message, done.get("causes", []))
        _append_log(log_file, [_log_line("error: " + message)])
        print(f"tarvex-train: error: {message}\n  details: {log_file}", file=sys.stderr)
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
    held_out = None
    if a.eval:
        try:
            held_out = _measure_tpc(a.out, a.eval)
        except (OSError, ValueError) as e:
            print(f"tarvex-train: error: --eval: {e}", file=sys.stderr)
            return 1
    _summary(a, done, time.monotonic() - t0, log_file, fast_note, held_out)
    return 0


def _measure_tpc(out, path):
    """Tokens and characters of the non-blank lines of a held-out file under
    the trained tokenizer, counted as training counts its own text."""
    import tarvex_rs

    tok = tarvex_rs.DpTokenizer(os.path.join(out, "vocab.json"))
    tokens = chars = 0
    batch = []

    def flush():
        nonlocal tokens
        tokens += sum(len(ids) for ids in tok.encode_batch(batch))
        batch.clear()

    for line in _lines_of([path]):
        if line.strip():
            batch.append(line)
            chars += len(line)
            if len(batch) >= 4096:
                flush()
    flush()
    return tokens, chars


def _stdin_closed():
    """True when there is no standard input to read (started with it closed,
    as `cmd <&-` or some service managers do)."""
    if sys.stdin is None:
        return True
    try:
        os.fstat(sys.stdin.fileno())
    except (OSError, ValueError):
        return True
    return False


def _raise_interrupt(signum, frame):
    raise KeyboardInterrupt


def _follow(child, progress_fd, display, done, log_file):
    """Shows progress until the child ends; returns its standard output."""
    sel = selectors.DefaultSelector()
    sel.register(progress_fd, selectors.EVENT_READ, "progress")
    sel.register(child.stdout, selectors.EVENT_READ, "stdout")
    sel.register(child.stderr, selectors.EVENT_READ, "stderr")
    pending = {"progress": b"", "stderr": b""}
    stdout = b""
    exited_at = None
    errors = _ChildErrors(display, log_file)
    while len(sel.get_map()) > 0:
        events = sel.select(timeout=0.5)
        if child.poll() is not None:
            # Something the child started may still hold a pipe open; what
            # the child itself wrote has arrived a moment after its exit.
            exited_at = exited_at or time.monotonic()
            if not events and time.monotonic() - exited_at > 1.0:
                break
        if not events:
            display.idle()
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
                else:
                    errors.line(text)
    errors.finish()
    done["causes"] = errors.causes
    child.wait()
    return stdout.decode("utf-8", "replace")


class _ChildErrors:
    """What the training child and its worker processes write to standard
    error. Log lines (warnings and errors only: the child runs with
    TARVEX_STDERR_LEVEL=warn) are shown as they come. Anything else, such as
    the traceback a worker process prints when its pipe to the coordinator
    breaks, goes to the log file whole; the screen gets the run's own error
    instead, which names the worker, with the cause a worker gave."""

    # What a worker says when the coordinator has gone or stopped talking
    # to it: a consequence of the failure, not its cause.
    _CONSEQUENCES = ("read len failed", "Broken pipe", "KeyboardInterrupt")

    def __init__(self, display, log_file):
        self.display = display
        self.log_file = log_file
        self.block = []
        self.causes = []
        self.shown = set()

    def line(self, text):
        if _is_log_line(text):
            self._flush()
            # Without the time and process: a warning that several steps or
            # processes give is shown once.
            shown = "tarvex-train: warning: " + re.sub(r"^\[[^]]*\]\[pid=\d+\]", "", text)
            if shown not in self.shown:
                self.shown.add(shown)
                self.display.note(shown)
            return
        self.block.append(text)
        if text.strip() and not text.startswith((" ", "Traceback ")):
            self._flush()

    def _flush(self):
        if not self.block:
            return
        block, self.block = self.block, []
        _append_log(self.log_file, block)
        cause = next((line.strip() for line in reversed(block) if line.strip()), "")
        if cause and not any(c in cause for c in self._CONSEQUENCES) and cause not in self.causes:
            self.causes.append(cause)

    def finish(self):
        self._flush()


def _append_log(log_file, lines):
    try:
        with open(log_file, "a", encoding="utf-8") as f:
            f.write("".join(line + "\n" for line in lines))
    except OSError:
        pass


def _log_line(message):
    now = time.time()
    stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(now)) + f".{int(now % 1 * 1000):03d}Z"
    return f"[{stamp}][pid={os.getpid()}][tarvex-train] {message}"


def _error_text(message, causes):
    """The run's error as the screen shows it: for a worker that failed, its
    number first and the cause it gave, if any."""
    m = re.search(r"\[ipc:worker:(\d+):[a-z]+\]|worker (\d+)", message)
    if m:
        worker = m.group(1) or m.group(2)
        cause = f"; it said: {causes[0]}" if causes else "; it gave no reason (killed, or out of memory?)"
        return f"worker process {worker} failed{cause} ({message})"
    return message


def _is_log_line(text):
    return text.startswith("[") and "][pid=" in text[:40]


def _progress_line(text, display, done):
    head, _, rest = text.partition(" ")
    fields = dict(kv.split("=", 1) for kv in rest.split() if "=" in kv)
    if head == "read":
        display.read(fields.get("file", "corpus"), int(fields["bytes"]), int(fields["total"]))
    elif head == "start":
        display.start(int(fields["vocab"]), int(fields["aim"]), int(fields["merges"]))
    elif head == "step":
        display.step(int(rest.split()[0]), int(fields["vocab"]))
    elif head == "done":
        done.update({k: int(v) for k, v in fields.items()})
        display.last_line = 0.0
        display.step(done["steps"], done["vocab"])
    elif head == "stop":
        done["reason"] = fields.get("reason")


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


_STOP_REASONS = {
    "aim": "the vocabulary reached the aim",
    "merges": "--num-merges ran out before the aim",
    "exhausted": "no sequence occurs twice any more",
}


def _summary(a, done, seconds, log_file, fast_note, held_out):
    vocab_json = Path(a.out) / "vocab.json"
    try:
        size = len(json.loads(vocab_json.read_text(encoding="utf-8")))
    except (OSError, ValueError):
        size = done.get("vocab", 0)
    tokens, chars = done.get("tokens"), done.get("chars")
    tpc = f"{tokens / chars:.4f} on the training text ({tokens} tokens for {chars} characters)" \
        if tokens and chars else "n/a"
    if held_out is not None:
        h_tokens, h_chars = held_out
        h_tpc = f"{h_tokens / h_chars:.4f}" if h_chars else "n/a"
        tpc += f"\n                     {h_tpc} on {a.eval} ({h_tokens} tokens for {h_chars} characters)"
    reason = _STOP_REASONS.get(done.get("reason"), "n/a")
    print(
        f"tarvex-train: done in {_clock(seconds)}\n"
        f"  vocabulary:        {size} tokens (aim {a.aim_token_num or 'none'}, {done.get('steps', 0)} merges)\n"
        f"  stopped because:   {reason}\n"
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
    p.add_argument("--version", action=_Version)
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
