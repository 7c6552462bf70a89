"""The package's file handling: whole-file writes that never leave a damaged file
behind and never replace what they should not, and reads that refuse inputs that
would never end.

Every output goes through :func:`atomic_output`. Before any work it checks the
target (:func:`check_output`): the folder must exist and be writable, an existing
target must be a regular file (a symbolic link is followed, and the file it points
at is replaced, the link kept), the target must not be one of the inputs, and a
container is not written under an image suffix unless forced. The data goes to a
short temporary name beside the target and is renamed into place once complete.
"""

from __future__ import annotations

import contextlib
import errno
import os
import secrets
import stat
from collections.abc import Iterable, Iterator
from typing import BinaryIO

PathLike = str | os.PathLike[str]

# Suffixes under which a container would pass for an image file of another format.
IMAGE_SUFFIXES = frozenset(
    ".png .apng .tif .tiff .jpg .jpeg .jpe .jfif .jp2 .j2k .jxl .webp .gif .bmp .dib .ppm .pgm .pbm .pnm "
    ".tga .ico .icns .heic .heif .avif .exr .hdr .dcm .npy .npz".split()
)


def _kind(mode: int) -> str:
    for test, name in (
        (stat.S_ISDIR, "a folder"),
        (stat.S_ISFIFO, "a FIFO"),
        (stat.S_ISCHR, "a character device"),
        (stat.S_ISBLK, "a block device"),
        (stat.S_ISSOCK, "a socket"),
    ):
        if test(mode):
            return name
    return "not a regular file"


def _stat_if_present(path: str | os.PathLike[str]) -> os.stat_result | None:
    """The status of ``path`` (links followed), or None when nothing is there."""
    try:
        return os.stat(path)
    except FileNotFoundError:
        return None


def _not_regular(path: str, mode: int, action: str) -> OSError:
    kind = _kind(mode)
    if stat.S_ISDIR(mode):
        return IsADirectoryError(errno.EISDIR, f"is a folder; qorv {action} regular files only", path)
    return OSError(errno.EINVAL, f"is {kind}; qorv {action} regular files only", path)


def check_output(
    path: PathLike, *, inputs: Iterable[PathLike] = (), container: bool = False, force: bool = False
) -> str:
    """Checks an output target before any work is done; returns the path of the
    file to replace (the end of any chain of symbolic links).

    Raises ``ValueError`` for a target that is one of ``inputs``, or that has an
    image suffix while ``container`` is true and ``force`` false; ``OSError`` for a
    missing or unwritable folder, a name too long, or a target that exists but is
    not a regular file.
    """
    given = os.fspath(path)
    if not given:
        raise ValueError("the output path is empty")
    target = os.path.realpath(given)
    if container and not force:
        for name in {given, target}:
            suffix = os.path.splitext(name)[1].lower()
            if suffix in IMAGE_SUFFIXES:
                raise ValueError(
                    f"{given}: refusing to write a QOR2 container under the image suffix {suffix}, where it "
                    "would pass for the image it replaces; name it .qor2, or force it (--force, force=True)"
                )
    existing = _stat_if_present(target)
    if existing is not None:
        if not stat.S_ISREG(existing.st_mode):
            raise _not_regular(given, existing.st_mode, "replaces")
        for source in inputs:
            if source == "-":
                continue
            try:
                read = os.stat(source)
            except OSError:
                continue
            if (read.st_dev, read.st_ino) == (existing.st_dev, existing.st_ino):
                raise ValueError(f"{given}: is the same file as the input {os.fspath(source)}; write to another file")
    folder = os.path.dirname(target)
    if not os.path.isdir(folder):
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), os.path.dirname(given) or folder)
    if not os.access(folder, os.W_OK | os.X_OK):
        raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), os.path.dirname(given) or folder)
    try:
        name_max = os.pathconf(folder, "PC_NAME_MAX")
    except (OSError, ValueError):
        name_max = 255
    if len(os.fsencode(os.path.basename(target))) > name_max:
        raise OSError(errno.ENAMETOOLONG, os.strerror(errno.ENAMETOOLONG), given)
    return target


def write_atomically(
    path: PathLike,
    data: bytes | bytearray | memoryview,
    *,
    inputs: Iterable[PathLike] = (),
    container: bool = False,
    force: bool = False,
) -> None:
    """Writes ``data`` to a new file beside ``path`` and renames it into place
    (checks as in :func:`atomic_output`)."""
    with atomic_output(path, inputs=inputs, container=container, force=force) as file:
        file.write(data)


@contextlib.contextmanager
def atomic_output(
    path: PathLike, *, inputs: Iterable[PathLike] = (), container: bool = False, force: bool = False
) -> Iterator[BinaryIO]:
    """Opens a new file beside ``path`` for writing and renames it into place when the
    ``with`` block ends without an exception.

    ``path`` is checked first (:func:`check_output` with ``inputs``, ``container``
    and ``force``). The file appears under its final name only once it is
    complete; an interrupted or failed write (any exception, KeyboardInterrupt and
    the command line's SIGTERM and SIGHUP included) removes the temporary file and
    leaves any earlier file untouched. A replaced file keeps its permissions; new
    files get the usual ones (0666 less the umask). Writers that produce their
    output piece by piece use this directly.
    """
    target = check_output(path, inputs=inputs, container=container, force=force)
    folder = os.path.dirname(target)
    # Short and fixed in length, so that any name the folder accepts can be written.
    while True:
        temporary = os.path.join(folder, f".qorv-{secrets.token_hex(4)}.tmp")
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
        existing = _stat_if_present(target)
        if existing is not None:
            if not stat.S_ISREG(existing.st_mode):  # appeared while we worked
                raise _not_regular(os.fspath(path), existing.st_mode, "replaces")
            os.chmod(temporary, existing.st_mode & 0o7777)
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise


def read_regular_file(path: PathLike, *, limit: int | None = None) -> bytes:
    """The bytes of a regular file; a FIFO, a device or a folder is refused with
    ``OSError`` before anything is read (it might never end), as is a file above
    ``limit`` bytes."""
    descriptor = open_regular(path)
    with os.fdopen(descriptor, "rb") as file:
        size = os.fstat(descriptor).st_size
        if limit is not None and size > limit:
            raise OSError(errno.EFBIG, f"is larger than the {limit:,} bytes qorv reads as one input", os.fspath(path))
        return file.read()


def open_regular(path: PathLike) -> int:
    """A blocking read-only descriptor of a regular file; a FIFO, a device or a folder
    is refused with ``OSError`` without waiting (opening a FIFO would block until a
    writer appears, and reading a device might never end)."""
    descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    try:
        mode = os.fstat(descriptor).st_mode
        if not stat.S_ISREG(mode):
            raise _not_regular(os.fspath(path), mode, "reads")
        os.set_blocking(descriptor, True)
    except BaseException:
        os.close(descriptor)
        raise
    return descriptor
