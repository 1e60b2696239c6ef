#!/usr/bin/env python3
"""The fast-tokenizer export against DpTokenizer on the kdoc held-out lines.

Held-out texts are the lines whose 1-based number is a multiple of 10 (what
`awk 'NR%10==0'` picks); a tokenizer is trained on the other lines, exported
with tarvex_rs_tools.fast.export_fast, and both encoders run on the non-blank
held-out lines. Reports

1. the share of lines whose token count equals DpTokenizer.encode's (must be
   100 %) and the share with identical ids; for the lines that differ, that
   both segmentations spell the same normalized text, so they differ only in
   how a tie between equally short segmentations is broken;
2. that decoding the fast ids gives the words separated by single blanks;
3. batch encoding speed, medians of --runs runs in this process on the same
   lines, the encoders taking turns: DpTokenizer.encode_batch,
   tokenizers.Tokenizer.encode_batch (no special tokens) and the
   PreTrainedTokenizerFast that transformers loads from the export (called
   on the list, so with <s> and </s>).

Usage:
  bench/fast_export_bench.py [--corpus kdoc.txt.xz] [--aim 20000] [--runs 5]
                             [--work-dir DIR]
The trained directory is kept under --work-dir (default: a temporary
directory removed at the end) and reused when it is already there.
"""

import argparse
import os
import pathlib
import re
import shutil
import statistics
import sys
import tempfile
import time

from kdoc_split import read_split

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT / "python"))
DEFAULT_CORPUS = ROOT.parent / "shared" / "corpora" / "kdoc.txt.xz"
G = "\u0120"
WHITE_SPACE = "\t\n\x0b\x0c\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + "\u2028\u2029\u202f\u205f\u3000"
WHITE_SPACE_RUN = re.compile(f"[{WHITE_SPACE}]+")


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def timed(fn, arg):
    t0 = time.perf_counter()
    out = fn(arg)
    return time.perf_counter() - t0, out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--corpus", default=str(DEFAULT_CORPUS))
    ap.add_argument("--aim", type=int, default=20000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--work-dir", default=None)
    args = ap.parse_args()

    os.environ["HF_HUB_OFFLINE"] = "1"
    import tarvex_rs
    import tokenizers
    import transformers
    from tarvex_rs_tools.fast import export_fast

    own_work = args.work_dir is None
    work = pathlib.Path(tempfile.mkdtemp(prefix="fast_export_bench_") if own_work else args.work_dir)
    try:
        work.mkdir(parents=True, exist_ok=True)
        train, held = read_split(args.corpus)
        held = [l for l in held if l.strip()]
        tok_dir = work / f"tok_aim{args.aim}"
        if not (tok_dir / "vocab.json").is_file():
            train_file = work / "train.txt"
            train_file.write_text("\n".join(train) + "\n", encoding="utf-8")
            log(f"training on {len(train)} lines, aim {args.aim} ...")
            t0 = time.perf_counter()
            tarvex_rs.train_to_hf(str(train_file), str(tok_dir), aim_token_num=args.aim)
            log(f"trained in {time.perf_counter() - t0:.1f} s")
            train_file.unlink()
        fast_dir = work / f"fast_aim{args.aim}"
        shutil.rmtree(fast_dir, ignore_errors=True)
        t0 = time.perf_counter()
        export_fast(tok_dir, fast_dir)
        export_s = time.perf_counter() - t0

        dp = tarvex_rs.DpTokenizer(str(tok_dir / "vocab.json"))
        fast = tokenizers.Tokenizer.from_file(str(fast_dir / "tokenizer.json"))
        auto = transformers.AutoTokenizer.from_pretrained(str(fast_dir))
        vocab_size = fast.get_vocab_size()

        dp_ids = dp.encode_batch(held)
        fast_ids = [e.ids for e in fast.encode_batch(held, add_special_tokens=False)]
        same_count = sum(len(a) == len(b) for a, b in zip(dp_ids, fast_ids))
        same_ids = sum(a == b for a, b in zip(dp_ids, fast_ids))
        tokens = sum(len(a) for a in dp_ids)
        chars = sum(len(l) for l in held)
        nbytes = sum(len(l.encode("utf-8")) for l in held)

        # Lines whose ids differ: both must spell the same normalized text.
        id_to_token = {i: t for t, i in fast.get_vocab().items()}
        differ = [(i, a, b) for i, (a, b) in enumerate(zip(dp_ids, fast_ids)) if a != b]
        spelled_alike = sum(
            "".join(id_to_token[x] for x in a) == "".join(id_to_token[x] for x in b) for _, a, b in differ
        )
        differing_tokens = sum(sum(x != y for x, y in zip(a, b)) for _, a, b in differ if len(a) == len(b))

        # Decoding: the words separated by single blanks, as the remote-code
        # tokenizer decodes (its str.strip() also takes U+001C..U+001F off
        # the ends).
        decoded = fast.decode_batch(fast_ids, skip_special_tokens=False)
        expected = [" ".join(WHITE_SPACE_RUN.split(l.strip(WHITE_SPACE))).strip() for l in held]
        known = [0 not in ids for ids in dp_ids]
        single_blank = sum(d == e for d, e, k in zip(decoded, expected, known) if k)
        decodable = sum(known)

        def dp_batch(texts):
            return dp.encode_batch(texts)

        def fast_batch(texts):
            return fast.encode_batch(texts, add_special_tokens=False)

        def auto_batch(texts):
            return auto(texts)["input_ids"]

        timings = {"DpTokenizer.encode_batch": [], "tokenizers encode_batch": [], "PreTrainedTokenizerFast(list)": []}
        fns = list(zip(timings, (dp_batch, fast_batch, auto_batch)))
        for name, fn in fns:  # warm-up
            fn(held[:1000])
        for r in range(args.runs):
            order = fns if r % 2 == 0 else fns[::-1]
            for name, fn in order:
                s, _ = timed(fn, held)
                timings[name].append(s)

        print(f"corpus: {args.corpus}")
        print(f"tokenizer: aim {args.aim}, vocabulary {vocab_size}; export_fast {export_s:.2f} s")
        print(f"held-out: {len(held)} non-blank lines, {chars} characters, {nbytes / 1e6:.2f} MB, "
              f"{tokens} DpTokenizer tokens ({tokens / chars:.4f} tokens/char)")
        print(f"token count equal to DpTokenizer.encode: {same_count}/{len(held)} lines "
              f"({100 * same_count / len(held):.2f} %)")
        print(f"identical ids: {same_ids}/{len(held)} lines ({100 * same_ids / len(held):.2f} %)")
        print(f"differing lines: {len(differ)}, of which spelling the same normalized text: {spelled_alike}; "
              f"differing token positions in them: {differing_tokens}")
        print(f"decode gives single-blank text: {single_blank}/{decodable} lines without unknown tokens")
        print(f"batch encoding of all held-out lines, median of {args.runs} runs "
              f"({os.cpu_count()} logical CPUs):")
        base = statistics.median(timings["DpTokenizer.encode_batch"])
        for name, ts in timings.items():
            med = statistics.median(ts)
            print(f"  {name:32s} {med * 1000:8.1f} ms  {nbytes / 1e6 / med:7.2f} MB/s  "
                  f"{med / base:5.2f}x DpTokenizer's time   runs: {', '.join(f'{t * 1000:.0f}' for t in ts)}")
        for i, a, b in differ[:5]:
            print(f"  example line {i}: {held[i][:80]!r}")
            print(f"    DpTokenizer: {[id_to_token[x] for x in a][:16]}")
            print(f"    fast       : {[id_to_token[x] for x in b][:16]}")
        return 0 if same_count == len(held) else 1
    finally:
        if own_work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
