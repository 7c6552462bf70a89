"""Measures what the tile size costs through the Python package: container size,
encode and decode time of the whole image, and the time to decode a small region
(64 x 64 at an unaligned place), on real photographs at 8 and 16 bits.

    PYTHONPATH=build/python:python python3 bench/bench_tile_size.py [--repeat 3]

Every round trip is checked before a number is reported. The figures chose
qorv.DEFAULT_TILE_SIZE.
"""

import argparse
import time

import numpy as np
from skimage import data
from skimage.filters import gaussian

import qorv

TILE_SIZES = (32, 64, 128, 256)
ROI = (300, 200, 64, 64)


def images():
    photo = np.tile(data.astronaut(), (2, 2, 1))  # 1024 x 1024 RGB
    grey = np.round(gaussian(data.camera().astype(np.float64) / 255.0, sigma=1.2) * 65535).astype(np.uint16)
    return {"rgb8 1024x1024": photo, "retina 1411x1411": data.retina(), "grey16 512x512": grey}


def best(repeat, work):
    times, result = [], None
    for _ in range(repeat):
        start = time.perf_counter()
        result = work()
        times.append(time.perf_counter() - start)
    return min(times), result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--preset", default="Balanced")
    parser.add_argument("--lossy", type=int, metavar="QUALITY", help="lossy encodes at this quality")
    args = parser.parse_args()
    options = {"preset": args.preset}
    if args.lossy:
        options.update(lossless=False, quality=args.lossy)
    print(f"{options}, best of {args.repeat}; ROI {ROI[2]}x{ROI[3]} at ({ROI[0]}, {ROI[1]})")
    print(
        f"{'image':<18}{'tile':>5}{'bytes':>12}{'bits/px':>9}{'enc ms':>9}{'dec ms':>9}{'roi ms':>8}{'roi tiles':>10}"
    )
    for name, image in images().items():
        x, y, w, h = ROI
        for tile in TILE_SIZES:
            encode_time, encoded = best(args.repeat, lambda: qorv.encode(image, tile_size=tile, **options))
            decode_time, decoded = best(args.repeat, lambda: qorv.decode(encoded))
            roi_time, region = best(args.repeat, lambda: qorv.decode(encoded, roi=ROI))
            assert np.array_equal(region, decoded[y : y + h, x : x + w])
            assert args.lossy or np.array_equal(decoded, image)
            touched = len(range(x // tile, (x + w - 1) // tile + 1)) * len(range(y // tile, (y + h - 1) // tile + 1))
            print(
                f"{name:<18}{tile:>5}{len(encoded):>12,}{8 * len(encoded) / (image.shape[0] * image.shape[1]):>9.2f}"
                f"{encode_time * 1e3:>9.1f}{decode_time * 1e3:>9.1f}{roi_time * 1e3:>8.2f}{touched:>10}"
                f"{qorv.compare(image, decoded).psnr:>8.2f}"
            )


if __name__ == "__main__":
    main()
