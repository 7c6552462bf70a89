"""``qorv convert`` on a multi-gigabyte z-stack and on a pyramidal whole-slide TIFF:
throughput and peak memory with 1, 2 and 4 workers, beside tifffile reading the same
source.

    python bench/convert.py --planes 320 --workers 1        # a 10 GiB OME-TIFF z-stack
    python bench/convert.py --planes 96 --workers 1,2,4     # 3 GiB, each worker count
    python bench/convert.py --slide --workers 1,2,4         # a 16000 x 12000 RGB JPEG slide
    python bench/convert.py --planes 8 --side 1024 --quick  # a check in seconds

The sources are made here, compressible so that they stay small on disk: the z-stack
is an OME-TIFF of 16-bit 4096 x 4096 planes (zlib), each a smooth field with a texture
of a few bits that changes from plane to plane; the slide is a tiled JPEG (q90) RGB
pyramid of real photographs' tiles, with two levels below the image. Both are written
from iterators of pages or tiles, so making them holds one plane at a time, and both
are deleted at the end (with the OME-Zarr written) unless --keep is given.

Each measurement runs in a fresh process (each conversion is then checked against the
source: three planes of the stack, rows of each level of the slide), and peak memory is the largest sum of the
resident memory of that process and all its descendants (the Dask workers and their
nannies), sampled every 20 ms, beside the process's own VmHWM. tifffile's read is
plane by plane (page access) for the stack and band by band over ``aszarr`` for the
slide: the least a converter must do before it encodes anything. Run under a hard
memory limit and on the cores given: ``taskset -c 14 python bench/convert.py ...`` in a
memory cgroup (see docs/benchmarks.md).
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

SLIDE_TILE = 256


class StackPlanes:
    """The z-stack's planes: a slow field in steps of 32 with a texture of two bits on
    every eighth row, moved from plane to plane."""

    def __init__(self, side: int) -> None:
        y, x = np.mgrid[0:side, 0:side].astype(np.float32)
        self.field = (np.sin(y / 1500.0) * np.cos(x / 1700.0) + 1.0) * 12000.0 + 4000.0
        texture = np.random.default_rng(1).integers(0, 4, size=(side, side), dtype=np.uint16)
        texture[np.arange(side) % 8 != 0] = 0
        self.texture = texture

    def __call__(self, index: int) -> np.ndarray:
        plane = (self.field + 900.0 * np.sin(index / 9.0)).astype(np.uint16) // 32 * 32
        return plane + np.roll(self.texture, 37 * index, axis=1)


def stack_planes(count: int, side: int):
    planes = StackPlanes(side)
    for index in range(count):
        yield planes(index)


def check_stack(output: str, count: int, side: int) -> None:
    """The first, a middle and the last plane of level 0 as made."""
    import zarr

    stored, planes = zarr.open_array(output, path="0", mode="r"), StackPlanes(side)
    for index in (0, count // 2, count - 1):
        if not np.array_equal(stored[index], planes(index)):
            raise SystemExit(f"plane {index} of {output} differs from the source")


def check_slide(output: str, source: str) -> None:
    """Rows of each level as tifffile decodes them from the source."""
    import tifffile
    import zarr

    with tifffile.TiffFile(source) as tiff:
        for level in range(len(tiff.series[0].levels)):
            expected = zarr.open_array(tiff.series[0].aszarr(level=level), mode="r")
            stored = zarr.open_array(output, path=str(level), mode="r")
            for top in (0, expected.shape[0] // 2, expected.shape[0] - 7):
                if not np.array_equal(stored[:, top : top + 7], np.moveaxis(expected[top : top + 7], -1, 0)):
                    raise SystemExit(f"rows {top}.. of level {level} of {output} differ from the source")


def make_stack(path: str, count: int, side: int) -> None:
    import tifffile

    tifffile.imwrite(
        path, stack_planes(count, side), shape=(count, side, side), dtype=np.uint16, compression="zlib",
        compressionargs={"level": 1}, rowsperstrip=128, ome=True, bigtiff=True,
        metadata={"axes": "ZYX", "PhysicalSizeX": 0.2, "PhysicalSizeY": 0.2, "PhysicalSizeZ": 1.0},
    )


def _slide_tiles(height: int, width: int, seed: int):
    import skimage.data

    pool = []
    for photo in (skimage.data.astronaut(), skimage.data.coffee(), skimage.data.rocket(), skimage.data.chelsea()):
        for y in range(0, photo.shape[0] - SLIDE_TILE + 1, SLIDE_TILE):
            for x in range(0, photo.shape[1] - SLIDE_TILE + 1, SLIDE_TILE):
                pool.append(np.ascontiguousarray(photo[y : y + SLIDE_TILE, x : x + SLIDE_TILE, :3]))
    rng = np.random.default_rng(seed)
    for _ in range(-(-height // SLIDE_TILE) * -(-width // SLIDE_TILE)):
        yield pool[int(rng.integers(len(pool)))]


def make_slide(path: str, height: int, width: int) -> None:
    import tifffile

    options = {"tile": (SLIDE_TILE, SLIDE_TILE), "compression": "jpeg", "compressionargs": {"level": 90},
               "photometric": "rgb", "dtype": np.uint8}
    with tifffile.TiffWriter(path, bigtiff=True) as tiff:
        tiff.write(_slide_tiles(height, width, 0), shape=(height, width, 3), subifds=2,
                   resolution=(40000, 40000), resolutionunit="CENTIMETER", **options)
        for level in (1, 2):
            h, w = -(-height // 2**level), -(-width // 2**level)
            tiff.write(_slide_tiles(h, w, level), shape=(h, w, 3), subfiletype=1, **options)


# ---- one measurement, in a process of its own ----

_CONVERT = """
import sys, time, warnings, qorv
warnings.simplefilter("ignore")
start = time.perf_counter()
jobs = int(sys.argv[3])
result = qorv.convert(sys.argv[1], sys.argv[2], jobs=jobs if jobs > 1 else None, overwrite=True, preset=sys.argv[4])
print(time.perf_counter() - start)
"""

_READ_STACK = """
import sys, time, tifffile
start = time.perf_counter()
with tifffile.TiffFile(sys.argv[1]) as tiff:
    for page in tiff.series[0].pages:
        page.asarray()
print(time.perf_counter() - start)
"""

_READ_SLIDE = """
import sys, time, tifffile, zarr
start = time.perf_counter()
with tifffile.TiffFile(sys.argv[1]) as tiff:
    for level in range(len(tiff.series[0].levels)):
        array = zarr.open_array(tiff.series[0].aszarr(level=level), mode="r")
        for top in range(0, array.shape[0], 512):
            array[top : top + 512]
print(time.perf_counter() - start)
"""


def measure(code: str, *args: str) -> dict[str, float]:
    """Seconds, peak resident memory of the process tree and the process's own VmHWM."""
    import psutil

    process = subprocess.Popen([sys.executable, "-c", code, *args], stdout=subprocess.PIPE)
    root = psutil.Process(process.pid)
    peak, own = 0, 0
    stop = threading.Event()

    def sample() -> None:
        nonlocal peak, own
        while not stop.is_set():
            try:
                tree = [root, *root.children(recursive=True)]
                total = 0
                for member in tree:
                    try:
                        total += member.memory_info().rss
                    except psutil.Error:
                        pass
                peak = max(peak, total)
                with open(f"/proc/{process.pid}/status") as status:
                    for line in status:
                        if line.startswith("VmHWM:"):
                            own = max(own, int(line.split()[1]) * 1024)
            except (psutil.Error, OSError):
                pass
            stop.wait(0.02)

    sampler = threading.Thread(target=sample)
    sampler.start()
    output, _ = process.communicate()
    stop.set()
    sampler.join()
    if process.returncode:
        raise SystemExit(f"the measured process failed with status {process.returncode}")
    return {"seconds": float(output.decode().split()[-1]), "peak_tree": peak, "vmhwm": own}


def tree_size(path: str) -> int:
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(path) for f in files)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--planes", type=int, default=96, help="z-stack planes (320 of 4096 x 4096: 10 GiB)")
    parser.add_argument("--side", type=int, default=4096)
    parser.add_argument("--slide", action="store_true", help="the pyramidal slide instead of the z-stack")
    parser.add_argument("--slide-size", default="12000x16000", help="HEIGHTxWIDTH of the slide")
    parser.add_argument("--workers", default="1,2,4", help="worker counts to measure, comma-separated")
    parser.add_argument("--preset", default="Fast")
    parser.add_argument("--folder", default=None, help="where the source and output go (default: a temp folder)")
    parser.add_argument("--keep", action="store_true", help="keep the source and the outputs")
    parser.add_argument("--quick", action="store_true", help="one worker count only (the first)")
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="qorv-convert-", dir=args.folder)
    workers = [int(n) for n in args.workers.split(",")][: 1 if args.quick else None]
    try:
        if args.slide:
            height, width = (int(n) for n in args.slide_size.split("x"))
            source, raw = os.path.join(folder, "slide.tif"), height * width * 3
            start = time.perf_counter()
            make_slide(source, height, width)
            raw += sum(-(-height // 2**k) * -(-width // 2**k) * 3 for k in (1, 2))
            reader, what = _READ_SLIDE, f"slide {height} x {width} RGB JPEG, 3 levels"
        else:
            source, raw = os.path.join(folder, "stack.ome.tif"), args.planes * args.side * args.side * 2
            start = time.perf_counter()
            make_stack(source, args.planes, args.side)
            reader, what = _READ_STACK, f"z-stack {args.planes} x {args.side} x {args.side} uint16 zlib"
        print(f"{what}: {raw / 2**30:.2f} GiB of samples, {os.path.getsize(source) / 2**20:,.0f} MiB on disk, "
              f"made in {time.perf_counter() - start:.0f} s", flush=True)
        rows = []
        read = measure(reader, source)
        rows.append({"run": "tifffile read", **read, "mb_s": raw / 1e6 / read["seconds"]})
        print(f"  tifffile read     {raw / 1e6 / read['seconds']:8.0f} MB/s  peak {read['peak_tree'] / 2**20:7.0f} MiB",
              flush=True)
        for count in workers:
            output = os.path.join(folder, f"out-{count}.ome.zarr")
            figures = measure(_CONVERT, source, output, str(count), args.preset)
            size = tree_size(output)
            if args.slide:
                check_slide(output, source)
            else:
                check_stack(output, args.planes, args.side)
            rows.append({"run": f"convert, {count} worker(s)", **figures, "mb_s": raw / 1e6 / figures["seconds"],
                         "output_bytes": size})
            print(f"  convert {count} worker{'s' if count > 1 else ' '} {raw / 1e6 / figures['seconds']:8.0f} MB/s  "
                  f"peak {figures['peak_tree'] / 2**20:7.0f} MiB (own VmHWM {figures['vmhwm'] / 2**20:5.0f} MiB)  "
                  f"{figures['seconds']:7.1f} s  output {size / 2**20:,.0f} MiB", flush=True)
            if not args.keep:
                shutil.rmtree(output)
        if args.json:
            with open(args.json, "w") as out:
                json.dump({"source": what, "raw_bytes": raw, "rows": rows}, out, indent=1)
    finally:
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
