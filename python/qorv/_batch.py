"""Many image files, each encoded into a container of its own: the work of one file
(``encode_file``, which never raises, so that one bad file cannot stop the others),
what a run checks before any file is read (``prepare``), and a run on local worker
processes (``encode_locally``), which ``qorv encode SOURCE... -o DIR`` takes;
``qorv.dask.encode_files`` runs the same ``encode_file`` on a Dask cluster.
"""

from __future__ import annotations

import multiprocessing
import os
import signal
from collections.abc import Callable, Iterable
from concurrent.futures import Future, ProcessPoolExecutor, as_completed
from dataclasses import dataclass
from typing import Any

from . import _options
from ._encoding import encode_with
from ._levels import add_levels, count_levels
from ._options import EncodeOptions
from .imagefile import DEFAULT_MAX_PIXELS


@dataclass(frozen=True)
class FileResult:
    """What became of one source file: the file written and its size, or the error."""

    source: str
    output: str
    size: int
    error: str | None

    @property
    def ok(self) -> bool:
        return self.error is None


def prepare(
    sources: Iterable[str | os.PathLike[str]], out_dir: str | os.PathLike[str], levels: Any, options: dict[str, Any]
) -> tuple[list[str], list[str], dict[str, Any]]:
    """The sources, their outputs (``out_dir/<name>.qor2``) and the options of each
    file's task (``threads`` 1 unless given), refused before any file is read: two
    sources of one output name, bad options, a bad ``levels``."""
    names = [os.fspath(source) for source in sources]
    folder = os.fspath(out_dir)
    outputs = [os.path.join(folder, os.path.splitext(os.path.basename(name))[0] + ".qor2") for name in names]
    seen: dict[str, str] = {}
    for name, output in zip(names, outputs):
        if output in seen:
            raise ValueError(f"{seen[output]} and {name} would both be written to {output}")
        seen[output] = name
    if "token" in options or "progress" in options:
        raise TypeError("encode_files takes no token: its work runs in Dask tasks")
    options = {"threads": 1, **options}
    if levels is not None:
        options["levels"] = levels
    file_options(options)  # bad options: refused now
    if levels is not None:
        count_levels(levels, 1, 1, 16)  # a bad levels value: refused now
    return names, outputs, options


def file_options(options: dict[str, Any]) -> tuple[EncodeOptions, bool, Any]:
    """The keywords of a file's task as the encode options, whether each file keeps
    its own metadata (none given, or None), and the levels."""
    given = dict(options)
    levels = given.pop("levels", None)
    keep_metadata = given.get("metadata") is None
    if keep_metadata:
        given.pop("metadata", None)
    return EncodeOptions.of(given, "encode_files()"), keep_metadata, levels


def encode_file(
    source: str, output: str, options: dict[str, Any], max_pixels: int | None = DEFAULT_MAX_PIXELS
) -> tuple[int, str | None]:
    """One file's task (``options``: the keywords of ``encode_files``, their bit depth
    None for each file's own): the size written, or the error. Never raises an
    ``Exception``; an interrupt (KeyboardInterrupt) removes what it was writing."""
    from . import _metadata
    from ._files import check_output, write_atomically
    from .imagefile import load_image

    try:
        settings, keep_metadata, levels = file_options(options)
        check_output(output, container=True, inputs=[source])
        loaded = load_image(source, max_pixels=max_pixels)
        if settings.bit_depth is None:
            settings = settings.replace(bit_depth=loaded.bit_depth)
        if keep_metadata:
            settings = settings.replace(metadata=loaded.metadata)
        data = _metadata.with_records(encode_with(loaded.pixels, settings), loaded.records)
        if levels is not None:
            count = count_levels(levels, *loaded.pixels.shape[:2], settings.tile_size)
            data = add_levels(data, loaded.pixels, count, settings)
        write_atomically(output, data, container=True, inputs=[source])
        return len(data), None
    except OSError as error:
        return 0, error.strerror or str(error)
    except MemoryError:
        return 0, "not enough memory"
    except Exception as error:
        return 0, str(error) or type(error).__name__


def encode_locally(
    names: list[str],
    outputs: list[str],
    options: dict[str, Any],
    *,
    workers: int,
    max_pixels: int | None = DEFAULT_MAX_PIXELS,
    report: Callable[[int, int], Any] | None = None,
) -> list[FileResult]:
    """Runs ``encode_file`` for every source on ``workers`` local processes, one file
    each at a time; ``report(done, total)`` after each file. Interrupted (Ctrl-C,
    SIGTERM), it stops every worker, whose file in progress leaves nothing behind,
    and raises; the files finished stay."""
    if not _options.is_integer(workers) or workers < 1:
        raise ValueError(f"workers must be a positive integer, got {workers!r}")
    # Workers start as forks of a server that imported qorv once (no thread of this
    # process is copied), where the platform has one; else as fresh interpreters.
    method = "forkserver" if "forkserver" in multiprocessing.get_all_start_methods() else "spawn"
    context = multiprocessing.get_context(method)
    if method == "forkserver":
        context.set_forkserver_preload([__name__])
    results: list[FileResult | None] = [None] * len(names)
    pool = ProcessPoolExecutor(max_workers=min(workers, max(1, len(names))), mp_context=context,
                               initializer=_start_worker)
    try:
        futures: dict[Future[tuple[int, str | None]], int] = {
            pool.submit(_worker_task, name, output, options, max_pixels): index
            for index, (name, output) in enumerate(zip(names, outputs))
        }
        for done, future in enumerate(as_completed(futures), 1):
            index = futures[future]
            try:
                size, error = future.result()
            except Exception as failure:  # the worker itself was lost (killed, out of memory)
                size, error = 0, f"{type(failure).__name__}: {failure}"
            results[index] = FileResult(names[index], outputs[index], size, error)
            if report is not None:
                report(done, len(names))
    except BaseException:
        _stop(pool)
        raise
    pool.shutdown(wait=True)
    return [result for result in results if result is not None]


def _stop(pool: ProcessPoolExecutor) -> None:
    """Interrupts the workers (each removes the file it was writing, and takes no
    other), cancels the files not started and waits for the workers to end."""
    for process in list((getattr(pool, "_processes", None) or {}).values()):
        try:
            os.kill(process.pid, signal.SIGTERM)
        except OSError:
            pass  # gone already
    pool.shutdown(wait=True, cancel_futures=True)


# A worker's state: stopped by its parent, and whether a file's task is running.
_stopped = False
_running = False


def _start_worker() -> None:
    """A worker leaves Ctrl-C to the process that started it, which stops the workers
    itself with SIGTERM; its standard error leads nowhere, as its failures come back
    in the results."""
    nowhere = os.open(os.devnull, os.O_WRONLY)
    os.dup2(nowhere, 2)
    os.close(nowhere)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, _interrupted)


def _worker_task(*args: Any) -> tuple[int, str | None]:
    """``encode_file`` in a worker, unless the worker was stopped."""
    global _running
    if _stopped:
        return 0, "cancelled"
    _running = True
    try:
        return encode_file(*args)
    finally:
        _running = False


def _interrupted(_number: int, _frame: Any) -> None:
    """SIGTERM: the file in progress is interrupted (once: a second signal must not cut
    its clean-up short) and no other is started."""
    global _stopped
    first, _stopped = not _stopped, True
    if first and _running:
        raise KeyboardInterrupt
