"""The real corpus the tests use when it lies beside the checkout."""

import functools
import lzma
from pathlib import Path

KDOC = Path(__file__).resolve().parents[3] / "shared" / "corpora" / "kdoc.txt.xz"


@functools.lru_cache(maxsize=None)
def kdoc_lines(count):
    """The first count lines of the corpus, without their newlines."""
    out = []
    with lzma.open(KDOC, "rt", encoding="utf-8") as f:
        for line in f:
            if len(out) == count:
                break
            out.append(line.rstrip("\n"))
    return tuple(out)
