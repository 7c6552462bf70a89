"""The QOR2 container's named numbers, the one place the package takes them from.

Each name here with a twin in the native ``src/v2/format.hpp`` (``kHeaderSize`` is
``HEADER_SIZE``) holds the same value; ``tests/python/test_format.py`` checks that.
All numbers in a container are little-endian::

    header  0 magic "QOR2" | 4 version | 5 flags | 6 bit_depth | 7 channels | 8 width u32
            12 height u32 | 16 tile_size u16 | 18 metadata_size u32 | 22 count u32
    then    metadata_size bytes of metadata, count entries of 32 bytes, the payloads
    entry   0 x u16 | 2 y u16 | 4 width u16 | 6 height u16 | 8 mode | 9 entropy | 10 layers
            11 reserved | 12 offset u64 | 20 size u32 | 24 raw_size u32 | 28 checksum u32

A version 3 container with the wide-index flag stores each entry's grid column and row
in x and y instead of its pixel position, for images wider or taller than ``MAX_SIDE``.
"""

from __future__ import annotations

import struct

import numpy as np

MAGIC = b"QOR2"
FORMAT_VERSION = 2
# Containers holding Dense tiles or a wide index; read only through the package's
# private module.
EXTENDED_FORMAT_VERSION = 3
HEADER_SIZE = 26
# Where the header's flags byte sits (the bits below), for code that sets or clears one.
HEADER_FLAGS_OFFSET = 5
ENTRY_SIZE = 32

# Header flag bits.
FLAG_LOSSLESS = 1
FLAG_COLOR_DECORRELATED = 2
# The package's own: a records block follows the payloads (``_records``; the native
# modules never read it).
FLAG_RECORDS = 4
# Version 3 only: index entries hold grid columns and rows (set exactly when a side
# exceeds MAX_SIDE).
FLAG_WIDE_INDEX = 8

MIN_CHANNELS = 1
MAX_CHANNELS = 16
MIN_TILE_SIZE = 16
MAX_TILE_SIZE = 256
BIT_DEPTHS = (8, 10, 16)
# Widest and tallest image of a version 2 container; larger sides take a wide index.
MAX_SIDE = 65535
# Most grid columns (and rows) of a wide index: column and row numbers 0..65535.
MAX_WIDE_GRID_CELLS = 65536
# Widest and tallest image any container holds (65,536 tiles of 256 pixels).
MAX_WIDE_SIDE = MAX_WIDE_GRID_CELLS * MAX_TILE_SIZE
MAX_METADATA_SIZE = 16777216
MAX_TILES = 16777216
MAX_PAYLOAD_SIZE = 4294967295
# Most pixel bytes one native decode call returns (1 GiB).
MAX_OUTPUT_BYTES = 1073741824
MAX_WAVELET_LEVELS = 8

# An index entry's entropy byte.
ENTROPY_NONE = 0
ENTROPY_ZSTD = 1
# An index entry's mode byte is the position of the tile's mode in this tuple.
TILE_MODES = ("raw", "predictive", "palette", "wavelet")
# The modes that follow them, in version 3 containers only (read through the private module).
EXTENDED_TILE_MODES = ("dense",)
# Every mode name the package reads, by its byte.
ALL_TILE_MODES = TILE_MODES + EXTENDED_TILE_MODES
# Every container version the package reads.
FORMAT_VERSIONS = (FORMAT_VERSION, EXTENDED_FORMAT_VERSION)

# The first bytes of every container this package reads: the magic and the version.
SIGNATURE = MAGIC + bytes((FORMAT_VERSION,))

# magic, version, flags, bit depth, channels, width, height, tile size, metadata
# size, tile count.
HEADER = struct.Struct("<4sBBBBIIHII")
ENTRY = np.dtype(
    [
        ("x", "<u2"),
        ("y", "<u2"),
        ("width", "<u2"),
        ("height", "<u2"),
        ("mode", "u1"),
        ("entropy", "u1"),
        ("layers", "u1"),
        ("reserved", "u1"),
        ("offset", "<u8"),
        ("size", "<u4"),
        ("raw_size", "<u4"),
        ("checksum", "<u4"),
    ]
)
assert HEADER.size == HEADER_SIZE and ENTRY.itemsize == ENTRY_SIZE
# The index entries as the package holds them once read, for wide indexes: x and y as
# pixel positions, which may exceed two bytes there.
WIDE_ENTRY = np.dtype([(name, "<u4" if name in ("x", "y") else ENTRY.fields[name][0]) for name in ENTRY.names])


def is_wide(version: int, flags: int) -> bool:
    """Whether a container's index entries hold grid cells rather than pixel positions."""
    return version == EXTENDED_FORMAT_VERSION and bool(flags & FLAG_WIDE_INDEX)


def needs_wide_index(width: int, height: int) -> bool:
    """Whether an image is written with a wide index (and so as version 3)."""
    return width > MAX_SIDE or height > MAX_SIDE


def grid_fits(width: int, height: int, tile_size: int) -> bool:
    """Whether a width x height grid of tile_size tiles stays within the tile-count cap
    and the column and row numbers of a wide index."""
    columns, rows = -(-width // tile_size), -(-height // tile_size)
    return columns <= MAX_WIDE_GRID_CELLS and rows <= MAX_WIDE_GRID_CELLS and columns * rows <= MAX_TILES


def check_grid(width: int, height: int, tile_size: int) -> None:
    """Refuses (ValueError) an image whose tile grid is too large, naming the smallest
    power-of-two tile size that fits."""
    if grid_fits(width, height, tile_size):
        return
    columns, rows = -(-width // tile_size), -(-height // tile_size)
    sizes = (MIN_TILE_SIZE << shift for shift in range((MAX_TILE_SIZE // MIN_TILE_SIZE).bit_length()))
    fitting = next((size for size in sizes if grid_fits(width, height, size)), None)
    advice = f"choose tile_size={fitting} or larger" if fitting else "no tile size fits: write the image in parts"
    raise ValueError(
        f"a {width} x {height} image at tile_size={tile_size} makes {columns:,} x {rows:,} tiles, above the limit "
        f"of {MAX_TILES:,} tiles and {MAX_WIDE_GRID_CELLS:,} a side: {advice}"
    )
