import subprocess
import sys

import tarvex_rs

# Two threads keep encode_batch busy while the main thread forks; each child
# encodes once and exits. A child must never hang on a lock that a thread
# of the parent held at the fork. Prints the number of children that did
# not finish within their (generous) time.
SCRIPT = r"""
import os, sys, threading, time, warnings
warnings.simplefilter("ignore")
import tarvex_rs
tok = tarvex_rs.DpTokenizer(sys.argv[1])
texts = ["hello world", "hello"]
stop = False
def spin():
    while not stop:
        tok.encode_batch(texts)
threads = [threading.Thread(target=spin, daemon=True) for _ in range(2)]
for t in threads:
    t.start()
hung = 0
for _ in range(200):
    pid = os.fork()
    if pid == 0:
        tok.encode_batch(texts)
        os._exit(0)
    deadline = time.monotonic() + 10
    while True:
        done, _ = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            hung += 1
            break
        time.sleep(0.005)
stop = True
for t in threads:
    t.join()
print(hung)
"""


def test_forked_children_never_hang(corpus, tmp_path):
    tarvex_rs.train_to_hf(corpus("hello world\nhello there world\n" * 5), str(tmp_path / "tok"), aim_token_num=0)
    r = subprocess.run([sys.executable, "-c", SCRIPT, str(tmp_path / "tok" / "vocab.json")], capture_output=True,
                       text=True, timeout=600)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "0", r.stderr


# Daemon threads still inside encode_batch while the interpreter exits: the
# process must end normally, never abort.
EXIT_SCRIPT = r"""
import sys, threading, time, tarvex_rs
tok = tarvex_rs.DpTokenizer(sys.argv[1])
texts = ["hello world " * 50] * 200
for _ in range(2):
    threading.Thread(target=lambda: [tok.encode_batch(texts) for _ in iter(int, 1)], daemon=True).start()
time.sleep(0.2)
"""


def test_exit_with_encoding_daemon_threads_is_clean(corpus, tmp_path):
    tarvex_rs.train_to_hf(corpus("hello world\nhello there world\n" * 5), str(tmp_path / "tok"), aim_token_num=0)
    for _ in range(10):
        r = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, str(tmp_path / "tok" / "vocab.json")],
                           capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stderr
