"""The QOR2 container's named numbers, the one place the package takes them from.

Each name here with a twin in the native ``src/v2/format.hpp`` (``kHeaderSize`` is
``HEADER_SIZE``) holds the same value; ``tests/python/test_format.py`` checks that.
All numbers in a container are little-endian::

    header  0 magic "QOR2" | 4 version | 5 flags | 6 bit_depth | 7 channels | 8 width u32
            12 height u32 | 16 tile_size u16 | 18 metadata_size u32 | 22 count u32
    then    metadata_size bytes of metadata, count entries of 32 bytes, the payloads
    entry   0 x u16 | 2 y u16 | 4 width u16 | 6 height u16 | 8 mode | 9 entropy | 10 layers
            11 reserved | 12 offset u64 | 20 size u32 | 24 raw_size u32 | 28 checksum u32
"""

from __future__ import annotations

import struct

import numpy as np

MAGIC = b"QOR2"
FORMAT_VERSION = 2
# Containers holding Dense tiles; read only through the package's private module.
EXTENDED_FORMAT_VERSION = 3
HEADER_SIZE = 26
ENTRY_SIZE = 32

# Header flag bits.
FLAG_LOSSLESS = 1
FLAG_COLOR_DECORRELATED = 2

MIN_CHANNELS = 1
MAX_CHANNELS = 16
MIN_TILE_SIZE = 16
MAX_TILE_SIZE = 256
BIT_DEPTHS = (8, 10, 16)
# Widest and tallest image the encoder takes.
MAX_SIDE = 65535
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
