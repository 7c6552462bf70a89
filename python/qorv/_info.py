"""What ``qorv.info`` reports of a container: the image's properties, its tiles, the
counts of their codings and the records, read from a container's index without
decoding a tile."""

from __future__ import annotations

import hashlib
from collections.abc import Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, overload

import numpy as np
import numpy.typing as npt

from . import _index
from ._format import ALL_TILE_MODES, ENTROPY_NONE, FLAG_COLOR_DECORRELATED, FLAG_LOSSLESS, TILE_MODES
from ._index import BufferSource, ContainerIndex
from ._pyramid import level_shapes
from ._records import Records


@dataclass(frozen=True)
class TileInfo:
    """One tile of a container: its place, how it is coded and what it stores."""

    x: int
    y: int
    width: int
    height: int
    mode: str
    stored_size: int
    raw_size: int
    offset: int
    checksum: int


def _public(dtype: np.dtype[Any]) -> np.dtype[Any]:
    """An index entry's dtype (packed) with the stored size under its public name,
    ``stored_size`` (``TileInfo``'s); the same bytes."""
    names: Any = dtype.names
    fields: Any = dtype.fields
    return np.dtype([("stored_size" if name == "size" else name, fields[name][0]) for name in names])


class TileSequence(Sequence[TileInfo]):
    """The tiles of a container in index order, made into ``TileInfo`` records only as
    they are looked at. ``array`` is the index itself: a read-only numpy structured
    array with fields x, y, width, height, mode, entropy, layers, reserved, offset,
    stored_size, raw_size and checksum, named as ``TileInfo`` names them (32 bytes per
    tile; x and y are pixel positions, 4-byte fields in images wider or taller than
    65,535)."""

    __slots__ = ("_array", "_hash")

    def __init__(self, array: npt.NDArray[Any]) -> None:
        self._array = array.view(_public(array.dtype)) if "size" in (array.dtype.names or ()) else array
        self._hash: int | None = None

    @property
    def array(self) -> npt.NDArray[Any]:
        return self._array

    def __len__(self) -> int:
        return len(self._array)

    @overload
    def __getitem__(self, index: int) -> TileInfo: ...

    @overload
    def __getitem__(self, index: slice) -> TileSequence: ...

    def __getitem__(self, index: int | slice) -> TileInfo | TileSequence:
        if isinstance(index, slice):
            return TileSequence(self._array[index])
        x, y, width, height, mode, _entropy, _layers, _reserved, offset, size, raw_size, checksum = (
            self._array[index].tolist()
        )
        return TileInfo(x, y, width, height, ALL_TILE_MODES[mode], size, raw_size, offset, checksum)

    def __iter__(self) -> Iterator[TileInfo]:
        for start in range(0, len(self._array), 4096):
            for x, y, width, height, mode, _e, _l, _r, offset, size, raw_size, checksum in (
                self._array[start : start + 4096].tolist()
            ):
                yield TileInfo(x, y, width, height, ALL_TILE_MODES[mode], size, raw_size, offset, checksum)

    def __eq__(self, other: object) -> bool:
        if isinstance(other, TileSequence):
            return len(self) == len(other) and bool(
                np.array_equal(self._array.view(np.uint8), other._array.view(np.uint8))
            )
        return NotImplemented

    def __hash__(self) -> int:
        if self._hash is None:
            digest = hashlib.blake2b(np.ascontiguousarray(self._array).view(np.uint8), digest_size=8)
            self._hash = int.from_bytes(digest.digest(), "little")
        return self._hash

    def __repr__(self) -> str:
        return f"<{len(self)} tiles>"


class ModeCounts(Mapping[str, int]):
    """Tiles per mode, in the order raw, predictive, palette, wavelet, dense; read-only
    and hashable."""

    __slots__ = ("_counts",)

    def __init__(self, counts: Sequence[int]) -> None:
        self._counts = tuple(int(count) for count in counts)

    def __getitem__(self, mode: str) -> int:
        try:
            return self._counts[ALL_TILE_MODES.index(mode)]
        except ValueError:
            raise KeyError(mode) from None

    def __iter__(self) -> Iterator[str]:
        return iter(ALL_TILE_MODES)

    def __len__(self) -> int:
        return len(ALL_TILE_MODES)

    def __hash__(self) -> int:
        return hash(self._counts)

    def __eq__(self, other: object) -> bool:
        if isinstance(other, Mapping):
            return dict(self.items()) == dict(other.items())
        return NotImplemented

    def __repr__(self) -> str:
        return repr(dict(self.items()))


@dataclass(frozen=True)
class ImageInfo:
    """What a container holds, read from its header, metadata, tile index and records,
    and of the tile payloads only the first three bytes of each Dense tile (its
    ``max_error`` and its effort).

    Comparable and hashable; ``tiles`` is a lazy sequence over the index (see
    ``TileSequence``), so a container of a million tiles costs about 32 MB here.
    ``records`` (a ``qorv.Records``) is what the package recorded beside the pixels:
    ``records.signed`` for signed samples, and carried metadata (resolution, axes,
    ImageJ and GeoTIFF tags, ICC profile, EXIF, text); empty for a plain container.

    ``version`` is the container's: 2, or 3 when it holds Dense tiles (which only this
    package reads). ``max_error`` is the bound its tiles state on the difference between
    a decoded sample and the sample encoded: 0 when every tile is exact, the largest
    ``max_error`` its Dense tiles carry, or None when lossy wavelet tiles state no bound
    (or a Dense tile's bound cannot be read without decoding it, or is one decoding
    refuses, above 255 for 8-bit samples, or the container is read over a network,
    where reading each Dense tile's bound would cost a request).
    ``effort`` is the lowest effort its Dense tiles were written at (1, the fastest, to
    3; the third byte of each payload), None without Dense tiles or where their bound is
    None for the same reasons.
    """

    width: int
    height: int
    channels: int
    bit_depth: int
    lossless: bool
    color_decorrelated: bool
    tile_size: int
    tiles_per_mode: Mapping[str, int]
    metadata: bytes
    size: int
    tiles: TileSequence
    records: Records = Records()
    version: int = 2
    max_error: int | None = 0
    effort: int | None = None

    @property
    def signed(self) -> bool:
        """The samples are signed integers (``dtype`` int8 or int16)."""
        return self.records.signed

    @property
    def tile_count(self) -> int:
        return len(self.tiles)

    @property
    def levels(self) -> tuple[LevelInfo, ...]:
        """One ``LevelInfo`` (width, height, offset, size) per level: entry 0 the full
        image, then each overview level the file holds, half the size of the one before."""
        ends = self.tiles.array["offset"].astype(np.uint64) + self.tiles.array["stored_size"]
        return level_infos(self.width, self.height, self.records, int(ends.max()))

    @property
    def shape(self) -> tuple[int, ...]:
        """Shape of the array that ``decode`` returns for the whole image."""
        if self.channels == 1:
            return (self.height, self.width)
        return (self.height, self.width, self.channels)

    @property
    def dtype(self) -> np.dtype[Any]:
        """The dtype ``decode`` returns: uint8/uint16, or int8/int16 for signed samples."""
        return np.dtype(f"{'i' if self.signed else 'u'}{1 if self.bit_depth == 8 else 2}")


def image_info(source: _index.ByteSource, index: ContainerIndex, records: Records) -> ImageInfo:
    modes = index.entries["mode"]
    return ImageInfo(
        width=index.width,
        height=index.height,
        channels=index.channels,
        bit_depth=index.bit_depth,
        lossless=bool(index.flags & FLAG_LOSSLESS),
        color_decorrelated=bool(index.flags & FLAG_COLOR_DECORRELATED),
        tile_size=index.tile_size,
        tiles_per_mode=ModeCounts(np.bincount(modes, minlength=len(ALL_TILE_MODES)).tolist()),
        metadata=index.metadata,
        size=index.size,
        tiles=TileSequence(index.entries),
        records=records,
        version=index.version,
        **dense_statement(source, index),
    )


_WAVELET = TILE_MODES.index("wavelet")
_DENSE = ALL_TILE_MODES.index("dense")
# A Dense payload's fixed head: max_error (u16), effort (u8).
DENSE_HEADER_SIZE = 3


def dense_statement(source: _index.ByteSource, index: ContainerIndex) -> dict[str, int | None]:
    """What the tiles state of their coding: ``max_error``, the largest difference between
    decoded and encoded samples (the largest max_error of the Dense tiles, the first two
    bytes of each payload), 0 when every tile is exact, None when a lossy container holds
    wavelet tiles; and ``effort``, the lowest of the Dense tiles' efforts (the third byte),
    None without Dense tiles. Both are None when a Dense tile's header is behind its
    entropy stage or missing, or states a bound above what decoding accepts for the bit
    depth (255 for 8-bit samples, 1023 for 10-bit: a damaged tile, which decoding
    refuses), or the container is read over a network (a URL or an fsspec file), where
    each tile's three bytes would cost a request. The headers are read one tile at a
    time, or gathered at once from memory."""
    entries = index.entries
    dense = entries[entries["mode"] == _DENSE]
    lossy_wavelet = not index.flags & FLAG_LOSSLESS and (entries["mode"] == _WAVELET).any()
    unknown = {"max_error": None, "effort": None}
    if not len(dense):
        return {"max_error": None if lossy_wavelet else 0, "effort": None}
    if (dense["entropy"] != ENTROPY_NONE).any() or (dense["size"] < DENSE_HEADER_SIZE).any() or source.reopens:
        # Over a network each tile's three bytes would cost a request of its own.
        return unknown
    starts = dense["offset"].astype(np.int64)
    if isinstance(source, BufferSource):
        data = np.frombuffer(source.view, np.uint8)
        headers = np.stack([data[starts + i] for i in range(DENSE_HEADER_SIZE)], axis=1)
    else:
        headers = np.array([list(source.read(start, DENSE_HEADER_SIZE)) for start in starts.tolist()], np.uint8)
    bounds = headers[:, 0].astype(np.uint16) | headers[:, 1].astype(np.uint16) << 8
    if int(bounds.max()) > (1 << index.bit_depth) - 1:
        # A damaged tile, which decoding refuses: it states nothing.
        return unknown
    return {"max_error": None if lossy_wavelet else int(bounds.max()), "effort": int(headers[:, 2].min())}


@dataclass(frozen=True)
class LevelInfo:
    """One level of a file: its size in pixels and where its container lies (level 0,
    the full image, starts at 0; ``size`` is then the full image's container up to its
    last payload)."""

    width: int
    height: int
    offset: int
    size: int


def level_infos(width: int, height: int, records: Records, main_size: int) -> tuple[LevelInfo, ...]:
    """Level 0 (the full image, ``main_size`` bytes up to its last payload) and every
    level the records place, with its size in pixels."""
    shapes = level_shapes(height, width, len(records.levels))
    below = tuple(
        LevelInfo(level_width, level_height, offset, length)
        for (level_height, level_width), (offset, length) in zip(shapes, records.levels)
    )
    return (LevelInfo(width, height, 0, main_size), *below)
