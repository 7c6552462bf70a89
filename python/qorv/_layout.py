"""Lays out a container in a file strip by strip, for writers that never hold the
whole image.

Every tile's payload depends only on that tile's pixels and the encode options, so
a horizontal strip of whole tile rows, encoded on its own with ``qorv.encode``,
holds exactly the payloads that an encode of the whole image stores for those
tiles. The file is laid out as ``qorv.encode`` lays out its bytes:

    header (26 bytes) | metadata | index: 32 bytes per tile | payloads, tile order
    | overview levels, when asked for | records block and trailer (signed samples, levels)

The header and the index have sizes known from the image's dimensions, so their
place is reserved up front: payloads are appended behind it as strips arrive, each
strip's index entries are written into their slot once its payloads are placed, and
the header goes in last, when every tile row is there. Strips of signed samples come
from ``qorv.encode`` with their own records; only their payloads are copied, and the
image's records follow the last payload, as ``qorv.encode`` appends them.
"""

from __future__ import annotations

import dataclasses
import operator
from dataclasses import dataclass
from typing import Any, BinaryIO

import numpy as np

import qorv_v2_cpp

from . import _options
from ._format import (
    ENTRY,
    EXTENDED_FORMAT_VERSION,
    FLAG_WIDE_INDEX,
    FORMAT_VERSION,
    HEADER,
    MAGIC,
    WIDE_ENTRY,
    check_grid,
    needs_wide_index,
)
from ._index import BufferSource, read_index, stored_entries
from ._options import EncodeOptions
from ._records import FLAG_RECORDS, Records, encode_block
from .errors import DamagedDataError


@dataclass(frozen=True)
class ImageLayout:
    """The checked shape, sample type and encode options of an image written in
    strips. ``strip_options`` are the options of one strip: the image's, at its bit
    depth, without the metadata (which only the header holds)."""

    shape: tuple[int, ...]
    dtype: np.dtype[Any]
    options: EncodeOptions
    token: qorv_v2_cpp.OperationToken | None = None

    @property
    def bit_depth(self) -> int:
        assert self.options.bit_depth is not None
        return self.options.bit_depth

    @property
    def tile_size(self) -> int:
        return self.options.tile_size

    @property
    def metadata(self) -> bytes:
        return self.options.metadata

    @property
    def strip_options(self) -> EncodeOptions:
        return self.options.replace(metadata=b"")

    @property
    def records(self) -> Records:
        """The records the image's container carries: signedness for int8/int16."""
        return Records(signed=self.dtype.kind == "i")

    @property
    def height(self) -> int:
        return self.shape[0]

    @property
    def width(self) -> int:
        return self.shape[1]

    @property
    def channels(self) -> int:
        return 1 if len(self.shape) == 2 else self.shape[2]

    @property
    def columns(self) -> int:
        return -(-self.width // self.tile_size)

    @property
    def wide(self) -> bool:
        """Whether the image takes a wide index: its strips may not (a tall image's are short)."""
        return needs_wide_index(self.width, self.height)

    @property
    def rows(self) -> int:
        return -(-self.height // self.tile_size)


def image_layout(
    shape: Any, dtype: Any, options: EncodeOptions, token: qorv_v2_cpp.OperationToken | None = None
) -> ImageLayout:
    """Checks an image's shape and dtype against its encode options as ``qorv.encode``
    does, before any pixel exists."""
    try:
        dims = tuple(operator.index(side) for side in shape)
    except TypeError:
        raise TypeError(f"shape must be a tuple of integers, got {shape!r}") from None
    kind = np.dtype(dtype)
    depth = _options.sample_depth(dims, kind, options.bit_depth)
    check_grid(dims[1], dims[0], options.tile_size)
    _options.check_control(token, None)
    return ImageLayout(shape=dims, dtype=kind, options=options.at_depth(depth), token=token)


# Header flags that follow a strip's own shape and records rather than the image's: a
# strip of a tall image needs no wide index, and records are the image's own.
_STRIP_ONLY_FLAGS = FLAG_RECORDS | FLAG_WIDE_INDEX


class ContainerFile:
    """Writes one container into a seekable binary file from encoded strips handed
    over in order, top to bottom.

    Memory: the index entries of one strip; payloads go straight to the file.
    """

    def __init__(self, file: BinaryIO, layout: ImageLayout) -> None:
        self._file = file
        self._layout = layout
        self._index_start = HEADER.size + len(layout.metadata)
        self._offset = self._index_start + ENTRY.itemsize * layout.columns * layout.rows
        self._next_y = 0
        self._flags: int | None = None
        # The file's version: the highest of its strips' (3 once one holds a Dense tile).
        self._version = FORMAT_VERSION
        file.seek(self._offset)

    @property
    def complete(self) -> bool:
        return self._next_y == self._layout.height

    @property
    def rows_written(self) -> int:
        return self._next_y

    def add_strip(self, container: bytes | bytearray | memoryview) -> None:
        """Appends the payloads of the next strip, a container of whole tile rows
        (the last strip may end at the image's bottom edge) made by ``qorv.encode``
        with this image's options."""
        layout = self._layout
        y0 = self._next_y
        try:
            # The package's own reader: it takes version 3 strips (Dense tiles, sides above 65,535).
            strip = read_index(BufferSource(container))
        except DamagedDataError as error:
            raise DamagedDataError(f"encoded strip at row {y0}: {error}") from None
        height = strip.height
        fits = y0 + height == layout.height or height % layout.tile_size == 0
        if (
            (strip.width, strip.channels, strip.bit_depth, strip.tile_size)
            != (layout.width, layout.channels, layout.bit_depth, layout.tile_size)
            or not fits
            or y0 + height > layout.height
            or self._flags not in (None, strip.flags & ~_STRIP_ONLY_FLAGS)
        ):
            raise DamagedDataError(f"encoded strip at row {y0} does not fit the image being written")
        view = memoryview(container)
        entries = np.empty(len(strip.entries), WIDE_ENTRY if layout.wide else ENTRY)
        for at, (x, y, width, tile_height, mode, entropy, layers, _reserved, start, size, raw_size, checksum) in (
            enumerate(strip.entries.tolist())
        ):
            payload = view[start : start + size]
            if qorv_v2_cpp.crc32(payload) != checksum:
                raise DamagedDataError(f"encoded strip at row {y0}: tile payload checksum mismatch")
            self._file.write(payload)
            entries[at] = (
                x, y0 + y, width, tile_height, mode, entropy, layers, 0, self._offset, size, raw_size, checksum
            )
            self._offset += size
        self._file.seek(self._index_start + ENTRY.itemsize * (y0 // layout.tile_size) * layout.columns)
        self._file.write(stored_entries(entries, layout.tile_size, layout.wide).tobytes())
        self._file.seek(self._offset)
        self._flags = strip.flags & ~_STRIP_ONLY_FLAGS
        self._version = max(self._version, strip.version)
        self._next_y = y0 + height

    def finish(self, levels: Any = None) -> int:
        """Writes the records and the header once every tile row is in place; returns
        the size. ``levels`` (a ``_levels.LevelStreams``) places overview levels after
        the payloads, before the records."""
        layout = self._layout
        if not self.complete:
            raise ValueError(f"image incomplete: {self._next_y} of {layout.height} rows written")
        assert self._flags is not None
        records = layout.records
        if levels is not None:
            records = dataclasses.replace(records, levels=levels.write_to(self._file, self._offset))
            self._offset = self._file.tell()
        block = encode_block(records, layout.bit_depth)
        version, flags = self._version, self._flags | (FLAG_RECORDS if block else 0)
        if layout.wide:
            version, flags = EXTENDED_FORMAT_VERSION, flags | FLAG_WIDE_INDEX
        self._file.write(block)
        self._offset += len(block)
        self._file.seek(0)
        self._file.write(
            HEADER.pack(
                MAGIC,
                version,
                flags,
                layout.bit_depth,
                layout.channels,
                layout.width,
                layout.height,
                layout.tile_size,
                len(layout.metadata),
                layout.columns * layout.rows,
            )
        )
        self._file.write(layout.metadata)
        self._file.seek(self._offset)
        return self._offset

