"""The package's own records: what a container's header has no field for.

A container may carry one records block after its payload area, announced by header
flag bit 2 (``FLAG_RECORDS``) and found through a 16-byte trailer at the very end of
the file. The block lists typed records: the samples' signedness, carried metadata
(resolution, axes, ImageJ and GeoTIFF tags, ICC profile, EXIF, text) and where the
overview levels lie. Tile payloads never reach into the block, so decoders that know
nothing of it still return the full-resolution samples. The byte layout and the rules
below are documented in ``docs/format.md`` ("Records").

Reading (``locate`` and ``load``) is a decoder of outside bytes and holds the budget of
``docs/robustness.md``: three reads at most (the header, the trailer, the block), every
length checked against the bytes present before anything of that size is allocated,
and work proportional to the block. What the reader finds is one of:

- ``none``: flag bit 2 clear. Nothing is read beyond the header; trailing bytes are
  not looked at, so no container written without records is ever read as holding any.
- ``gone``: the flag is set but the file does not end with the trailer's magic (a tool
  rewrote the container without its tail, or the file was cut short).
- ``damaged``: the trailer's magic is there but its block is not sound (a length
  outside the payload area, a checksum mismatch, a malformed record).
- ``present``: the records, checked and decoded.

``load`` turns ``gone`` and ``damaged`` into a ``RecordsWarning`` and no records (the
plain image), or into ``DamagedDataError`` when asked to be strict. A sound block that
holds what this version cannot honour (a newer block version, an unknown record type
marked "must understand") is refused with ``DamagedDataError`` either way: reading the
plain image would return values the writer said must not be read without it.
"""

from __future__ import annotations

import array
import struct
import warnings
import zlib
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field
from typing import Any, Literal, overload

import numpy as np
import numpy.typing as npt

from ._format import ENTRY, FLAG_RECORDS, HEADER, HEADER_FLAGS_OFFSET, MAGIC
from ._index import ByteSource
from ._open import with_source
from .errors import DamagedDataError, RecordsWarning

__all__ = [
    "FLAG_RECORDS",
    "Found",
    "Records",
    "RecordsWarning",
    "Resolution",
    "TextPairs",
    "TiffTag",
    "append",
    "attach",
    "from_stored",
    "load",
    "locate",
    "read",
    "signed_in_place",
    "strip",
    "to_stored",
]

# Container versions whose header the records scheme reads: 2 (compatible tier) and 3
# (containers only this package reads, with the same 26-byte header).
VERSIONS = (2, 3)

TRAILER = struct.Struct("<II8s")  # block size, CRC-32 of the block, magic
TRAILER_MAGIC = b"QORVRECS"
BLOCK_HEADER = struct.Struct("<4sHH")  # magic, block version, record count
BLOCK_MAGIC = b"QREC"
BLOCK_VERSION = 1
RECORD_HEADER = struct.Struct("<HI")  # type, length
# The largest block a writer produces or a reader accepts (64 MiB).
MAX_BLOCK_SIZE = 1 << 26

MUST_UNDERSTAND = 0x8000
TYPE_SAMPLES = 1
TYPE_RESOLUTION = 2
TYPE_AXES = 3
TYPE_IMAGEJ = 4
TYPE_GEOTIFF = 5
TYPE_ICC = 6
TYPE_EXIF = 7
TYPE_TEXT = 8
TYPE_LEVELS = 9
# The type numbers this version decodes; any other travels in Records.unknown.
KNOWN_TYPES = range(1, 10)

# The samples record: kind 1 is a two's complement integer stored with its sign bit
# flipped, followed by the width of the caller's integer type in bits.
SIGNED_KIND = 1
SAMPLES = struct.Struct("<BB")
RESOLUTION = struct.Struct("<IIIIH")  # x numerator, x denominator, y ..., unit
RESOLUTION_UNITS = (1, 2, 3)  # none, inch, centimetre (as TIFF numbers them)
MAX_AXES = 32

IMAGEJ_TAGS = frozenset((50838, 50839))  # IJMetadataByteCounts, IJMetadata
# ModelPixelScale, ModelTiepoint, ModelTransformation, GeoKeyDirectory,
# GeoDoubleParams, GeoAsciiParams, GDAL metadata, GDAL nodata.
GEOTIFF_TAGS = frozenset((33550, 33922, 34264, 34735, 34736, 34737, 42112, 42113))
TAG_HEADER = struct.Struct("<HHI")  # code, TIFF field type, value count
# The numeric TIFF field types as little-endian numpy types (a rational is two of its
# type); BYTE (1), ASCII (2) and UNDEFINED (7) are bytes.
_TIFF_NUMBERS = {
    **{3: "<u2", 4: "<u4", 5: "<u4", 6: "i1", 8: "<i2", 9: "<i4", 10: "<i4"},
    **{11: "<f4", 12: "<f8", 13: "<u4", 16: "<u8", 17: "<i8", 18: "<u8"},
}
_RATIONALS = (5, 10)
# Bytes per value of each TIFF field type.
TIFF_TYPE_SIZES = {1: 1, 2: 1, 7: 1} | {
    kind: np.dtype(code).itemsize * (2 if kind in _RATIONALS else 1) for kind, code in _TIFF_NUMBERS.items()
}
TEXT_KEY = struct.Struct("<H")
TEXT_VALUE = struct.Struct("<I")
# The overview levels record: a level count, then per level where its container lies
# in the file (offset from the file's start, length), as ``qorv._levels`` writes them.
LEVEL_COUNT = struct.Struct("<H")
LEVEL_PLACE = struct.Struct("<QQ")
MAX_LEVELS = 32


@dataclass(frozen=True)
class Resolution:
    """Pixels per unit along x and y as exact fractions, and the unit: 1 none (an
    aspect ratio), 2 inch, 3 centimetre."""

    x: tuple[int, int]
    y: tuple[int, int]
    unit: int


@dataclass(frozen=True)
class TiffTag:
    """One TIFF tag as carried: its code, TIFF field type, value count and the values'
    bytes, little-endian whatever the byte order of the file they came from."""

    code: int
    datatype: int
    count: int
    data: bytes

    @property
    def value(self) -> str | bytes | tuple[Any, ...]:
        """The values: text for ASCII (up to the first NUL), bytes for BYTE and
        UNDEFINED, otherwise a tuple of numbers (a rational as numerator, denominator)."""
        if self.datatype == 2:
            return self.data.split(b"\0", 1)[0].decode("latin-1")
        if self.datatype in (1, 7):
            return self.data
        return tuple(np.frombuffer(self.data, _TIFF_NUMBERS[self.datatype]).tolist())

    @classmethod
    def of(cls, code: int, datatype: int, value: Any) -> TiffTag:
        """The tag holding ``value``: text or bytes for ASCII (a NUL is appended to
        text), bytes for BYTE and UNDEFINED, numbers (rationals flattened) otherwise."""
        if datatype == 2:
            data = value if isinstance(value, bytes) else value.encode("latin-1") + b"\0"
            return cls(code, datatype, len(data), data)
        if datatype in (1, 7):
            data = bytes(value)
            return cls(code, datatype, len(data), data)
        if datatype not in _TIFF_NUMBERS:
            raise ValueError(f"unknown TIFF field type {datatype}")
        values = np.asarray(value, _TIFF_NUMBERS[datatype]).ravel()
        count = len(values) // 2 if datatype in _RATIONALS else len(values)
        return cls(code, datatype, count, values.tobytes())


class TextPairs(Sequence[tuple[str, str]]):
    """The (key, value) pairs of a text record as read from a block: the record's bytes
    and where each pair starts (4 bytes per pair), each pair made into two strings only
    as it is looked at, so a block of millions of short pairs costs about its own size
    rather than a hundred bytes per pair. Compares equal to a tuple of the same pairs
    (and hashes like it), so it stands wherever ``Records.text`` is a tuple."""

    __slots__ = ("_data", "_starts", "_hash")

    def __init__(self, data: Any, starts: npt.NDArray[np.uint32]) -> None:
        self._data = memoryview(data).cast("B")
        self._starts = starts
        self._hash: int | None = None

    def __len__(self) -> int:
        return len(self._starts)

    def _pair(self, start: int) -> tuple[str, str]:
        data = self._data
        (key_size,) = TEXT_KEY.unpack_from(data, start)
        value_at = start + TEXT_KEY.size + key_size
        (value_size,) = TEXT_VALUE.unpack_from(data, value_at)
        value_at += TEXT_VALUE.size
        key = str(data[start + TEXT_KEY.size : start + TEXT_KEY.size + key_size], "utf-8")
        return key, str(data[value_at : value_at + value_size], "utf-8")

    @overload
    def __getitem__(self, index: int) -> tuple[str, str]: ...

    @overload
    def __getitem__(self, index: slice) -> tuple[tuple[str, str], ...]: ...

    def __getitem__(self, index: int | slice) -> tuple[str, str] | tuple[tuple[str, str], ...]:
        if isinstance(index, slice):
            return tuple(self._pair(start) for start in self._starts[index].tolist())
        return self._pair(int(self._starts[index]))

    def __iter__(self) -> Iterator[tuple[str, str]]:
        for first in range(0, len(self._starts), 8192):
            for start in self._starts[first : first + 8192].tolist():
                yield self._pair(start)

    def __eq__(self, other: object) -> bool:
        if isinstance(other, TextPairs):
            return self._data == other._data  # the encoding is canonical: same bytes, same pairs
        if isinstance(other, tuple):
            return len(other) == len(self) and all(mine == theirs for mine, theirs in zip(self, other))
        return NotImplemented

    def __hash__(self) -> int:
        if self._hash is None:
            self._hash = hash(tuple(self))
        return self._hash

    def __repr__(self) -> str:
        if len(self) <= 8:
            return repr(tuple(self))
        return f"<{len(self):,} text pairs, starting {self[:3]!r}>"


@dataclass(frozen=True)
class Records:
    """What a records block holds; every field empty means no records.

    ``signed`` says the caller's samples were signed integers (int8 for 8-bit
    containers, int16 otherwise), stored by ``to_stored``. ``levels`` places the
    overview levels' containers in the file, (offset, length) per level from the
    first (half size) down (see ``qorv._levels``). ``unknown`` keeps records of
    types this version does not know (and may skip), as (type, bytes), so rewriting a
    container loses nothing. ``text`` read from a file is a ``TextPairs`` (pairs made
    into strings as they are looked at), equal to the tuple of the same pairs.
    """

    signed: bool = False
    resolution: Resolution | None = None
    axes: str | None = None
    imagej: tuple[TiffTag, ...] = ()
    geotiff: tuple[TiffTag, ...] = ()
    icc: bytes | None = None
    exif: bytes | None = None
    text: Sequence[tuple[str, str]] = ()
    levels: tuple[tuple[int, int], ...] = ()
    unknown: tuple[tuple[int, bytes], ...] = field(default=())

    def __bool__(self) -> bool:
        return self != Records()


@dataclass(frozen=True)
class Found:
    """What ``locate`` found: the state, the records (empty unless present), why the
    records are gone or damaged, and where the container ends without them (None when
    a damaged trailer leaves that unknown)."""

    state: Literal["none", "present", "gone", "damaged"]
    records: Records
    message: str
    container_size: int | None


# ---- signed samples ---------------------------------------------------------------


def _sign_layout(dtype: np.dtype[Any], bit_depth: int) -> int:
    """The sign bit of ``bit_depth``-bit samples held in ``dtype``; refuses a mismatch."""
    if bit_depth not in (8, 10, 16) or dtype.itemsize != (1 if bit_depth == 8 else 2):
        raise ValueError(f"{bit_depth}-bit samples are held in {'int8' if bit_depth == 8 else 'int16'}, got {dtype}")
    return 1 << (bit_depth - 1)


def to_stored(samples: npt.ArrayLike, bit_depth: int) -> npt.NDArray[Any]:
    """Signed samples (int8 or int16, either byte order) as the unsigned samples a
    container stores: x XOR the sign bit of the bit depth, that is x + 2^(bit_depth-1)
    modulo 2^bit_depth. 10-bit samples must lie in -512..511."""
    array = np.asarray(samples)
    if array.dtype.kind != "i":
        raise ValueError(f"expected int8 or int16 samples, got {array.dtype}")
    sign = _sign_layout(array.dtype, bit_depth)
    native = array.astype(array.dtype.newbyteorder("="), copy=False)
    if bit_depth == 10 and native.size and not (native.min() >= -512 and native.max() <= 511):
        raise ValueError("10-bit signed samples must lie in -512..511")
    unsigned = native.view(f"u{array.dtype.itemsize}")
    if bit_depth == 10:
        stored: npt.NDArray[Any] = (unsigned & 0x3FF) ^ sign
    else:
        stored = unsigned ^ np.array(sign, unsigned.dtype)
    return stored


def from_stored(stored: npt.ArrayLike, bit_depth: int) -> npt.NDArray[Any]:
    """The signed samples (int8 or int16, native byte order) that ``to_stored`` turned
    into ``stored``; 10-bit samples above 1023 keep their low 10 bits."""
    array = np.asarray(stored)
    if array.dtype.kind != "u":
        raise ValueError(f"expected uint8 or uint16 samples, got {array.dtype}")
    sign = _sign_layout(array.dtype, bit_depth)
    native = array.astype(array.dtype.newbyteorder("="), copy=False)
    if bit_depth == 10:
        signed: npt.NDArray[Any] = (native & 0x3FF).astype(np.int16) - np.int16(sign)
    else:
        signed = (native ^ np.array(sign, native.dtype)).view(f"i{array.dtype.itemsize}")
    return signed


def signed_in_place(pixels: npt.NDArray[Any], bit_depth: int) -> npt.NDArray[Any]:
    """``from_stored`` of freshly decoded samples (uint8 or uint16, native byte order),
    done in their own memory: returns a signed view of ``pixels``, which it changes."""
    sign = _sign_layout(pixels.dtype, bit_depth)
    signed = pixels.view(f"i{pixels.dtype.itemsize}")
    if bit_depth == 10:
        pixels &= 0x3FF
        signed -= np.int16(sign)
    else:
        pixels ^= np.array(sign, pixels.dtype)
    return signed


# ---- writing ------------------------------------------------------------------------


def _tags_bytes(tags: tuple[TiffTag, ...], allowed: frozenset[int], name: str) -> bytes:
    parts = [struct.pack("<H", len(tags))]
    codes = [tag.code for tag in tags]
    if codes != sorted(set(codes)) or not set(codes) <= allowed:
        raise ValueError(f"{name} tags must be distinct, in ascending order and among {sorted(allowed)}")
    for tag in tags:
        size = TIFF_TYPE_SIZES.get(tag.datatype)
        if size is None or len(tag.data) != size * tag.count:
            raise ValueError(
                f"TIFF tag {tag.code}: {len(tag.data)} bytes do not hold {tag.count} values of type {tag.datatype}"
            )
        parts += [TAG_HEADER.pack(tag.code, tag.datatype, tag.count), tag.data]
    return b"".join(parts)


def _record_payloads(records: Records, bit_depth: int) -> list[tuple[int, bytes]]:
    """(type, bytes) of every record to write, in type order, unknown ones last."""
    out: list[tuple[int, bytes]] = []
    if records.signed:
        bits = 8 if bit_depth == 8 else 16
        out.append((MUST_UNDERSTAND | TYPE_SAMPLES, SAMPLES.pack(SIGNED_KIND, bits)))
    if records.resolution is not None:
        (xn, xd), (yn, yd), unit = records.resolution.x, records.resolution.y, records.resolution.unit
        if xd == 0 or yd == 0 or unit not in RESOLUTION_UNITS:
            raise ValueError(f"invalid resolution {records.resolution}")
        out.append((TYPE_RESOLUTION, RESOLUTION.pack(xn, xd, yn, yd, unit)))
    if records.axes is not None:
        if not _valid_axes(records.axes.encode("ascii", "replace")):
            raise ValueError(f"axes must be 1 to {MAX_AXES} letters A-Z, got {records.axes!r}")
        out.append((TYPE_AXES, records.axes.encode("ascii")))
    if records.imagej:
        out.append((TYPE_IMAGEJ, _tags_bytes(records.imagej, IMAGEJ_TAGS, "ImageJ")))
    if records.geotiff:
        out.append((TYPE_GEOTIFF, _tags_bytes(records.geotiff, GEOTIFF_TAGS, "GeoTIFF")))
    for kind, blob, name in ((TYPE_ICC, records.icc, "ICC profile"), (TYPE_EXIF, records.exif, "EXIF")):
        if blob is not None:
            if not blob:
                raise ValueError(f"an empty {name} is written as None")
            out.append((kind, bytes(blob)))
    if records.text:
        parts = []
        for key, value in records.text:
            key_bytes, value_bytes = key.encode("utf-8"), value.encode("utf-8")
            if not key_bytes or len(key_bytes) > 0xFFFF or "\0" in key:
                raise ValueError(f"text keys must be 1 to 65535 bytes without NUL, got {key!r}")
            parts += [TEXT_KEY.pack(len(key_bytes)), key_bytes, TEXT_VALUE.pack(len(value_bytes)), value_bytes]
        out.append((TYPE_TEXT, b"".join(parts)))
    if records.levels:
        if len(records.levels) > MAX_LEVELS:
            raise ValueError(f"at most {MAX_LEVELS} overview levels, got {len(records.levels)}")
        places = [LEVEL_PLACE.pack(offset, length) for offset, length in records.levels]
        out.append((TYPE_LEVELS, LEVEL_COUNT.pack(len(places)) + b"".join(places)))
    seen = set()
    for kind, blob in records.unknown:
        number = kind & ~MUST_UNDERSTAND
        if not 0 < kind <= 0xFFFF or kind & MUST_UNDERSTAND or number in KNOWN_TYPES or number in seen:
            raise ValueError(f"record type {kind:#06x} cannot be carried as an unknown record")
        seen.add(number)
        out.append((kind, bytes(blob)))
    return out


def encode_block(records: Records, bit_depth: int) -> bytes:
    """The records block and its trailer, as they follow a container; empty when
    there are no records."""
    try:
        payloads = _record_payloads(records, bit_depth)
    except struct.error as error:  # a number too wide for its field
        raise ValueError(f"a record field is out of range: {error}") from None
    if not payloads:
        return b""
    parts = [BLOCK_HEADER.pack(BLOCK_MAGIC, BLOCK_VERSION, len(payloads))]
    for kind, blob in payloads:
        parts += [RECORD_HEADER.pack(kind, len(blob)), blob]
    block = b"".join(parts)
    if len(block) > MAX_BLOCK_SIZE:
        raise ValueError(f"records take {len(block)} bytes, more than {MAX_BLOCK_SIZE}")
    return block + TRAILER.pack(len(block), zlib.crc32(block), TRAILER_MAGIC)


def attach(container: Any, records: Records) -> bytes:
    """``container`` (a bytes-like object) with ``records``: any records it had are
    replaced; with records, flag bit 2 is set and the block and trailer are appended;
    without, the flag is cleared and nothing appended, so a container without records
    comes back byte for byte."""
    return append(strip(container), records)


def append(container: Any, records: Records) -> bytes:
    """``container``, which holds no records, with ``records`` (see ``attach``)."""
    data = memoryview(container)
    if not records:
        return bytes(data)
    block = encode_block(records, data[6])
    head = bytearray(data[: HEADER.size])
    head[HEADER_FLAGS_OFFSET] |= FLAG_RECORDS
    return b"".join((head, data[HEADER.size :], block))


def strip(container: Any) -> bytes:
    """``container`` without its records block and with flag bit 2 clear. Refuses
    (DamagedDataError) a damaged trailer whose block length leaves the container's end
    unknown."""
    data = bytes(container)
    found = locate(data)
    if found.state == "none":
        return data
    if found.container_size is None:
        raise DamagedDataError(found.message)
    head = bytearray(data[: HEADER.size])
    head[HEADER_FLAGS_OFFSET] &= ~FLAG_RECORDS & 0xFF
    return bytes(head) + data[HEADER.size : found.container_size]


# ---- reading ------------------------------------------------------------------------


class _Unsupported(Exception):
    """A sound block holding what this version cannot honour."""


def _damaged(message: str) -> DamagedDataError:
    return DamagedDataError(f"records block is damaged: {message}")


def _valid_axes(axes: bytes) -> bool:
    return 0 < len(axes) <= MAX_AXES and all(65 <= byte <= 90 for byte in axes)


def _parse_tags(view: memoryview, allowed: frozenset[int], name: str) -> tuple[TiffTag, ...]:
    if len(view) < 2:
        raise _damaged(f"{name} record is truncated")
    (count,) = struct.unpack_from("<H", view, 0)
    position, tags, previous = 2, [], -1
    for _ in range(count):
        if len(view) - position < TAG_HEADER.size:
            raise _damaged(f"{name} record is truncated")
        code, datatype, values = TAG_HEADER.unpack_from(view, position)
        position += TAG_HEADER.size
        if code not in allowed or code <= previous:
            raise _damaged(f"{name} record holds tag {code} out of place")
        size = TIFF_TYPE_SIZES.get(datatype)
        if size is None:
            raise _damaged(f"{name} tag {code} has unknown TIFF field type {datatype}")
        if values * size > len(view) - position:
            raise _damaged(f"{name} tag {code} runs past its record")
        tags.append(TiffTag(code, datatype, values, bytes(view[position : position + values * size])))
        position += values * size
        previous = code
    if position != len(view):
        raise _damaged(f"{name} record has trailing bytes")
    return tuple(tags)


def _parse_text(view: memoryview) -> TextPairs:
    """The pairs of a text record, checked (every length within the record, keys not
    empty and without NUL, keys and values UTF-8) but kept as the record's bytes and
    the pairs' starts: see ``TextPairs``."""
    starts = array.array("I")
    size, position = len(view), 0
    # Bytes below 0x80 are UTF-8 whatever the boundaries: only other records decode each field.
    ascii_only = not size or int(np.frombuffer(view, np.uint8).max()) < 0x80
    while position < size:
        start = position
        try:
            (key_size,) = TEXT_KEY.unpack_from(view, position)
            position += TEXT_KEY.size + key_size
            (value_size,) = TEXT_VALUE.unpack_from(view, position)
        except struct.error:
            raise _damaged("text record is truncated") from None
        position += TEXT_VALUE.size
        if value_size > size - position:
            raise _damaged("text record is truncated")
        key = view[start + TEXT_KEY.size : start + TEXT_KEY.size + key_size]
        if not key_size or 0 in key:
            raise _damaged("text record has an empty key or a NUL in a key")
        if not ascii_only:
            try:
                str(key, "utf-8")
                str(view[position : position + value_size], "utf-8")
            except UnicodeDecodeError:
                raise _damaged("text record is not UTF-8") from None
        starts.append(start)
        position += value_size
    if not starts:
        raise _damaged("text record is empty")
    return TextPairs(view, np.frombuffer(starts, np.uint32))


def _parse_record(number: int, view: memoryview, bit_depth: int, values: dict[str, Any]) -> None:
    if number == TYPE_SAMPLES:
        if len(view) != SAMPLES.size:
            raise _damaged("samples record has the wrong length")
        kind, bits = SAMPLES.unpack(view)
        if kind != SIGNED_KIND or bits != (8 if bit_depth == 8 else 16):
            raise _damaged(f"samples record (kind {kind}, {bits} bits) does not fit a {bit_depth}-bit container")
        values["signed"] = True
    elif number == TYPE_RESOLUTION:
        if len(view) != RESOLUTION.size:
            raise _damaged("resolution record has the wrong length")
        xn, xd, yn, yd, unit = RESOLUTION.unpack(view)
        if xd == 0 or yd == 0 or unit not in RESOLUTION_UNITS:
            raise _damaged("resolution record has a zero denominator or an unknown unit")
        values["resolution"] = Resolution((xn, xd), (yn, yd), unit)
    elif number == TYPE_AXES:
        if not _valid_axes(bytes(view)):
            raise _damaged(f"axes record is not 1 to {MAX_AXES} letters A-Z")
        values["axes"] = bytes(view).decode("ascii")
    elif number == TYPE_IMAGEJ:
        values["imagej"] = _parse_tags(view, IMAGEJ_TAGS, "ImageJ")
    elif number == TYPE_GEOTIFF:
        values["geotiff"] = _parse_tags(view, GEOTIFF_TAGS, "GeoTIFF")
    elif number in (TYPE_ICC, TYPE_EXIF):
        if not view:
            raise _damaged("empty ICC profile or EXIF record")
        values["icc" if number == TYPE_ICC else "exif"] = bytes(view)
    elif number == TYPE_TEXT:
        values["text"] = _parse_text(view)
    else:
        values["levels"] = _parse_levels(view)


def _parse_levels(view: memoryview) -> tuple[tuple[int, int], ...]:
    """The level directory's entries as they stand; where they point is checked when a
    level is opened (``qorv._levels``), so a bad level never hides the full image."""
    if len(view) < LEVEL_COUNT.size:
        raise _damaged("levels record is truncated")
    (count,) = LEVEL_COUNT.unpack_from(view, 0)
    if not 1 <= count <= MAX_LEVELS or len(view) != LEVEL_COUNT.size + LEVEL_PLACE.size * count:
        raise _damaged(f"levels record does not hold 1 to {MAX_LEVELS} levels")
    return tuple(LEVEL_PLACE.iter_unpack(view[LEVEL_COUNT.size :]))


def parse_block(block: Any, bit_depth: int) -> Records:
    """The records of a block whose checksum has been verified. Raises
    DamagedDataError for a malformed block and _Unsupported for what this version
    cannot honour."""
    view = memoryview(block)
    if len(view) < BLOCK_HEADER.size:
        raise _damaged("block is shorter than its header")
    magic, version, count = BLOCK_HEADER.unpack_from(view, 0)
    if magic != BLOCK_MAGIC:
        raise _damaged("block does not start with its magic")
    if version != BLOCK_VERSION:
        raise _Unsupported(f"records block version {version} is newer than this qorv reads (version {BLOCK_VERSION})")
    if count > (len(view) - BLOCK_HEADER.size) // RECORD_HEADER.size:
        raise _damaged(f"block claims {count} records, more than its {len(view)} bytes can hold")
    values: dict[str, Any] = {}
    unknown: list[tuple[int, bytes]] = []
    seen = bytearray(MUST_UNDERSTAND)  # one byte per type number: no set grows with the count
    position = BLOCK_HEADER.size
    for _ in range(count):
        if len(view) - position < RECORD_HEADER.size:
            raise _damaged("record header runs past the block")
        kind, length = RECORD_HEADER.unpack_from(view, position)
        position += RECORD_HEADER.size
        if length > len(view) - position:
            raise _damaged(f"record type {kind:#06x} claims {length} bytes past the block")
        number = kind & ~MUST_UNDERSTAND
        if number == 0 or seen[number]:
            raise _damaged(f"record type {kind:#06x} is zero or repeated")
        seen[number] = 1
        payload = view[position : position + length]
        position += length
        if number in KNOWN_TYPES:
            _parse_record(number, payload, bit_depth, values)
        elif kind & MUST_UNDERSTAND:
            raise _Unsupported(f"record type {kind:#06x} must be understood and this version of qorv does not know it")
        else:
            unknown.append((kind, bytes(payload)))
    if position != len(view):
        raise _damaged("trailing bytes after the last record")
    return Records(unknown=tuple(unknown), **values)


def _locate(source: ByteSource) -> Found:
    if source.size < HEADER.size:
        raise DamagedDataError("not a supported QOR2 container")
    header = HEADER.unpack(source.read(0, HEADER.size))
    magic, version, flags, bit_depth, _ch, _w, _h, _tile, metadata_size, count = header
    if magic != MAGIC or version not in VERSIONS:
        raise DamagedDataError("not a supported QOR2 container")
    return _find(source, flags, bit_depth, HEADER.size + metadata_size + ENTRY.itemsize * count)


def _find(source: ByteSource, flags: int, bit_depth: int, data_start: int) -> Found:
    """The records of a container whose header (``flags``, ``bit_depth``, and where its
    payload area starts) has been read: the trailer and the block, two reads at most."""
    if not flags & FLAG_RECORDS:
        return Found("none", Records(), "", source.size)
    if source.size < HEADER.size + TRAILER.size:
        tail = b""
    else:
        tail = source.read(source.size - TRAILER.size, TRAILER.size)
    if len(tail) != TRAILER.size or tail[8:] != TRAILER_MAGIC:
        return Found(
            "gone",
            Records(),
            "records are gone: header flag bit 2 is set but the file does not end with a records "
            "trailer (a tool rewrote the container without them, or the file was cut short); "
            "reading the plain image",
            source.size,
        )
    size, checksum, _magic = TRAILER.unpack(tail)
    start = source.size - TRAILER.size - size
    if size > MAX_BLOCK_SIZE or start < data_start:
        message = f"records block is damaged: its length {size} does not fit the payload area; reading the plain image"
        return Found("damaged", Records(), message, None)
    block = source.read(start, size)
    try:
        if zlib.crc32(block) != checksum:
            raise _damaged("checksum mismatch")
        records = parse_block(block, bit_depth)
    except DamagedDataError as error:
        return Found("damaged", Records(), f"{error}; reading the plain image", start)
    except _Unsupported as error:
        raise DamagedDataError(str(error)) from None
    return Found("present", records, "", start)


def locate(source: Any) -> Found:
    """Finds and checks the records of the container in ``source`` (a bytes-like
    object, a path or a seekable binary file, from its current position). Reads the
    header, then, when flag bit 2 is set, the 16-byte trailer and the block: three
    reads at most. Raises DamagedDataError for a source that is not a container and
    for a sound block this version cannot honour."""
    return with_source(source, _locate)


def load(source: Any, *, strict: bool = False) -> Records:
    """The records of the container in ``source`` (see ``locate``). Records that are
    gone or damaged give a RecordsWarning and no records, or with ``strict``
    DamagedDataError, both with the same message."""
    return _settle(locate(source), strict, stacklevel=3)


def read(source: ByteSource, flags: int, bit_depth: int, data_start: int) -> Records:
    """``load`` for a container whose header has been read and checked (see ``_find``):
    what the package's reading entries call beside the index."""
    return _settle(_find(source, flags, bit_depth, data_start), False, stacklevel=4)


def _settle(found: Found, strict: bool, stacklevel: int) -> Records:
    if found.state in ("gone", "damaged"):
        if strict:
            raise DamagedDataError(found.message)
        warnings.warn(found.message, RecordsWarning, stacklevel=stacklevel)
    return found.records
