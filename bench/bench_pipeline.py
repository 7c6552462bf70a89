"""Whole-image encode and decode speed per preset on a real photo of at least 2 megapixels.

Reports bits per pixel, encode and decode MB/s (raw pixel bytes per second, median of
several runs, round trip verified first) with one thread and with automatic threads, and
the share of the time that Zstandard alone needs for the stored payloads.

    python bench/bench_pipeline.py [--repeats N] [--quick]
"""

import argparse
import statistics
import time

import numpy as np
import skimage.data
import zstandard

import qorv_v2_cpp as q

LEVELS = {"Fast": 3, "Balanced": 9, "Extreme": 19}


def median_time(repeats, work):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def zstd_seconds(data, level):
    """Time to decompress the stored payloads, and to compress their raw form at the level."""
    info = q.inspect_container(data)
    frames = [
        (data[e[8]:e[8] + e[9]], e[10]) for e in info["entries"] if e[5] == 1
    ]
    raws = [zstandard.ZstdDecompressor().decompress(f, max_output_size=n) for f, n in frames]
    compressor = zstandard.ZstdCompressor(level=level)
    decompressor = zstandard.ZstdDecompressor()
    start = time.perf_counter()
    for raw in raws:
        compressor.compress(raw)
    compress = time.perf_counter() - start
    start = time.perf_counter()
    for frame, n in frames:
        decompressor.decompress(frame, max_output_size=n)
    return compress, time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="small image, one run (smoke test)")
    args = parser.parse_args()
    image = skimage.data.retina()
    if args.quick:
        image = image[:256, :256]
        args.repeats = 1
    image = np.ascontiguousarray(image)
    h, w, c = image.shape
    raw_bytes = image.nbytes
    print(f"image: retina {w}x{h}x{c} 8-bit, {raw_bytes / 1e6:.1f} MB raw; {q.runtime_info()}")
    print(f"{'mode':<22}{'threads':>8}{'bpp':>8}{'enc MB/s':>10}{'dec MB/s':>10}"
          f"{'zstd enc%':>10}{'zstd dec%':>10}  tiles r/p/pal/w")
    for lossless, quality in ((True, 10), (False, 8)):
        for preset in ("Fast", "Balanced", "Extreme"):
            for threads, label in ((1, "1"), (0, "auto")):
                kw = dict(quality=quality, lossless=lossless, preset=preset, codec="auto", tile_size=256,
                          threads=threads)
                data, stats = q.encode_image(image, w, h, c, 8, **kw)
                decoded = np.frombuffer(q.decode_image(data, threads=threads)["pixels"], np.uint8).reshape(image.shape)
                if lossless:
                    assert np.array_equal(decoded, image), "round trip failed"
                else:
                    assert np.mean((decoded.astype(float) - image) ** 2) < 100, "lossy error too large"
                enc = median_time(args.repeats, lambda: q.encode_image(image, w, h, c, 8, **kw))
                dec = median_time(args.repeats, lambda: q.decode_image(data, threads=threads))
                zc, zd = zstd_seconds(data, LEVELS[preset])
                name = f"{'lossless' if lossless else 'lossy q8'} {preset}"
                modes = "/".join(str(stats[k]) for k in ("raw", "predictive", "palette", "wavelet"))
                print(f"{name:<22}{label:>8}{len(data) * 8 / (w * h):>8.3f}{raw_bytes / enc / 1e6:>10.1f}"
                      f"{raw_bytes / dec / 1e6:>10.1f}{100 * zc / enc:>10.0f}{100 * zd / dec:>10.0f}  {modes}")


if __name__ == "__main__":
    main()
