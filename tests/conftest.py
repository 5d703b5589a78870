import functools
import threading
import time

import numpy as np
import pytest

from planeseg.scenes import room


@pytest.fixture
def rng():
    return np.random.default_rng(20261211)


@pytest.fixture(scope="session")
def make_room():
    """planeseg.scenes.room, each scene made once per session and shared: its arrays are
    read-only, so a test that wrote into one would fail instead of changing the others' scene."""

    @functools.cache
    def make(*args, **kwargs):
        scene = room(*args, **kwargs)
        for array in (scene.coords, scene.labels, scene.kinds):
            if array is not None:
                array.setflags(write=False)
        return scene

    return make


@pytest.fixture(scope="session")
def small_room(make_room):
    """A 60,000-point room with 2 mm of noise (walls, a table, boxes): a second or less per call."""
    return make_room(60_000, noise=0.002, seed=4)


class CancelWhen:
    """While its block runs, calls cancel() from a helper thread as soon as condition() holds,
    polling every millisecond. After deadline seconds without the condition it cancels anyway, so
    a run waiting for the request ends; held then stays False. Leaving the block stops the helper;
    held says whether cancel() was called because the condition held."""

    def __init__(self, condition, cancel, deadline):
        self.held = False
        self._condition, self._cancel, self._deadline = condition, cancel, deadline
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)

    def _watch(self):
        end = time.monotonic() + self._deadline
        while not self._stop.is_set():
            if self._condition():
                self.held = True
                self._cancel()
                return
            if time.monotonic() > end:
                self._cancel()
                return
            self._stop.wait(0.001)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        return False


@pytest.fixture
def cancel_when():
    """cancel_when(condition, cancel, deadline=60): a block that cancels once condition() holds."""
    return lambda condition, cancel, deadline=60.0: CancelWhen(condition, cancel, deadline)


@pytest.fixture
def error_line(capsys):
    """error_line(): what the command printed on standard error so far, which must be exactly one
    "planeseg: error:" line (no traceback, no other line)."""

    def read():
        err = capsys.readouterr().err.strip().splitlines()
        assert len(err) == 1 and err[0].startswith("planeseg: error:"), err
        return err[0]

    return read
