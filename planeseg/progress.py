"""Runs a long native call in a worker thread while the calling thread shows its progress
object as a tqdm bar, and turns Ctrl-C into a cancellation request; switches the modules' own
log lines off and on."""

from __future__ import annotations

import contextlib
import signal
import sys
import threading
from collections.abc import Iterator


@contextlib.contextmanager
def log_lines(enabled: bool = False) -> Iterator[None]:
    """Within the block, the lines tessel and quarvo write to the process's standard output
    ("[tessel] Stage 1/6: ...", "[quarvo] Done in ...") are off (or on, with True); the
    previous setting comes back afterwards. The switch holds for every thread, also for a call
    that is already running. Outside such a block the lines are on."""
    import quarvo
    import tessel

    modules = (tessel, quarvo)
    before = [module.set_log_lines(enabled) for module in modules]
    try:
        yield
    finally:
        for module, was in zip(modules, before, strict=True):
            module.set_log_lines(was)


def _tessel_stage(progress):
    """tessel's stage and chunk summary. The total becomes chunks + 4 once the chunks are
    planned; each finished chunk, then the collection, the merge and the reassignment add one.
    Empty while a worker holds the chunk lock (the bar keeps its last text)."""
    total, done = progress.total(), progress.done()
    if total <= 0:
        return "stage 2/6: planning chunks"
    statuses = progress.chunk_statuses()
    if not statuses:
        return ""
    chunks = total - 4
    stage = {chunks: "stage 4/6: collecting regions", chunks + 1: "stage 4/6: merging regions",
             chunks + 2: "stage 5/6: leftover reassignment"}.get(done, "stage 6/6: done")
    if done < chunks:
        stage = "stage 3/6: segmenting chunks"
    finished = sum(1 for c in statuses if c.get("phase") == 2)
    regions = sum(int(c.get("regions", 0)) for c in statuses)
    return f"{stage}, chunks {finished}/{len(statuses)}, {regions} regions"


def _postfix(progress):
    """What the bar shows after the counts: tessel's stage and chunk summary, the stage of
    quarvo and mendolin."""
    if hasattr(progress, "chunk_statuses"):
        return _tessel_stage(progress)
    if hasattr(progress, "stage"):
        text = progress.stage()
        if hasattr(progress, "planes_found"):
            text += f", {progress.planes_found()} planes"
        return text
    return ""


def assigned_share(statuses):
    """The share of a run's unfinished chunks (in chunks) that their extraction has already
    assigned, from the statuses' "points" and "remaining": it moves the bar of a one-chunk run."""
    share = 0.0
    for c in statuses:
        points = int(c.get("points", 0))
        if c.get("phase") == 2 or points <= 0 or (c.get("attempts", 0) == 0 and c.get("remaining", 0) == 0):
            continue  # finished (counted in done) or not started
        share += min(max(1.0 - int(c.get("remaining", 0)) / points, 0.0), 1.0)
    return share


def show_bar(quiet=False, stream=None):
    """Whether a bar should be drawn: not with --quiet, and only onto a terminal."""
    stream = stream or sys.stderr
    return not quiet and hasattr(stream, "isatty") and stream.isatty()


class Cancelled:
    """Whether Ctrl-C asked the run to stop (the call itself decides what that means)."""

    def __init__(self):
        self.requested = False


def run_with_progress(call, progress, description="", quiet=False, on_cancel=None, poll_seconds=0.1):
    """Runs call() in a worker thread, polling progress (a module's Progress object, already
    passed to the call) into a tqdm bar on standard error.

    The first Ctrl-C calls progress.request_cancel() and on_cancel() (to say what follows);
    a second one raises KeyboardInterrupt without waiting for the call. Returns
    (result of call, whether cancellation was requested); exceptions of the call are re-raised
    here. Off the main thread (where signals cannot be caught) Ctrl-C is left alone. With
    quiet, or while the bar is drawn (it shows the stage itself), the modules' own log lines
    are off."""
    box = {}
    cancel = Cancelled()

    def work():
        try:
            box["result"] = call()
        except BaseException as e:  # handed over to the calling thread
            box["error"] = e

    def on_sigint(signum, frame):
        if cancel.requested:
            raise KeyboardInterrupt
        cancel.requested = True
        progress.request_cancel()
        if on_cancel:
            on_cancel()

    previous = None
    if threading.current_thread() is threading.main_thread():
        previous = signal.signal(signal.SIGINT, on_sigint)
    bar = None
    silenced = contextlib.ExitStack()
    try:
        if show_bar(quiet):
            from tqdm import tqdm

            bar = tqdm(total=0, desc=description, unit="", dynamic_ncols=True, leave=True)
        if quiet or bar is not None:
            silenced.enter_context(log_lines(False))
        worker = threading.Thread(target=work, name="planeseg-worker", daemon=True)
        worker.start()
        while worker.is_alive():
            worker.join(poll_seconds)
            if bar is not None:
                _update(bar, progress)
        if bar is not None:
            _update(bar, progress)
    finally:
        silenced.close()
        if bar is not None:
            bar.close()
        if previous is not None:
            signal.signal(signal.SIGINT, previous)
    if "error" in box:
        raise box["error"]
    return box.get("result"), cancel.requested


def _update(bar, progress):
    total, done = progress.total(), progress.done()
    if bar.total != total:
        bar.total = total
    if hasattr(progress, "chunk_statuses") and done < total:
        # Finished chunks count whole; a running chunk counts the share of its points assigned.
        done = round(done + assigned_share(progress.chunk_statuses()), 2)
    # Never backwards: a poll that finds the statuses busy sees no running share.
    bar.n = max(bar.n, min(done, total) if total else done)
    text = _postfix(progress)
    if text:
        bar.set_postfix_str(text, refresh=False)
    bar.refresh()

