"""Reads regions of containers held in files, memory maps or byte buffers, touching only
the header, the metadata, the index and the payloads of the tiles under the region.

A region is decoded from a small container made of the touched tiles: the header with
the dimensions of the tile block, the touched entries moved to the block's origin and
pointing into a copy of just their payloads. The native decoder then sees a sound
container of those tiles alone, so a damaged tile elsewhere in the file never stops
the read, and its copy of the input costs no more than the touched tiles. A damaged
tile is reported by its index and place in the file, not in that small container.

Every read checks its output against ``max_bytes`` before anything of that size is
allocated, and decodes into the array it returns: regions above the 1 GiB limit of
one native call go in bands of whole tile rows straight into their rows of it, and
slices with steps (and reads of some channels only) decode each tile that holds a
selected sample once, a few tiles at a time, so memory follows the output rather than
the region the slice spans. Entries that share one payload (the same stored bytes for a
tile of the same size) are decoded once per call, and every payload a call needs is
asked of the source in one batch (``fetch``), so a read costs the distinct tiles it
touches, not the samples it picks.
"""

from __future__ import annotations

import math
import os
from collections.abc import Callable, Iterator
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _decoding, _info, _options
from ._format import ENTRY, HEADER, MAGIC, MAX_OUTPUT_BYTES
from ._index import (
    BufferSource,
    ByteSource,
    ContainerIndex,
    PathSource,
    read_index,
    stored_entries,
    touched,
)
from ._level_index import level_index
from ._open import open_source
from ._pyramid import level_shapes
from ._records import Records
from ._run import ProgressCallback
from .errors import ResourceLimitError

# The native decoder refuses outputs above 1 GiB per call; larger regions are decoded
# in bands of whole tile rows below this size.
MAX_PART_BYTES = MAX_OUTPUT_BYTES

# What a read may return unless the caller allows more (``max_bytes``).
DEFAULT_MAX_BYTES = 16 << 30

# A slice with steps decodes blocks of at most this many bytes (or one tile) at a time.
STRIDED_BLOCK_BYTES = 32 << 20

# The payloads of a call are asked of the source in batches of about this many stored
# bytes (one batch for all but the largest calls), each payload once.
FETCH_BATCH_BYTES = 64 << 20

# What makes two entries decode to the same samples: the same stored bytes, read the
# same way, for a tile of the same size.
_PAYLOAD_FIELDS = ("offset", "size", "width", "height", "mode", "entropy", "layers", "raw_size", "checksum")


def check_region(index: ContainerIndex, roi: Any) -> tuple[int, int, int, int]:
    if roi is None:
        return 0, 0, index.width, index.height
    region = _options.region(roi)
    _options.check_inside(region, index.width, index.height)
    return region


def max_output(max_bytes: Any) -> int:
    """A read's output limit: ``max_bytes``, or DEFAULT_MAX_BYTES for None."""
    if max_bytes is None:
        return DEFAULT_MAX_BYTES
    return _options.integer("max_bytes", max_bytes, 0, 2**63 - 1)


def new_output(
    index: ContainerIndex, height: int, width: int, max_bytes: int, channels: int | None = None
) -> npt.NDArray[Any]:
    """An array of height x width samples of the image (of ``channels`` channels, 0 for
    one picked channel without a channel axis; None for all of the image's), refused
    with ResourceLimitError above ``max_bytes`` (before it is allocated) or when memory
    is not there."""
    if channels is None:
        channels = 0 if index.channels == 1 else index.channels
    shape: tuple[int, ...] = (height, width) if channels == 0 else (height, width, channels)
    dtype = np.dtype(np.uint8 if index.bit_depth == 8 else np.uint16)
    size = math.prod(shape) * dtype.itemsize
    if size > max_bytes:
        raise ResourceLimitError(
            f"reading {width} x {height} x {max(channels, 1)} at {index.bit_depth} bits would give {size:,} bytes, "
            f"above the limit of {max_bytes:,} bytes; read a smaller region, or pass a larger max_bytes"
        )
    try:
        return np.empty(shape, dtype)
    except MemoryError:
        raise ResourceLimitError(f"not enough memory for {size:,} bytes of decoded pixels") from None


def fetch(source: ByteSource, ranges: list[tuple[int, int]], *, head: int = 0) -> bytearray:
    """The bytes of every (offset, length) range of ``source``, back to back behind
    ``head`` bytes left for the caller (``fetch_into``)."""
    out = bytearray(head + sum(length for _offset, length in ranges))
    places = np.concatenate(([head], head + np.cumsum([length for _offset, length in ranges]))).tolist()
    fetch_into(source, out, [(offset, length, place) for (offset, length), place in zip(ranges, places)])
    return out


def fetch_into(source: ByteSource, out: bytearray, ranges: list[tuple[int, int, int]]) -> None:
    """Fills ``out`` with every (offset, length, place) range of ``source`` at its
    place: the one place the lazy reads ask a source for payloads, all of a call's
    ranges in one ``read_ranges`` (a source over a network fetches them together). A
    range that follows the one before it both in the source and in ``out`` is asked for
    with it, as one."""
    runs: list[list[int]] = []  # [offset, place, length]
    for offset, length, place in ranges:
        if runs and runs[-1][0] + runs[-1][2] == offset and runs[-1][1] + runs[-1][2] == place:
            runs[-1][2] += length
        else:
            runs.append([offset, place, length])
    view = memoryview(out)
    source.read_ranges([(offset, view[place : place + length]) for offset, place, length in runs])


def region_container(source: ByteSource, index: ContainerIndex, x: int, y: int, width: int, height: int) -> tuple[
    bytearray, tuple[int, int, int, int], Callable[[int], tuple[int, int, int]]
]:
    """The container of the tiles under a region, the region within it, and the place in
    the file (tile index, x, y) of each of its tiles.

    Payload ranges are read once each: overlapping or adjacent ranges (entries may share
    bytes) are merged, so the bytes read are at most the touched tiles' stored sizes.
    """
    positions = touched(index, x, y, width, height)
    entries = index.entries[positions]
    origin_x, origin_y = int(entries["x"].min()), int(entries["y"].min())
    block_width = min(index.width, int(entries["x"].max()) + index.tile_size) - origin_x
    block_height = min(index.height, int(entries["y"].max()) + index.tile_size) - origin_y

    starts = entries["offset"].astype(np.int64)
    ends = starts + entries["size"]
    order = np.argsort(starts, kind="stable")
    # Merge the sorted ranges into runs: a run ends where the next start lies beyond
    # every end so far.
    sorted_starts, running_end = starts[order], np.maximum.accumulate(ends[order])
    breaks = np.flatnonzero(sorted_starts[1:] > running_end[:-1]) + 1
    run_first = np.concatenate(([0], breaks))
    run_starts = sorted_starts[run_first]
    run_ends = running_end[np.concatenate((breaks - 1, [len(order) - 1]))]
    run_lengths = run_ends - run_starts
    data_start = HEADER.size + ENTRY.itemsize * len(entries)
    run_targets = data_start + np.concatenate(([0], np.cumsum(run_lengths)[:-1]))

    # Each entry moves with its run.
    opens_run = np.zeros(len(entries), bool)
    opens_run[run_first] = True
    run_of = np.empty(len(entries), np.int64)
    run_of[order] = np.cumsum(opens_run) - 1
    entries["offset"] = (starts - run_starts[run_of] + run_targets[run_of]).astype(np.uint64)
    entries["x"] -= origin_x
    entries["y"] -= origin_y

    # All runs at once, behind room for the header and the index.
    container = fetch(source, list(zip(run_starts.tolist(), run_lengths.tolist())), head=data_start)
    # A wide source makes a wide block (its origin is on the grid, so cells stay cells).
    HEADER.pack_into(
        container, 0, MAGIC, index.version, index.flags, index.bit_depth, index.channels, block_width, block_height,
        index.tile_size, 0, len(entries),
    )
    memoryview(container)[HEADER.size : data_start] = memoryview(
        stored_entries(entries, index.tile_size, index.wide)
    ).cast("B")

    def place(tile: int) -> tuple[int, int, int]:
        entry = index.entries[positions[tile]]
        return int(positions[tile]), int(entry["x"]), int(entry["y"])

    return container, (x - origin_x, y - origin_y, width, height), place


def read_region(
    source: ByteSource,
    index: ContainerIndex,
    roi: Any = None,
    *,
    threads: int = 0,
    token: Any = None,
    progress: ProgressCallback | None = None,
    max_bytes: int = DEFAULT_MAX_BYTES,
) -> npt.NDArray[Any]:
    """Decodes a region (x, y, width, height; None for the whole image) of the container
    in ``source`` into a new array, in bands of whole tile rows when it is larger than
    MAX_PART_BYTES."""
    x, y, width, height = check_region(index, roi)
    out = new_output(index, height, width, max_bytes)
    decode_rectangle(source, index, x, y, out, dict(threads=threads, token=token, progress=progress))
    return out


def decode_rectangle(
    source: ByteSource, index: ContainerIndex, x: int, y: int, out: npt.NDArray[Any], options: dict[str, Any]
) -> None:
    """Decodes the region at (x, y) of ``out``'s size into ``out``, each band of whole
    tile rows into its own rows."""
    height, width = out.shape[:2]
    row_bytes = out.nbytes // height
    for top, bottom in _bands(index.tile_size, y, height, row_bytes):
        part = out[top - y : bottom - y]
        if isinstance(source, BufferSource) and (bottom - top) * width == index.width * index.height:
            # The whole image from memory: the buffer is already the container to decode.
            _decoding.decode_buffer(source.view, None, out=part, **options)
            continue
        container, roi, place = region_container(source, index, x, top, width, bottom - top)
        _decoding.decode_buffer(container, roi, out=part, place=place, **options)


def read_samples(
    source: ByteSource,
    index: ContainerIndex,
    rows: range,
    columns: range,
    options: dict[str, Any],
    max_bytes: int,
    channels: Any = None,
) -> npt.NDArray[Any]:
    """The samples on the given rows and columns (ranges with steps of either sign, none
    empty) of the given channels (None: all; an index of the channel axis: an integer
    drops the axis), decoding only the tiles that hold one of them, each once."""
    picked = None if channels is None else np.arange(index.channels)[channels]
    count = None if picked is None else (0 if picked.ndim == 0 else len(picked))
    if picked is not None and picked.ndim == 1 and not len(picked):
        return np.empty((len(rows), len(columns), 0), np.uint8 if index.bit_depth == 8 else np.uint16)
    out = new_output(index, len(rows), len(columns), max_bytes, count)
    # Work on the ranges in ascending order, and turn the result round at the end.
    up_rows = rows if rows.step > 0 else rows[::-1]
    up_columns = columns if columns.step > 0 else columns[::-1]
    turned = out[:: 1 if rows.step > 0 else -1, :: 1 if columns.step > 0 else -1]
    if up_rows.step == 1 and up_columns.step == 1 and picked is None:
        decode_rectangle(source, index, up_columns.start, up_rows.start, out, options)
        return turned
    size = index.tile_size
    row_groups, column_groups = _groups(up_rows, size), _groups(up_columns, size)
    tile_rows = [up_rows[first] // size for first, _stop in row_groups]
    tile_columns = [up_columns[first] // size for first, _stop in column_groups]
    cells = index.cells[np.ix_(tile_rows, tile_columns)]
    # Where each tile row's picked rows go in ``out`` and lie in the tile; the same for columns.
    row_places = [_places(up_rows, first, stop, size) for first, stop in row_groups]
    column_places = [_places(up_columns, first, stop, size) for first, stop in column_groups]
    for tile, places in decoded_tiles(source, index, cells.ravel(), options):
        if picked is not None and tile.ndim == 3:
            tile = tile[:, :, picked]
        for cell in places.tolist():
            row, column = divmod(cell, len(tile_columns))
            (out_rows, tile_rows_of), (out_columns, tile_columns_of) = row_places[row], column_places[column]
            out[out_rows, out_columns] = tile[tile_rows_of, tile_columns_of]
    return turned


def _places(picked: range, first: int, stop: int, size: int) -> tuple[slice, slice]:
    """Where positions ``first`` to ``stop`` of ``picked`` (ascending, in one tile of
    ``size``) go in the output, and where they lie in their tile."""
    origin = picked[first] // size * size
    return slice(first, stop), slice(picked[first] - origin, picked[stop - 1] - origin + 1, picked.step)


def decoded_tiles(
    source: ByteSource, index: ContainerIndex, positions: npt.NDArray[Any], options: dict[str, Any]
) -> Iterator[tuple[npt.NDArray[Any], npt.NDArray[Any]]]:
    """The decoded samples of each distinct tile among the entries at ``positions``
    (positions in the index), with the places in ``positions`` of every entry that
    shares it: entries sharing one payload are decoded once. Payloads are fetched in
    batches of FETCH_BATCH_BYTES (one for most calls) and decoded a few tiles at a time,
    STRIDED_BLOCK_BYTES (or one tile) of samples per native call, several tiles of one
    size in one small container."""
    entries = index.entries[positions]
    keys = np.empty(len(entries), [(name, entries.dtype.fields[name][0]) for name in _PAYLOAD_FIELDS])
    for name in _PAYLOAD_FIELDS:
        keys[name] = entries[name]
    # Sorted by offset first: the batches read the file forward.
    _distinct, firsts, inverse = np.unique(keys, return_index=True, return_inverse=True)
    order = np.argsort(inverse.ravel(), kind="stable")
    bounds = np.searchsorted(inverse.ravel()[order], np.arange(len(firsts) + 1))
    sharing = [order[bounds[d] : bounds[d + 1]] for d in range(len(firsts))]
    sample_bytes = index.channels * (1 if index.bit_depth == 8 else 2)
    for batch in _batches(entries["size"][firsts].astype(np.int64), FETCH_BATCH_BYTES):
        # Tiles of one size go together, at most STRIDED_BLOCK_BYTES of samples a call.
        shapes: dict[tuple[int, int], list[int]] = {}
        for d in batch:
            entry = entries[firsts[d]]
            shapes.setdefault((int(entry["width"]), int(entry["height"])), []).append(d)
        groups = []
        for (width, height), members in shapes.items():
            most = max(1, STRIDED_BLOCK_BYTES // (width * height * sample_bytes))
            # Full tiles stand in one row, tiles cut at the right edge in one column,
            # the corner tile alone: each small container is then an exact grid.
            across = width == index.tile_size
            down = height == index.tile_size and not across
            most = min(most, _MAX_SIDE // index.tile_size) if across or down else 1
            groups += [(members[first : first + most], across) for first in range(0, len(members), most)]
        buffer, placed = _group_containers(source, index, entries[firsts], groups)
        for (members, across), (start, end) in zip(groups, placed):
            chosen = firsts[members]
            block = _decode_group(index, memoryview(buffer)[start:end], positions[chosen].tolist(), options)
            width, height = int(entries[chosen[0]]["width"]), int(entries[chosen[0]]["height"])
            for place, d in enumerate(members):
                step = place * index.tile_size
                tile = block[:, step : step + width] if across else block[step : step + height]
                yield tile, sharing[d]
            del block  # gone before the next group is decoded
        del buffer


# The side of a small container of several tiles stays within a narrow index's reach.
_MAX_SIDE = 65535


def spread_tiles(image: LazyImage, budget: int) -> Iterator[npt.NDArray[Any]]:
    """The samples (in the image's dtype) of a few tiles spread evenly over the image,
    at most ``budget`` bytes of them (one tile at least), each distinct tile once: what
    a display window is measured on when the image is too large to read whole."""
    index = image._index
    tile_bytes = index.tile_size**2 * index.channels * (1 if index.bit_depth == 8 else 2)
    side = max(1, math.isqrt(max(1, budget // tile_bytes)))
    rows = np.unique(np.linspace(0, index.rows - 1, min(index.rows, side)).round().astype(np.int64))
    columns = np.unique(np.linspace(0, index.columns - 1, min(index.columns, side)).round().astype(np.int64))
    positions = index.cells[np.ix_(rows, columns)].ravel()
    options = dict(threads=image.threads, token=None, progress=None)
    for tile, _places in decoded_tiles(image._live().for_call(), index, positions, options):
        yield image._samples(tile)


def _batches(sizes: npt.NDArray[Any], limit: int) -> Iterator[list[int]]:
    """Consecutive runs of indexes into ``sizes`` whose sum stays within ``limit`` (or
    one item above it)."""
    batch: list[int] = []
    total = 0
    for number, size in enumerate(sizes.tolist()):
        if batch and total + size > limit:
            yield batch
            batch, total = [], 0
        batch.append(number)
        total += size
    if batch:
        yield batch


def _group_containers(
    source: ByteSource,
    index: ContainerIndex,
    distinct: npt.NDArray[Any],
    groups: list[tuple[list[int], bool]],
) -> tuple[bytearray, list[tuple[int, int]]]:
    """One buffer of small containers, one per group of tiles of one size (numbers into
    ``distinct``, the entries), side by side (``across``) or one above the other, and
    where each lies in it. Every stored range is fetched once, all of them in one
    ``fetch_into``; a range that entries of two groups share is copied to the second."""
    size = index.tile_size
    planned, wanted, copies = [], [], []
    owner: dict[tuple[int, int], int] = {}
    start = 0
    for members, across in groups:
        entries = distinct[members].copy()
        count = len(entries)
        width, height = int(entries[0]["width"]), int(entries[0]["height"])
        steps = np.arange(count) * size
        entries["x"], entries["y"] = (steps, 0) if across else (0, steps)
        data_start = start + HEADER.size + ENTRY.itemsize * count
        at, mine = data_start, {}
        offsets = []
        for stored in zip(entries["offset"].tolist(), entries["size"].tolist()):
            if stored not in mine:
                mine[stored] = at
                if stored in owner:
                    copies.append((owner[stored], at, stored[1]))
                else:
                    owner[stored] = at
                    wanted.append((*stored, at))
                at += stored[1]
            offsets.append(mine[stored] - start)
        entries["offset"] = offsets
        block = ((count - 1) * size + width, height) if across else (width, (count - 1) * size + height)
        planned.append((start, at, entries, block))
        start = at
    buffer = bytearray(start)
    fetch_into(source, buffer, sorted(wanted))
    view = memoryview(buffer)
    for source_at, target, length in copies:
        view[target : target + length] = view[source_at : source_at + length]
    for start, _end, entries, (block_width, block_height) in planned:
        HEADER.pack_into(
            buffer, start, MAGIC, index.version, index.flags, index.bit_depth, index.channels, block_width,
            block_height, size, 0, len(entries),
        )
        table = start + HEADER.size
        view[table : table + ENTRY.itemsize * len(entries)] = memoryview(
            stored_entries(entries, size, index.wide)
        ).cast("B")
    view.release()
    return buffer, [(start, end) for start, end, _entries, _block in planned]


def _decode_group(
    index: ContainerIndex, container: memoryview, positions: list[int], options: dict[str, Any]
) -> npt.NDArray[Any]:
    """The tiles of one small container decoded in one native call; a damaged one named
    by its entry's place in the file (``positions``: each tile's entry in the index)."""

    def place(tile: int) -> tuple[int, int, int]:
        entry = index.entries[positions[tile]]
        return positions[tile], int(entry["x"]), int(entry["y"])

    return _decoding.decode_buffer(container, None, place=place, **options)


def _groups(picked: range, size: int) -> list[tuple[int, int]]:
    """The runs [first, stop) of positions in ``picked`` (ascending) that fall in one
    tile of ``size``."""
    tiles = np.asarray(picked) // size
    starts = np.flatnonzero(np.diff(tiles)) + 1
    firsts = np.concatenate(([0], starts)).tolist()
    stops = np.concatenate((starts, [len(picked)])).tolist()
    return list(zip(firsts, stops))


def _bands(tile_size: int, y: int, height: int, row_bytes: int) -> Iterator[tuple[int, int]]:
    """Row ranges of at most MAX_PART_BYTES that split only between tile rows (a tile
    row of the widest image is well below the limit)."""
    rows = max(1, MAX_PART_BYTES // (row_bytes * tile_size)) * tile_size
    top = y
    while top < y + height:
        bottom = min(y + height, (top // tile_size * tile_size) + rows)
        yield top, bottom
        top = bottom


class LazyImage:
    """A container opened for reading regions; see ``qorv.open``."""

    def __init__(
        self, source: Any, *, threads: int = 0, max_bytes: int | None = None,
        storage_options: dict[str, Any] | None = None,
    ) -> None:
        self.max_bytes = max_output(max_bytes)
        self._source, self._owned = open_source(source, storage_options)
        is_path = isinstance(source, (str, os.PathLike)) and isinstance(self._source, PathSource)
        self._path = os.fspath(source) if is_path else None
        try:
            self._index = read_index(self._source)
            # The records are read once, here: every read then only maps the samples.
            self._info = _info.image_info(self._source, self._index, _decoding.records_at(self._source, self._index))
            self._source.settle()
        except BaseException:
            self.close()
            raise
        self.threads = _options.threads(threads)

    @property
    def info(self) -> _info.ImageInfo:
        return self._info

    @property
    def shape(self) -> tuple[int, ...]:
        return self._info.shape

    @property
    def levels(self) -> tuple[LazyImage, ...]:
        """The image (``levels[0]``), then its overview levels, each half the size of
        the one before: lazy images of their own, read from this image's file."""
        levels: tuple[LazyImage, ...] | None = self.__dict__.get("_levels")
        if levels is None:
            levels = self.__dict__.setdefault("_levels", levels_of(self))
        return levels

    @property
    def dtype(self) -> np.dtype[Any]:
        return self._info.dtype

    @property
    def ndim(self) -> int:
        return len(self.shape)

    @property
    def size(self) -> int:
        """Number of samples, as for a numpy array."""
        return math.prod(self.shape)

    @property
    def nbytes(self) -> int:
        return self.size * self.dtype.itemsize

    def __len__(self) -> int:
        return self.shape[0]

    def __repr__(self) -> str:
        return f"<qorv.LazyImage shape={self.shape} dtype={self.dtype}>"

    def read(
        self,
        roi: tuple[int, int, int, int] | None = None,
        *,
        token: Any = None,
        progress: ProgressCallback | None = None,
    ) -> npt.NDArray[Any]:
        """Decodes a region (x, y, width, height), or the whole image."""
        pixels = read_region(
            self._live().for_call(), self._index, roi, threads=self.threads, token=token, progress=progress,
            max_bytes=self.max_bytes,
        )
        return self._samples(pixels)

    def __getitem__(self, key: Any) -> npt.NDArray[Any]:
        row_part, column_part, rest = _split_key(key, self.ndim)
        rows, row_key = _picked(row_part, self.shape[0], 0)
        columns, column_key = _picked(column_part, self.shape[1], 1)
        source = self._live().for_call()  # shared payloads fetched once per call
        # One channel (or some) is picked while the tiles are decoded, never from a
        # decode of them all.
        channels = rest[0] if rest and not _all_channels(rest[0], self.shape[2]) else None
        if rows and columns:
            options = dict(threads=self.threads, token=None, progress=None)
            block = self._samples(read_samples(source, self._index, rows, columns, options, self.max_bytes, channels))
        else:
            block = np.empty((len(rows), len(columns), *self.shape[2:]), self.dtype)
            if channels is not None:
                block = block[:, :, channels]
        return block[row_key, column_key]

    def __array__(self, dtype: Any = None, copy: Any = None) -> npt.NDArray[Any]:
        pixels = self.read()
        return pixels if dtype is None else pixels.astype(dtype, copy=False)

    def __reduce__(self) -> tuple[Any, ...]:
        """Pickled as what reopens it: the path, the URL's file system (with its storage
        options) and path, or the bytes of an in-memory container (so images travel to
        worker processes); images over other file objects do not pickle."""
        source = self._live()
        state = {"threads": self.threads, "max_bytes": self.max_bytes}
        if self._path is not None:
            return (LazyImage, (self._path,), state)
        if isinstance(source, BufferSource):
            return (LazyImage, (bytes(source.view),), state)
        if source.reopens:
            return (LazyImage, (source,), state)
        raise TypeError("a qorv image opened from a file object cannot be pickled; open it by path or URL")

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.threads = state["threads"]
        self.max_bytes = state.get("max_bytes", DEFAULT_MAX_BYTES)

    def close(self) -> None:
        source, self._source = self._source, None
        if source is not None and self._owned:
            source.close()

    @property
    def closed(self) -> bool:
        return self._source is None

    def __enter__(self) -> LazyImage:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _samples(self, pixels: npt.NDArray[Any]) -> npt.NDArray[Any]:
        return _decoding.samples_of(pixels, self._index.bit_depth, self._info.records)

    def _live(self) -> ByteSource:
        if self._source is None:
            raise ValueError("I/O operation on a closed qorv image")
        return self._source


class LevelImage(LazyImage):
    """An overview level of an opened image: a lazy image like the full one (shape,
    dtype, slicing, ``read``), read through the full image's source. Its container is
    found and checked on first use, so a damaged level fails only when it is read.
    Closing the full image closes its levels."""

    def __init__(self, parent: LazyImage, number: int, shape: tuple[int, ...]) -> None:
        self._parent = parent
        self._number = number
        self._shape = shape
        self._path = None
        self._owned = False
        self._opened: tuple[ByteSource, ContainerIndex, Any] | None = None

    def _open(self) -> tuple[ByteSource, ContainerIndex, Any]:
        if self._opened is None:
            parent = self._parent
            source, index = level_index(
                parent._live(), parent._index, parent.info.records, self._number, parent=parent._live
            )
            records = Records(signed=parent.info.records.signed)
            self._opened = (source, index, _info.image_info(source, index, records))
        return self._opened

    @property
    def threads(self) -> int:  # type: ignore[override]
        return self._parent.threads

    @property
    def max_bytes(self) -> int:  # type: ignore[override]
        return self._parent.max_bytes

    @property
    def _source(self) -> ByteSource | None:  # type: ignore[override]
        return None if self._parent.closed else self._open()[0]

    @property
    def _index(self) -> ContainerIndex:  # type: ignore[override]
        return self._open()[1]

    @property
    def _info(self) -> Any:  # type: ignore[override]
        return self._open()[2]

    @property
    def closed(self) -> bool:
        return self._parent.closed

    @property
    def level(self) -> int:
        """The level's number: 1 is half the full image's size."""
        return self._number

    @property
    def shape(self) -> tuple[int, ...]:
        return self._shape

    @property
    def dtype(self) -> np.dtype[Any]:
        return self._parent.dtype

    @property
    def levels(self) -> tuple[LazyImage, ...]:
        return self._parent.levels[self._number :]

    def __repr__(self) -> str:
        return f"<qorv.LazyImage level={self._number} shape={self.shape} dtype={self.dtype}>"

    def __reduce__(self) -> tuple[Any, ...]:
        return (_level_of, (self._parent, self._number))

    def close(self) -> None:
        """Closes nothing: the level reads through the full image, which owns the file."""

    def _live(self) -> ByteSource:
        if self._parent.closed:
            raise ValueError("I/O operation on a closed qorv image")
        return self._open()[0]


def _level_of(parent: LazyImage, number: int) -> LazyImage:
    return parent.levels[number]


def levels_of(image: LazyImage) -> tuple[LazyImage, ...]:
    """The image itself, then a LevelImage per level its records place."""
    info = image.info
    extra = () if info.channels == 1 else (info.channels,)
    shapes = level_shapes(info.height, info.width, len(info.records.levels))
    return (image, *(LevelImage(image, number, (*shape, *extra)) for number, shape in enumerate(shapes, 1)))


def _split_key(key: Any, ndim: int) -> tuple[Any, Any, tuple[Any, ...]]:
    """The row and column parts of an index and what applies to the channel axis."""
    parts = list(key) if isinstance(key, tuple) else [key]
    if sum(part is Ellipsis for part in parts) > 1:
        raise IndexError("an index can only have a single ellipsis ('...')")
    if Ellipsis in parts:
        at = parts.index(Ellipsis)
        parts[at : at + 1] = [slice(None)] * (ndim - len(parts) + 1)
    if len(parts) > ndim:
        raise IndexError(f"too many indices: the image has {ndim} dimensions, {len(parts)} were indexed")
    parts += [slice(None)] * (ndim - len(parts))
    return parts[0], parts[1], tuple(parts[2:])


def _all_channels(part: Any, channels: int) -> bool:
    """Whether an index of the channel axis keeps every channel in order."""
    return isinstance(part, slice) and range(*part.indices(channels)) == range(channels)


def _picked(part: Any, length: int, axis: int) -> tuple[range, Any]:
    """The positions an index picks along an axis, and what then applies to the picked
    samples: nothing for a slice, 0 (dropping the axis) for an integer."""
    if isinstance(part, slice):
        return range(*part.indices(length)), slice(None)
    if _options.is_integer(part):
        index = int(part)
        if not -length <= index < length:
            raise IndexError(f"index {index} is out of bounds for axis {axis} with size {length}")
        index %= length
        return range(index, index + 1), 0
    raise IndexError(
        "qorv images take integers, slices and '...' for their row and column axes; "
        f"got {type(part).__name__} (read a region first, then index the array)"
    )
