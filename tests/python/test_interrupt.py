import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from real_text import real_lines


# Trains until no key is seen twice (far longer than the test waits), after
# saying it has started; reports how the call ended.
CHILD = r"""
import sys, tarvex_rs
corpus, out, mp = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
print("started", flush=True)
try:
    tarvex_rs.train_to_hf(corpus, out, aim_token_num=0, num_merges=10**6, multi_process=mp, num_workers=2)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


@pytest.fixture(scope="module")
def long_corpus(tmp_path_factory):
    path = tmp_path_factory.mktemp("interrupt") / "corpus.txt"
    path.write_text("".join(line + "\n" for line in real_lines()), encoding="utf-8")
    return str(path)


# Ctrl-C during training stops it at the next step: the KeyboardInterrupt
# reaches the caller, no output directory is written, no worker is left.
@pytest.mark.parametrize("multi_process", [False, True])
def test_interrupt_stops_training(long_corpus, tmp_path, multi_process):
    out = tmp_path / "out"
    env = dict(os.environ, LOG_FILE=str(tmp_path / "log.txt"), TMPDIR=str(tmp_path))
    p = subprocess.Popen([sys.executable, "-c", CHILD, long_corpus, str(out), "1" if multi_process else "0"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
    try:
        assert p.stdout.readline().strip() == "started"
        # Into the merge loop: the first merge line is in the log.
        log = tmp_path / "log.txt"
        for _ in range(600):
            if log.exists() and "][merge] " in log.read_text(errors="replace"):
                break
            subprocess.run(["sleep", "0.1"])
        os.kill(p.pid, signal.SIGINT)
        rest, _ = p.communicate(timeout=120)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert rest.strip() == "interrupted"
    assert not out.exists()
    assert "[tpc]" not in log.read_text(errors="replace")
    assert not [n for n in os.listdir(tmp_path) if n.startswith(("tx_apply_", "tx_tok_buckets_"))]
