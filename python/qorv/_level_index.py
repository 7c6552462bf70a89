"""The overview levels of a file found and checked: where level k's container lies, read
from the records' levels record, and its index.

The level directory is outside input. ``level_index`` checks the one level asked for
before it reads any of it: its place lies within the file, after the full image's index
and before the records block, and overlaps no other level; its container's index is
checked as any container's; its header has the halved size and the channels and bit
depth of the full image, and no records. A level that fails is refused with
``DamagedDataError`` naming it, and the full image and the other levels still read.
Writing levels is ``_levels``; the lazy image of a level is ``_lazy.LevelImage``.
"""

from __future__ import annotations

import operator
from collections.abc import Sequence
from typing import Any

from . import _records
from ._format import HEADER
from ._index import ByteSource, ContainerIndex, read_index
from ._pyramid import level_shapes
from ._records import FLAG_RECORDS, Records
from .errors import DamagedDataError

__all__ = ["level_index", "level_number", "whole"]


class SliceSource(ByteSource):
    """The bytes ``offset`` .. ``offset + size`` of another source, read through
    ``parent()`` (which raises once the image that owns the source is closed)."""

    def __init__(self, parent: Any, offset: int, size: int) -> None:
        self._parent = parent
        self.offset = offset
        self.size = size

    def read_into(self, offset: int, out: memoryview) -> None:
        if offset + len(out) > self.size:
            raise DamagedDataError("truncated QOR2 container")
        self._parent().read_into(self.offset + offset, out)

    def read_ranges(self, ranges: Sequence[tuple[int, memoryview]]) -> None:
        if any(offset + len(out) > self.size for offset, out in ranges):
            raise DamagedDataError("truncated QOR2 container")
        self._parent().read_ranges([(self.offset + offset, out) for offset, out in ranges])

    def for_call(self) -> ByteSource:
        held = self._parent().for_call()
        return SliceSource(lambda: held, self.offset, self.size)


def records_start(source: ByteSource) -> int:
    """Where the records block of a file whose records were read starts (one read of
    the 16-byte trailer, whose magic and length were checked then)."""
    trailer = _records.TRAILER.size
    size, _checksum, _magic = _records.TRAILER.unpack(source.read(source.size - trailer, trailer))
    return source.size - trailer - int(size)


def whole(value: Any, message: str) -> int:
    """An integer (not a bool), or TypeError with ``message``."""
    if isinstance(value, bool):
        raise TypeError(message)
    try:
        return int(operator.index(value))
    except TypeError:
        raise TypeError(message) from None


def level_number(level: Any, count: int) -> int:
    """A level number 0 .. count, checked."""
    number = whole(level, f"level must be an integer, got {level!r}")
    if not 0 <= number <= count:
        held = f"levels 0 to {count}" if count else "only level 0 (the full image)"
        raise ValueError(f"level {number} does not exist: the file holds {held}")
    return number


def level_index(
    source: ByteSource, index: ContainerIndex, records: Records, level: Any, *, parent: Any = None
) -> tuple[ByteSource, ContainerIndex]:
    """The source and checked index of level ``level`` of the file in ``source`` (its
    full image's ``index`` and ``records`` read); level 0 is the full image itself.
    ``parent`` (a callable returning the source) replaces ``source`` for later reads."""
    number = level_number(level, len(records.levels))
    if number == 0:
        return source, index
    offset, length = records.levels[number - 1]
    end = records_start(source)

    def damaged(reason: str) -> DamagedDataError:
        return DamagedDataError(f"overview level {number} is damaged: {reason}")

    if length < HEADER.size or offset < index.data_start or offset + length > end:
        raise damaged(
            f"its {length} bytes at offset {offset} do not lie between the image's index "
            f"(ending at {index.data_start}) and the records block (at {end})"
        )
    for other, (other_offset, other_length) in enumerate(records.levels, 1):
        if other != number and offset < other_offset + other_length and other_offset < offset + length:
            raise damaged(f"it overlaps level {other}")
    sliced = SliceSource(parent if parent is not None else (lambda: source), offset, length)
    try:
        level_index_ = read_index(sliced)
    except DamagedDataError as error:
        raise damaged(str(error)) from None
    height, width = level_shapes(index.height, index.width, number)[-1]
    found = (level_index_.width, level_index_.height, level_index_.channels, level_index_.bit_depth)
    if found != (width, height, index.channels, index.bit_depth):
        raise damaged(
            f"its container holds {found[0]} x {found[1]} x {found[2]} at {found[3]} bits, not "
            f"{width} x {height} x {index.channels} at {index.bit_depth} bits"
        )
    if level_index_.flags & FLAG_RECORDS:
        raise damaged("its container claims records of its own")
    return sliced, level_index_
