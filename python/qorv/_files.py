"""The package's file handling: whole-file writes that never leave a damaged file
behind and never replace what they should not, and reads that refuse inputs that
would never end.

Every output goes through :func:`atomic_output`. Before any work it checks the
target (:func:`check_output`): the folder must exist and be writable, an existing
target must be a regular file (a symbolic link is followed, and the file it points
at is replaced, the link kept), the target must not be one of the inputs, and a
container is not written under an image suffix unless forced. The data goes to a
temporary file beside the target, never readable by more users than the target,
and is renamed into place once complete; temporary files that killed writers left
behind are removed by the next write to the same target.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import hashlib
import os
import re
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
    path: PathLike, *, container: bool, inputs: Iterable[PathLike] = (), force: bool = False
) -> str:
    """The one check of an output target that every writer makes before any work
    (``qorv.write``, ``qorv.Writer``, ``qorv.dask.imwrite``, the command line);
    returns the path of the file to replace (the end of any chain of symbolic
    links).

    ``container`` says what is written: a container is refused under an image
    suffix (in the given name or the file a link leads to) unless ``force``.
    Raises ``TypeError`` for a ``force`` that is not a bool; ``ValueError`` for a
    target that is one of ``inputs`` or carries a refused suffix; ``OSError`` for a
    missing or unwritable folder, a name too long, or a target that exists but is
    not a regular file.
    """
    if not isinstance(force, bool):
        raise TypeError(f"force must be True or False, got {force!r}")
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
    if len(os.fsencode(os.path.basename(target))) > _name_max(folder):
        raise OSError(errno.ENAMETOOLONG, os.strerror(errno.ENAMETOOLONG), given)
    return target


def write_atomically(
    path: PathLike,
    data: bytes | bytearray | memoryview,
    *,
    container: bool,
    inputs: Iterable[PathLike] = (),
    force: bool = False,
) -> None:
    """Writes ``data`` to a new file beside ``path`` and renames it into place
    (checks as in :func:`atomic_output`)."""
    with atomic_output(path, container=container, inputs=inputs, force=force) as file:
        file.write(data)


@contextlib.contextmanager
def atomic_output(
    path: PathLike, *, container: bool, inputs: Iterable[PathLike] = (), force: bool = False
) -> Iterator[BinaryIO]:
    """Opens a new file beside ``path`` for writing and renames it into place when the
    ``with`` block ends without an exception.

    ``path`` is checked first (:func:`check_output` with ``container``, ``inputs``
    and ``force``). The file appears under its final name only once it is
    complete; an interrupted or failed write (any exception, KeyboardInterrupt and
    the command line's SIGTERM and SIGHUP included) removes the temporary file and
    leaves any earlier file untouched. The temporary file is never readable by more
    users than the file it becomes: it is created with the mode of the file it
    replaces (owner read and write added, the umask applied), or with the usual
    mode of a new file (0666 less the umask), and given the replaced file's exact
    mode before the rename. Temporary files that writers killed before they could
    clean up left for the same target are removed first (see
    :func:`_remove_stale_temporaries`). Writers that produce their output piece by
    piece use this directly.
    """
    target = check_output(path, container=container, inputs=inputs, force=force)
    folder, name = (os.fsencode(part) for part in os.path.split(target))
    key = _temporary_key(name, _name_max(folder))
    _remove_stale_temporaries(folder, key)
    existing = _stat_if_present(target)
    mode = 0o666 if existing is None else (existing.st_mode & 0o777) | 0o600
    descriptor, temporary = _create_temporary(folder, key, mode)
    try:
        with os.fdopen(descriptor, "wb") as file:
            yield file
            file.flush()
            existing = _stat_if_present(target)
            if existing is not None:
                if not stat.S_ISREG(existing.st_mode):  # appeared while we worked
                    raise _not_regular(os.fspath(path), existing.st_mode, "replaces")
                os.fchmod(file.fileno(), existing.st_mode & 0o7777)
            os.fsync(file.fileno())
            # Renamed while still open and locked, so that no other writer takes the
            # finished file for an abandoned one.
            os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise


# A writer's temporary file: "." + the target's name (or its key, for long names) +
# ".qorv-" + the writer's process id + "-" + 8 random hex digits + ".tmp", e.g.
# ".photo.qor2.qorv-4242-9f86d081.tmp". The process id and a lock held while the file
# is written tell a live writer's file from one a killed writer left behind.
_TEMPORARY_TAIL = re.compile(rb"([0-9]{1,10})-[0-9a-f]{8}\.tmp")
_TEMPORARY_ROOM = len(b"..qorv-") + 10 + len(b"-12345678.tmp")


def _name_max(folder: str | bytes) -> int:
    try:
        return os.pathconf(folder, "PC_NAME_MAX")
    except (OSError, ValueError):
        return 255


def _temporary_key(name: bytes, name_max: int) -> bytes:
    """The part of a temporary name that stands for the target: its name, or, when
    that would make the temporary name too long, the name's start and a digest."""
    room = name_max - _TEMPORARY_ROOM
    if len(name) <= room:
        return name
    return name[: max(0, room - 17)] + b"~" + hashlib.sha256(name).hexdigest()[:16].encode()


def _create_temporary(folder: bytes, key: bytes, mode: int) -> tuple[int, bytes]:
    """A new file for a writer, opened for writing, locked, and created with
    ``mode`` (less the umask) from the start."""
    while True:
        temporary = os.path.join(folder, b".%s.qorv-%d-%s.tmp" % (key, os.getpid(), secrets.token_hex(4).encode()))
        try:
            descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0), mode)
            break
        except FileExistsError:
            continue
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:  # a file system without locks: the process id alone marks the file
        pass
    return descriptor, temporary


def _remove_stale_temporaries(folder: bytes, key: bytes) -> None:
    """Removes the temporary files of earlier writers of the same target whose
    process is gone (SIGKILL, a crash, power loss): a file is left alone while its
    process id runs on this machine, or while any process (on any machine sharing
    the folder) holds its lock. Failures to look or remove are ignored: this is
    cleaning, not the write."""
    prefix = b"." + key + b".qorv-"
    try:
        entries = os.scandir(folder)
    except OSError:
        return
    with entries:
        stale = [
            entry.name
            for entry in entries
            if entry.name.startswith(prefix)
            and (match := _TEMPORARY_TAIL.fullmatch(entry.name, len(prefix))) is not None
            and not _running(int(match[1]))
        ]
    for name in stale:
        _remove_if_unlocked(os.path.join(folder, name))


def _running(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except (PermissionError, OverflowError, ValueError):
        return pid > 0  # someone else's process, or a number we cannot ask about
    return True


def _remove_if_unlocked(path: bytes) -> None:
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    except OSError:
        return
    try:
        opened = os.fstat(descriptor)
        if not stat.S_ISREG(opened.st_mode):
            return
        fcntl.flock(descriptor, fcntl.LOCK_SH | fcntl.LOCK_NB)
        named = os.stat(path, follow_symlinks=False)
        if (named.st_dev, named.st_ino) == (opened.st_dev, opened.st_ino):
            os.unlink(path)
    except OSError:
        return
    finally:
        os.close(descriptor)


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


def stack_paths(path: PathLike, count: int) -> list[str]:
    """The names of ``count`` files that hold the planes of a stack written to ``path``,
    in order: ``path``'s ``{}`` filled with each plane's number, or the number put before
    the suffix after an underscore (``scan.qor2`` gives ``scan_0.qor2``, ...). Numbers are
    zero-padded to the digits of ``count - 1``, so the names sort in plane order and a
    glob of them (``scan_*.qor2``) reads the planes back in order."""
    given = os.fspath(path)
    if count < 1:
        raise ValueError(f"a stack has at least one plane, got {count}")
    digits = len(str(count - 1))
    holes = given.count("{}")
    if holes > 1:
        raise ValueError(f"{given}: a stack's path holds at most one {{}} for the plane number, got {holes}")
    if holes:
        head, tail = given.split("{}")
    else:
        folder, name = os.path.split(given)
        stem, suffix = os.path.splitext(name)
        head, tail = os.path.join(folder, stem + "_"), suffix
    return [f"{head}{number:0{digits}d}{tail}" for number in range(count)]
