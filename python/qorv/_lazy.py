"""Reads regions of containers held in files, memory maps or byte buffers, touching only
the header, the metadata, the index and the payloads of the tiles under the region.

A region is decoded from a small container made of the touched tiles: the header with
the dimensions of the tile block, the touched entries moved to the block's origin and
pointing into a copy of just their payloads. The native decoder then sees a sound
container of those tiles alone, so a damaged tile elsewhere in the file never stops
the read, and its copy of the input costs no more than the touched tiles.
"""

from __future__ import annotations

import math
import os
from collections.abc import Callable, Iterator
from typing import Any

import numpy as np
import numpy.typing as npt

from . import api
from ._format import ENTRY, FORMAT_VERSION, HEADER, MAGIC, MAX_OUTPUT_BYTES
from ._index import (
    BufferSource,
    ContainerIndex,
    Source,
    open_source,
    read_index,
    touched,
)
from ._run import CancelledError, ProgressCallback
from .errors import DamagedDataError, QorvError, ResourceLimitError

# The native decoder refuses outputs above 1 GiB per call; larger regions are decoded
# in bands of whole tile rows below this size.
MAX_PART_BYTES = MAX_OUTPUT_BYTES


def decode_container(data: Any, **options: Any) -> npt.NDArray[Any]:
    """``api.decode`` with damaged data reported as DamagedDataError (and an exhausted
    output limit as ResourceLimitError)."""
    try:
        return api.decode(data, **options)
    except (QorvError, CancelledError):
        raise
    except ValueError as error:
        message = str(error)
        if "bad_alloc" in message:
            raise ResourceLimitError("not enough memory for the decoded image") from None
        raise DamagedDataError(message) from None


def check_region(index: ContainerIndex, roi: Any) -> tuple[int, int, int, int]:
    x, y, width, height = (0, 0, index.width, index.height) if roi is None else api._region(roi)
    if width == 0 or height == 0 or x + width > index.width or y + height > index.height:
        raise ValueError("ROI is outside image")
    return x, y, width, height


def region_container(source: Source, index: ContainerIndex, x: int, y: int, width: int, height: int) -> tuple[
    bytearray, tuple[int, int, int, int]
]:
    """The container of the tiles under a region, and the region within it.

    Payload ranges are read once each: overlapping or adjacent ranges (entries may share
    bytes) are merged, so the bytes read are at most the touched tiles' stored sizes.
    """
    entries = touched(index, x, y, width, height).copy()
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

    container = bytearray(data_start + int(run_lengths.sum()))
    HEADER.pack_into(
        container, 0, MAGIC, FORMAT_VERSION, index.flags, index.bit_depth, index.channels, block_width, block_height,
        index.tile_size, 0, len(entries),
    )
    view = memoryview(container)
    view[HEADER.size : data_start] = memoryview(entries).cast("B")
    for start, length, target in zip(run_starts.tolist(), run_lengths.tolist(), run_targets.tolist()):
        source.read_into(start, view[target : target + length])
    return container, (x - origin_x, y - origin_y, width, height)


def read_region(
    source: Source,
    index: ContainerIndex,
    roi: Any = None,
    *,
    threads: int = 0,
    token: Any = None,
    progress: ProgressCallback | None = None,
) -> npt.NDArray[Any]:
    """Decodes a region (x, y, width, height; None for the whole image) of the container
    in ``source``, in bands of whole tile rows when it is larger than MAX_PART_BYTES."""
    x, y, width, height = check_region(index, roi)
    sample_bytes = 1 if index.bit_depth == 8 else 2
    row_bytes = width * index.channels * sample_bytes
    options = dict(threads=threads, token=token, progress=progress)
    if row_bytes * height <= MAX_PART_BYTES:
        return _decode_part(source, index, x, y, width, height, options)
    shape: tuple[int, ...] = (height, width) if index.channels == 1 else (height, width, index.channels)
    out = np.empty(shape, np.uint8 if sample_bytes == 1 else np.uint16)
    for top, bottom in _bands(index.tile_size, y, height, row_bytes):
        out[top - y : bottom - y] = _decode_part(source, index, x, top, width, bottom - top, options)
    return out


def _decode_part(
    source: Source, index: ContainerIndex, x: int, y: int, width: int, height: int, options: dict[str, Any]
) -> npt.NDArray[Any]:
    if isinstance(source, BufferSource) and width * height == index.width * index.height:
        # The whole image from memory: the buffer is already the container to decode.
        return decode_container(source.view, **options)
    container, roi = region_container(source, index, x, y, width, height)
    return decode_container(container, roi=roi, **options)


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

    def __init__(self, source: Any, *, threads: int = 0) -> None:
        self._path = os.fspath(source) if isinstance(source, (str, os.PathLike)) else None
        self._source, self._owned = open_source(source)
        try:
            self._index = read_index(self._source)
            self._info = api._image_info(self._index)
        except BaseException:
            self.close()
            raise
        self.threads = api._threads(threads)

    @property
    def info(self) -> api.ImageInfo:
        return self._info

    @property
    def shape(self) -> tuple[int, ...]:
        return self._info.shape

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
        return read_region(self._live(), self._index, roi, threads=self.threads, token=token, progress=progress)

    def __getitem__(self, key: Any) -> npt.NDArray[Any]:
        rows, columns, rest = _split_key(key, self.ndim)
        top, bottom, row_key = _bounds(rows, self.shape[0], 0)
        left, right, column_key = _bounds(columns, self.shape[1], 1)
        if bottom > top and right > left:
            block = self.read((left, top, right - left, bottom - top))
        else:
            self._live()
            block = np.empty((max(0, bottom - top), max(0, right - left), *self.shape[2:]), self.dtype)
        return block[(row_key, column_key, *rest)]

    def __array__(self, dtype: Any = None, copy: Any = None) -> npt.NDArray[Any]:
        pixels = self.read()
        return pixels if dtype is None else pixels.astype(dtype, copy=False)

    def __reduce__(self) -> tuple[Any, ...]:
        """Pickled as what reopens it: the path, or the bytes of an in-memory container
        (so images travel to worker processes); images over file objects do not pickle."""
        source = self._live()
        if self._path is not None:
            return (LazyImage, (self._path,), {"threads": self.threads})
        if isinstance(source, BufferSource):
            return (LazyImage, (bytes(source.view),), {"threads": self.threads})
        raise TypeError("a qorv image opened from a file object cannot be pickled; open it by path")

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.threads = state["threads"]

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

    def _live(self) -> Source:
        if self._source is None:
            raise ValueError("I/O operation on a closed qorv image")
        return self._source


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


def _bounds(part: Any, length: int, axis: int) -> tuple[int, int, Any]:
    """The range [first, stop) an index selects along an axis, and the index relative
    to the start of that range."""
    if isinstance(part, slice):
        start, stop, step = part.indices(length)
        picked = range(start, stop, step)
        if not picked:
            return 0, 0, slice(0, 0)
        first, last = min(picked[0], picked[-1]), max(picked[0], picked[-1])
        relative_stop = picked[-1] - first + step
        return first, last + 1, slice(picked[0] - first, relative_stop if relative_stop >= 0 else None, step)
    if api._is_integer(part):
        index = int(part)
        if not -length <= index < length:
            raise IndexError(f"index {index} is out of bounds for axis {axis} with size {length}")
        index %= length
        return index, index + 1, 0
    raise IndexError(
        "qorv images take integers, slices and '...' for their row and column axes; "
        f"got {type(part).__name__} (read a region first, then index the array)"
    )


def with_source(source: Any, work: Callable[[Source], Any]) -> Any:
    """Runs ``work`` on a Source made from a path, a bytes-like object or a file object,
    closing what this call opened."""
    opened, owned = open_source(source)
    try:
        return work(opened)
    finally:
        if owned:
            opened.close()

