"""qorv against the codecs users would otherwise pick, in one run on one machine.

For every image class of a corpus of real images (8-bit photos, 8-bit grey photos,
few-colour artwork, 16-bit grey) it measures bits per pixel, encode MB/s and decode MB/s
(raw pixel bytes per second, median of several runs, each round trip verified before any
figure is kept) for qorv (every preset lossless, Balanced lossy at qualities 5 and 9; one
thread and automatic threads) and for the peers through imagecodecs (PNG, QOI, WebP
lossless, JPEG XL lossless, JPEG 2000 lossless, Zstandard alone on the raw samples, a plain
copy), single-threaded and threaded where the peer supports it.

For every qorv run it also times the bounds of its stages: Zstandard alone (the same library
qorv links) compressing the same pre-entropy tile payloads at the preset's level and
decompressing the stored frames, and a plain copy of the pixels. For each preset it breaks a
one-thread decode of the 8-bit photos into its stages (checksum, Zstandard, predictive or
palette reconstruction, wavelet transform, the rest: coefficient unpacking and placing the
pixels, and a plain copy of the output for scale).

With numcodecs and zarr installed it also writes and reads a zarr array of every image
(chunks of 512 x 512) with the qorv zarr codec, zarr's default of Zstandard through Blosc,
and imagecodecs' numcodecs PNG and lossless JPEG XL codecs: bytes on disk, write and read
MB/s, each array read back and compared before any figure is kept.

On the 8-bit photos it also draws rate–distortion curves: qorv lossy (Balanced, qualities 2
to 9) against JPEG, WebP lossy, JPEG 2000 9/7 and JPEG XL lossy, with bits per pixel, PSNR,
encode and decode MB/s per setting (one thread), and the bits each needs at equal PSNR
where both curves reach it.

Writes docs/benchmarks.md, docs/benchmarks.png (bits per pixel against encode and decode
speed with the Pareto front marked) and docs/benchmarks_lossy.png (PSNR against bits per
pixel), and prints a one-screen summary.

    python bench/peers.py [--repeats N] [--out-dir DIR] [--smoke]
"""

import argparse
import ctypes
import ctypes.util
import os
import platform
import shutil
import statistics
import struct
import sys
import tempfile
import time
from dataclasses import dataclass, field

import dense as dense_bench  # bench/dense.py: the high-bit-depth corpus and the Dense entries
import imagecodecs
import numpy as np
import skimage.color
import skimage.data
import skimage.filters

import qorv_v2_cpp as q

PRESET_LEVEL = {"Fast": 3, "Balanced": 9, "Extreme": 19}
TILE_SIZE = 256
MIN_RUNS = 3
RUN_BUDGET = 2.0  # seconds of repeated timing per measurement beyond the minimum runs


# ---------------------------------------------------------------------------------------
# Corpus


@dataclass
class Image:
    name: str
    pixels: np.ndarray  # height x width (x channels), uint8 or uint16
    bit_depth: int

    def __post_init__(self):
        self.pixels = np.ascontiguousarray(self.pixels)

    @property
    def channels(self):
        return 1 if self.pixels.ndim == 2 else self.pixels.shape[2]

    @property
    def count(self):
        return self.pixels.shape[0] * self.pixels.shape[1]


def gray16(image):
    return np.round(skimage.color.rgb2gray(image) * 65535).astype(np.uint16)


def blurred16(image, sigma):
    return np.round(skimage.filters.gaussian(image.astype(float) / 255, sigma=sigma) * 65535).astype(np.uint16)


def corpus(smoke):
    d = skimage.data
    if smoke:
        return {
            "photo8": [Image("astronaut crop", d.astronaut()[:128, :160], 8)],
            "artwork": [Image("logo crop", d.logo()[100:200, 100:220], 8)],
            "gray16": [Image("moon crop 16-bit", blurred16(d.moon()[:96, :128], 1.0), 16)],
        }
    wheel = (d.colorwheel() // 64 * 64).astype(np.uint8)
    classes = {
        "photo8": [Image("astronaut", d.astronaut(), 8), Image("coffee", d.coffee(), 8),
                   Image("chelsea", d.chelsea(), 8), Image("rocket", d.rocket(), 8)],
        "photo8 large (16 tiles)": [Image("hubble_deep_field", d.hubble_deep_field(), 8)],
        "gray8": [Image("camera", d.camera(), 8), Image("moon", d.moon(), 8), Image("coins", d.coins(), 8),
                  Image("grass", d.grass(), 8)],
        "artwork": [Image("logo (RGBA)", d.logo(), 8), Image("colorwheel posterised", wheel, 8),
                    Image("text", d.text(), 8), Image("page", d.page(), 8)],
        "gray16": [Image("hubble grey 16-bit", gray16(d.hubble_deep_field()[:512, :512]), 16),
                   Image("moon blurred 16-bit", blurred16(d.moon(), 1.0), 16),
                   Image("camera blurred 16-bit", blurred16(d.camera(), 0.7), 16)],
    }
    return classes


# ---------------------------------------------------------------------------------------
# Zstandard through the library qorv links, so the bounds use the very same code


class Zstd:
    def __init__(self):
        path = ctypes.util.find_library("zstd") or "libzstd.so.1"
        lib = ctypes.CDLL(path)
        size_t = ctypes.c_size_t
        lib.ZSTD_compressBound.restype = size_t
        lib.ZSTD_compressBound.argtypes = [size_t]
        lib.ZSTD_createCCtx.restype = ctypes.c_void_p
        lib.ZSTD_createDCtx.restype = ctypes.c_void_p
        lib.ZSTD_compressCCtx.restype = size_t
        lib.ZSTD_compressCCtx.argtypes = [ctypes.c_void_p, ctypes.c_void_p, size_t, ctypes.c_void_p, size_t,
                                          ctypes.c_int]
        lib.ZSTD_decompressDCtx.restype = size_t
        lib.ZSTD_decompressDCtx.argtypes = [ctypes.c_void_p, ctypes.c_void_p, size_t, ctypes.c_void_p, size_t]
        lib.ZSTD_isError.restype = ctypes.c_uint
        lib.ZSTD_isError.argtypes = [size_t]
        lib.ZSTD_versionString.restype = ctypes.c_char_p
        lib.ZSTD_CCtx_setParameter.restype = size_t
        lib.ZSTD_CCtx_setParameter.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        lib.ZSTD_compress2.restype = size_t
        lib.ZSTD_compress2.argtypes = [ctypes.c_void_p, ctypes.c_void_p, size_t, ctypes.c_void_p, size_t]
        self.lib = lib
        self.cctx = lib.ZSTD_createCCtx()
        self.dctx = lib.ZSTD_createDCtx()
        self.version = lib.ZSTD_versionString().decode()

    def compress(self, data, level, workers=0):
        source, size = _input(data)
        out = bytearray(self.lib.ZSTD_compressBound(size))
        if workers:
            # 100: compression level, 400: worker threads (multi-threaded frame compression).
            self.lib.ZSTD_CCtx_setParameter(self.cctx, 100, level)
            self.lib.ZSTD_CCtx_setParameter(self.cctx, 400, workers)
            n = self.lib.ZSTD_compress2(self.cctx, _address(out), len(out), source, size)
            self.lib.ZSTD_CCtx_setParameter(self.cctx, 400, 0)
        else:
            n = self.lib.ZSTD_compressCCtx(self.cctx, _address(out), len(out), source, size, level)
        if self.lib.ZSTD_isError(n):
            raise RuntimeError("zstd compression failed")
        return bytes(out[:n])

    def decompress(self, frame, size, out=None):
        out = bytearray(size) if out is None else out
        source, length = _input(frame)
        n = self.lib.ZSTD_decompressDCtx(self.dctx, _address(out), size, source, length)
        if self.lib.ZSTD_isError(n) or n != size:
            raise RuntimeError("zstd decompression failed")
        return out


def _input(data):
    """A pointer ctypes accepts for bytes or a contiguous numpy array, and the byte length."""
    if isinstance(data, np.ndarray):
        assert data.flags.c_contiguous
        return data.ctypes.data, data.nbytes
    return bytes(data), len(data)


def _address(buffer):
    return ctypes.addressof((ctypes.c_char * len(buffer)).from_buffer(buffer)) if len(buffer) else None


ZSTD = None


# ---------------------------------------------------------------------------------------
# Settings: (encode, decode) pairs over an Image


@dataclass
class Setting:
    name: str
    family: str  # "qorv", "qorv lossy", "peer", "bound"
    threaded: bool
    encode: object  # Image -> bytes
    decode: object  # (bytes, Image) -> ndarray
    lossless: bool = True
    supports: object = lambda image: True
    preset: str = ""
    note: str = ""


def qorv_setting(preset, lossless, quality, threads):
    threads_label = "1 thread" if threads == 1 else "auto threads"
    kind = "lossless" if lossless else f"lossy q{quality}"

    def encode(image):
        data, _ = q.encode_image(image.pixels, image.pixels.shape[1], image.pixels.shape[0], image.channels,
                                 image.bit_depth, quality=quality, lossless=lossless, preset=preset, codec="auto",
                                 tile_size=TILE_SIZE, threads=threads)
        return data

    def decode(data, image):
        pixels = q.decode_image(data, threads=threads)["pixels"]
        return np.frombuffer(pixels, image.pixels.dtype).reshape(image.pixels.shape)

    return Setting(f"qorv {preset} {kind}, {threads_label}", "qorv" if lossless else "qorv lossy",
                   threads != 1, encode, decode, lossless=lossless, preset=preset)


def as_rgb(image):
    """WebP and QOI take only RGB(A); grey images are passed as three equal channels."""
    if image.channels == 1:
        return np.ascontiguousarray(np.repeat(image.pixels[:, :, None], 3, axis=2))
    return image.pixels


def from_rgb(decoded, image):
    return decoded[:, :, 0] if image.channels == 1 else decoded


def eight_bit_rgb_capable(image):
    return image.bit_depth == 8 and image.channels in (1, 3, 4)


def peer_settings(threads):
    t = threads  # worker count offered to the threaded peers
    png = [Setting(f"PNG level {level}", "peer", False,
                   lambda image, level=level: imagecodecs.png_encode(image.pixels, level=level),
                   lambda data, image: imagecodecs.png_decode(data)) for level in (1, 6, 9)]
    qoi = [Setting("QOI", "peer", False, lambda image: imagecodecs.qoi_encode(as_rgb(image)),
                   lambda data, image: from_rgb(imagecodecs.qoi_decode(data), image), supports=eight_bit_rgb_capable)]
    webp = [Setting(f"WebP lossless {label}", "peer", False,
                    lambda image, level=level, method=method: imagecodecs.webp_encode(
                        as_rgb(image), level=level, lossless=True, method=method),
                    lambda data, image: from_rgb(imagecodecs.webp_decode(data, hasalpha=image.channels == 4), image),
                    supports=eight_bit_rgb_capable)
            for label, level, method in (("fastest", 0, 0), ("default", 75, 4))]
    jxl = []
    for effort in (1, 3, 7):
        for workers in (1, t):
            jxl.append(Setting(
                f"JPEG XL lossless effort {effort}" + (f", {workers} threads" if workers > 1 else ""), "peer",
                workers > 1,
                lambda image, effort=effort, workers=workers: imagecodecs.jpegxl_encode(
                    image.pixels, lossless=True, effort=effort, numthreads=workers),
                lambda data, image, workers=workers: imagecodecs.jpegxl_decode(data, numthreads=workers)))
    j2k = [Setting("JPEG 2000 lossless" + (f", {workers} threads" if workers > 1 else ""), "peer", workers > 1,
                   lambda image, workers=workers: imagecodecs.jpeg2k_encode(
                       image.pixels, level=0, reversible=True, numthreads=workers),
                   lambda data, image, workers=workers: imagecodecs.jpeg2k_decode(data, numthreads=workers))
           for workers in (1, t)]
    zstd = []
    for level in (3, 9, 19):
        for workers in (0, t):
            zstd.append(Setting(
                f"zstd level {level} (raw samples)" + (f", {workers} threads" if workers else ""), "peer",
                workers > 0, lambda image, level=level, workers=workers: ZSTD.compress(image.pixels, level, workers),
                lambda data, image: np.frombuffer(ZSTD.decompress(data, image.pixels.nbytes),
                                                  image.pixels.dtype).reshape(image.pixels.shape)))
    copy = [Setting("plain copy", "bound", False, lambda image: image.pixels.tobytes(),
                    lambda data, image: np.frombuffer(bytearray(data), image.pixels.dtype).reshape(image.pixels.shape))]
    return png + qoi + webp + jxl + j2k + zstd + copy


def all_settings(smoke, threads):
    settings = []
    presets = ("Fast", "Balanced") if smoke else ("Fast", "Balanced", "Extreme")
    for preset in presets:
        for qorv_threads in (1, 0):
            settings.append(qorv_setting(preset, True, 10, qorv_threads))
    for quality in (5, 9):
        for qorv_threads in (1, 0):
            settings.append(qorv_setting("Balanced", False, quality, qorv_threads))
    peers = peer_settings(threads)
    if smoke:
        keep = ("PNG level 1", "QOI", "WebP lossless fastest", "JPEG XL lossless effort 1",
                "JPEG 2000 lossless", "zstd level 3 (raw samples)", "plain copy")
        peers = [s for s in peers if s.name in keep]
    return settings + peers


# ---------------------------------------------------------------------------------------
# Measurement


def median_seconds(work, runs, budget):
    times = []
    spent = 0.0
    while len(times) < runs or (spent < budget and len(times) < 15):
        start = time.perf_counter()
        work()
        elapsed = time.perf_counter() - start
        times.append(elapsed)
        spent += elapsed
    return statistics.median(times)


def psnr(a, b, peak):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return float("inf") if mse == 0 else 10 * np.log10(peak * peak / mse)


@dataclass
class Result:
    setting: Setting
    image: Image
    size: int
    encode_s: float
    decode_s: float
    psnr: float = float("inf")
    bound_zstd_encode_s: float = 0.0  # Zstandard alone on the pre-entropy tile payloads
    bound_zstd_decode_s: float = 0.0  # Zstandard alone on the stored frames
    bound_copy_s: float = 0.0  # copying the pixels
    tiles: int = 0


def qorv_bounds(data, preset, runs, budget):
    """Zstandard alone on the container's payloads at the preset level, and its frames' expansion."""
    info = q.inspect_container(data)
    frames = [(bytes(data[e[8]:e[8] + e[9]]), e[10]) for e in info["entries"] if e[5] == 1]
    outs = [bytearray(n) for _, n in frames]
    raws = [bytes(ZSTD.decompress(frame, n)) for frame, n in frames]
    level = PRESET_LEVEL[preset]
    encode = median_seconds(lambda: [ZSTD.compress(raw, level) for raw in raws], runs, budget)
    decode = median_seconds(lambda: [ZSTD.decompress(f, n, o) for (f, n), o in zip(frames, outs)], runs, budget)
    return encode, decode, len(info["entries"])


def measure(setting, image, runs, budget):
    data = setting.encode(image)
    decoded = setting.decode(data, image)
    assert decoded.shape == image.pixels.shape and decoded.dtype == image.pixels.dtype, setting.name
    peak = (1 << image.bit_depth) - 1
    quality = psnr(image.pixels, decoded, peak)
    if setting.lossless:
        assert np.array_equal(decoded, image.pixels), f"{setting.name}: round trip differs on {image.name}"
    else:
        assert quality > 25, f"{setting.name}: PSNR {quality:.1f} dB on {image.name}"
    encode_s = median_seconds(lambda: setting.encode(image), runs, budget)
    decode_s = median_seconds(lambda: setting.decode(data, image), runs, budget)
    result = Result(setting, image, len(data), encode_s, decode_s, quality)
    if setting.family.startswith("qorv"):
        result.bound_zstd_encode_s, result.bound_zstd_decode_s, result.tiles = qorv_bounds(
            data, setting.preset, runs, budget)
        target = np.empty_like(image.pixels)
        result.bound_copy_s = median_seconds(lambda: np.copyto(target, image.pixels), runs, budget)
    return result


@dataclass
class Totals:
    """Sizes and times of one setting, summed over images."""
    setting: object
    pixels: int = 0
    raw_bytes: int = 0
    size: int = 0
    encode_s: float = 0.0
    decode_s: float = 0.0

    @property
    def bpp(self):
        return 8 * self.size / self.pixels

    @property
    def encode_mbs(self):
        return self.raw_bytes / self.encode_s / 1e6

    @property
    def decode_mbs(self):
        return self.raw_bytes / self.decode_s / 1e6


@dataclass
class Row(Totals):
    """One setting over one image class: totals over the class's images."""
    zstd_encode_s: float = 0.0
    zstd_decode_s: float = 0.0
    copy_s: float = 0.0
    psnr: list = field(default_factory=list)
    images: int = 0

    def add(self, result):
        self.pixels += result.image.count
        self.raw_bytes += result.image.pixels.nbytes
        self.size += result.size
        self.encode_s += result.encode_s
        self.decode_s += result.decode_s
        self.zstd_encode_s += result.bound_zstd_encode_s
        self.zstd_decode_s += result.bound_zstd_decode_s
        self.copy_s += result.bound_copy_s
        self.psnr.append(result.psnr)
        self.images += 1


def run(classes, settings, runs, budget, progress):
    table = {}
    for class_name, images in classes.items():
        rows = []
        for setting in settings:
            supported = [image for image in images if setting.supports(image)]
            if not supported:
                continue
            row = Row(setting)
            for image in supported:
                row.add(measure(setting, image, runs, budget))
            if len(supported) < len(images):
                setting.note = "grey and 16-bit images not supported"
            rows.append(row)
            progress(f"{class_name:<24}{setting.name:<48}{row.bpp:8.3f}{row.encode_mbs:9.1f}{row.decode_mbs:9.1f}")
        table[class_name] = rows
    return table


# ---------------------------------------------------------------------------------------
# zarr arrays: the same images as chunked arrays on disk

ZARR_CHUNK = 512


def zarr_settings():
    """(name, create options) per codec, or [] without numcodecs and zarr. PNG and JPEG XL
    are numcodecs codecs, so their arrays use zarr's 2 format (compressor only)."""
    try:
        import imagecodecs.numcodecs as icn
        import zarr

        from qorv.zarr import QorvCodec
    except ImportError:
        return []
    icn.register_codecs(["imagecodecs_png", "imagecodecs_jpegxl"], verbose=False)
    return [
        ("qorv Fast (zarr 3 codec)", dict(serializer=QorvCodec(preset="Fast"), compressors=None)),
        ("qorv Balanced (zarr 3 codec)", dict(serializer=QorvCodec(preset="Balanced"), compressors=None)),
        ("zarr default: Blosc Zstandard", dict(compressors=zarr.codecs.BloscCodec(cname="zstd", clevel=5,
                                                                                   shuffle="shuffle"))),
        ("imagecodecs PNG (numcodecs)", dict(zarr_format=2, filters=None, compressors=icn.Png())),
        ("imagecodecs JPEG XL lossless effort 1 (numcodecs)",
         dict(zarr_format=2, filters=None, compressors=icn.Jpegxl(lossless=True, effort=1))),
    ]


@dataclass
class ZarrRow:
    name: str
    class_name: str
    pixels: int = 0
    raw_bytes: int = 0
    stored: int = 0
    write_s: float = 0.0
    read_s: float = 0.0

    @property
    def bpp(self):
        return 8 * self.stored / self.pixels

    @property
    def write_mbs(self):
        return self.raw_bytes / self.write_s / 1e6

    @property
    def read_mbs(self):
        return self.raw_bytes / self.read_s / 1e6


def folder_bytes(path):
    return sum(os.path.getsize(os.path.join(root, name)) for root, _, names in os.walk(path) for name in names
               if not name.startswith((".z", "zarr.json")))


def measure_zarr(name, options, image, folder, runs, budget):
    """Writes the image as a zarr array and reads it back; verifies, then times both."""
    import zarr

    path = os.path.join(folder, "array.zarr")
    chunks = (ZARR_CHUNK, ZARR_CHUNK) + image.pixels.shape[2:]

    def create():
        shutil.rmtree(path, ignore_errors=True)
        return zarr.create_array(path, shape=image.pixels.shape, chunks=chunks, dtype=image.pixels.dtype,
                                 **options)

    def write():
        create()[:] = image.pixels

    write()
    array = zarr.open_array(path, mode="r")
    assert np.array_equal(array[:], image.pixels), f"{name}: zarr round trip differs on {image.name}"
    stored = folder_bytes(path)
    read_s = median_seconds(lambda: array[:], runs, budget)
    write_s = median_seconds(write, runs, budget)
    return stored, write_s, read_s


def run_zarr(classes, runs, budget, progress):
    settings = zarr_settings()
    rows = []
    if not settings:
        return rows
    with tempfile.TemporaryDirectory(prefix="qorv-zarr-bench-") as folder:
        for class_name, images in classes.items():
            for name, options in settings:
                row = ZarrRow(name, class_name)
                for image in images:
                    stored, write_s, read_s = measure_zarr(name, options, image, folder, runs, budget)
                    row.pixels += image.count
                    row.raw_bytes += image.pixels.nbytes
                    row.stored += stored
                    row.write_s += write_s
                    row.read_s += read_s
                rows.append(row)
                progress(f"{class_name:<24}zarr {name:<43}{row.bpp:8.3f}{row.write_mbs:9.1f}{row.read_mbs:9.1f}")
    return rows


def zarr_table(rows):
    if not rows:
        return ["numcodecs and zarr are not installed (pip install 'qorv[zarr]'): no zarr figures."]
    lines = ["| class | codec | bytes on disk | bits/pixel | write MB/s | read MB/s |", "|---|---|---:|---:|---:|---:|"]
    for r in rows:
        lines.append(f"| {r.class_name} | {r.name} | {r.stored:,} | {r.bpp:.3f} | {r.write_mbs:.1f} | "
                     f"{r.read_mbs:.1f} |")
    return lines


# ---------------------------------------------------------------------------------------
# Lossy: rate–distortion on the 8-bit photos, one thread


LOSSY_CLASS = "photo8"


@dataclass
class LossySetting:
    codec: str  # the curve: "qorv", "JPEG", ...
    label: str  # the setting on it
    encode: object  # ndarray -> bytes
    decode: object  # bytes -> ndarray


def lossy_settings(smoke):
    def qorv_lossy(quality):
        def encode(pixels):
            h, w, c = pixels.shape
            data, _ = q.encode_image(pixels, w, h, c, 8, quality=quality, lossless=False, preset="Balanced",
                                     codec="auto", tile_size=TILE_SIZE, threads=1)
            return data

        def decode(data):
            return np.frombuffer(q.decode_image(data, threads=1)["pixels"], np.uint8)
        return LossySetting("qorv Balanced", f"quality {quality}", encode, decode)

    qualities = (2, 9) if smoke else range(2, 10)
    settings = [qorv_lossy(quality) for quality in qualities]
    pick = (lambda values: values[::len(values) - 1]) if smoke else (lambda values: values)
    for level in pick((50, 70, 80, 90, 95, 98)):
        settings.append(LossySetting("JPEG", f"quality {level}",
                                     lambda pixels, level=level: imagecodecs.jpeg8_encode(pixels, level=level),
                                     lambda data: imagecodecs.jpeg8_decode(data)))
    for level in pick((50, 70, 80, 90, 95, 100)):
        settings.append(LossySetting("WebP lossy", f"quality {level}",
                                     lambda pixels, level=level: imagecodecs.webp_encode(pixels, level=level,
                                                                                         lossless=False),
                                     lambda data: imagecodecs.webp_decode(data)))
    for level in pick((32, 35, 38, 41, 44, 47)):
        settings.append(LossySetting("JPEG 2000 9/7", f"{level} dB layer",
                                     lambda pixels, level=level: imagecodecs.jpeg2k_encode(
                                         pixels, level=level, reversible=False, numthreads=1),
                                     lambda data: imagecodecs.jpeg2k_decode(data, numthreads=1)))
    for distance in pick((3.0, 2.0, 1.0, 0.6, 0.3, 0.15)):
        settings.append(LossySetting("JPEG XL effort 3", f"distance {distance}",
                                     lambda pixels, distance=distance: imagecodecs.jpegxl_encode(
                                         pixels, distance=distance, effort=3, numthreads=1),
                                     lambda data: imagecodecs.jpegxl_decode(data, numthreads=1)))
    return settings


@dataclass
class LossyPoint(Totals):
    squared_error: float = 0.0
    samples: int = 0

    @property
    def psnr(self):
        mse = self.squared_error / self.samples
        return float("inf") if mse == 0 else 10 * np.log10(255.0 ** 2 / mse)


def lossy_curves(images, settings, runs, budget, progress):
    """Curve name -> points sorted by bits per pixel, pooled over the images."""
    curves = {}
    for setting in settings:
        point = LossyPoint(setting)
        for image in images:
            pixels = image.pixels
            data = setting.encode(pixels)
            decoded = np.asarray(setting.decode(data)).reshape(pixels.shape)
            point.pixels += image.count
            point.raw_bytes += pixels.nbytes
            point.size += len(data)
            point.squared_error += float(np.sum((decoded.astype(np.float64) - pixels) ** 2))
            point.samples += pixels.size
            point.encode_s += median_seconds(lambda: setting.encode(pixels), runs, budget)
            point.decode_s += median_seconds(lambda: setting.decode(data), runs, budget)
        curves.setdefault(setting.codec, []).append(point)
        progress(f"{'lossy ' + LOSSY_CLASS:<24}{setting.codec + ' ' + setting.label:<48}{point.bpp:8.3f}"
                 f"{point.encode_mbs:9.1f}{point.decode_mbs:9.1f}{point.psnr:8.2f} dB")
    return {codec: sorted(points, key=lambda p: p.bpp) for codec, points in curves.items()}


def bits_at(points, target):
    """Bits per pixel at `target` PSNR, interpolated linearly in log(bits) between the two
    settings around it; None outside the curve."""
    ordered = sorted(points, key=lambda p: p.psnr)
    for low, high in zip(ordered, ordered[1:]):
        if low.psnr <= target <= high.psnr and high.psnr > low.psnr:
            t = (target - low.psnr) / (high.psnr - low.psnr)
            return float(np.exp(np.log(low.bpp) + t * (np.log(high.bpp) - np.log(low.bpp))))
    return None


def equal_psnr_rows(curves, reference="qorv Balanced", steps=4):
    """(peer, PSNR, qorv bits, peer bits) at evenly spaced PSNRs both curves reach."""
    rows = []
    ours = curves.get(reference, [])
    for codec, points in curves.items():
        if codec == reference or len(points) < 2 or len(ours) < 2:
            continue
        low = max(min(p.psnr for p in ours), min(p.psnr for p in points))
        high = min(max(p.psnr for p in ours), max(p.psnr for p in points))
        if low >= high:
            rows.append((codec, None, None, None))
            continue
        for target in np.linspace(low, high, steps):
            rows.append((codec, float(target), bits_at(ours, target), bits_at(points, target)))
    return rows


def lossy_tables(curves):
    lines = ["| codec | setting | bits/pixel | PSNR dB | encode MB/s | decode MB/s |",
             "|---|---|---:|---:|---:|---:|"]
    for codec, points in curves.items():
        for p in points:
            lines.append(f"| {codec} | {p.setting.label} | {p.bpp:.3f} | {p.psnr:.2f} | {p.encode_mbs:.1f} | "
                         f"{p.decode_mbs:.1f} |")
    lines += ["", "Bits at equal PSNR (interpolated on each curve; only where both curves reach the PSNR):", "",
              "| peer | PSNR dB | qorv bits/pixel | peer bits/pixel | qorv / peer |", "|---|---:|---:|---:|---:|"]
    for codec, target, ours, theirs in equal_psnr_rows(curves):
        if target is None:
            lines.append(f"| {codec} | no common PSNR range | | | |")
        elif ours is not None and theirs is not None:
            lines.append(f"| {codec} | {target:.2f} | {ours:.3f} | {theirs:.3f} | {ours / theirs:.2f} |")
    return lines


def plot_lossy(curves, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axis = plt.subplots(figsize=(8, 6))
    for codec, points in curves.items():
        style = "o-" if codec.startswith("qorv") else "s--"
        axis.plot([p.bpp for p in points], [p.psnr for p in points], style, label=codec, lw=1.5 if
                  codec.startswith("qorv") else 1, ms=4)
    axis.set_xscale("log")
    axis.set_xlabel("bits per pixel (log scale)")
    axis.set_ylabel("PSNR dB (pooled over the images)")
    axis.set_title(f"{LOSSY_CLASS}, lossy: rate–distortion")
    axis.grid(True, which="both", alpha=0.3)
    axis.legend(fontsize=8)
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)


# ---------------------------------------------------------------------------------------
# Where a one-thread decode spends its time


STAGES = ("checksum", "Zstandard", "reconstruction", "transform", "rest", "copy")
STAGE_TITLES = {
    "checksum": "CRC-32 of the payloads",
    "Zstandard": "Zstandard decompression",
    "reconstruction": "predictive / palette reconstruction",
    "transform": "wavelet inverse transform",
    "rest": "rest: coefficient unpacking, placing pixels, scheduling",
    "copy": "plain copy of the output (for scale)",
}


def _wavelet_planes(image, entry, raw, flags):
    """(coefficients, arguments of wavelet_inverse) per channel of one wavelet tile, made by
    the forward transform of the tile's own samples with the header's geometry and quantizer."""
    x, y, w, h = entry[0], entry[1], entry[2], entry[3]
    padded_h, padded_w = struct.unpack_from("<HH", raw, 0)
    levels, coefficient_format = raw[4] & 0x7F, raw[5]
    (quantizer,) = struct.unpack_from("<f", raw, 6)
    tile = image.pixels[y:y + h, x:x + w]
    tile = tile.reshape(h, w, -1).astype(np.int64)
    if flags & 2 and image.bit_depth == 8 and tile.shape[2] >= 3:
        tile[:, :, 0] = (tile[:, :, 0] - tile[:, :, 1]) % 256
        tile[:, :, 2] = (tile[:, :, 2] - tile[:, :, 1]) % 256
    bps = 1 if image.bit_depth == 8 else 2
    dtype = np.uint8 if bps == 1 else np.dtype("<u2")
    arguments = (padded_w, padded_h, bps, coefficient_format == 1, levels, quantizer)
    planes = []
    for c in range(tile.shape[2]):
        plane = np.pad(tile[:, :, c], ((0, padded_h - h), (0, padded_w - w)), mode="symmetric").astype(dtype)
        planes.append((q.wavelet_forward(np.ascontiguousarray(plane), *arguments), arguments))
    return planes


def stage_times(image, preset, lossless, quality, runs, budget):
    """Seconds of each decode stage of one image at one thread, timed stage by stage on the
    container's own tiles; 'rest' is the whole decode less the timed stages."""
    h, w = image.pixels.shape[:2]
    data, _ = q.encode_image(image.pixels, w, h, image.channels, image.bit_depth, quality=quality,
                             lossless=lossless, preset=preset, codec="auto", tile_size=TILE_SIZE, threads=1)
    total = median_seconds(lambda: q.decode_image(data, threads=1), runs, budget)
    info = q.inspect_container(data)
    entries = info["entries"]
    payloads = [bytes(data[e[8]:e[8] + e[9]]) for e in entries]
    frames = [(p, e[10]) for p, e in zip(payloads, entries) if e[5] == 1]
    raws = [bytes(ZSTD.decompress(p, e[10])) if e[5] == 1 else p for p, e in zip(payloads, entries)]
    bps = 1 if image.bit_depth == 8 else 2
    tile_jobs = []
    wavelet_jobs = []
    for e, raw in zip(entries, raws):
        if e[4] == 1:
            tile_jobs.append((q.decode_predictive, raw, e[2], e[3]))
        elif e[4] == 2:
            tile_jobs.append((q.decode_palette, raw, e[2], e[3]))
        elif e[4] == 3:
            wavelet_jobs += _wavelet_planes(image, e, raw, info["flags"])
    outs = [bytearray(n) for _, n in frames]
    target = np.empty_like(image.pixels)
    seconds = {
        "checksum": median_seconds(lambda: [q.crc32(p) for p in payloads], runs, budget),
        "Zstandard": median_seconds(lambda: [ZSTD.decompress(f, n, o) for (f, n), o in zip(frames, outs)], runs,
                                    budget),
        "reconstruction": median_seconds(
            lambda: [decode(raw, tw, th, image.channels, bps) for decode, raw, tw, th in tile_jobs], runs, budget),
        "transform": median_seconds(lambda: [q.wavelet_inverse(c, *a) for c, a in wavelet_jobs], runs, budget),
        "copy": median_seconds(lambda: np.copyto(target, image.pixels), runs, budget),
    }
    # A stage with no tiles to work on takes no time.
    for stage, jobs in (("Zstandard", frames), ("reconstruction", tile_jobs), ("transform", wavelet_jobs)):
        if not jobs:
            seconds[stage] = 0.0
    seconds["rest"] = max(total - sum(seconds[s] for s in STAGES if s not in ("rest", "copy")), 0.0)
    return total, seconds


def stage_table(images, runs, budget, smoke):
    runs_of = [("Fast", True, 10), ("Balanced", True, 10), ("Extreme", True, 10), ("Balanced", False, 5)]
    if smoke:
        runs_of = [("Fast", True, 10), ("Balanced", False, 5)]
    lines = ["| decode, 1 thread | MB/s | " + " | ".join(STAGE_TITLES[s] for s in STAGES) + " |",
             "|---|---:|" + "---:|" * len(STAGES)]
    speeds = {}
    for preset, lossless, quality in runs_of:
        total = 0.0
        seconds = dict.fromkeys(STAGES, 0.0)
        raw_bytes = 0
        for image in images:
            t, parts = stage_times(image, preset, lossless, quality, runs, budget)
            total += t
            raw_bytes += image.pixels.nbytes
            for stage in STAGES:
                seconds[stage] += parts[stage]
        name = f"qorv {preset} " + ("lossless" if lossless else f"lossy q{quality}")
        cells = " | ".join(f"{100 * seconds[s] / total:.0f} % ({raw_bytes / seconds[s] / 1e6:.0f} MB/s)"
                           if seconds[s] > 0 else "–" for s in STAGES)
        lines.append(f"| {name} | {raw_bytes / total / 1e6:.1f} | {cells} |")
        speeds[name] = {stage: raw_bytes / seconds[stage] / 1e6 for stage in STAGES if seconds[stage] > 0}
        speeds[name]["share"] = {stage: seconds[stage] / total for stage in STAGES}
    return lines, speeds


# ---------------------------------------------------------------------------------------
# Reporting


def pareto(rows, speed):
    """Rows on the front: no other row is at most as large and at least as fast, and better in one."""
    front = []
    for row in rows:
        dominated = any(o is not row and o.bpp <= row.bpp and speed(o) >= speed(row) and
                        (o.bpp < row.bpp or speed(o) > speed(row)) for o in rows)
        if not dominated:
            front.append(row)
    return sorted(front, key=lambda r: r.bpp)


def lossless_rows(rows, threaded=False):
    return [r for r in rows if r.setting.lossless and r.setting.family != "bound" and
            (threaded or not r.setting.threaded)]


def dominators(row, rows, speed):
    return [o for o in lossless_rows(rows) if o.setting.family == "peer" and o.bpp < row.bpp and speed(o) > speed(row)]


def machine_line():
    model = "unknown processor"
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    info = q.runtime_info()
    return (f"{model}, {os.cpu_count()} hardware threads, SIMD {info['simd']}, {platform.system()} "
            f"{platform.release()}, Python {platform.python_version()}")


def versions_line():
    info = q.runtime_info()
    libs = []
    for name in ("png", "qoi", "webp", "jpegxl", "jpeg2k"):
        try:
            libs.append(getattr(imagecodecs, f"{name}_version")())
        except Exception:  # a codec missing from this imagecodecs build
            libs.append(f"{name} unavailable")
    return (f"qorv codec {info['codec_version']} (Zstandard {info['zstandard_version']}); "
            f"imagecodecs {imagecodecs.__version__}: {', '.join(libs)}; Zstandard alone and bounds: "
            f"libzstd {ZSTD.version} through ctypes; numpy {np.__version__}")


def class_table(rows):
    lines = ["| setting | bits/pixel | encode MB/s | decode MB/s | note |", "|---|---:|---:|---:|---|"]
    for r in rows:
        note = r.setting.note
        if not r.setting.lossless:
            note = f"PSNR {min(r.psnr):.1f}–{max(r.psnr):.1f} dB"
        lines.append(f"| {r.setting.name} | {r.bpp:.3f} | {r.encode_mbs:.1f} | {r.decode_mbs:.1f} | {note} |")
    return lines


def bounds_table(rows):
    lines = ["| qorv run | tiles | encode MB/s | zstd-alone encode MB/s | encode / bound | decode MB/s | "
             "zstd-alone decode + copy MB/s | decode / bound |", "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        if not r.setting.family.startswith("qorv"):
            continue
        enc_bound = r.raw_bytes / r.zstd_encode_s / 1e6 if r.zstd_encode_s else float("inf")
        dec_bound_s = r.zstd_decode_s + r.copy_s
        dec_bound = r.raw_bytes / dec_bound_s / 1e6
        lines.append(f"| {r.setting.name} | {r.images} images | {r.encode_mbs:.1f} | {enc_bound:.1f} | "
                     f"{100 * r.zstd_encode_s / r.encode_s:.0f} % | {r.decode_mbs:.1f} | {dec_bound:.1f} | "
                     f"{100 * dec_bound_s / r.decode_s:.0f} % |")
    return lines


def domination_lines(rows):
    lines = []
    for r in rows:
        if r.setting.family != "qorv" or r.setting.threaded:
            continue
        for label, speed in (("encode", lambda x: x.encode_mbs), ("decode", lambda x: x.decode_mbs)):
            better = dominators(r, rows, speed)
            if better:
                names = ", ".join(f"{o.setting.name} ({o.bpp:.2f} bpp, {speed(o):.1f} MB/s)" for o in better)
                lines.append(f"- {r.setting.name} ({r.bpp:.2f} bpp, {speed(r):.1f} MB/s) is dominated in "
                             f"{label} by {names}.")
    return lines or ["- No qorv lossless preset is dominated (both larger and slower) by a single-threaded peer."]


def find(rows, name):
    return next((r for r in rows if r.setting.name == name), None)


# ---------------------------------------------------------------------------------------
# Thread scaling against the machine's own two-process scaling

SCALING_RUNS = 5
DENSE_SCALING_RUNS = 21  # pairs of Dense and Balanced calls of a few milliseconds
_SCALING_PAYLOAD = {}


def scaling_image():
    """1024 x 1024 RGB: sixteen full 256-pixel tiles of a real photo (the astronaut and
    its mirror images, so no two tiles are alike)."""
    a = skimage.data.astronaut()
    return np.ascontiguousarray(np.block([[[a], [a[:, ::-1]]], [[a[::-1]], [a[::-1, ::-1]]]]).reshape(1024, 1024, 3))


def _scaling_operation(kind, preset, threads):
    pixels, data = _SCALING_PAYLOAD["pixels"], _SCALING_PAYLOAD["data"][preset]
    if kind == "encode":
        q.encode_image(pixels, 1024, 1024, 3, 8, quality=10, lossless=True, preset=preset, codec="auto",
                       tile_size=TILE_SIZE, threads=threads)
    else:
        q.decode_image(data, threads=threads)


def _scaling_work(job):
    """One worker process's share of a two-process run: `repeats` one-thread operations."""
    kind, preset, repeats = job
    for _ in range(repeats):
        _scaling_operation(kind, preset, 1)


def _set_scaling_payload(pixels, data):
    _SCALING_PAYLOAD.update(pixels=pixels, data=data)


@dataclass
class Scaling:
    preset: str
    kind: str
    threads_speedup: float  # one thread / auto threads, medians of SCALING_RUNS runs
    two_process: float  # two one-thread processes at once / one alone, same work each
    tile_bound: float  # what the tiles allow two workers: their one-thread times dealt costliest first


# What a call on two threads loses beyond its tiles, as measured with the decoder's items
# timed on each thread (Balanced decode of the 16-tile image, 230 calls, a build with
# timers); written here because the report's own runs cannot see inside a call.
SCALING_NOTE = (
    "Where the rest goes (measured with the decoder's items timed on each thread: Balanced decode of this "
    "image, 230 calls): the calling thread starts its first tile 20–60 µs into the call and the pool's "
    "helper 30–90 µs (it is woken, and its virtual processor was idle), and the two threads' busy times add up "
    "to 2–5 % more than a one-thread decode of the same tiles, while two threads of one process decoding an image "
    "each run as fast as one alone. Helpers kept spinning for 2 ms after each call started within 25 µs of the "
    "call but did not move the medians here, so the pool does not spin. On this machine of two shared virtual "
    "processors these losses are of the size of the run-to-run noise, and a process alone often runs slower "
    "than each of two together, so the two-process figure itself is often above 2."
)


def tile_bound(kind, preset, runs):
    """The speedup the sixteen tiles allow two workers with nothing else to do: each tile's
    one-thread time (a 256-pixel image of its own to encode, its region to decode), dealt
    costliest first."""
    pixels, data = _SCALING_PAYLOAD["pixels"], _SCALING_PAYLOAD["data"][preset]
    times = []
    for y in range(0, 1024, TILE_SIZE):
        for x in range(0, 1024, TILE_SIZE):
            if kind == "encode":
                tile = np.ascontiguousarray(pixels[y:y + TILE_SIZE, x:x + TILE_SIZE])
                times.append(median_seconds(
                    lambda: q.encode_image(tile, TILE_SIZE, TILE_SIZE, 3, 8, quality=10, lossless=True,
                                           preset=preset, codec="auto", tile_size=TILE_SIZE, threads=1), runs, 0.0))
            else:
                region = (x, y, TILE_SIZE, TILE_SIZE)
                times.append(median_seconds(lambda: q.decode_image(data, roi=region, threads=1), runs, 0.0))
    workers = [0.0, 0.0]
    for t in sorted(times, reverse=True):
        workers[workers.index(min(workers))] += t
    return sum(times) / max(workers)


def measure_scaling(presets, runs=SCALING_RUNS):
    """Auto-thread speedup of encode and decode beside the machine's own scaling: two
    independent one-thread processes at once against one alone (fork, so the workers
    share the payloads)."""
    import multiprocessing

    pixels = scaling_image()
    data = {}
    for preset in presets:
        data[preset], _ = q.encode_image(pixels, 1024, 1024, 3, 8, quality=10, lossless=True, preset=preset,
                                         codec="auto", tile_size=TILE_SIZE, threads=0)
    _set_scaling_payload(pixels, data)
    rows = []
    context = multiprocessing.get_context("fork")
    with context.Pool(2, initializer=_set_scaling_payload, initargs=(pixels, data)) as pool:
        for preset in presets:
            for kind in ("encode", "decode"):
                one = median_seconds(lambda: _scaling_operation(kind, preset, 1), runs, 0.0)
                auto = median_seconds(lambda: _scaling_operation(kind, preset, 0), runs, 0.0)
                repeats = max(1, round(0.3 / one))
                pool.map(_scaling_work, [(kind, preset, 1)] * 2)  # both workers warm
                alone = median_seconds(lambda: pool.map(_scaling_work, [(kind, preset, repeats)]), runs, 0.0)
                pair = median_seconds(lambda: pool.map(_scaling_work, [(kind, preset, repeats)] * 2, chunksize=1),
                                      runs, 0.0)
                rows.append(Scaling(preset, kind, one / auto, 2 * alone / pair, tile_bound(kind, preset, runs)))
    return rows


def nearest_psnr(points, target):
    return min(points, key=lambda p: abs(p.psnr - target)) if points else None


def target_lines(table, lossy=None, scaling=(), stage_speeds=None):
    """The decode-speed targets, checked on this run's figures (one thread unless said)."""
    lines = []

    def check(ok, text):
        lines.append(f"- [{'met' if ok else 'MISSED'}] {text}")

    photos = table.get("photo8")
    if photos:
        fast, bal = (find(photos, f"qorv {p} lossless, 1 thread") for p in ("Fast", "Balanced"))
        png1, qoi = find(photos, "PNG level 1"), find(photos, "QOI")
        if bal and png1:
            bound = (bal.zstd_decode_s + bal.copy_s) / bal.decode_s
            check(bal.decode_mbs >= 2.5 * png1.decode_mbs and bound >= 0.45,
                  f"Balanced lossless decode {bal.decode_mbs:.1f} MB/s = {bal.decode_mbs / png1.decode_mbs:.2f} × "
                  f"PNG level 1 ({png1.decode_mbs:.1f} MB/s; ≥ 2.5 ×) and {100 * bound:.0f} % of its bound "
                  "Zstandard decompression + copy (≥ 45 %)")
        if bal and qoi:
            check(bal.decode_mbs >= qoi.decode_mbs,
                  f"(stretch) Balanced lossless decode {bal.decode_mbs:.1f} MB/s ≥ QOI decode "
                  f"({qoi.decode_mbs:.1f} MB/s)")
        if fast and png1:
            check(fast.decode_mbs >= 1.5 * png1.decode_mbs,
                  f"Fast lossless decode {fast.decode_mbs:.1f} MB/s = {fast.decode_mbs / png1.decode_mbs:.2f} × "
                  "PNG level 1 (≥ 1.5 ×)")
            zstd_alone = fast.encode_mbs * fast.encode_s / fast.zstd_encode_s
            check(fast.encode_mbs >= 1.5 * png1.encode_mbs,
                  f"Fast lossless encode {fast.encode_mbs:.1f} MB/s = {fast.encode_mbs / png1.encode_mbs:.2f} × "
                  f"PNG level 1 ({png1.encode_mbs:.1f} MB/s; ≥ 1.5 ×); Fast spends "
                  f"{100 * fast.zstd_encode_s / fast.encode_s:.0f} % of its encode in Zstandard level 3 on the "
                  f"chosen payloads, which alone runs at {zstd_alone:.1f} MB/s "
                  f"({zstd_alone / png1.encode_mbs:.2f} × PNG level 1): the bound of an encode whose other stages "
                  "were free")
    ours = next((p for p in (lossy or {}).get("qorv Balanced", []) if p.setting.label == "quality 5"), None)
    if ours:
        for codec, factor in (("JPEG 2000 9/7", 2.0), ("JPEG XL effort 3", 1.0)):
            peer = nearest_psnr((lossy or {}).get(codec, []), ours.psnr)
            if peer:
                met = ours.decode_mbs >= factor * peer.decode_mbs
                # A miss names the stage that bounds the decode: its speed alone, were every
                # other stage free.
                transform = (stage_speeds or {}).get("qorv Balanced lossy q5", {})
                bound = "" if met or "transform" not in transform else (
                    f"; the 9/7 inverse alone takes {100 * transform['share']['transform']:.0f} % of the decode "
                    f"and runs at {transform['transform']:.1f} MB/s, the bound of a decode whose other stages "
                    "were free")
                check(met,
                      f"lossy Balanced quality 5 decode {ours.decode_mbs:.1f} MB/s ({ours.psnr:.1f} dB) ≥ "
                      f"{factor:g} × {codec} {peer.setting.label} decode ({peer.decode_mbs:.1f} MB/s, "
                      f"{peer.psnr:.1f} dB: the nearest PSNR){bound}")
    for row in scaling:
        met = row.threads_speedup >= 0.95 * row.two_process
        # A miss names what bounds it: the tiles' own split between two workers, and the
        # rest, which is what a call on two threads costs beyond its tiles.
        bound = "" if met else (
            f"; the tiles alone allow {row.tile_bound:.2f} × (each timed alone, dealt costliest first), so "
            f"{100 * (1 - row.threads_speedup / row.tile_bound):.0f} % is lost outside the tiles' work: see "
            "\"Thread scaling\" below")
        check(met,
              f"{row.preset} lossless {row.kind}, 16 full tiles: auto threads {row.threads_speedup:.2f} × one "
              f"thread; two one-thread processes at once {row.two_process:.2f} × one alone "
              f"({100 * row.threads_speedup / row.two_process:.0f} % of it; ≥ 95 %; medians of {SCALING_RUNS} runs)"
              f"{bound}")
    return lines


def plot(table, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rows = table.get("photo8") or next(iter(table.values()))
    class_name = "photo8" if "photo8" in table else next(iter(table))
    figure, axes = plt.subplots(1, 2, figsize=(14, 6.5))
    panels = ((axes[0], "encode", lambda r: r.encode_mbs), (axes[1], "decode", lambda r: r.decode_mbs))
    for axis, label, speed in panels:
        points = lossless_rows(rows, threaded=True)
        for r in points:
            colour = "tab:red" if r.setting.family == "qorv" else "tab:blue"
            marker = "o" if not r.setting.threaded else "^"
            axis.scatter(speed(r), r.bpp, c=colour, marker=marker, s=36, zorder=3)
            axis.annotate(r.setting.name.replace(" lossless", "").replace("(raw samples)", ""), (speed(r), r.bpp),
                          fontsize=6.5, xytext=(4, 2), textcoords="offset points")
        front = pareto(lossless_rows(rows), speed)
        axis.plot([speed(r) for r in front], [r.bpp for r in front], "k--", lw=1, zorder=2,
                  label="Pareto front (single thread)")
        axis.set_xscale("log")
        axis.set_xlabel(f"{label} MB/s (raw pixel bytes per second, log scale)")
        axis.set_ylabel("bits per pixel")
        axis.set_title(f"{class_name}, lossless: bits per pixel against {label} speed")
        axis.grid(True, which="both", alpha=0.3)
        axis.legend(loc="upper right", fontsize=8, title="red qorv, blue peers; ▲ threaded", title_fontsize=8)
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)


def write_report(table, classes, path, plot_name, command, zarr_rows=(), lossy=None, stages=None,
                 lossy_plot_name=None, scaling=(), stage_speeds=None):
    lines = ["# Benchmarks: qorv against its peers", "",
             f"Generated by `{command}` (bench/peers.py). Machine: {machine_line()}.", "",
             f"Versions: {versions_line()}.", "",
             "Bits per pixel are compressed bits over pixels of the whole class; MB/s are raw pixel bytes per "
             "second over the whole class (median of at least three runs per image). Every round trip is checked "
             f"first (exact for lossless settings). qorv uses tile size {TILE_SIZE}. WebP and QOI take only 8-bit "
             "RGB(A): grey images are handed to them as three equal channels (their MB/s still count the grey bytes).",
             "", f"![bits per pixel against speed]({plot_name})", "", "## Targets", ""]
    lines += target_lines(table, lossy, scaling, stage_speeds)
    for class_name, rows in table.items():
        names = ", ".join(f"{i.name} {i.pixels.shape[1]}×{i.pixels.shape[0]}" for i in classes[class_name])
        lines += ["", f"## {class_name}", "", f"Images: {names}.", ""]
        lines += class_table(rows)
        lines += ["", "Bounds of each qorv run (Zstandard alone on the same payloads; pixel copy):", ""]
        lines += bounds_table(rows)
        lines += ["", "Dominated presets:", ""] + domination_lines(rows)
    if stages:
        lines += ["", f"## Where a one-thread decode spends its time ({LOSSY_CLASS})", "",
                  "Each stage timed on its own over the container's tiles (share of the whole decode, and the "
                  "stage's speed in raw pixel MB/s); the transform is timed on coefficients made by the forward "
                  "transform of the same tiles; the rest is the whole decode less the timed stages. The copy is "
                  "not part of a decode, which writes its output in place; it is shown for scale.", ""]
        lines += stages
    if lossy:
        lines += ["", f"## Lossy ({LOSSY_CLASS})", "",
                  "One thread; PSNR from the squared error pooled over the images; bits per pixel over all their "
                  "pixels.", "", f"![PSNR against bits per pixel]({lossy_plot_name})", ""]
        lines += lossy_tables(lossy)
    if scaling:
        lines += ["", "## Thread scaling", "",
                  f"The 16-tile image (1024 × 1024 RGB), automatic threads against one, medians of {SCALING_RUNS} "
                  "runs; beside it the machine's own scaling (two one-thread processes at once against one alone) "
                  "and what the tiles allow two workers (each tile's one-thread time, dealt costliest first).", "",
                  "| preset | operation | auto threads / one | two processes / one alone | tiles' bound |",
                  "|---|---|---:|---:|---:|"]
        lines += [f"| {r.preset} | {r.kind} | {r.threads_speedup:.2f} | {r.two_process:.2f} | {r.tile_bound:.2f} |"
                  for r in scaling]
        lines += ["", SCALING_NOTE]
    lines += ["", f"## zarr arrays (chunks of {ZARR_CHUNK} × {ZARR_CHUNK})", "",
              "Each image written as a zarr array on the local disk and read back whole (compared first); bytes "
              "on disk are the chunk files, MB/s raw pixel bytes per second, the median of several runs. qorv and "
              "Blosc use zarr's 3 format, the numcodecs image codecs its 2 format.", ""]
    lines += zarr_table(list(zarr_rows))
    with open(path, "w") as report:
        report.write("\n".join(lines) + "\n")


def summary(table, lossy=None, scaling=(), stage_speeds=None):
    print()
    print(f"{'class':<24}{'setting':<48}{'bpp':>8}{'enc MB/s':>10}{'dec MB/s':>10}")
    keep = ("qorv Fast lossless, 1 thread", "qorv Balanced lossless, 1 thread", "qorv Extreme lossless, 1 thread",
            "PNG level 1", "PNG level 6", "QOI", "WebP lossless fastest", "JPEG XL lossless effort 1",
            "JPEG 2000 lossless", "zstd level 3 (raw samples)")
    for class_name, rows in table.items():
        for r in rows:
            if r.setting.name in keep:
                print(f"{class_name:<24}{r.setting.name:<48}{r.bpp:8.3f}{r.encode_mbs:10.1f}{r.decode_mbs:10.1f}")
    print()
    for line in target_lines(table, lossy, scaling, stage_speeds):
        print(line)


# ---------------------------------------------------------------------------------------
# The Dense tile mode beside the codecs it is meant to beat (bench/dense.py's classes)

DENSE_MAX_ERRORS = (1, 2, 4)
DENSE_TARGET_CLASSES = ("16-bit scans", "12-bit counts")
DENSE_REPORTED_ONLY = ("4-ch 12-bit stack",)
DENSE_BEGIN = "<!-- dense section: python bench/peers.py --dense-only rewrites it -->"
DENSE_END = "<!-- end of the dense section -->"

# Where a one-thread Dense decode and encode spend their time: perf samples of the tile
# codec alone (the 12-bit counts cut into 256-pixel tiles, the core library linked into a
# small timing program), each function put in its stage; written here because the
# report's own runs cannot see inside a call.
DENSE_STAGE_NOTE = (
    "Where a one-thread Dense call spends its time (perf samples of the tile codec alone on the 12-bit "
    "counts, by function; a shared machine). Decode: residual decoding 52 % (per sample its context's table, "
    "the token from the slot map, the state update and refill, the raw bits, now one load, shift and mask "
    "each; a row's contexts come from the rows above, so the four states' chains run side by side), "
    "reconstruction with the prediction 30 % (each sample's prediction needs its left neighbour just "
    "rebuilt: one chain per row), placing the output 7 %, the contexts 5 % (AVX2), setup and tables the "
    "rest: residual decoding bounds the decode, by its instruction count (eight or sixteen states, in "
    "scalar code or in AVX2 registers with gathers, were measured no faster). Encode: the modelling loop "
    "(prediction, residual, token, context lookup, counts, raw bits) 50 %, the rANS pass 20 %, the predictor "
    "choice 11 %, reading the samples 5 %, the contexts 3 %: the modelling loop bounds the encode."
)


@dataclass
class DenseRow:
    data: str
    codec: str
    bpp: float
    encode_mbs: float
    decode_mbs: float
    worst: int = 0  # the largest sample error of the round trips


def run_dense(smoke, runs, progress):
    """One thread, best of `runs`; every round trip checked (exact, or within max_error)
    before a figure is kept. A peer this imagecodecs build lacks is listed as missing."""
    rows, missing = [], []
    classes = dense_bench.classes(smoke)
    for name, images, bit_depth in classes:
        for codec, (encode, decode) in dense_bench.codecs(bit_depth).items():
            progress(f"dense: {name}: {codec}")
            try:
                bpp, enc, dec, worst = dense_bench.measure(encode, decode, images, runs)
            except (RuntimeError, ValueError, TypeError, imagecodecs.DelayedImportError) as error:
                missing.append(f"{codec} on {name}: {type(error).__name__}: {error}")
                continue
            rows.append(DenseRow(name, codec, bpp, enc, dec, worst))
    counts = next(images for name, images, _ in classes if name == "12-bit counts")
    for k in DENSE_MAX_ERRORS:
        for codec, (encode, decode) in dense_bench.near_lossless_codecs(k).items():
            progress(f"dense: max error {k}: {codec}")
            bpp, enc, dec, worst = dense_bench.measure(encode, decode, counts, runs, max_error=k)
            rows.append(DenseRow(f"12-bit counts, max error {k}", codec, bpp, enc, dec, worst))
    return rows, missing


def dense_scaling_image():
    """1024 x 1024 12-bit counts: sixteen full 256-pixel tiles (the camera scene's counts
    and their mirror images)."""
    a = dense_bench.counts()[0]
    return np.ascontiguousarray(np.block([[a, a[:, ::-1]], [a[::-1], a[::-1, ::-1]]]))


def measure_dense_scaling(runs):
    """Auto threads against one, encode and decode, Dense beside Balanced on the same image:
    {(preset, operation): one-thread time / auto-thread time}."""
    import _qorv_decode

    pixels = dense_scaling_image()
    h, w = pixels.shape
    encoders = {
        "Dense": lambda t: _qorv_decode.encode_dense(pixels, w, h, 1, 16, tile_size=TILE_SIZE, threads=t)[0],
        "Balanced": lambda t: q.encode_image(pixels, w, h, 1, 16, quality=10, lossless=True, preset="Balanced",
                                             codec="auto", tile_size=TILE_SIZE, threads=t)[0],
    }
    speedups = {}
    for preset, encode in encoders.items():
        data = encode(0)
        back = np.asarray(_qorv_decode.decode_image(data, threads=0)["pixels"]).reshape(pixels.shape)
        if not np.array_equal(back, pixels):
            raise AssertionError(f"{preset} round trip of the scaling image differs")
        for kind, work in (("encode", encode), ("decode", lambda t: _qorv_decode.decode_image(data, threads=t))):
            # One thread and automatic threads in turn, so that a change in the machine's
            # load falls on both: each call takes milliseconds, and a shared machine
            # drifts over the seconds a series of one kind would take.
            times = {1: [], 0: []}
            for _ in range(runs):
                for threads, series in times.items():
                    start = time.perf_counter()
                    work(threads)
                    series.append(time.perf_counter() - start)
            speedups[preset, kind] = statistics.median(times[1]) / statistics.median(times[0])
    return speedups


def dense_find(rows, data, codec):
    return next((r for r in rows if r.data == data and r.codec == codec), None)


def dense_target_lines(rows, speedups):
    """The Dense targets, checked on this run's figures (one thread unless said)."""
    lines = []
    bounds = {"size": "bound: the model, its predictors and contexts",
              "decode": "bound: residual decoding, then the reconstruction chain (see the stage note below)",
              "encode": "bound: the modelling loop (see the stage note below)",
              "threads": "bound: the machine's two shared processors (see the thread table)"}

    def check(ok, text, bound=None):
        lines.append(f"- [{'met' if ok else 'MISSED'}] {text}" + ("" if ok or bound is None else f"; {bounds[bound]}"))

    for data in DENSE_TARGET_CLASSES:
        dense = dense_find(rows, data, "qorv Dense")
        peers = [r for r in (dense_find(rows, data, c) for c in ("JPEG-LS", "HTJ2K lossless", "JPEG XL effort 1"))
                 if r is not None]
        if dense is None or not peers:
            continue
        best = min(peers, key=lambda r: r.bpp)
        check(dense.bpp <= best.bpp, f"{data}: Dense {dense.bpp:.3f} bits per pixel ≤ the smallest peer, "
                                     f"{best.codec} {best.bpp:.3f}", "size")
        htj2k = dense_find(rows, data, "HTJ2K lossless")
        if htj2k is None:
            lines.append(f"- [not measured] {data}: HTJ2K is missing from this imagecodecs build")
            continue
        check(dense.decode_mbs >= htj2k.decode_mbs,
              f"{data}: Dense decode {dense.decode_mbs:.1f} MB/s ≥ HTJ2K lossless decode {htj2k.decode_mbs:.1f} MB/s",
              "decode")
        check(dense.encode_mbs >= 0.5 * htj2k.encode_mbs,
              f"{data}: Dense encode {dense.encode_mbs:.1f} MB/s = {dense.encode_mbs / htj2k.encode_mbs:.2f} × "
              f"HTJ2K lossless encode ({htj2k.encode_mbs:.1f} MB/s; ≥ 0.5 ×)", "encode")
        check(dense.encode_mbs >= htj2k.encode_mbs, f"(stretch) {data}: Dense encode ≥ HTJ2K lossless encode",
              "encode")
    dense = dense_find(rows, "8-bit photos", "qorv Dense")
    webp = dense_find(rows, "8-bit photos", "WebP lossless l0 m0")
    if dense and webp:
        check(dense.bpp <= webp.bpp, f"8-bit photos: Dense {dense.bpp:.3f} bits per pixel ≤ WebP lossless level 0 "
                                     f"method 0 {webp.bpp:.3f}", "size")
        check(dense.decode_mbs >= 2 * webp.decode_mbs,
              f"8-bit photos: Dense decode {dense.decode_mbs:.1f} MB/s = {dense.decode_mbs / webp.decode_mbs:.2f} × "
              f"WebP's ({webp.decode_mbs:.1f} MB/s; ≥ 2 ×)", "decode")
        check(dense.encode_mbs >= webp.encode_mbs,
              f"8-bit photos: Dense encode {dense.encode_mbs:.1f} MB/s ≥ WebP's {webp.encode_mbs:.1f} MB/s", "encode")
    for data in (*DENSE_TARGET_CLASSES, "8-bit photos"):
        fast, dense, jxl = (dense_find(rows, data, codec)
                            for codec in ("qorv Dense effort 1", "qorv Dense", "JPEG XL effort 1"))
        if fast and dense and jxl:
            check(fast.encode_mbs >= jxl.encode_mbs, f"{data}: Dense effort 1 encode {fast.encode_mbs:.1f} MB/s ≥ "
                                                     f"JPEG XL effort 1's {jxl.encode_mbs:.1f} MB/s", "encode")
            check(fast.bpp <= jxl.bpp, f"{data}: Dense effort 1 {fast.bpp:.3f} bits per pixel ≤ JPEG XL effort 1's "
                                       f"{jxl.bpp:.3f}", "size")
            check(fast.decode_mbs >= dense.decode_mbs, f"{data}: Dense effort 1 decode {fast.decode_mbs:.1f} MB/s ≥ "
                                                       f"the default effort's {dense.decode_mbs:.1f} MB/s", "decode")
    for k in DENSE_MAX_ERRORS:
        data = f"12-bit counts, max error {k}"
        dense = dense_find(rows, data, "qorv Dense max_error")
        jpegls = dense_find(rows, data, "JPEG-LS level")
        if dense and jpegls:
            check(dense.bpp <= jpegls.bpp and dense.worst <= k,
                  f"max_error {k} on 12-bit counts: Dense {dense.bpp:.3f} bits per pixel ≤ JPEG-LS level {k} "
                  f"{jpegls.bpp:.3f}; largest error {dense.worst} ≤ {k}", "size")
    for kind in ("encode", "decode"):
        dense, balanced = speedups.get(("Dense", kind)), speedups.get(("Balanced", kind))
        if dense and balanced:
            check(dense >= 0.9 * balanced, f"automatic threads, {kind}: Dense {dense:.2f} × one thread, "
                                           f"{dense / balanced:.2f} × Balanced's {balanced:.2f} × (≥ 0.9 ×)", "threads")
    return lines


def dense_lines(rows, missing, speedups, plot_name):
    lines = [DENSE_BEGIN, "", "## Dense beside the codecs of its class", "",
             "Generated by `python bench/peers.py` (or its `--dense-only` part alone). One thread; a time is the "
             "shortest processor time of the timed runs (the machine is shared with other work, and processor "
             "time leaves out the waits for a processor; the thread table alone is in wall-clock time); bits per "
             "pixel per pixel of all channels; MB/s of raw sample bytes. Every round trip is checked before a "
             "figure is kept (exact; within k for max error k, with the largest error seen). Classes "
             "(bench/dense.py, all offline): the CT and MR slices pydicom ships with its test files; 12-bit counts "
             "(Poisson noise on skimage's camera and moon scenes); a 4-channel 12-bit stack (reported only, no "
             "target); skimage's RGB photos. Speeds still vary from run to run by some ten per cent.", "",
             f"![Dense rows]({plot_name})", "",
             "### Dense targets", ""]
    lines += dense_target_lines(rows, speedups)
    lines += ["", "| data | codec | bits per pixel | encode MB/s | decode MB/s | largest error |",
              "|---|---|---:|---:|---:|---:|"]
    lines += [f"| {r.data} | {r.codec} | {r.bpp:.3f} | {r.encode_mbs:.1f} | {r.decode_mbs:.1f} | {r.worst} |"
              for r in rows]
    if missing:
        lines += ["", "Not measured:", ""] + [f"- {m}" for m in missing]
    if speedups:
        lines += ["", "Automatic threads against one (1024 × 1024 12-bit counts, 16 tiles, medians):", "",
                  "| preset | encode | decode |", "|---|---:|---:|"]
        for preset in ("Dense", "Balanced"):
            lines.append(f"| {preset} | {speedups[preset, 'encode']:.2f} × | {speedups[preset, 'decode']:.2f} × |")
    if DENSE_STAGE_NOTE:
        lines += ["", DENSE_STAGE_NOTE]
    return lines + ["", DENSE_END]


def plot_dense(rows, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = list(dict.fromkeys(r.data for r in rows))
    figure, axes = plt.subplots(2, (len(names) + 1) // 2, figsize=(5 * ((len(names) + 1) // 2), 9), squeeze=False)
    for axis, name in zip(axes.flat, names):
        for r in (r for r in rows if r.data == name):
            colour = "tab:red" if r.codec.startswith("qorv") else "tab:blue"
            axis.scatter(r.decode_mbs, r.bpp, c=colour, s=30, zorder=3)
            axis.annotate(r.codec, (r.decode_mbs, r.bpp), fontsize=6.5, xytext=(4, 2), textcoords="offset points")
        axis.set_xscale("log")
        axis.set_xlabel("decode MB/s (one thread, log scale)")
        axis.set_ylabel("bits per pixel")
        axis.set_title(name, fontsize=9)
        axis.grid(True, which="both", alpha=0.3)
    for axis in list(axes.flat)[len(names):]:
        axis.set_visible(False)
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)


# Sections other benchmarks write into the report (bench/convert.py's figures), kept whole
# when this script rewrites the rest.
KEPT_BEGIN = "<!-- kept section:"
KEPT_END = "<!-- end of the kept section -->"


def kept_sections(path):
    """The kept sections of an existing report, as text, in order."""
    if not os.path.exists(path):
        return ""
    with open(path) as report:
        text = report.read()
    sections = []
    while KEPT_BEGIN in text:
        text = text[text.index(KEPT_BEGIN) :]
        end = text.find(KEPT_END)
        if end < 0:
            break
        sections.append(text[: end + len(KEPT_END)] + "\n")
        text = text[end + len(KEPT_END) :]
    return "".join(sections)


def replace_dense_section(path, lines):
    """Puts the Dense section into an existing report in place of the one it holds (or at its end)."""
    with open(path) as report:
        text = report.read()
    section = "\n".join(lines)
    if DENSE_BEGIN in text and DENSE_END in text:
        head, rest = text.split(DENSE_BEGIN, 1)
        text = head + section + rest.split(DENSE_END, 1)[1]
    else:
        text = text.rstrip("\n") + "\n\n" + section + "\n"
    with open(path, "w") as report:
        report.write(text)


def run_dense_report(args, runs, progress):
    """The Dense rows, their thread scaling and plot; returns the report's lines."""
    rows, missing = run_dense(args.smoke, runs, progress)
    speedups = measure_dense_scaling(1 if args.smoke else DENSE_SCALING_RUNS)
    plot_name = "benchmarks_dense.png"
    plot_dense(rows, os.path.join(args.out_dir, plot_name))
    return rows, dense_lines(rows, missing, speedups, plot_name)


def main(argv=None):
    global ZSTD
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=MIN_RUNS, help="minimum timed runs per measurement")
    parser.add_argument("--out-dir", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs"))
    parser.add_argument("--smoke", action="store_true", help="tiny corpus, few settings, one run (seconds)")
    parser.add_argument("--quiet", action="store_true")
    parser.add_argument("--dense-only", action="store_true",
                        help="only the Dense section, put into the report already in --out-dir")
    args = parser.parse_args(argv)
    ZSTD = Zstd()
    runs, budget = (1, 0.0) if args.smoke else (args.repeats, RUN_BUDGET)
    progress = (lambda text: None) if args.quiet else print
    os.makedirs(args.out_dir, exist_ok=True)
    if args.dense_only:
        rows, lines = run_dense_report(args, runs, progress)
        replace_dense_section(os.path.join(args.out_dir, "benchmarks.md"), lines)
        if not args.quiet:
            print("\n".join(lines))
        return rows
    threads = os.cpu_count() or 1
    classes = corpus(args.smoke)
    settings = all_settings(args.smoke, max(threads, 2))
    table = run(classes, settings, runs, budget, progress)
    zarr_rows = run_zarr(classes, runs, budget, progress)
    photos = classes[LOSSY_CLASS]
    stages, stage_speeds = stage_table(photos, runs, budget, args.smoke)
    lossy = lossy_curves([i for i in photos if i.channels == 3], lossy_settings(args.smoke), runs, budget, progress)
    _, dense_report = run_dense_report(args, runs, progress)
    plot_name = "benchmarks.png"
    lossy_plot_name = "benchmarks_lossy.png"
    plot(table, os.path.join(args.out_dir, plot_name))
    plot_lossy(lossy, os.path.join(args.out_dir, lossy_plot_name))
    command = "python bench/peers.py" + (" --smoke" if args.smoke else "")
    scaling = measure_scaling(("Fast",) if args.smoke else ("Fast", "Balanced", "Extreme"), 1 if args.smoke else
                              SCALING_RUNS)
    report = os.path.join(args.out_dir, "benchmarks.md")
    kept = kept_sections(report)
    write_report(table, classes, report, plot_name, command, zarr_rows, lossy,
                 stages, lossy_plot_name, scaling, stage_speeds)
    replace_dense_section(report, dense_report)
    if kept:
        with open(report, "a") as out:
            out.write("\n" + kept)
    if not args.quiet:
        summary(table, lossy, scaling, stage_speeds)
        print()
        print("\n".join(zarr_table(zarr_rows)))
    return table


if __name__ == "__main__":
    sys.exit(0 if main() else 1)
