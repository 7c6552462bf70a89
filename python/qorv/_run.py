"""Runs one native encode or decode on a helper thread while the calling thread
watches its OperationToken, and turns the native module's failures into the
package's exceptions.

The native call releases the interpreter lock, so the calling thread stays free to
deliver progress to a Python callback and to react to Ctrl-C: a KeyboardInterrupt
(or an exception raised by the callback) cancels the work through the token, waits
for the native call to stop, and is then raised again. Python callbacks therefore
only ever run on the calling thread, never on native worker threads.

Helper threads are kept between calls (a few of them, for a while), because the
native side keeps its per-thread state on the thread that calls it: Zstandard
contexts and decode buffers that a fresh thread would have to build and fault in
again for every call.
"""

from __future__ import annotations

import os
import queue
import threading
from collections.abc import Callable
from typing import Any, TypeVar

import _qorv_decode
import qorv_v2_cpp

from ._format import ALL_TILE_MODES
from .errors import CancelledError, DamagedDataError, ResourceLimitError

T = TypeVar("T")

ProgressCallback = Callable[[str, int, int], Any]

# How often the calling thread samples the token while the native call runs.
POLL_SECONDS = 0.05

_OUT_OF_MEMORY = (
    "not enough memory, or the output would exceed the limit of one call (1 GiB of decoded pixels)"
)


def _refused_threads(message: str) -> BaseException:
    return ResourceLimitError(f"could not start worker threads ({message}); try threads=1")


# The package's exception for each kind of failure the private native module reports
# (its exceptions' ``kind``), made from the native message. The one place where native
# failures become the package's classes.
_KINDS: dict[str, Callable[[str], BaseException]] = {
    "corrupt_data": DamagedDataError,
    "resource_limit": lambda _message: ResourceLimitError(_OUT_OF_MEMORY),
    "system_failure": _refused_threads,
    "cancelled": CancelledError,
    "invalid_argument": ValueError,
    "internal": RuntimeError,
}


def translate(error: BaseException) -> BaseException:
    """The package's exception for a native failure, chosen by the failure's ``kind``
    (memory the interpreter could not give is a resource limit too). Anything else,
    the package's own errors and the caller errors the native module finds before it
    runs (plain ``ValueError``, ``TypeError``), comes back unchanged."""
    if isinstance(error, MemoryError):
        return ResourceLimitError(_OUT_OF_MEMORY)
    kind = getattr(error, "kind", None) if isinstance(error, _qorv_decode.NativeError) else None
    return error if kind is None else _KINDS[kind](str(error))


def damaged_tile(fault: Any, place: Callable[[int], tuple[int, int, int]] | None = None) -> DamagedDataError:
    """The DamagedDataError of a native TileDamageError (its message the native one),
    naming the tile by its index and place; ``place(tile)`` -> (index, x, y) gives them
    in the file when the decoded container held only some of its tiles."""
    tile, x, y = (fault.tile, fault.x, fault.y) if place is None else place(fault.tile)
    return DamagedDataError(
        f"{fault}: tile {tile} at x={x}, y={y} ({fault.width} x {fault.height} pixels, "
        f"{ALL_TILE_MODES[fault.mode]}) is damaged",
        tile=tile,
        x=x,
        y=y,
    )


def processors() -> int:
    """The processors this process may run on: its CPU affinity (taskset, a container's
    cpuset), or every processor where that is unknown."""
    try:
        return len(os.sched_getaffinity(0)) or 1
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def native_threads(threads: int) -> int:
    """The worker count a native call is given for ``threads``: as asked, or for 0
    (automatic) one per processor this process may run on; the native side then uses at
    most one per tile. (The native modules' own automatic count stops at 8, which the
    package does not.)"""
    return threads if threads else processors()


# Idle helper threads kept at most, and how long one waits for work before it ends.
MAX_IDLE_HELPERS = max(2, os.cpu_count() or 1)
HELPER_IDLE_SECONDS = 30.0


class _Helper:
    """A helper thread that runs the jobs handed to it, one at a time."""

    def __init__(self, helpers: _Helpers) -> None:
        self._helpers = helpers
        self._jobs: queue.SimpleQueue[Callable[[], None]] = queue.SimpleQueue()
        self._thread = threading.Thread(target=self._loop, name="qorv-native", daemon=True)

    def start(self) -> None:
        self._thread.start()

    def give(self, job: Callable[[], None]) -> None:
        self._jobs.put(job)

    def _loop(self) -> None:
        while True:
            try:
                job = self._jobs.get(timeout=HELPER_IDLE_SECONDS)
            except queue.Empty:
                if self._helpers.retire(self):
                    return
                continue  # taken for a job just now: it is on its way
            job()
            if not self._helpers.rest(self):
                return


class _Helpers:
    """The idle helper threads of this process."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._idle: list[_Helper] = []

    def run(self, job: Callable[[], None]) -> None:
        """Hands ``job`` to an idle helper, or to a new one (RuntimeError if the system
        refuses a thread)."""
        with self._lock:
            helper = self._idle.pop() if self._idle else None
        if helper is None:
            helper = _Helper(self)
            helper.start()
        helper.give(job)

    def rest(self, helper: _Helper) -> bool:
        """Puts a helper that finished its job back among the idle ones; False when
        enough are idle already and this one should end."""
        with self._lock:
            if len(self._idle) >= MAX_IDLE_HELPERS:
                return False
            self._idle.append(helper)
            return True

    def retire(self, helper: _Helper) -> bool:
        """Takes a helper that waited long enough out of the idle ones; False when a
        job was handed to it meanwhile."""
        with self._lock:
            if helper in self._idle:
                self._idle.remove(helper)
                return True
            return False

    def forget(self) -> None:
        """In a forked child: the parent's helpers do not exist there."""
        self._lock = threading.Lock()
        self._idle = []


_helpers = _Helpers()
os.register_at_fork(after_in_child=_helpers.forget)


def _take(lock: threading.Lock, unless: Callable[[], bool] = lambda: False) -> bool:
    """Acquires ``lock``, or stops waiting for it once ``unless()`` holds, through any
    Ctrl-C that comes meanwhile; True when one came."""
    interrupted = False
    while not unless():
        try:
            if lock.acquire(timeout=POLL_SECONDS):
                break
        except KeyboardInterrupt:
            interrupted = True
    return interrupted


def run_native(
    call: Callable[[qorv_v2_cpp.OperationToken], T],
    token: qorv_v2_cpp.OperationToken | None,
    progress: ProgressCallback | None,
) -> T:
    """Runs ``call(token)`` on a helper thread and returns its result.

    Without a caller's token a private one is made, so that Ctrl-C can still stop
    the native work. Native failures are raised as ``translate`` maps them. Whatever
    this thread is doing when a Ctrl-C (or any exception) reaches it, the work has
    either not begun and never will, or has stopped, before the exception leaves here:
    native work that outlived its caller would abort the interpreter at exit.
    """
    if token is None:
        token = qorv_v2_cpp.OperationToken()
    outcome: dict[str, Any] = {}
    # Held until the work has finished. This thread waits on the lock itself, not on an
    # Event: a Ctrl-C that lands inside an Event's condition wait (Python code) can leave
    # its lock broken, so that the wait raises RuntimeError or returns while the work
    # still runs. A lock's acquire is one native call: interrupted, it has either taken
    # the lock or not.
    finished = threading.Lock()
    finished.acquire()
    # Whether the helper has begun the work, and whether this thread gave up before it
    # did (then the helper never begins it); both under `state`.
    state = threading.Lock()
    begun = abandoned = False

    def work() -> None:
        nonlocal begun
        with state:
            if abandoned:
                return
            begun = True
        try:
            outcome["result"] = call(token)
        except BaseException as error:  # handed to the calling thread
            outcome["error"] = error
        finally:
            outcome["ended"] = True
            finished.release()

    def snapshot() -> tuple[str, int, int]:
        return (token.stage, token.completed, token.total)

    # A reused token still shows the last report of its previous call; that is not
    # passed on as progress of this one.
    last = snapshot()
    reported = False
    try:
        try:
            _helpers.run(work)
        except RuntimeError as refused:  # "can't start new thread"
            raise ResourceLimitError(f"could not start a worker thread ({refused})") from None
        while True:
            done = finished.acquire(timeout=POLL_SECONDS)
            if progress is not None:
                report = snapshot()
                fresh = report != last or (done and not reported and "error" not in outcome)
                if report[0] and fresh:
                    last, reported = report, True
                    progress(*report)
            if done:
                break
    except BaseException as error:
        interrupted = _take(state)
        abandoned, running = True, begun
        state.release()
        if running:
            token.cancel()
            # This thread may hold `finished` already: the work's end is what counts.
            interrupted = _take(finished, unless=lambda: "ended" in outcome) or interrupted
        if interrupted and not isinstance(error, KeyboardInterrupt):
            raise KeyboardInterrupt from error
        raise

    failure = outcome.get("error")
    if failure is not None:
        translated = translate(failure)
        if translated is failure:
            raise failure
        raise translated from None
    return outcome["result"]  # type: ignore[no-any-return]
