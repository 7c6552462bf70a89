"""Throughput of the v1 lossy stream on real 8-bit RGB photos, and the share of lzma in it.

Run: PYTHONPATH=build/python python3 bench/bench_v1.py [--repeat N]

MB/s counts the photo's 8-bit RGB bytes (after padding to multiples of 16). The lzma share
times lzma.compress / lzma.decompress alone on the very layer bytes of each stream.
"""
import argparse
import lzma
import statistics
import struct
import time

import numpy as np
from skimage import data as skdata

import qorv_cpp as q


def median_seconds(call, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def compressed_layers(stream):
    offset, layers = 1, []
    for _ in range(3):
        (length,) = struct.unpack_from("<I", stream, offset)
        layers.append(stream[offset + 4:offset + 4 + length])
        offset += 4 + length
    return layers


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    print(f"{'photo':<10} {'padded':>11} {'q':>3} {'preset':>8} {'ratio':>6} "
          f"{'enc MB/s':>9} {'lzma %':>7} {'dec MB/s':>9} {'lzma %':>7}")
    for name in ("astronaut", "chelsea"):
        photo = getattr(skdata, name)()
        h, w = photo.shape[:2]
        padded = np.pad(photo, ((0, -h % 16), (0, -w % 16), (0, 0)), mode="edge")
        planes = np.ascontiguousarray(padded.transpose(2, 0, 1), dtype=np.float32)
        megabytes = padded.nbytes / 1e6
        for quality, preset in ((5, "Fast"), (15, "Fast"), (15, "Extreme")):
            level = 9 if preset == "Extreme" else 2
            stream = q.c_encode_lossy(planes, 3, quality, preset, {})
            packed = compressed_layers(stream)
            raw = [lzma.decompress(layer) for layer in packed]
            encode = median_seconds(lambda: q.c_encode_lossy(planes, 3, quality, preset, {}), args.repeat)
            decode = median_seconds(lambda: q.c_decode_lossy(stream, w, h, 3, {}), args.repeat)
            compress = median_seconds(lambda: [lzma.compress(r, preset=level) for r in raw], args.repeat)
            decompress = median_seconds(lambda: [lzma.decompress(p) for p in packed], args.repeat)
            print(f"{name:<10} {padded.shape[1]:>5}x{padded.shape[0]:<5} {quality:>3} {preset:>8} "
                  f"{padded.nbytes / len(stream):>6.1f} {megabytes / encode:>9.2f} {100 * compress / encode:>6.0f}% "
                  f"{megabytes / decode:>9.2f} {100 * decompress / decode:>6.0f}%")


if __name__ == "__main__":
    main()
