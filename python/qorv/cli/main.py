"""The ``qorv`` command line (also ``python -m qorv``).

    qorv encode photo.png photo.qor2 [--lossy --quality 8 --preset fast]
    qorv encode scan.tif scan.qor2 --preset dense [--max-error 2]
    qorv convert cells.ome.tif cells.ome.zarr [--jobs 4 --shards 2048]
    qorv decode photo.qor2 crop.png --roi 0,0,128,128
    qorv info photo.qor2 --tiles
    qorv compare photo.png photo.qor2 [--max-error 2]
    qorv bench photo.png

Exit status: 0 on success; 1 when ``compare`` finds the images different (by more
than ``--max-error``, when given, or in shape); 2 for a user error (missing or
unreadable file, damaged container, unsupported image, bad option, refused output, a
package of a missing extra; one line on stderr); 130, 143 and 129 when Ctrl-C,
SIGTERM or SIGHUP stopped the work (it is cancelled and no output file is left
behind, but for the files ``encode -o DIR`` finished); 141 when the reader of the
output went away (``qorv info x.qor2 --tiles | head``).

Each command is a module of this package holding its arguments (``add_parser``) beside
what it does (``run``); what they share is ``common``. This module parses the command
line, runs the command and turns the way it ended into the exit status.
"""

from __future__ import annotations

import argparse
import os
import signal
import sys
import threading
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from typing import Any, NoReturn

from .._version import __version__
from ..errors import CancelledError
from . import bench, compare, convert, decode, encode, info, levels, view
from .common import EXIT_USER_ERROR, Stopped, UserError

EXIT_BROKEN_PIPE = 128 + signal.SIGPIPE
EXIT_INTERRUPTED = 128 + signal.SIGINT

# Signals that stop the work like Ctrl-C does, each with its exit status 128 + number.
_STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

# The commands, in the order --help lists them.
COMMANDS = (encode, convert, decode, info, levels, compare, bench, view)


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_USER_ERROR, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def main(argv: Sequence[str] | None = None) -> int:
    args = _parser().parse_args(_joined_values(sys.argv[1:] if argv is None else list(argv)))
    with _signals_stop_the_work():
        try:
            command: Callable[[argparse.Namespace], int] = args.command
            status = command(args)
            sys.stdout.flush()
            return status
        except (KeyboardInterrupt, CancelledError):
            _last_word("qorv: cancelled")
            return EXIT_INTERRUPTED
        except Stopped as stop:
            _last_word(f"qorv: cancelled by {signal.Signals(stop.number).name}")
            return 128 + stop.number
        except BrokenPipeError:
            # The reader went away, as with `| head`: stop quietly, as Unix tools do.
            # Standard output now leads nowhere; flushing it at exit must not fail.
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
            return EXIT_BROKEN_PIPE
        except UserError as error:
            print(f"qorv: error: {error}", file=sys.stderr)
            return EXIT_USER_ERROR
        except ImportError as error:
            # A package of an extra that is not installed (fsspec for a URL, ...).
            line = _missing_package(error)
            if line is None:
                raise  # a fault of qorv itself: its traceback
            print(f"qorv: error: {line}", file=sys.stderr)
            return EXIT_USER_ERROR


def _missing_package(error: ImportError) -> str | None:
    """The one line of an import that failed for want of another package: the
    package's own advice where it gives one, else the message and where to look; None
    when what failed to import is qorv's own."""
    message = str(error)
    if "pip install" in message:
        return message
    chain = (error, error.__cause__, error.__context__)
    names = [part.name for part in chain if isinstance(part, ImportError) and part.name]
    if not names or any(name.split(".")[0].lstrip("_").startswith("qorv") for name in names):
        return None
    return f"{message}: it comes with one of qorv's extras (see Install in the README)"


def _last_word(line: str) -> None:
    """Prints the one line that ends a stopped run; standard error then leads nowhere,
    so that what is torn down at exit (a Dask cluster started for -o DIR) adds no
    tracebacks after it."""
    print(line, file=sys.stderr, flush=True)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stderr.fileno())
    os.close(devnull)


@contextmanager
def _signals_stop_the_work() -> Iterator[None]:
    """Ctrl-C raises KeyboardInterrupt even when the shell started us with SIGINT
    ignored; SIGTERM and SIGHUP raise Stopped. The previous handlers come back after."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return

    def stop(number: int, _frame: Any) -> None:
        raise Stopped(number)

    saved = {number: signal.getsignal(number) for number in _STOP_SIGNALS}
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    try:
        yield
    finally:
        for number, handler in saved.items():
            signal.signal(number, handler)


def _joined_values(argv: list[str]) -> list[str]:
    """``--roi -5,0,10,10`` as ``--roi=-5,0,10,10``: argparse would otherwise take
    the negative value for an option and say "expected one argument"."""
    joined: list[str] = []
    index = 0
    while index < len(argv):
        if argv[index] == "--roi" and index + 1 < len(argv):
            joined.append(f"--roi={argv[index + 1]}")
            index += 2
        else:
            joined.append(argv[index])
            index += 1
    return joined


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="qorv",
        description="Encode, decode, inspect and compare QOR2 images.",
        epilog="Exit status: 0 success, 1 compare found differences, 2 error (one line on stderr), "
        "130/143/129 stopped by Ctrl-C/SIGTERM/SIGHUP (no output left behind but the files -o DIR finished), "
        "141 output pipe closed. INPUT may be - for standard input.",
    )
    parser.add_argument("--version", action="version", version=f"qorv {__version__}")
    commands = parser.add_subparsers(title="commands", required=True, metavar="COMMAND")
    for command in COMMANDS:
        command.add_parser(commands)
    return parser
