"""Reads a container's header, metadata and tile index with numpy, never its payloads.

The sources are bytes-like objects (``bytes``, ``bytearray``, ``memoryview``, ``mmap``,
numpy arrays), binary file objects and paths (URLs and fsspec files: ``_remote``; what a
caller passes is turned into one by ``_open``); the ``ByteSource`` classes are the one
place that reads a container's bytes. Every size the header
claims is checked against the bytes the source really holds before anything of that size
is allocated, so a hostile header costs no more memory than the input itself.

The layout and its limits are in ``_format``. The entries form an exact grid of
``tile_size`` squares (cut at the right and bottom edges), one entry per cell in any
order; payloads may sit anywhere behind the index, with gaps or shared bytes. A wide
index (sides above 65,535) stores grid columns and rows; once read, every index holds
pixel positions (``ContainerIndex.entries``, dtype ENTRY, or WIDE_ENTRY when wide).
"""

from __future__ import annotations

import os
import threading
import weakref
from collections.abc import Sequence
from dataclasses import dataclass
from functools import cached_property
from typing import IO, Any, NamedTuple

import numpy as np
import numpy.typing as npt

from ._files import open_regular
from ._format import (
    ALL_TILE_MODES,
    BIT_DEPTHS,
    ENTROPY_ZSTD,
    ENTRY,
    FORMAT_VERSION,
    FORMAT_VERSIONS,
    HEADER,
    MAGIC,
    MAX_CHANNELS,
    MAX_METADATA_SIZE,
    MAX_TILE_SIZE,
    MAX_TILES,
    MAX_WIDE_GRID_CELLS,
    MIN_CHANNELS,
    MIN_TILE_SIZE,
    TILE_MODES,
    WIDE_ENTRY,
    is_wide,
)
from .errors import DamagedDataError

# A tile may claim at most 64 bytes per sample before its entropy stage, and 1 MiB
# whatever its size.
_MIN_RAW_BOUND = 1048576
# Entries are checked in blocks of this many, so the temporaries stay small.
_BLOCK = 1 << 16

class ByteSource:
    """Random access to the bytes of one container."""

    size: int
    # Whether the source pickles as what reopens it in another process.
    reopens = False

    def read_into(self, offset: int, out: memoryview) -> None:
        """Fills ``out`` with the bytes at ``offset``; a source that ends early raises
        DamagedDataError."""
        raise NotImplementedError

    def read(self, offset: int, length: int) -> bytes:
        out = bytearray(length)
        self.read_into(offset, memoryview(out))
        return bytes(out)

    def read_ranges(self, ranges: Sequence[tuple[int, memoryview]]) -> None:
        """Fills each ``out`` of ``ranges`` (offset, out) with the bytes at its offset.
        A source over a network fetches independent ranges concurrently, one request
        each; callers merge ranges that touch before they ask."""
        for offset, out in ranges:
            self.read_into(offset, out)

    def for_call(self) -> ByteSource:
        """The source one read goes through: this one, or for a source over a network
        one that fetches each distinct range of the read once (``_remote.CallSource``)."""
        return self

    def settle(self) -> None:
        """The container's opening (header, index and records) has been read: a source
        may drop what it kept of it."""

    def close(self) -> None:
        pass


class BufferSource(ByteSource):
    """A bytes-like object held in memory (a memory map included)."""

    def __init__(self, data: Any) -> None:
        view = memoryview(data)
        if not view.c_contiguous:
            view = memoryview(view.tobytes())
        self.view = view if view.format == "B" and view.ndim == 1 else view.cast("B")
        self.size = len(self.view)

    def read_into(self, offset: int, out: memoryview) -> None:
        if offset + len(out) > self.size:
            raise DamagedDataError("truncated QOR2 container")
        out[:] = self.view[offset : offset + len(out)]

    def read(self, offset: int, length: int) -> bytes:
        if offset + length > self.size:
            raise DamagedDataError("truncated QOR2 container")
        return bytes(self.view[offset : offset + length])

    def close(self) -> None:
        self.view.release()


class FileSource(ByteSource):
    """A seekable binary file object; the container starts at the file's position when
    the source is made. Every read puts the file back at the position it found, under a
    lock shared by all the sources over that file object, so several images, calls and
    threads may share one file object, and the caller's position never moves."""

    def __init__(self, file: IO[bytes]) -> None:
        self.file = file
        self.lock = _lock_of(file)
        with self.lock:
            self.start = file.tell()
            self.size = file.seek(0, os.SEEK_END) - self.start
            file.seek(self.start)

    def read_into(self, offset: int, out: memoryview) -> None:
        with self.lock:
            back = self.file.tell()
            try:
                self.file.seek(self.start + offset)
                filled = 0
                while filled < len(out):
                    count = _read_some(self.file, out[filled:])
                    if not count:
                        raise DamagedDataError("truncated QOR2 container")
                    filled += count
            finally:
                self.file.seek(back)


# One lock per file object, for every source over it; objects that take no weak
# reference share one lock.
_LOCKS: weakref.WeakKeyDictionary[Any, threading.Lock] = weakref.WeakKeyDictionary()
_LOCKS_LOCK = threading.Lock()
_SHARED_LOCK = threading.Lock()


def _lock_of(file: Any) -> threading.Lock:
    with _LOCKS_LOCK:
        try:
            return _LOCKS.setdefault(file, threading.Lock())
        except TypeError:
            return _SHARED_LOCK


class PathSource(ByteSource):
    """A file opened by name; positioned reads, so threads may share one source."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.descriptor = open_regular(path)
        try:
            self.size = os.fstat(self.descriptor).st_size
        except BaseException:
            os.close(self.descriptor)
            raise

    def read_into(self, offset: int, out: memoryview) -> None:
        filled = 0
        while filled < len(out):
            count = os.preadv(self.descriptor, [out[filled:]], offset + filled)
            if not count:
                raise DamagedDataError("truncated QOR2 container")
            filled += count

    def close(self) -> None:
        if self.descriptor >= 0:
            os.close(self.descriptor)
            self.descriptor = -1


def _read_some(file: Any, out: memoryview) -> int:
    readinto = getattr(file, "readinto", None)
    if readinto is not None:
        return int(readinto(out) or 0)
    chunk = file.read(len(out))
    out[: len(chunk)] = chunk
    return len(chunk)


class Header(NamedTuple):
    """The fixed header's fields, as they stand in the bytes (nothing checked but the
    magic and the version)."""

    magic: bytes
    version: int
    flags: int
    bit_depth: int
    channels: int
    width: int
    height: int
    tile_size: int
    metadata_size: int
    tile_count: int


def parse_header(data: Any) -> Header | None:
    """The fixed header at the start of ``data`` (a bytes-like object), or None when
    ``data`` does not start with one: too short, another magic or a version the package
    does not read (it reads 2, and 3 for the containers that need its own decoder)."""
    with memoryview(data) as view:
        head = bytes(view[: HEADER.size])
    if len(head) < HEADER.size or not head.startswith(MAGIC) or head[len(MAGIC)] not in FORMAT_VERSIONS:
        return None
    return Header._make(HEADER.unpack(head))


@dataclass(frozen=True, eq=False)
class ContainerIndex:
    """Header fields, metadata and the tile index (one structured array, dtype ENTRY);
    ``version`` is the container's (3 when it holds tiles only the package decodes)."""

    flags: int
    bit_depth: int
    channels: int
    width: int
    height: int
    tile_size: int
    metadata: bytes
    entries: npt.NDArray[Any]
    size: int
    version: int = FORMAT_VERSION

    @property
    def wide(self) -> bool:
        """Whether the index stores grid cells (``entries`` holds pixel positions either way)."""
        return is_wide(self.version, self.flags)

    @property
    def data_start(self) -> int:
        return HEADER.size + len(self.metadata) + ENTRY.itemsize * len(self.entries)

    @property
    def columns(self) -> int:
        return -(-self.width // self.tile_size)

    @property
    def rows(self) -> int:
        return -(-self.height // self.tile_size)

    @cached_property
    def cells(self) -> npt.NDArray[Any]:
        """The index of the entry on each cell of the tile grid, shape (rows, columns):
        made once (proportional to the tiles), so that finding a region's tiles costs
        only the tiles under it."""
        cells = np.empty((self.rows, self.columns), np.int32)  # at most 2**24 tiles
        size = self.tile_size
        cells[self.entries["y"] // size, self.entries["x"] // size] = np.arange(len(self.entries))
        return cells


def check_header(header: Header | None, size: int) -> tuple[int, int]:
    """Checks a header's properties, its claimed index against ``size`` (the container's
    bytes) and its tile count against the grid; returns where the index and the payloads
    start. Refuses with DamagedDataError, with the native parser's messages and in its
    order, so that every entry names the same fault."""
    if header is None:
        raise DamagedDataError("not a supported QOR2 container")
    _magic, version, flags, bit_depth, channels, width, height, tile_size, metadata_size, count = header
    if (
        width == 0
        or height == 0
        or not MIN_CHANNELS <= channels <= MAX_CHANNELS
        or bit_depth not in BIT_DEPTHS
        or not MIN_TILE_SIZE <= tile_size <= MAX_TILE_SIZE
        or metadata_size > MAX_METADATA_SIZE
        or count > MAX_TILES
        or (is_wide(version, flags) and max(-(-width // tile_size), -(-height // tile_size)) > MAX_WIDE_GRID_CELLS)
    ):
        raise DamagedDataError("invalid QOR2 properties")
    index_start = HEADER.size + metadata_size
    data_start = index_start + ENTRY.itemsize * count
    if size < data_start:
        raise DamagedDataError("truncated QOR2 index")
    if count != -(-width // tile_size) * -(-height // tile_size):
        raise DamagedDataError("QOR2 tile count mismatch")
    return index_start, data_start


def read_index(source: ByteSource) -> ContainerIndex:
    """Reads and checks the header, metadata and index of the container in ``source``.

    Refuses with DamagedDataError, in this order: a source that is not a container,
    properties out of range, a source too short for the metadata and index it claims,
    an index that is not the tile grid, and any entry off the grid, duplicated,
    pointing outside the payload area or claiming too large a raw size.
    """
    header = parse_header(source.read(0, HEADER.size)) if source.size >= HEADER.size else None
    index_start, data_start = check_header(header, source.size)
    assert header is not None
    _magic, version, flags, bit_depth, channels, width, height, tile_size, metadata_size, count = header
    columns = -(-width // tile_size)
    metadata = source.read(HEADER.size, metadata_size)
    entries = np.empty(count, ENTRY)
    source.read_into(index_start, memoryview(entries).cast("B"))
    if is_wide(version, flags):
        entries = _cells_to_pixels(entries, tile_size)
    modes = len(TILE_MODES if version == FORMAT_VERSION else ALL_TILE_MODES)
    _check_entries(entries, width, height, tile_size, channels, columns, data_start, source.size, modes)
    entries.flags.writeable = False
    return ContainerIndex(
        flags, bit_depth, channels, width, height, tile_size, metadata, entries, source.size, version=version
    )


def _cells_to_pixels(stored: npt.NDArray[Any], tile_size: int) -> npt.NDArray[Any]:
    """A wide index's entries (grid columns and rows in x and y) with pixel positions."""
    entries = np.empty(len(stored), WIDE_ENTRY)
    for name in ENTRY.names:
        entries[name] = stored[name]
    entries["x"] *= tile_size
    entries["y"] *= tile_size
    return entries


def stored_entries(entries: npt.NDArray[Any], tile_size: int, wide: bool) -> npt.NDArray[Any]:
    """Entries with pixel positions as an index stores them (dtype ENTRY): the
    positions themselves, or in a wide index their grid columns and rows."""
    if not wide:
        assert entries.dtype == ENTRY  # a narrow index is held as it is stored
        return entries
    stored = np.empty(len(entries), ENTRY)
    for name in ENTRY.names:
        stored[name] = entries[name] // tile_size if name in ("x", "y") else entries[name]
    return stored


def _check_entries(
    entries: npt.NDArray[Any],
    width: int,
    height: int,
    tile_size: int,
    channels: int,
    columns: int,
    data_start: int,
    size: int,
    modes: int,
) -> None:
    seen = np.zeros(len(entries), dtype=bool)
    for start in range(0, len(entries), _BLOCK):
        block = entries[start : start + _BLOCK]
        x = block["x"].astype(np.int64)
        y = block["y"].astype(np.int64)
        w = block["width"].astype(np.int64)
        h = block["height"].astype(np.int64)
        offset = block["offset"]
        bad = (w == 0) | (h == 0) | (block["layers"] != 1)
        bad |= (block["mode"] >= modes) | (block["entropy"] > ENTROPY_ZSTD)
        bad |= (x % tile_size != 0) | (y % tile_size != 0)
        bad |= (w != np.minimum(tile_size, width - x)) | (h != np.minimum(tile_size, height - y))
        # Exact widths and heights keep every tile inside the image.
        bad |= (offset < data_start) | (offset > size)
        bad |= block["size"] > size - np.minimum(offset, size)
        bad |= block["raw_size"] > np.maximum(_MIN_RAW_BOUND, 64 * channels * w * h)
        if bad.any():
            raise DamagedDataError("invalid QOR2 tile entry")
        seen[(y // tile_size) * columns + x // tile_size] = True
    # As many entries as cells, each on a cell: a missing cell means another is listed twice.
    if not seen.all():
        raise DamagedDataError("invalid QOR2 tile entry")


def touched(index: ContainerIndex, x: int, y: int, width: int, height: int) -> npt.NDArray[Any]:
    """The positions in the index of the tiles that the region (x, y, width, height)
    overlaps, row by row."""
    size = index.tile_size
    return index.cells[y // size : (y + height - 1) // size + 1, x // size : (x + width - 1) // size + 1].ravel()
