"""Runs one native encode or decode on a helper thread while the calling thread
watches its OperationToken.

The native call releases the interpreter lock, so the calling thread stays free to
deliver progress to a Python callback and to react to Ctrl-C: a KeyboardInterrupt
(or an exception raised by the callback) cancels the work through the token, waits
for the native call to stop, and is then raised again. Python callbacks therefore
only ever run on the calling thread, never on native worker threads.
"""

from __future__ import annotations

import threading
from collections.abc import Callable
from typing import Any, TypeVar

import qorv_v2_cpp

T = TypeVar("T")

ProgressCallback = Callable[[str, int, int], Any]

# How often the calling thread samples the token while the native call runs.
POLL_SECONDS = 0.05

# The native pipelines raise ValueError with this text when they see a cancel request.
_CANCELLED_MESSAGE = "operation cancelled"


class CancelledError(ValueError):
    """The operation was cancelled through its token (or by Ctrl-C)."""


def run_native(
    call: Callable[[qorv_v2_cpp.OperationToken], T],
    token: qorv_v2_cpp.OperationToken | None,
    progress: ProgressCallback | None,
) -> T:
    """Runs ``call(token)`` on a helper thread and returns its result.

    Without a caller's token a private one is made, so that Ctrl-C can still stop
    the native work.
    """
    if token is None:
        token = qorv_v2_cpp.OperationToken()
    outcome: dict[str, Any] = {}
    done = threading.Event()

    def work() -> None:
        try:
            outcome["result"] = call(token)
        except BaseException as error:  # handed to the calling thread
            outcome["error"] = error
        finally:
            done.set()

    def snapshot() -> tuple[str, int, int]:
        return (token.stage, token.completed, token.total)

    worker = threading.Thread(target=work, name="qorv-native", daemon=True)
    # A reused token still shows the last report of its previous call; that is not
    # passed on as progress of this one.
    last = snapshot()
    reported = False
    try:
        worker.start()
        while True:
            finished = done.wait(POLL_SECONDS)
            if progress is not None:
                report = snapshot()
                fresh = report != last or (finished and not reported and "error" not in outcome)
                if report[0] and fresh:
                    last, reported = report, True
                    progress(*report)
            if finished:
                break
    except BaseException:
        token.cancel()
        done.wait()
        raise
    finally:
        worker.join()

    error = outcome.get("error")
    if error is not None:
        if isinstance(error, ValueError) and str(error) == _CANCELLED_MESSAGE:
            raise CancelledError(_CANCELLED_MESSAGE) from None
        raise error
    return outcome["result"]  # type: ignore[no-any-return]
