"""Writing and reading an image larger than memory: the streaming writer against
``qorv.dask.imwrite`` on a local cluster of 1 and 2 worker processes.

The image is synthesised strip by strip from 256-pixel tiles of real photographs
(each tile row a different arrangement), so no process ever holds it whole, and
every path can check its result against the same pixels. Each measurement runs in
a fresh process; the table gives raw pixel MB/s, the peak memory (VmHWM) of the
writing process and of each worker, and whether the bytes match: the Writer's file
against the Dask files (always), and against one ``qorv.encode`` call of the whole
image when it is at most ``--single-call-limit`` bytes. Reads go through
``qorv.dask.imread`` on the same cluster and are checked pixel for pixel.

    python bench/bench_big_image.py                      # 40000 x 40000 RGB, 4.8 GB
    python bench/bench_big_image.py --side 3000 --quick  # a check in seconds
    python bench/bench_big_image.py --overview /tmp/levels40k.qor2   # overview only
    python bench/bench_big_image.py --remote-window      # a window over HTTP (remote_window.py)

``--overview FILE`` measures a 1,024-pixel-wide overview read from the file's stored
levels (the level at least that wide, resampled by Pillow's ``thumbnail`` through the
plugin, and the level read alone) beside decoding the whole image: time and growth of
resident memory, each in a fresh process. The file is written once (by the Writer,
``levels="auto"``) when it does not exist, and reused after.

Run it on an idle machine: the 2-worker figures need two free cores.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import skimage.data

TILE = 256
STRIP = 1024  # pixel rows per strip handed to the writer and per Dask block


def tile_pool(bits: int) -> list[np.ndarray]:
    """256 x 256 RGB tiles cut from real photographs (16-bit: scaled to the full range)."""
    tiles = []
    for photo in (skimage.data.astronaut(), skimage.data.coffee(), skimage.data.rocket(), skimage.data.chelsea()):
        for y in range(0, photo.shape[0] - TILE + 1, TILE):
            for x in range(0, photo.shape[1] - TILE + 1, TILE):
                tiles.append(np.ascontiguousarray(photo[y : y + TILE, x : x + TILE, :3]))
    if bits == 16:
        tiles = [tile.astype(np.uint16) * 257 for tile in tiles]
    return tiles


_POOLS: dict[int, list[np.ndarray]] = {}


def synthesise(top: int, rows: int, width: int, bits: int) -> np.ndarray:
    """Rows top .. top + rows of the synthetic image."""
    pool = _POOLS.setdefault(bits, tile_pool(bits))
    columns = -(-width // TILE)
    parts = []
    for tile_row in range(top // TILE, -(-(top + rows) // TILE)):
        row = np.concatenate([pool[(tile_row * 7 + column * 3) % len(pool)] for column in range(columns)], axis=1)
        first = max(top - tile_row * TILE, 0)
        last = min(top + rows - tile_row * TILE, TILE)
        parts.append(row[first:last, :width])
    return np.ascontiguousarray(np.concatenate(parts))


def peak_bytes() -> int:
    with open("/proc/self/status") as lines:
        return next(int(line.split()[1]) * 1024 for line in lines if line.startswith("VmHWM:"))


def digest(path: str) -> str:
    hasher = hashlib.sha256()
    with open(path, "rb") as file:
        while chunk := file.read(1 << 24):
            hasher.update(chunk)
    return hasher.hexdigest()


# ---- one measurement per process ----


def measure_writer(args: argparse.Namespace) -> dict:
    import qorv

    dtype = np.uint8 if args.bits == 8 else np.uint16
    start = time.perf_counter()
    with qorv.Writer(args.path, (args.side, args.side, 3), dtype, preset=args.preset) as writer:
        for top in range(0, args.side, STRIP):
            writer.write(synthesise(top, min(STRIP, args.side - top), args.side, args.bits))
    seconds = time.perf_counter() - start
    return {"seconds": seconds, "driver_peak": peak_bytes(), "digest": digest(args.path)}


def measure_single_call(args: argparse.Namespace) -> dict:
    import qorv

    image = synthesise(0, args.side, args.side, args.bits)
    return {"digest": hashlib.sha256(qorv.encode(image, preset=args.preset)).hexdigest()}


def measure_dask(args: argparse.Namespace) -> dict:
    import dask.array as da
    import distributed

    import qorv.dask

    dtype = np.uint8 if args.bits == 8 else np.uint16
    chunks = (tuple(min(STRIP, args.side - top) for top in range(0, args.side, STRIP)), (args.side,), (3,))

    def block(block_info=None):
        top = block_info[None]["array-location"][0][0]
        rows = block_info[None]["chunk-shape"][0]
        return synthesise(top, rows, args.side, args.bits)

    image = da.map_blocks(block, chunks=chunks, dtype=dtype)
    with distributed.LocalCluster(
        n_workers=args.workers, threads_per_worker=1, processes=True, dashboard_address=":0"
    ) as cluster, distributed.Client(cluster) as client:
        start = time.perf_counter()
        qorv.dask.imwrite(image, args.path, preset=args.preset, strip_height=STRIP)
        write_seconds = time.perf_counter() - start
        # The peak is a high-water mark: taken here it belongs to the write alone.
        write_peaks = sorted(client.run(peak_bytes).values())
        write_driver_peak = peak_bytes()
        stored = qorv.dask.imread(args.path, chunks=STRIP)
        start = time.perf_counter()
        stored.max().compute()
        read_seconds = time.perf_counter() - start
        read_peaks = sorted(client.run(peak_bytes).values())
        exact = None if args.quick else bool((stored == image).all().compute())
    return {
        "seconds": write_seconds,
        "read_seconds": read_seconds,
        "driver_peak": write_driver_peak,
        "worker_peaks": write_peaks,
        "read_worker_peaks": read_peaks,
        "digest": digest(args.path),
        "read_exact": exact,
    }


def measure_build_levels(args: argparse.Namespace) -> dict:
    import qorv

    dtype = np.uint8 if args.bits == 8 else np.uint16
    start = time.perf_counter()
    with qorv.Writer(args.path, (args.side, args.side, 3), dtype, preset=args.preset, levels="auto") as writer:
        for top in range(0, args.side, STRIP):
            writer.write(synthesise(top, min(STRIP, args.side - top), args.side, args.bits))
    return {"seconds": time.perf_counter() - start, "driver_peak": peak_bytes()}


OVERVIEW = 1024


def _resident() -> int:
    with open("/proc/self/status") as lines:
        return next(int(line.split()[1]) * 1024 for line in lines if line.startswith("VmRSS:"))


def _timed_growth(work) -> dict:
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # the high-water mark starts again from here
    before = _resident()
    start = time.perf_counter()
    shape = work()
    seconds = time.perf_counter() - start
    return {"seconds": seconds, "growth": peak_bytes() - before, "shape": list(shape)}


def measure_overview_level(args: argparse.Namespace) -> dict:
    import qorv

    qorv.encode(np.zeros((16, 16, 3), np.uint8))  # the codec's own state, outside the figure

    def work():
        with qorv.open(args.path) as image:
            level = next(level for level in reversed(image.levels) if level.shape[1] >= OVERVIEW)
            return level[:].shape

    return _timed_growth(work)


def measure_overview_thumbnail(args: argparse.Namespace) -> dict:
    from PIL import Image

    import qorv.pillow  # noqa: F401

    Image.new("RGB", (8, 8)).resize((4, 4))
    Image.MAX_IMAGE_PIXELS = None  # Pillow's own guard refuses to open 1.6 gigapixels at all

    def work():
        with Image.open(args.path) as image:
            image.thumbnail((OVERVIEW, OVERVIEW))
            return image.size

    return _timed_growth(work)


def measure_whole_decode(args: argparse.Namespace) -> dict:
    import qorv

    qorv.encode(np.zeros((16, 16, 3), np.uint8))
    return _timed_growth(lambda: qorv.read(args.path).shape)


MEASURES = {
    "writer": measure_writer,
    "single": measure_single_call,
    "dask": measure_dask,
    "build-levels": measure_build_levels,
    "overview-level": measure_overview_level,
    "overview-thumbnail": measure_overview_thumbnail,
    "whole-decode": measure_whole_decode,
}


def overview(args: argparse.Namespace) -> None:
    path = args.overview
    if not os.path.exists(path):
        built = run("build-levels", args, path)
        print(f"wrote {path} with its levels in {built['seconds']:.0f} s, peak {built['driver_peak'] / 1e6:.0f} MB")
    import qorv

    levels = qorv.info(path).levels
    sizes = ", ".join(f"{level.width}x{level.height}" for level in levels)
    print(f"{path}: {os.path.getsize(path) / 1e9:.2f} GB, levels {sizes}")
    print(f"{'overview of ' + str(OVERVIEW) + ' pixels':<44} {'seconds':>8} {'RSS growth MB':>14}  shape")
    for name, kind in (
        ("stored level >= 1024 wide (open().levels[k])", "overview-level"),
        ("Pillow thumbnail((1024, 1024)) via draft", "overview-thumbnail"),
        ("whole image, qorv.read(path)", "whole-decode"),
    ):
        result = run(kind, args, path)
        print(f"{name:<44} {result['seconds']:>8.3f} {result['growth'] / 1e6:>14.1f}  {tuple(result['shape'])}")


# ---- the driver ----


def run(kind: str, args: argparse.Namespace, path: str, workers: int = 0) -> dict:
    command = [
        sys.executable, __file__, "--measure", kind, "--path", path, "--side", str(args.side),
        "--bits", str(args.bits), "--preset", args.preset, "--workers", str(workers),
    ]
    if args.quick:
        command.append("--quick")
    output = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return json.loads(output.splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--side", type=int, default=40000, help="image width and height (at most 65535)")
    parser.add_argument("--bits", type=int, choices=(8, 16), default=8)
    parser.add_argument("--preset", default="Fast")
    parser.add_argument("--dir", default=None, help="where the files go (default: a temporary folder)")
    parser.add_argument(
        "--single-call-limit", type=float, default=2e9, help="raw bytes up to which one encode call is checked"
    )
    parser.add_argument("--quick", action="store_true", help="skip the full pixel check of the reads")
    parser.add_argument("--overview", metavar="FILE", help="only the overview figures, of FILE (written when missing)")
    parser.add_argument("--measure", choices=sorted(MEASURES), help=argparse.SUPPRESS)
    parser.add_argument("--path", help=argparse.SUPPRESS)
    parser.add_argument("--workers", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument(
        "--remote-window", action="store_true", help="a window over HTTP instead (see remote_window.py)"
    )
    args, rest = parser.parse_known_args()
    if args.remote_window:
        # Its own program (it takes this one's synthesised image), run as a user would.
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "remote_window.py")
        command = [sys.executable, script, "--side", str(args.side), *(["--dir", args.dir] if args.dir else []), *rest]
        sys.exit(subprocess.run(command).returncode)
    if rest:
        parser.error(f"unrecognized arguments: {' '.join(rest)}")
    if args.measure:
        print(json.dumps(MEASURES[args.measure](args)))
        return
    if args.overview:
        overview(args)
        return

    raw = args.side * args.side * 3 * args.bits // 8
    print(f"image {args.side} x {args.side} x 3, {args.bits}-bit: {raw / 1e9:.2f} GB raw, preset {args.preset}")
    with tempfile.TemporaryDirectory(dir=args.dir) as folder:
        rows = [("Writer", run("writer", args, os.path.join(folder, "writer.qor2")))]
        os.unlink(os.path.join(folder, "writer.qor2"))
        for workers in (1, 2):
            path = os.path.join(folder, f"dask{workers}.qor2")
            rows.append((f"imwrite, {workers} worker{'s' * (workers > 1)}", run("dask", args, path, workers)))
            os.unlink(path)
        single = run("single", args, os.path.join(folder, "unused")) if raw <= args.single_call_limit else None

    reference = rows[0][1]["digest"]
    print("peak memory (VmHWM): of the writing process, and of each worker after the write and after the read")
    print(f"{'path':<20} {'write MB/s':>10} {'read MB/s':>10} {'peak MB (writer)':>17} {'peak MB (workers)':>18} "
          f"{'after read':>12}  bytes")
    for name, result in rows:
        same = result["digest"] == reference and (single is None or single["digest"] == reference)
        read = f"{raw / result['read_seconds'] / 1e6:.1f}" if "read_seconds" in result else "-"
        peaks = ", ".join(f"{peak / 1e6:.0f}" for peak in result.get("worker_peaks", [])) or "-"
        read_peaks = ", ".join(f"{peak / 1e6:.0f}" for peak in result.get("read_worker_peaks", [])) or "-"
        exact = {True: "", False: ", READ MISMATCH", None: ""}[result.get("read_exact")]
        print(
            f"{name:<20} {raw / result['seconds'] / 1e6:>10.1f} {read:>10} {result['driver_peak'] / 1e6:>17.0f} "
            f"{peaks:>18} {read_peaks:>12}  {'equal' if same else 'DIFFERENT'}{exact}"
        )
    print("bytes compared with:", "one encode call and the Writer" if single else "the Writer (too large for one call)")


if __name__ == "__main__":
    main()
