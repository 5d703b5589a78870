"""What a user sees on the console: the modules' own log lines and their switch, --quiet,
the progress bar's stage text, --version and the one-line parameter errors."""

import subprocess
import sys
from importlib.metadata import version

import numpy as np
import pytest

import planeseg
import quarvo
import tessel
from planeseg import cli, progress as progress_mod

from fixture_scenes import grid

CALLS = {
    "tessel": lambda coords: tessel.segment_planar_regions(coords, params={"seed": 1}),
    "quarvo": lambda coords: quarvo.segment_planes(coords, params={"min_points": 50}),
}
LAST_LINE = {"tessel": "[tessel] Stage 6/6: done in ", "quarvo": "[quarvo] Done in "}


@pytest.fixture
def lines_restored():
    yield
    tessel.set_log_lines(True)
    quarvo.set_log_lines(True)


@pytest.mark.parametrize("name", list(CALLS))
def test_log_lines_print_by_default_and_switch_off(capfd, lines_restored, name):
    module, call, coords = sys.modules[name], CALLS[name], grid(20, 20)
    call(coords)
    assert LAST_LINE[name] in capfd.readouterr().out
    assert module.set_log_lines(False) is True
    call(coords)
    assert capfd.readouterr().out == ""
    assert module.set_log_lines(True) is False
    call(coords)
    assert LAST_LINE[name] in capfd.readouterr().out


def test_verbose_extraction_lines_follow_the_switch(capfd, lines_restored):
    tessel.segment_planar_regions(grid(20, 20), params={"seed": 1, "verbose": True})
    assert "Region attempts: failed=" in capfd.readouterr().out
    tessel.set_log_lines(False)
    tessel.segment_planar_regions(grid(20, 20), params={"seed": 1, "verbose": True})
    assert capfd.readouterr().out == ""


def test_log_lines_block_restores_each_module(lines_restored):
    quarvo.set_log_lines(False)
    with planeseg.log_lines(False):
        assert (tessel.set_log_lines(False), quarvo.set_log_lines(False)) == (False, False)
        with planeseg.log_lines(True):
            assert (tessel.set_log_lines(True), quarvo.set_log_lines(True)) == (True, True)
        assert (tessel.set_log_lines(False), quarvo.set_log_lines(False)) == (False, False)
    # back to what it was before the outer block: tessel on, quarvo off
    assert (tessel.set_log_lines(True), quarvo.set_log_lines(False)) == (True, False)
    with pytest.raises(ValueError), planeseg.log_lines(False):
        raise ValueError
    assert tessel.set_log_lines(True) is True


class FakeProgress:
    """tessel's counters at one moment: total = chunks + 4 once planned."""

    def __init__(self, done, total, phases=(2, 1, 0)):
        self._done, self._total = done, total
        self._statuses = [{"phase": p, "regions": 5} for p in phases] if total else []

    def total(self):
        return self._total

    def done(self):
        return self._done

    def chunk_statuses(self):
        return self._statuses


@pytest.mark.parametrize("done, total, text", [
    (0, 0, "stage 2/6: planning chunks"),
    (1, 7, "stage 3/6: segmenting chunks, chunks 1/3, 15 regions"),
    (3, 7, "stage 4/6: collecting regions, chunks 1/3, 15 regions"),
    (4, 7, "stage 4/6: merging regions, chunks 1/3, 15 regions"),
    (5, 7, "stage 5/6: leftover reassignment, chunks 1/3, 15 regions"),
    (7, 7, "stage 6/6: done, chunks 1/3, 15 regions"),
])
def test_bar_text_names_tessels_stage(done, total, text):
    assert progress_mod._postfix(FakeProgress(done, total)) == text


def test_bar_replaces_the_module_lines(monkeypatch, capfd, lines_restored, make_room):
    monkeypatch.setattr(progress_mod, "show_bar", lambda quiet: True)
    coords = make_room(20000, noise=0.003, seed=1).coords.astype(np.float32)
    p = tessel.Progress()
    progress_mod.run_with_progress(lambda: tessel.segment_planar_regions(coords, params={"epsilon": 0.05}, progress=p),
                                   p, "tessel", poll_seconds=0.01)
    out, err = capfd.readouterr()
    assert "[tessel]" not in out and "stage 6/6: done, chunks 1/1" in err
    assert tessel.set_log_lines(True) is True  # switched back on after the run


@pytest.mark.parametrize("quiet", [False, True])
def test_quiet_command_prints_no_module_lines(tmp_path, capfd, quiet):
    np.save(tmp_path / "pts.npy", grid(20, 20))
    for method in ("tessel", "quarvo"):
        argv = ["segment", str(tmp_path / "pts.npy"), "-o", str(tmp_path / "l.npy"), "--method", method,
                "--param", "seed=1"] + (["--quiet"] if quiet else [])
        assert cli.main(argv) == 0
        out = capfd.readouterr().out
        # Without a terminal and without --quiet the lines print as they always did.
        assert (f"[{method}]" in out) is not quiet
        assert f"{method}: 400 points" in out


def test_version_has_one_source():
    done = subprocess.run([sys.executable, "-m", "planeseg", "--version"], capture_output=True, text=True)
    assert done.returncode == 0
    assert done.stdout == f"planeseg {planeseg.__version__}\n"
    assert version("planeseg") == planeseg.__version__  # the installed metadata comes from the same file


@pytest.mark.parametrize("command, param, line", [
    ("tessel", "tau=-5", "--param tau=-5: tau must be a whole number from 0 to 4294967295"),
    ("tessel", "seed=-1", "--param seed=-1: seed must be a whole number from 0 to 4294967295"),
    ("tessel", "tau=4294967296", "--param tau=4294967296: tau must be a whole number from 0 to 4294967295"),
    ("tessel", "first_refit=2.5", "--param first_refit=2.5: first_refit must be a whole number from 0 to "
                                  "4294967295"),
    ("tessel", "epsilon=wide", "--param epsilon=wide: epsilon must be a number"),
    ("tessel", "chunking.mode=3", "--param chunking.mode=3: mode must be text"),
    ("tessel", "merge.enabled=yes", "--param merge.enabled=yes: enabled must be true or false"),
    ("quarvo", "min_points=-100", "--param min_points=-100: min_points must be a whole number from 0 to "
                                  "4294967295"),
    ("merge", "min_contact_points=1.5", "--param min_contact_points=1.5: min_contact_points must be a whole number"),
])
def test_a_parameter_of_the_wrong_kind_is_one_plain_line(tmp_path, capsys, command, param, line):
    np.save(tmp_path / "pts.npy", grid(10, 10))
    np.save(tmp_path / "labels.npy", np.zeros(100, np.int32))
    if command == "merge":
        argv = ["merge", str(tmp_path / "pts.npy"), str(tmp_path / "labels.npy")]
    else:
        argv = ["segment", str(tmp_path / "pts.npy"), "--method", command]
    assert cli.main(argv + ["-o", str(tmp_path / "o.npy"), "--quiet", "--param", param]) == 1
    err = capsys.readouterr().err
    assert err.startswith(f"planeseg: error: {line}") and err.count("\n") == 1, err
