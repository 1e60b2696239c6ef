"""The benchmarks' split of a corpus: lines whose number is a multiple of 10
are held out, the rest are for training."""

import lzma


def read_split(corpus):
    opener = lzma.open if str(corpus).endswith(".xz") else open
    with opener(corpus, "rt", encoding="utf-8", errors="strict", newline="\n") as f:
        lines = f.read().split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    train = [l for i, l in enumerate(lines, 1) if i % 10 != 0]
    held = [l for i, l in enumerate(lines, 1) if i % 10 == 0]
    return train, held
