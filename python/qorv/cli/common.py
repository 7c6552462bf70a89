"""What the commands of the ``qorv`` command line share: the user's errors and how codec
work on a file reports them, reading and writing files and standard streams, progress
on stderr, the encode options of the flags, and the flags several commands take."""

from __future__ import annotations

import argparse
import json
import math
import sys
import warnings
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from typing import Any, TextIO

from .. import _options, api
from .._files import check_output, write_atomically
from .._format import MAX_TILE_SIZE, MIN_TILE_SIZE
from .._lazy import LazyImage
from .._options import OPTION_NAMES, EncodeOptions
from .._run import ProgressCallback
from ..errors import CancelledError, QorvError
from ..imagefile import DEFAULT_MAX_PIXELS, LoadedImage, load_image, read_input

EXIT_DIFFERENT = 1
EXIT_USER_ERROR = 2


class UserError(Exception):
    """A failure the user can fix; shown as one line, exit status 2."""


class Stopped(BaseException):
    """SIGTERM or SIGHUP arrived: unwinds like KeyboardInterrupt (cancelling native
    work and removing temporary files) and ends with status 128 + signal."""

    def __init__(self, number: int) -> None:
        super().__init__(number)
        self.number = number


# ---- codec work on a file, and its errors ----


def checked(path: str, work: Callable[[], Any]) -> Any:
    """Runs codec work on ``path``'s data; bad data or options become UserError."""
    try:
        return work()
    except CancelledError:
        raise
    except (QorvError, ValueError, TypeError) as error:
        raise UserError(naming(path, str(error))) from None
    except OSError as error:
        raise UserError(os_message(path, error)) from None
    except MemoryError:
        raise UserError(f"{path}: not enough memory") from None


def load(path: str, max_pixels: int | None, *, stacks: bool = False, lazy: bool = False) -> LoadedImage:
    return checked(path, lambda: load_image(path, max_pixels=max_pixels, stacks=stacks, lazy=lazy))  # type: ignore[no-any-return]


def read_bytes(path: str, *, container: bool = True) -> bytes:
    return checked(path, lambda: read_input(path, container=container))  # type: ignore[no-any-return]


def open_input(path: str, args: argparse.Namespace, *, threads: int = 0) -> LazyImage:
    """A container named on the command line (a path, a URL with the command's
    ``--storage-option`` values, or ``-`` for standard input), opened lazily."""
    source: Any = read_bytes("-") if path == "-" else path
    given = getattr(args, "storage_option", None)
    options = dict(given) if given else None
    return checked(path, lambda: api.open(source, threads=threads, storage_options=options))  # type: ignore[no-any-return]


def checked_output(path: str, inputs: list[str | None], *, container: bool = False, force: bool = False) -> None:
    sources = [source for source in inputs if source is not None]
    checked(path, lambda: check_output(path, inputs=sources, container=container, force=force))


def write(path: str, data: bytes, inputs: list[str], *, container: bool = False, force: bool = False) -> None:
    if path == "-":
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()
        return
    checked(path, lambda: write_atomically(path, data, inputs=inputs, container=container, force=force))


def report_stream(output: str) -> TextIO:
    """The summary goes to stdout, or to stderr when stdout carries the output."""
    return sys.stderr if output == "-" else sys.stdout


def os_message(path: str, error: OSError) -> str:
    return naming(path, error.strerror or str(error))


def naming(path: str, message: str) -> str:
    """``message`` led by ``path``, once: the package's own messages about an output
    or a stack's paths lead with the path already."""
    return message if message.startswith(f"{path}: ") else f"{path}: {message}"


def warn_dropped(dropped: Sequence[str], where: str = "") -> None:
    """One warning naming everything not carried (shown by ``warnings_on_stderr``)."""
    if dropped:
        warnings.warn(f"not carried{where}: {', '.join(dropped)}", stacklevel=2)


@contextmanager
def warnings_on_stderr(quiet: bool) -> Iterator[None]:
    """Python warnings raised inside (records gone or damaged) as one line each on
    stderr, or nothing with --quiet."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        yield
    if not quiet:
        for warning in caught:
            print(f"qorv: warning: {warning.message}", file=sys.stderr)


class Progress:
    """A progress callback that draws one bar per stage on stderr (tqdm when
    installed, plain lines otherwise), or does nothing."""

    def __init__(self, mode: str, stream: TextIO | None = None) -> None:
        self.stream = stream or sys.stderr
        self.enabled = mode == "always" or (mode == "auto" and self.stream.isatty())
        self.bar: Any = None
        self.stage = ""

    def __enter__(self) -> ProgressCallback | None:
        return self.report if self.enabled else None

    def __exit__(self, *exc: object) -> None:
        if self.bar is not None:
            self.bar.close()

    def report(self, stage: str, completed: int, total: int) -> None:
        try:
            from tqdm import tqdm  # type: ignore[import-untyped, unused-ignore]
        except ImportError:
            print(f"{stage} {completed}/{total}", file=self.stream, flush=True)
            return
        if stage != self.stage or self.bar is None:
            if self.bar is not None:
                self.bar.close()
            self.stage = stage
            unit = "file" if stage == "files" else "tile"
            self.bar = tqdm(total=total, desc=stage, unit=unit, file=self.stream, leave=False)
        self.bar.total = total
        self.bar.update(completed - self.bar.n)


def psnr(value: float) -> str:
    return "inf dB" if math.isinf(value) else f"{value:.2f} dB"


# ---- the encode options of the flags ----


def option_flags(args: argparse.Namespace) -> dict[str, Any]:
    """The encode options a command's flags give, as keywords of ``qorv.encode``: each
    flag's destination is the option's name (metadata is read apart)."""
    given = vars(args)
    return {name: given[name] for name in OPTION_NAMES if name in given and name != "metadata"}


def encode_options(args: argparse.Namespace, **changes: Any) -> EncodeOptions:
    """The encode options of the command's flags with ``changes``; a refusal is the
    one-line error of a usage fault."""
    try:
        return EncodeOptions(**{**option_flags(args), **changes})
    except (TypeError, ValueError) as error:
        raise UserError(str(error)) from None


# ---- flags and values several commands take ----


def add_command(
    commands: Any, name: str, run: Callable[[argparse.Namespace], int], help: str, epilog: str | None = None
) -> argparse.ArgumentParser:
    """The parser of the command ``name``, which ``run`` carries out."""
    command: argparse.ArgumentParser = commands.add_parser(name, help=help, description=help, epilog=epilog)
    command.set_defaults(command=run)
    return command


def add_progress(command: argparse.ArgumentParser) -> None:
    command.add_argument(
        "--progress",
        choices=("auto", "always", "never"),
        default="auto",
        help="progress on stderr (auto: when stderr is a terminal)",
    )


def add_storage_option(command: argparse.ArgumentParser) -> None:
    command.add_argument(
        "--storage-option", type=_storage_option, action="append", metavar="KEY=VALUE",
        help="an option of the URL's file system (fsspec), repeatable; VALUE is read as JSON "
        "when it is JSON (true, 3, {...}), else as text",
    )


def add_threads(command: argparse.ArgumentParser) -> None:
    command.add_argument(
        "--threads", type=integer, default=0, help="worker threads (0: one per core the process may use, one per tile)"
    )


def add_tile_size(command: argparse.ArgumentParser) -> None:
    command.add_argument(
        "--tile-size", type=integer, default=api.DEFAULT_TILE_SIZE, help=f"{MIN_TILE_SIZE} to {MAX_TILE_SIZE}"
    )


def add_max_pixels(command: argparse.ArgumentParser) -> None:
    command.add_argument(
        "--max-pixels",
        type=_max_pixels,
        default=DEFAULT_MAX_PIXELS,
        metavar="N",
        help=f"refuse PNG, TIFF, JPEG and other image files of more than N pixels (width x height; for a "
        "TIFF, its samples: width x height x every page, channel and sample of its series) "
        f"before decoding them, a guard against decompression bombs (default {DEFAULT_MAX_PIXELS:,}; "
        "0: no limit)",
    )


def add_levels(command: argparse.ArgumentParser, default: str | None = None) -> None:
    command.add_argument(
        "--levels",
        type=levels_count,
        default=default,
        metavar="auto|N",
        help="store overview levels, each half the size of the one before: auto (until one fits in a "
        "tile) or N levels" + (f" (default {default})" if default else ""),
    )


def add_lossy(command: argparse.ArgumentParser) -> None:
    command.add_argument(
        "--lossy", dest="lossless", action="store_false", help="allow quantisation (default: lossless)"
    )
    command.add_argument(
        "--quality", type=integer, help="lossy quality, 1 (smallest) to 10 (best, the default); needs --lossy"
    )


def integer(text: str) -> int:
    """An integer; the option's own check says what range it takes."""
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected an integer, got {text!r}") from None


def integer_from(low: int, high: int) -> Callable[[str], int]:
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            value = low - 1
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"expected an integer from {low} to {high}, got {text!r}")
        return value

    parse.__name__ = "integer"
    return parse


def preset_name(text: str) -> str:
    try:
        return _options.choice("preset", text, api.PRESETS)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def levels_count(text: str) -> str | int:
    if text.lower() == "auto":
        return "auto"
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected auto or a number of levels, got {text!r}") from None


def _storage_option(text: str) -> tuple[str, Any]:
    key, equals, value = text.partition("=")
    if not equals or not key:
        raise argparse.ArgumentTypeError(f"expected KEY=VALUE, got {text!r}")
    try:
        return key, json.loads(value)
    except ValueError:
        return key, value


def limit_of(what: str) -> Callable[[str], int | None]:
    """The parser of a budget of ``what`` (pixels, samples): a non-negative integer, 0 for
    none (None)."""

    def parse(text: str) -> int | None:
        try:
            value = int(text.replace(",", "").replace("_", ""))
        except ValueError:
            value = -1
        if value < 0:
            raise argparse.ArgumentTypeError(f"expected a number of {what} (0: no limit), got {text!r}")
        return value or None

    return parse


_max_pixels = limit_of("pixels")
