"""Hand-built hostile inputs: QOR2 containers whose index entries are crafted but whose
checksums are all valid, and first-generation lossy streams. Shared by the regression
tests (test_bounded.py, test_zarr.py), the fuzz seeds (fuzz/make_corpus.py,
fuzz/chunk_codecs_fuzz.py) and the budget figures (bench/hostile.py,
bench/hostile_chunks.py)."""

import lzma
import struct
import zlib

import zstandard

HEADER = struct.Struct("<4sBBBBIIHII")
ENTRY = struct.Struct("<HHHHBBBBQIII")
WAVELET_HEADER = struct.Struct("<HHBBf")
SKIPPABLE_MAGIC = 0x184D2A50
RAW, PREDICTIVE, PALETTE, WAVELET = range(4)


def container(width, height, tile_size, tiles, blob, *, channels=1, bit_depth=8, metadata=b""):
    """A container of the exact tile grid; `tiles` holds one (mode, entropy, offset, size,
    raw_size) per cell in raster order, offsets into `blob`, which follows the index."""
    columns = -(-width // tile_size)
    assert len(tiles) == columns * -(-height // tile_size)
    start = HEADER.size + len(metadata) + ENTRY.size * len(tiles)
    out = [HEADER.pack(b"QOR2", 2, 0, bit_depth, channels, width, height, tile_size, len(metadata), len(tiles)),
           metadata]
    checksums = {}  # each shared range's checksum once
    for i, (mode, entropy, offset, size, raw_size) in enumerate(tiles):
        x, y = i % columns * tile_size, i // columns * tile_size
        if (offset, size) not in checksums:
            checksums[offset, size] = zlib.crc32(blob[offset:offset + size])
        checksum = checksums[offset, size]
        out.append(ENTRY.pack(x, y, min(tile_size, width - x), min(tile_size, height - y), mode, entropy, 1, 0,
                              start + offset, size, raw_size, checksum))
    return b"".join(out) + blob


def shared(width, height, tile_size, mode, entropy, payload, raw_size=None, **kwargs):
    """Every tile of the grid points at the same payload."""
    cells = -(-width // tile_size) * -(-height // tile_size)
    raw_size = len(payload) if raw_size is None else raw_size
    return container(width, height, tile_size, [(mode, entropy, 0, len(payload), raw_size)] * cells, payload,
                     **kwargs)


def zstd(data, content_size=True):
    return zstandard.ZstdCompressor(write_content_size=content_size).compress(data)


def skippable(size):
    return struct.pack("<II", SKIPPABLE_MAGIC, size) + bytes(size)


def wavelet_payload(padded_height, padded_width, channels, levels=0x80, packing=2):
    """A wavelet tile payload whose coefficients are all zero."""
    return WAVELET_HEADER.pack(padded_height, padded_width, levels, packing, 1.0) + bytes(4 * channels)


def wavelet_bomb(side, channels=16):
    """16 x 16 tiles that each claim `channels` 256 x 256 planes (74 bytes, shared)."""
    return shared(side, side, 16, WAVELET, 0, wavelet_payload(256, 256, channels), channels=channels)


def checksum_bomb(side, padding):
    """One zstd frame of a raw 16 x 16 tile followed by a skippable frame of `padding`
    bytes, shared by every tile."""
    return shared(side, side, 16, RAW, 1, zstd(bytes(256)) + skippable(padding), raw_size=256)


def overlapping(side, size):
    """Every tile's range starts one byte after the previous one's, all `size` long."""
    cells = (side // 16) ** 2
    return container(side, side, 16, [(RAW, 0, i, size, size) for i in range(cells)], bytes(size + cells))


def raw_size_bomb(tiles, raw_size=64 << 20):
    """256 x 256 tiles of 16 channels at 16 bits whose zstd frames (no declared size)
    fail after the decoder made room for `raw_size` bytes."""
    frame = zstd(b"\x01" * 100, content_size=False)
    return shared(256, 256 * tiles, 256, WAVELET, 1, frame, raw_size=raw_size, channels=16, bit_depth=16)


def side_claim(channels=4, side=16384):
    """About 131 KB: 256 x 256 tiles of `channels` 8-bit channels sharing one zstd frame of
    zeros, a `side` x `side` image (1 GiB for 4 channels) where a small one is expected."""
    tile = 256 * 256 * channels
    return shared(side, side, 256, RAW, 1, zstd(bytes(tile)), raw_size=tile, channels=channels)


def lossy_stream(layers, quality=8):
    """A first-generation lossy stream of already compressed layers."""
    out = bytes([quality << 4 | 9])
    for layer in layers:
        out += struct.pack("<I", len(layer)) + layer
    return out


def lzma_bomb(size, streams=1):
    """Three layers, each `streams` concatenated xz streams of `size` zero bytes."""
    layer = lzma.compress(bytes(size)) * streams
    return lossy_stream([layer] * 3)


def shared_zeros(width, height, tile_size, channels, bit_depth=8):
    """An image of zeros whose tiles all share one raw zstd payload of a whole tile: a
    few KB of index that claims width x height x channels samples."""
    sample_bytes = 1 if bit_depth == 8 else 2
    raw_size = tile_size * tile_size * channels * sample_bytes
    columns, rows = -(-width // tile_size), -(-height // tile_size)
    if width % tile_size == 0 and height % tile_size == 0:
        return shared(width, height, tile_size, RAW, 1, zstd(bytes(raw_size)), raw_size=raw_size,
                      channels=channels, bit_depth=bit_depth)
    # Cut tiles at the edges hold fewer samples: one payload per distinct tile geometry.
    payloads, tiles, blob = {}, [], b""
    for row in range(rows):
        for column in range(columns):
            w, h = min(tile_size, width - column * tile_size), min(tile_size, height - row * tile_size)
            if (w, h) not in payloads:
                payload = zstd(bytes(w * h * channels * sample_bytes))
                payloads[w, h] = (len(blob), len(payload))
                blob += payload
            offset, size = payloads[w, h]
            tiles.append((RAW, 1, offset, size, w * h * channels * sample_bytes))
    return container(width, height, tile_size, tiles, blob, channels=channels, bit_depth=bit_depth)


def damaged(data, tile):
    """`data` with the stored checksum of entry `tile` changed (its payload intact)."""
    at = HEADER.size + struct.unpack_from("<I", data, 18)[0] + ENTRY.size * tile + 28
    out = bytearray(data)
    out[at] ^= 0xFF
    return bytes(out)
