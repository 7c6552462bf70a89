"""Hostile inputs that once made the native decoders spend far more memory or time than
their size and their output justify; each is rebuilt by tests/python/hostile.py with
valid checksums. The budget itself (work counters) is checked by tests/native/test_budget.cpp
and the fuzz targets; peak memory by test_memory.py."""

import lzma
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import hostile
import qorv_cpp
import qorv_v2_cpp as q
from hostile import PALETTE, PREDICTIVE, RAW, WAVELET

# ---- wavelet padding ------------------------------------------------------------------------

@pytest.mark.parametrize("side, padded, levels, accepted", [
    (16, (256, 256), 0x80, False),   # the plane bomb: 256 planes' worth of work per tile
    (16, (33, 16), 0x80, False),
    (16, (32, 32), 0x80, True),      # twice each side
    (16, (16, 16), 0x88, True),      # more levels than the plane allows
    (16, (24, 20), 0x02, True),      # not powers of two
    (1, (2, 2), 0x81, True),         # a side of 1 pads to 2
    (1, (4, 2), 0x81, False),
    (12, (16, 16), 0x82, True),
])
def test_wavelet_padding_at_most_twice_the_tile(side, padded, levels, accepted):
    payload = hostile.wavelet_payload(*padded, channels=1, levels=levels)
    data = hostile.shared(side, side, 16, WAVELET, 0, payload)
    if accepted:
        assert q.decode_image(data)["pixels"] == bytes(side * side)
    else:
        with pytest.raises(ValueError, match="^invalid wavelet dimensions$"):
            q.decode_image(data)


# ---- shared and overlapping payload ranges ---------------------------------------------------

def test_shared_ranges_decode_and_rewrite_keeps_them_shared():
    data = hostile.checksum_bomb(64, padding=100_000)
    assert q.decode_image(data)["pixels"] == bytes(64 * 64)
    rewritten = q.rewrite_metadata(data, b"new")
    assert len(rewritten) <= len(data) + 3
    entries = q.inspect_container(rewritten)["entries"]
    assert len({(e[8], e[9]) for e in entries}) == 1
    assert q.decode_image(rewritten)["pixels"] == bytes(64 * 64)


@pytest.mark.parametrize("call", [
    lambda data: q.decode_image(data),
    lambda data: q.decode_image(data, roi=(0, 0, 32, 16)),
    lambda data: q.rewrite_metadata(data, b""),
])
def test_overlapping_ranges_beyond_the_container_refused(call):
    data = hostile.overlapping(64, size=1000)
    q.inspect_container(data)  # still a well-formed container
    with pytest.raises(ValueError, match="^QORV v2 tile payloads overlap$"):
        call(data)


def test_overlap_counts_only_the_tiles_a_decode_touches():
    data = hostile.overlapping(64, size=256)
    # Two tiles' ranges fit in the container: a region of them decodes.
    assert q.decode_image(data, roi=(0, 0, 32, 16))["width"] == 32


# ---- raw sizes checked before anything is allocated ---------------------------------------

@pytest.mark.parametrize("mode, entropy, payload, raw_size, message", [
    (RAW, 1, hostile.zstd(bytes(256)), 300, "invalid zstd tile payload"),       # declares 256
    (RAW, 1, hostile.zstd(bytes(256), content_size=False), 1 << 20, "invalid raw tile length"),
    (PREDICTIVE, 1, hostile.zstd(bytes(100), content_size=False), 1 << 20, "invalid predictive payload"),
    (PALETTE, 1, hostile.zstd(bytes(100), content_size=False), 1 << 20, "invalid palette payload"),
    (WAVELET, 1, hostile.zstd(bytes(100), content_size=False), 1 << 20, "trailing wavelet tile data"),
    (RAW, 0, bytes(300), 300, "invalid raw tile length"),
    # A frame of the right size followed by a long run of data frames that hold nothing.
    (RAW, 1, hostile.zstd(bytes(256)) + hostile.zstd(b"") * 200, 256, "invalid zstd tile payload"),
], ids=["declared", "raw", "predictive", "palette", "wavelet", "stored", "empty-frames"])
def test_claimed_raw_size_refused_with_the_mode_message(mode, entropy, payload, raw_size, message):
    data = hostile.shared(16, 16, 16, mode, entropy, payload, raw_size=raw_size)
    with pytest.raises(ValueError, match=f"^{message}$"):
        q.decode_image(data)


def test_region_away_from_a_damaged_tile_decodes():
    good = hostile.zstd(bytes(256))
    bad = hostile.zstd(b"x", content_size=False)
    data = hostile.container(32, 16, 16, [(RAW, 1, 0, len(good), 256), (WAVELET, 1, len(good), len(bad), 1 << 20)],
                             good + bad)
    assert len(q.inspect_container(data)["entries"]) == 2
    assert q.decode_image(data, roi=(0, 0, 16, 16))["pixels"] == bytes(256)
    with pytest.raises(ValueError, match="^trailing wavelet tile data$"):
        q.decode_image(data)


# ---- single-tile decoders and the first-generation module ------------------------------------

@pytest.mark.parametrize("channels, bps, expected", [(1, 0, b""), (0, 3, None), (1, 3, None), (1, 255, None)])
def test_palette_bytes_per_sample(channels, bps, expected):
    payload = b"\x01\x00" + bytes(channels * bps) + bytes(16)
    if expected is None:
        with pytest.raises(RuntimeError, match="^invalid palette payload$"):
            q.decode_palette(payload, 4, 4, channels, bps)
    else:
        assert q.decode_palette(payload, 4, 4, channels, bps) == expected


def lossy_layers(values):
    """Layers of a 16 x 16 single-channel image, each `values` int16 values long."""
    return [bytes(2 * n) for n in values]


NEEDED = (16, 48, 192)  # values of layers 0, 1 and 2 for one 16 x 16 channel


@pytest.mark.parametrize("layers, error", [
    # Accepted: extra values and an odd trailing byte, concatenated streams, bytes after the last stream.
    ([lzma.compress(raw + b"\x07") for raw in lossy_layers(NEEDED)], None),
    ([lzma.compress(raw[:10]) + lzma.compress(raw[10:]) for raw in lossy_layers(NEEDED)], None),
    ([lzma.compress(raw) + b"junk" for raw in lossy_layers(NEEDED)], None),
    # Refused: a layer past the cap, alone or spread over concatenated streams.
    ([lzma.compress(bytes(2 << 20))] * 3, ValueError),
    ([lzma.compress(bytes(600_000)) * 2] * 3, ValueError),
    # The integrity check still runs on every stream read.
    ([lzma.compress(bytes(32))[:-1]] * 3, lzma.LZMAError),
], ids=["longer", "concatenated", "trailing", "too-large", "too-large-concatenated", "truncated"])
def test_lossy_layers_decompressed_with_a_cap(layers, error):
    stream = hostile.lossy_stream(layers)
    if error is None:
        assert (qorv_cpp.c_decode_lossy(stream, 16, 16, 1, {}) == 0).all()
    else:
        with pytest.raises(error):
            qorv_cpp.c_decode_lossy(stream, 16, 16, 1, {})


def test_load_file_refuses_a_fifo_without_blocking(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    # In a child process: a regression blocks in open() and fails by the timeout.
    code = textwrap.dedent(f"""
        import qorv_cpp
        try:
            qorv_cpp.c_load_file({str(fifo)!r})
        except RuntimeError as error:
            print(error)
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, check=True)
    assert result.stdout.strip() == "Could not open file for reading."


def test_lossy_10_bit_samples_stay_within_range():
    rng = np.random.default_rng(3)
    pixels = rng.integers(0, 1024, (64, 64), dtype=np.uint16)
    data, _ = q.encode_image(pixels, 64, 64, 1, 10, quality=8, lossless=False, preset="Balanced", codec="wavelet",
                             tile_size=64)
    decoded = np.frombuffer(q.decode_image(data)["pixels"], np.uint16)
    assert decoded.max() == 1023
    # What qorv decodes it can encode again.
    q.encode_image(decoded, 64, 64, 1, 10, quality=8, lossless=True, preset="Fast", codec="auto", tile_size=64)
