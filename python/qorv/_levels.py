"""Overview levels stored with an image: writing them.

A file with levels is the full image's container, then one complete container per
level (level 1 half the size of the image, level k + 1 ``_pyramid.halve`` of level k),
then the records block, whose levels record says where each level's container lies
(offset from the file's start and length). Each level is encoded with the options of
the full image and has no metadata and no records of its own: its samples are the
stored (unsigned) samples, so the full image's records (signedness) apply to every
level. Decoders that know nothing of levels read the full image: the level containers
sit after its payloads, where bytes are allowed. ``docs/format.md`` ("Overview levels")
has the layout byte for byte.

Finding and checking one level of a file is ``_level_index``; the lazy image of a level
is ``_lazy.LevelImage``.
"""

from __future__ import annotations

import dataclasses
import os
from typing import Any

import numpy as np
import numpy.typing as npt

import qorv_v2_cpp

from . import _options, _records
from ._encoding import encode_with
from ._format import HEADER_FLAGS_OFFSET
from ._index import BufferSource, read_index
from ._lazy import LazyImage
from ._options import EncodeOptions
from ._pyramid import halve, halved_shape, level_shapes
from ._records import FLAG_RECORDS, MAX_LEVELS

__all__ = [
    "LevelStreams",
    "add_levels",
    "add_to_file",
    "count_levels",
    "encode_with_levels",
]

# The full image is halved in bands of this many rows (even), so the halving's
# 32-bit temporaries stay small beside the image.
BAND_ROWS = 512


def count_levels(levels: Any, height: int, width: int, tile_size: int) -> int:
    """The number of levels below an image that ``levels`` asks for: None or 0 none,
    "auto" until a level fits in one tile, N exactly N (refused once the level above is
    already one pixel)."""
    return _options.level_count(levels, height, width, (tile_size, tile_size), MAX_LEVELS)


def halve_banded(image: npt.NDArray[Any]) -> npt.NDArray[Any]:
    """``halve`` of an image, computed band by band so temporaries stay small."""
    height, width = halved_shape(*image.shape[:2])
    out = np.empty((height, width, *image.shape[2:]), image.dtype)
    for top in range(0, image.shape[0], BAND_ROWS):
        out[top // 2 : (top + BAND_ROWS) // 2] = halve(image[top : top + BAND_ROWS])
    return out


def level_options(options: EncodeOptions, bit_depth: int) -> EncodeOptions:
    """The encode options of the levels: the full image's, without metadata, at the
    full image's bit depth."""
    return options.replace(metadata=b"", bit_depth=bit_depth)


def encode_with_levels(image: npt.ArrayLike, levels: Any, options: dict[str, Any]) -> bytes:
    """The container ``qorv.encode(image, **options)`` writes, followed by its levels
    and a records block that places them (no levels: exactly that container).
    ``progress`` follows the full image's encode only."""
    array = np.asarray(image)
    given = dict(options)
    token, progress = given.pop("token", None), given.pop("progress", None)
    settings = EncodeOptions.of(given, "write()", array.dtype)
    count = count_levels(levels, array.shape[0], array.shape[1], settings.tile_size) if array.ndim in (2, 3) else 0
    return add_levels(encode_with(array, settings, token, progress), array, count, settings, token)


def add_levels(
    container: bytes,
    image: npt.ArrayLike,
    count: int,
    options: EncodeOptions,
    token: qorv_v2_cpp.OperationToken | None = None,
) -> bytes:
    """``container``, the encode of ``image`` with ``options``, followed by ``count``
    levels of ``image`` and the records placing them (its other records kept)."""
    if not count:
        return container
    level, depth = _options.pixels(image, options.bit_depth)
    containers = []
    for _ in range(count):
        level = halve_banded(level)
        containers.append(encode_with(level, level_options(options, depth), token))
    del level
    return with_levels(container, containers)


def with_levels(main: Any, containers: list[bytes]) -> bytes:
    """The container ``main`` (with or without records; any levels it had dropped),
    then the level containers, then its records with the levels record placing them."""
    records = _records.load(main, strict=True)
    plain = _records.strip(main)
    plain = plain[: main_end(plain)]
    places, offset = [], len(plain)
    for container in containers:
        places.append((offset, len(container)))
        offset += len(container)
    return _records.append(b"".join((plain, *containers)), dataclasses.replace(records, levels=tuple(places)))


def main_end(container: Any) -> int:
    """Where the container's last payload ends (its header, metadata and index when it
    has no payload bytes): what a file keeps of it before any levels and records."""
    index = read_index(BufferSource(container))
    ends = index.entries["offset"].astype(np.uint64) + index.entries["size"]
    return max(index.data_start, int(ends.max()))


# ---- levels built while an image streams in ----


def stored_rows(rows: npt.NDArray[Any], bit_depth: int) -> npt.NDArray[Any]:
    """Rows of the caller's samples as the container stores them (signed ones offset)."""
    return _records.to_stored(rows, bit_depth) if rows.dtype.kind == "i" else rows


def first_level_rows(rows: npt.NDArray[Any], bit_depth: int) -> npt.NDArray[Any]:
    """Level 1 of a band of full-image rows (starting on an even row, an even number of
    rows or the image's last), as stored: what a Dask task hands to ``LevelStreams``."""
    return halve_banded(stored_rows(rows, bit_depth))


class _LevelStream:
    """One level written as rows of the level above arrive: it halves them in bands
    (an odd row waits for its partner), fills its own tile rows, encodes each full one
    into its own temporary file, and hands its rows on to the level below."""

    def __init__(self, above: tuple[int, ...], layout: Any, folder: str, below: _LevelStream | None) -> None:
        import tempfile

        from ._layout import ContainerFile

        self.above_height = above[0]
        self.layout = layout
        self.below = below
        self.file = tempfile.TemporaryFile(dir=folder)
        self.container = ContainerFile(self.file, layout)
        self.received = 0
        self.carry: npt.NDArray[Any] | None = None
        self.rows = np.empty((layout.tile_size, *layout.shape[1:]), layout.dtype)
        self.filled = 0
        # Rows of the level above halved at a time: about one tile row of them.
        self.band = 2 * max(1, layout.tile_size // 2)

    def feed(self, rows: npt.NDArray[Any]) -> None:
        """Takes the next rows of the level above."""
        position = 0
        if self.carry is not None and len(rows):
            self.take(halve(np.concatenate((self.carry, rows[:1]))))
            self.carry, position = None, 1
        while position < len(rows):
            count = min(len(rows) - position, self.band)
            if count % 2 and self.received + position + count != self.above_height:
                count -= 1
                if not count:
                    self.carry = rows[position : position + 1].copy()
                    break
            self.take(halve(rows[position : position + count]))
            position += count
        self.received += len(rows)

    def take(self, rows: npt.NDArray[Any]) -> None:
        """Takes the next rows of this level (halved here, or by a Dask task)."""
        if self.below is not None:
            self.below.feed(rows)
        layout, position = self.layout, 0
        while position < len(rows):
            count = min(len(rows) - position, layout.tile_size - self.filled)
            self.rows[self.filled : self.filled + count] = rows[position : position + count]
            self.filled += count
            position += count
            if self.filled == layout.tile_size or self.container.rows_written + self.filled == layout.height:
                self.container.add_strip(encode_with(self.rows[: self.filled], layout.strip_options, layout.token))
                self.filled = 0

    def copy_to(self, file: Any) -> int:
        """Finishes this level's container and copies it to ``file``; returns its size."""
        import shutil

        size = self.container.finish()
        self.file.seek(0)
        shutil.copyfileobj(self.file, file, 1 << 20)
        return size


class LevelStreams:
    """The levels of an image written in strips (``qorv.Writer``, ``qorv.dask.imwrite``):
    each level a stream of its own into a temporary file beside the target, so memory
    stays at about two tile rows per level; ``write_to`` then places them after the
    full image's payloads. The bytes are those ``qorv.write`` stores."""

    def __init__(self, layout: Any, count: int, folder: str) -> None:
        from ._layout import image_layout

        options = level_options(layout.options, layout.bit_depth)
        stored = np.dtype(f"u{layout.dtype.itemsize}")
        extra = layout.shape[2:]
        shapes = level_shapes(layout.height, layout.width, count)
        self.bit_depth = layout.bit_depth
        self.streams: list[_LevelStream] = []
        below: _LevelStream | None = None
        try:
            for number in range(count, 0, -1):
                above = (layout.height, layout.width) if number == 1 else shapes[number - 2]
                level_layout = image_layout((*shapes[number - 1], *extra), stored, options, layout.token)
                below = _LevelStream(above, level_layout, folder, below)
                self.streams.insert(0, below)
        except BaseException:
            self.close()
            raise

    @classmethod
    def create(cls, layout: Any, levels: Any, path: Any) -> LevelStreams | None:
        """The streams ``levels`` asks for beside the file at ``path`` (None for none)."""
        count = count_levels(levels, layout.height, layout.width, layout.tile_size)
        if not count:
            return None
        return cls(layout, count, os.path.dirname(os.path.abspath(os.fspath(path))))

    def feed(self, rows: npt.NDArray[Any]) -> None:
        """Takes the next rows of the full image, in the caller's dtype."""
        self.streams[0].feed(stored_rows(rows, self.bit_depth))

    def feed_first(self, rows: npt.NDArray[Any]) -> None:
        """Takes the next rows of level 1, halved and stored already (``first_level_rows``)."""
        self.streams[0].take(rows)

    def write_to(self, file: Any, offset: int) -> tuple[tuple[int, int], ...]:
        """Appends every level's container to ``file`` at ``offset`` (where the full
        image's payloads end); returns their places for the levels record."""
        places = []
        for stream in self.streams:
            size = stream.copy_to(file)
            places.append((offset, size))
            offset += size
        self.close()
        return tuple(places)

    def close(self) -> None:
        for stream in self.streams:
            stream.file.close()


def add_to_file(
    path: Any, levels: Any = "auto", *, preset: str = "Balanced", quality: int | None = None, threads: int = 0
) -> tuple[int, int]:
    """Stores overview levels with the image of an existing file, in place of any it
    had; returns the number of levels and the file's new size.

    The levels are encoded with the file's tile size, bit depth and lossless or lossy
    coding (``quality`` for a lossy file, 10 unless given), at ``preset``. The file's
    metadata bytes, its full image's container and every other record stay as they
    are; records that are gone or damaged are refused (DamagedDataError) rather than
    lost. The image is read in bands of tile rows and each level streams into a
    temporary file, so memory stays at a few tile rows; the new file replaces the old
    one only once complete (``_files.atomic_output``, the one guard of every write).
    """
    from ._files import atomic_output, check_output
    from ._layout import image_layout

    check_output(path, container=True, force=True)
    records = _records.load(path, strict=True)
    with LazyImage(path, threads=threads) as image:
        info = image.info
        count = count_levels(levels, info.height, info.width, info.tile_size)
        end = info.levels[0].size
        if info.lossless and quality is not None:
            EncodeOptions(lossless=False, quality=quality)  # checked, though a lossless file's levels take none
        options = EncodeOptions(
            lossless=info.lossless, quality=None if info.lossless else quality, preset=preset,
            tile_size=info.tile_size, bit_depth=info.bit_depth, threads=threads,
        )
        layout = image_layout(info.shape, image.dtype, options)
        row_bytes = info.width * info.channels * image.dtype.itemsize
        band = info.tile_size * max(1, (32 << 20) // (info.tile_size * row_bytes))
        band += band % 2  # bands start on even rows
        source = image._live()
        with atomic_output(path, container=True, force=True) as out:
            streams = LevelStreams(layout, count, os.path.dirname(os.path.abspath(os.fspath(path)))) if count else None
            try:
                for start in range(0, end, 1 << 24):
                    out.write(source.read(start, min(1 << 24, end - start)))
                places: tuple[tuple[int, int], ...] = ()
                if streams is not None:
                    for top in range(0, info.height, band):
                        streams.feed(image[top : top + band])
                    places = streams.write_to(out, end)
            except BaseException:
                if streams is not None:
                    streams.close()
                raise
            block = _records.encode_block(dataclasses.replace(records, levels=places), info.bit_depth)
            out.write(block)
            size = out.tell()
            flags = source.read(HEADER_FLAGS_OFFSET, 1)[0] & ~FLAG_RECORDS & 0xFF
            out.seek(HEADER_FLAGS_OFFSET)
            out.write(bytes((flags | (FLAG_RECORDS if block else 0),)))
    return count, size
