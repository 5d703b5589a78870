"""The README's Python examples: each block runs on its own, and mypy accepts them all."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[1] / "README.md"
BLOCKS = re.findall(r"^```python\n(.*?)^```", README.read_text(), flags=re.S | re.M)


def test_the_readme_has_its_examples():
    assert len(BLOCKS) >= 6
    assert all("import " in block for block in BLOCKS)


@pytest.mark.parametrize("index", range(len(BLOCKS)))
def test_each_example_runs_on_its_own(index, tmp_path, monkeypatch, capfd):
    monkeypatch.chdir(tmp_path)
    exec(compile(BLOCKS[index], f"README.md python block {index + 1}", "exec"), {"__name__": "__readme__"})
    assert capfd.readouterr().err == ""


def test_mypy_accepts_the_examples(tmp_path):
    pytest.importorskip("mypy")
    paths = []
    for index, block in enumerate(BLOCKS):
        paths.append(tmp_path / f"readme_block_{index + 1}.py")
        paths[-1].write_text(block)
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "MYPYPATH")}
    done = subprocess.run([sys.executable, "-m", "mypy", "--cache-dir", os.devnull, *map(str, paths)],
                          cwd=tmp_path, env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
