"""Whole-file writes that never leave a damaged file behind."""

from __future__ import annotations

import contextlib
import os
import secrets
from collections.abc import Iterator
from typing import BinaryIO


def write_atomically(path: str | os.PathLike[str], data: bytes | bytearray | memoryview) -> None:
    """Writes ``data`` to a new file beside ``path`` and renames it into place."""
    with atomic_output(path) as file:
        file.write(data)


@contextlib.contextmanager
def atomic_output(path: str | os.PathLike[str]) -> Iterator[BinaryIO]:
    """Opens a new file beside ``path`` for writing and renames it into place when the
    ``with`` block ends without an exception.

    The file appears under its final name only once it is complete; an interrupted
    or failed write removes the temporary file and leaves any earlier file at
    ``path`` untouched. New files get the usual permissions (0666 less the umask).
    Writers that produce their output piece by piece use this directly.
    """
    target = os.fspath(path)
    folder, name = os.path.split(os.path.abspath(target))
    while True:
        temporary = os.path.join(folder, f".{name}.{secrets.token_hex(4)}.tmp")
        try:
            descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
            break
        except FileExistsError:
            continue
    try:
        with os.fdopen(descriptor, "wb") as file:
            yield file
            file.flush()
            os.fsync(file.fileno())
        if os.path.exists(target):
            os.chmod(temporary, os.stat(target).st_mode & 0o7777)
        os.replace(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise
