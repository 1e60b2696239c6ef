"""The source tree keeps its layers: no file includes a header of a higher
layer (tools/check_layers.py says which layers there are)."""
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_no_include_reaches_a_higher_layer():
    r = subprocess.run([sys.executable, str(ROOT / "tools" / "check_layers.py"), str(ROOT / "src")],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr


def test_the_checker_sees_an_include_from_below(tmp_path):
    (tmp_path / "util").mkdir()
    (tmp_path / "train").mkdir()
    (tmp_path / "util" / "a.cpp").write_text('#include "train/trainer.hpp"\n')
    (tmp_path / "train" / "b.cpp").write_text('#include "util/status.hpp"\n')
    r = subprocess.run([sys.executable, str(ROOT / "tools" / "check_layers.py"), str(tmp_path)],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 1
    assert r.stdout.strip().splitlines() == [f"{tmp_path.name}/util/a.cpp:1: util/ includes train/"]
