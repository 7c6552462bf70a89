"""``qorv encode SOURCE... -o DIR --jobs J``: many files on J local worker processes
against one, as a user runs it (a fresh ``python -m qorv`` process per run, the
cluster's start included).

The sources are PNG photographs (skimage's, tiled to about 2 megapixels, each file
shifted so that no two are alike). Each run's outputs are checked before its time is
kept: every container decodes to its PNG's pixels, and the bytes are the same for
every J (the encoder threads a file takes change no byte). The table gives the median
wall time of the runs, files and raw megabytes per second, and the speed-up against
the first J; the last row is the default (no ``--jobs``: one worker per processor
this process may run on). With more files than workers, each file is encoded on one
thread. ``--dask`` adds the same files through ``qorv.dask.encode_files`` on a local
Dask cluster of J workers (needs the dask extra), what ``--jobs`` ran on before.

    PYTHONPATH=build/python:python python3 bench/bench_jobs.py [--files 32] [--jobs 1,2,4] [--repeats 3] [--dask]

Run it on an idle machine with at least as many free processors as the largest J:
the processors this process may run on are printed first, and a J above them is
marked (its workers share processors, so it cannot gain).
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import skimage.data
from PIL import Image

import qorv


def make_sources(folder: Path, count: int) -> list[Path]:
    photos = [skimage.data.astronaut(), skimage.data.coffee(), skimage.data.chelsea(), skimage.data.rocket()]
    paths = []
    for number in range(count):
        photo = photos[number % len(photos)]
        tiled = np.concatenate([np.concatenate([photo, photo[:, ::-1]], 1)] * 2, 0)  # about 2 megapixels
        path = folder / f"photo_{number:03d}.png"
        Image.fromarray(np.roll(tiled, 37 * number, axis=1)).save(path)
        paths.append(path)
    return paths


# The same files through qorv.dask.encode_files on a local Dask cluster of J workers
# (what the command line ran before it had worker processes of its own).
DASK = """
import sys, qorv.dask
results = qorv.dask.encode_files(sys.argv[3:], sys.argv[2], jobs=int(sys.argv[1]), threads=1, preset=PRESET)
assert all(result.ok for result in results)
"""


def run(sources: list[Path], out: Path, jobs: int | None, preset: str, dask: bool = False) -> float:
    """Seconds of one run in a fresh process (``jobs`` None: the default, one worker per
    processor available)."""
    shutil.rmtree(out, ignore_errors=True)
    if dask:
        command = [sys.executable, "-c", DASK.replace("PRESET", repr(preset)), str(jobs), str(out),
                   *map(str, sources)]
    else:
        command = [sys.executable, "-m", "qorv", "encode", *map(str, sources), "-o", str(out),
                   *(["--jobs", str(jobs)] if jobs else []), "--progress", "never", "-q", "--preset", preset]
    start = time.perf_counter()
    subprocess.run(command, check=True)
    return time.perf_counter() - start


def outputs(out: Path) -> dict[str, bytes]:
    return {path.name: path.read_bytes() for path in sorted(out.glob("*.qor2"))}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--files", type=int, default=32)
    parser.add_argument("--jobs", default="1,2,4", help="comma-separated worker counts (the first is the baseline)")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--preset", default="Balanced")
    parser.add_argument("--dask", action="store_true", help="also run qorv.dask.encode_files on a local cluster")
    args = parser.parse_args()
    counts = [int(value) for value in args.jobs.split(",")]
    try:
        available = len(os.sched_getaffinity(0))
    except AttributeError:
        available = os.cpu_count() or 1
    print(f"{args.files} files, preset {args.preset}; {available} processors available to this process")
    with tempfile.TemporaryDirectory() as temporary:
        folder = Path(temporary)
        sources = make_sources(folder, args.files)
        pixels = {path.stem + ".qor2": np.asarray(Image.open(path)) for path in sources}
        raw = sum(image.nbytes for image in pixels.values())
        print(f"{raw / 1e6:.1f} MB of raw pixels ({next(iter(pixels.values())).shape} each)\n")
        reference: dict[str, bytes] | None = None
        rows = []
        cases = [(jobs, False) for jobs in [*counts, None]] + ([(jobs, True) for jobs in counts] if args.dask else [])
        for jobs, dask in cases:
            times = []
            for _ in range(args.repeats):
                times.append(run(sources, folder / "out", jobs, args.preset, dask))
                written = outputs(folder / "out")
                if reference is None:
                    assert sorted(written) == sorted(pixels), sorted(written)
                    for name, data in written.items():
                        assert np.array_equal(qorv.decode(data), pixels[name]), name
                    reference = written
                assert written == reference, f"--jobs {jobs} wrote other bytes"
            rows.append((jobs, dask, statistics.median(times)))
        base = rows[0][2]
        print(f"{'':>12} {'--jobs':>7} {'seconds':>8} {'files/s':>8} {'MB/s':>7} {'speed-up':>9}")
        for jobs, dask, seconds in rows:
            note = "  (more workers than processors)" if (jobs or available) > available else ""
            print(
                f"{'Dask cluster' if dask else 'qorv encode':>12} {jobs or 'default':>7} {seconds:>8.2f} "
                f"{args.files / seconds:>8.2f} {raw / 1e6 / seconds:>7.1f} {base / seconds:>8.2f}x{note}"
            )


if __name__ == "__main__":
    main()
