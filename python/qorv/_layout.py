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

from . import api
from ._format import ENTRY, FORMAT_VERSION, HEADER, MAGIC
from ._records import FLAG_RECORDS, Records, encode_block
from .errors import DamagedDataError


@dataclass(frozen=True)
class ImageLayout:
    """The checked shape, sample type and encode options of an image written in
    strips. ``strip_options`` are the keyword arguments of ``qorv.encode`` for one
    strip (without the metadata, which only the header holds)."""

    shape: tuple[int, ...]
    dtype: np.dtype[Any]
    bit_depth: int
    tile_size: int
    metadata: bytes
    strip_options: dict[str, Any]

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
    def rows(self) -> int:
        return -(-self.height // self.tile_size)


def image_layout(
    shape: Any,
    dtype: Any,
    *,
    lossless: bool = True,
    quality: int | None = None,
    preset: str = "Balanced",
    codec: str = "auto",
    tile_size: int = api.DEFAULT_TILE_SIZE,
    bit_depth: int | None = None,
    threads: int = 0,
    metadata: bytes = b"",
    token: qorv_v2_cpp.OperationToken | None = None,
) -> ImageLayout:
    """Checks an image's shape, dtype and encode options as ``qorv.encode`` does,
    before any pixel exists."""
    try:
        dims = tuple(operator.index(side) for side in shape)
    except TypeError:
        raise TypeError(f"shape must be a tuple of integers, got {shape!r}") from None
    kind = np.dtype(dtype)
    if min(dims[:2], default=0) < 0:
        raise ValueError(f"image must not be empty, got shape {dims}")
    depth = api._sample_depth(dims, kind, bit_depth)
    lossless = api._boolean("lossless", lossless)
    native_quality = api._quality(quality, lossless)
    options = dict(
        lossless=lossless,
        quality=None if lossless else native_quality,
        preset=api._choice("preset", preset, api.PRESETS),
        codec=api._choice("codec", codec, api.CODECS),
        tile_size=api._tile_size(tile_size),
        bit_depth=depth,
        threads=api._threads(threads),
        token=token,
    )
    return ImageLayout(
        shape=dims,
        dtype=kind,
        bit_depth=depth,
        tile_size=options["tile_size"],
        metadata=api._metadata(metadata),
        strip_options=options,
    )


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
            strip = qorv_v2_cpp.inspect_container(container)
        except RuntimeError as error:
            raise DamagedDataError(f"encoded strip at row {y0}: {error}") from None
        height = strip["height"]
        fits = y0 + height == layout.height or height % layout.tile_size == 0
        if (
            (strip["width"], strip["channels"], strip["bit_depth"], strip["tile_size"])
            != (layout.width, layout.channels, layout.bit_depth, layout.tile_size)
            or not fits
            or y0 + height > layout.height
            or self._flags not in (None, strip["flags"] & ~FLAG_RECORDS)
        ):
            raise DamagedDataError(f"encoded strip at row {y0} does not fit the image being written")
        view = memoryview(container)
        entries = np.empty(len(strip["entries"]), ENTRY)
        for at, (x, y, width, tile_height, mode, entropy, layers, _reserved, start, size, raw_size, checksum) in (
            enumerate(strip["entries"])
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
        self._file.write(entries.tobytes())
        self._file.seek(self._offset)
        self._flags = strip["flags"] & ~FLAG_RECORDS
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
        self._file.write(block)
        self._offset += len(block)
        self._file.seek(0)
        self._file.write(
            HEADER.pack(
                MAGIC,
                FORMAT_VERSION,
                self._flags | (FLAG_RECORDS if block else 0),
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
