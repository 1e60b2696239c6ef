"""Real text for the tests, the same on every machine and in every clone.

tests/data/stdlib_docs.txt.xz holds the paragraphs of the docstrings of the
Python 3.12 standard library, one per line (6692 lines, 0.76 million
characters), as tools/stdlib_corpus.py writes them for the main job. It is
committed, rather than gathered at test time, so that every run sees the
same text whatever Python is installed. The large corpus beside the
checkout is for the benchmarks only.
"""

import functools
import lzma
from pathlib import Path

REAL_TEXT = Path(__file__).resolve().parents[1] / "data" / "stdlib_docs.txt.xz"


@functools.lru_cache(maxsize=None)
def real_lines(count=None):
    """The first count lines (all of them for None or more than there are),
    without their newlines."""
    out = []
    with lzma.open(REAL_TEXT, "rt", encoding="utf-8", newline="\n") as f:
        for line in f:
            if count is not None and len(out) == count:
                break
            out.append(line.rstrip("\n"))
    return tuple(out)
