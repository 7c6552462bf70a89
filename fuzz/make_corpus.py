"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Seeds are real encodes of skimage.data images at every preset, codec and mode, laid
out in each target's input format (see the comment at the top of each target), and the
hand-built hostile inputs of tests/python/hostile.py: containers with valid checksums
whose tiles share or overlap payloads or claim large raw sizes, wavelet headers with
extreme padding and levels, and lossy streams of concatenated layers.
Needs qorv_v2_cpp and qorv_cpp on PYTHONPATH (the Makefile sets it) and zstandard.

    python fuzz/make_corpus.py [output directory]
"""

import hashlib
import itertools
import lzma
import struct
import sys
from pathlib import Path

import numpy as np
import skimage.color
import skimage.data
import zstandard

import qorv_cpp
import qorv_v2_cpp as q

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
import hostile  # noqa: E402

PRESETS = ("Fast", "Balanced", "Extreme")
CODECS = ("auto", "raw", "predictive", "palette", "wavelet")


def gray16():
    return (skimage.color.rgb2gray(skimage.data.hubble_deep_field()[:40, :36]) * 65535).astype(np.uint16)


# (name, pixels, bit depth); small crops keep seeds short, which keeps fuzzing fast.
IMAGES = [
    ("gray8", skimage.data.camera()[100:140, 200:236], 8),
    ("rgb8", skimage.data.astronaut()[:34, 100:140], 8),
    ("rgba8", skimage.data.logo()[120:152, 100:140], 8),
    ("gray16", gray16(), 16),
    ("gray10", gray16() >> 6, 10),
    ("two16", np.dstack([gray16(), gray16()[::-1]]), 16),
]


def channels_of(image):
    return 1 if image.ndim == 2 else image.shape[2]


def encode(image, depth, preset, codec, lossless, tile_size):
    h, w = image.shape[:2]
    data, _ = q.encode_image(np.ascontiguousarray(image), w, h, channels_of(image), depth, quality=7,
                             lossless=lossless, preset=preset, codec=codec, tile_size=tile_size,
                             metadata=b"seed")
    return data


def tile_payloads(container):
    """(mode, width, height, raw payload) of every tile, after the entropy stage."""
    entries = q.inspect_container(container)["entries"]
    for _, _, width, height, mode, entropy, _, _, offset, size, raw_size, _ in entries:
        stored = container[offset:offset + size]
        raw = zstandard.ZstdDecompressor().decompress(stored, max_output_size=raw_size) if entropy else stored
        yield mode, width, height, raw


def wavelet_channels(payload):
    """(padded width, padded height, levels byte, packing, packed channel) of a wavelet payload."""
    ph, pw, levels, packing = struct.unpack_from("<HHBB", payload)
    at = 10
    while at < len(payload):
        (size,) = struct.unpack_from("<I", payload, at)
        yield pw, ph, levels, packing, payload[at + 4:at + 4 + size]
        at += 4 + size


class Corpus:
    def __init__(self, root):
        self.root = Path(root)
        self.counts = {}

    def add(self, target, data):
        folder = self.root / target
        folder.mkdir(parents=True, exist_ok=True)
        (folder / hashlib.sha1(data).hexdigest()).write_bytes(data)
        self.counts[target] = self.counts.get(target, 0) + 1


def container_seeds(corpus):
    for (_name, image, depth), preset, codec, lossless in itertools.product(IMAGES, PRESETS, CODECS, (True, False)):
        tile_size = 16 if preset == "Fast" else 32
        try:
            container = encode(image, depth, preset, codec, lossless, tile_size)
        except ValueError:
            continue
        h, w = image.shape[:2]
        corpus.add("parse_container", container)
        corpus.add("decode_image", bytes([0]) + struct.pack("<4H", 0, 0, 0, 0) + container)
        corpus.add("decode_image", bytes([6]) + struct.pack("<4H", w // 3, h // 2, w // 2, h // 3) + container)
        corpus.add("rewrite_metadata", bytes([0, 3]) + b"new" + container)
        channels = channels_of(image)
        bps = 1 if depth == 8 else 2
        for mode, tw, th, raw in tile_payloads(container):
            header = struct.pack("<HHBB", tw, th, channels, bps)
            if mode == 1:
                corpus.add("decode_predictive", header + raw)
            elif mode == 2:
                corpus.add("decode_palette", header + raw)
            elif mode == 3:
                corpus.add("decode_wavelet_tile", struct.pack("<HHBB", tw - 1, th - 1, channels - 1, bps - 1) + raw)
                for pw, ph, levels, packing, packed in wavelet_channels(raw):
                    flags = (1 if packing == 2 else 0) | ((levels & 0x7F) << 1)
                    corpus.add("unpack_coefficients", struct.pack("<BHH", flags, pw - 1, ph - 1) + packed)


# The 9/7 lifting factors, and the byte that picks each kernel of simd_codec_kernels.
LIFT97_FACTORS = (-1.586134342059924, -0.052980118572961, 0.882911075530934, 0.443506852043971)
ROWS, RECONSTRUCT, SEVERAL_ROWS, LIFT53, LIFT97, SCALE, SAMPLES, INTEGERS, INTERLEAVE, CRC, COLOUR, CONTEXTS = range(12)


def codec_kernel_seeds(corpus, plane, pixels, channels, bps, depth):
    """Rows, residual planes and lines of one image for each kernel of simd_codec_kernels."""
    h, w = plane.shape

    def add(kernel, *parts):
        corpus.add("simd_codec_kernels", bytes([kernel]) + b"".join(parts))

    rows = pixels[: 2 * w * channels * bps]
    add(ROWS, rows)
    kinds = bytes(range(4)) * 4
    add(RECONSTRUCT, bytes([channels - 1, bps - 1]), kinds[:channels], pixels[: 3 * w * channels * bps])
    for selector, rows_at_once in ((0, 2), (1, 4)):  # a pair, a quad
        add(SEVERAL_ROWS, bytes([selector, channels - 1, bps - 1]), kinds[1 : 1 + rows_at_once * channels],
            pixels[: (rows_at_once + 1) * w * channels * bps])
    for reversible, levels in ((True, 3), (False, 2)):
        coefficients = np.asarray(q.wavelet_forward(plane.tobytes(), w, h, bps, reversible, levels, 1.0), dtype="<i8")
        add(INTEGERS, bytes([bps - 1]), struct.pack("<d", 7.5), coefficients[: 3 * w].tobytes())
        if reversible:
            for step in range(4):
                add(LIFT53, bytes([step]), (coefficients[: 3 * w].astype("<i4") << 2).tobytes())
    line = plane[:3].astype("<f8").ravel() - (1 << (depth - 1))
    for factor in LIFT97_FACTORS:
        add(LIFT97, struct.pack("<d", factor), line.tobytes())
    add(SCALE, bytes([1]), struct.pack("<d", 1.230174104914001), line.tobytes())
    add(SAMPLES, bytes([(8, 10, 16).index(depth)]), (line * 1.0001 + (1 << (depth - 1)) + 0.5).tobytes())
    add(INTERLEAVE, line.tobytes())
    # Two rows of zigzagged residuals: the image's differences along its rows.
    residuals = np.diff(plane[:2].astype(np.int64), axis=1, prepend=0)
    add(CONTEXTS, (np.abs(residuals) * 2).clip(0, 65535).astype("<u2").tobytes())
    add(CRC, struct.pack("<I", 0xFFFFFFFF), pixels[:300])
    if bps == 1 and channels >= 3:
        add(COLOUR, bytes([channels - 3, 0]), pixels[: 2 * w * channels])


def kernel_seeds(corpus):
    for _name, image, depth in IMAGES:
        h, w = image.shape[:2]
        channels = channels_of(image)
        bps = 1 if depth == 8 else 2
        pixels = np.ascontiguousarray(image).tobytes()
        header = struct.pack("<HHBB", w, h, channels, bps)
        corpus.add("decode_predictive", header + q.encode_predictive(pixels, w, h, channels, bps))
        palette = q.encode_palette(pixels, w, h, channels, bps)
        if palette:
            corpus.add("decode_palette", header + palette)
        plane = np.ascontiguousarray(image if image.ndim == 2 else image[:, :, 0])
        for reversible, levels in ((True, 3), (False, 2), (False, 5)):
            quantizer = 1.0 if reversible else 3.5
            coefficients = q.wavelet_forward(plane.tobytes(), w, h, bps, reversible, levels, quantizer)
            flags = (1 if reversible else 0) | 2 | 4
            corpus.add("wavelet_inverse", struct.pack("<BBBHd", flags, levels, bps, w, quantizer)
                       + np.asarray(coefficients, dtype="<i8").tobytes())
        if depth == 8:
            corpus.add("simd_kernels", bytes([1]) + pixels[: 4 * w * channels])
        codec_kernel_seeds(corpus, plane, pixels, channels, bps, depth)
        for mode in (0, 2 << 2, 3 << 2, 4 << 2 | 32):
            depth_bits = {8: 0, 10: 1, 16: 2}[depth]
            corpus.add("encode_roundtrip", bytes([w - 1, h - 1, channels - 1, mode | depth_bits, 6, 1]) + pixels)


def v1_seeds(corpus):
    rgb = skimage.data.astronaut()[:48, :64].astype(np.float32)
    for chans, quality, bit10 in ((3, 15, False), (1, 4, True), (2, 9, False)):
        planes = np.ascontiguousarray(np.moveaxis(rgb, 2, 0))
        h, w = planes.shape[1:]
        stream = qorv_cpp.c_encode_lossy(planes, chans, quality, "Fast", {"bit10": 1} if bit10 else {})
        at, layers = 1, []
        for _ in range(3):
            (size,) = struct.unpack_from("<I", stream, at)
            layers.append(lzma.decompress(stream[at + 4:at + 4 + size]))
            at += 4 + size
        control = (quality << 4) | (1 if bit10 else 0)
        lengths = struct.pack("<3H", *(len(layer) for layer in layers))
        corpus.add("v1_reconstruct", struct.pack("<HHBB", w, h, chans, control) + lengths + b"".join(layers))
        corpus.add("v1_reconstruct", struct.pack("<HHBB", w, h, chans, control | 2) + lengths + layers[2][:512])


def hostile_seeds(corpus):
    zstd_tile = hostile.zstd(bytes(256))
    containers = [
        hostile.wavelet_bomb(64),
        hostile.checksum_bomb(64, padding=4096),
        hostile.overlapping(64, size=1000),
        hostile.overlapping(64, size=256),
        hostile.raw_size_bomb(2),
        hostile.shared(64, 48, 16, hostile.RAW, 1, zstd_tile + hostile.zstd(b"") * 20, raw_size=256),
        hostile.shared(48, 48, 16, hostile.PALETTE, 1, hostile.zstd(bytes(100), content_size=False),
                       raw_size=1 << 20),
        hostile.shared(40, 40, 16, hostile.WAVELET, 0, hostile.wavelet_payload(32, 32, 2, levels=0x88),
                       channels=2, bit_depth=10),
    ]
    for container in containers:
        corpus.add("parse_container", container)
        for flags in (0, 4, 6):
            corpus.add("decode_image", bytes([flags]) + struct.pack("<4H", 0, 0, 20, 20) + container)
        corpus.add("rewrite_metadata", bytes([0, 3]) + b"new" + container)
    for side, padded, channels, levels in ((16, 256, 16, 0x80), (1, 2, 1, 0x81), (16, 32, 3, 0x88), (5, 7, 1, 0x7F),
                                           (255, 256, 1, 0x03)):
        payload = hostile.wavelet_payload(padded, padded, channels, levels=levels)
        corpus.add("decode_wavelet_tile", struct.pack("<HHBB", side - 1, side - 1, channels - 1, 0) + payload)
    for streams in (1, 3):
        corpus.add("v1_reconstruct", hostile.lzma_bomb(4096, streams))


def dense_seeds(corpus):
    """Dense tile payloads behind their geometry prefix, and whole extended containers."""
    import _qorv_decode

    for (_name, image, depth), max_error in itertools.product(IMAGES, (0, 3)):
        h, w = image.shape[:2]
        channels = channels_of(image)
        container, _ = _qorv_decode.encode_dense(np.ascontiguousarray(image), w, h, channels, depth,
                                                 max_error=max_error, tile_size=16)
        corpus.add("decode_dense", bytes([1]) + container)
        corpus.add("decode_dense", bytes([3]) + container)
        entries = struct.unpack_from("<I", container, 22)[0]
        index = 26 + struct.unpack_from("<I", container, 18)[0]
        for i in range(entries):
            tw, th, mode = struct.unpack_from("<HHB", container, index + 32 * i + 4)
            offset, size = struct.unpack_from("<QI", container, index + 32 * i + 12)
            if mode == 4:
                prefix = struct.pack("<BHHBB", 0, tw - 1, th - 1, channels - 1, (8, 10, 16).index(depth))
                corpus.add("decode_dense", prefix + container[offset:offset + size])


def wide_seeds(corpus):
    """Containers wider than 65,535 pixels (a wide index), plain and Dense, whole."""
    import _qorv_decode

    ramp = (np.arange(70001 * 2, dtype=np.uint32).reshape(2, 70001) // 300 % 256).astype(np.uint8)
    for tile_size, dense in ((256, False), (128, True)):
        container, _ = _qorv_decode.encode(ramp, 70001, 2, 1, 8, preset="Fast", tile_size=tile_size, dense=dense)
        corpus.add("parse_container", container)
        corpus.add("decode_dense", bytes([1]) + container)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else Path(__file__).parent / "corpus"
    corpus = Corpus(root)
    container_seeds(corpus)
    kernel_seeds(corpus)
    v1_seeds(corpus)
    hostile_seeds(corpus)
    dense_seeds(corpus)
    wide_seeds(corpus)
    for target, count in sorted(corpus.counts.items()):
        print(f"{target}: {count} seeds")


if __name__ == "__main__":
    main()
