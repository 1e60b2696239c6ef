#!/usr/bin/env python3
"""Checks that no source file includes a header of a higher layer.

The layers, lowest first (folders on one line may not include each other
either, except where noted): util; log, text; train, encode; worker, coord,
export; run; module; lib. coord may include worker (it drives workers).

    python3 tools/check_layers.py [SRC_DIR]

Prints each offending include and exits 1 when there is any.
"""
import pathlib
import re
import sys

LAYERS = [["util"], ["log", "text"], ["train", "encode"], ["worker", "coord", "export"], ["run"], ["module"], ["lib"]]
ALSO = {("coord", "worker")}  # (includer, included) pairs allowed within a layer
RANK = {folder: i for i, layer in enumerate(LAYERS) for folder in layer}


def offences(src):
    found = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in {".cpp", ".hpp", ".inc"}:
            continue
        here = path.relative_to(src).parts[0]
        for no, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            m = re.match(r'\s*#\s*include\s+"([a-z_]+)/', line)
            if not m or m.group(1) == here or m.group(1) not in RANK:
                continue
            there = m.group(1)
            if RANK[there] > RANK[here] or (RANK[there] == RANK[here] and (here, there) not in ALSO):
                found.append(f"{path.relative_to(src.parent)}:{no}: {here}/ includes {there}/")
    return found


def main():
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src")
    bad = offences(src)
    for line in bad:
        print(line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
