"""How the package's encode and decode scale with worker threads, on one large image.

The image is 12-bit camera counts at 6144 x 6144 (576 tiles of 256): skimage's camera
scene enlarged twelve times, scaled to a mean of about 2000 counts, with Poisson noise,
stored as uint16. Each setting runs ``qorv.encode`` (preset Dense unless ``--preset``
says otherwise) and ``qorv.decode`` of the result with ``threads`` 1, 2, 4, 8 and 0
(automatic: one per core this process may run on, at most one per tile), best wall time
of ``--repeats`` runs, in MB/s of raw sample bytes, and the speed-up over one thread.
Every encode must give the same bytes and every decode the image.

Run it under taskset on cores nobody else is using, e.g.

    taskset -c 2-10 python bench/threads.py              # 9 cores
    taskset -c 9,10 python bench/threads.py --threads 1,2  # the two-core figure

The report names the cores it ran on and the load average at its start, since the
machine is shared and a busy neighbour shows in these figures first.
"""

from __future__ import annotations

import argparse
import os
import time

import numpy as np
import skimage.data

import qorv

SIDE = 6144


def counts_image(side: int = SIDE) -> np.ndarray:
    rng = np.random.default_rng(36)
    scene = skimage.data.camera().astype(np.float64)
    factor = -(-side // scene.shape[0])
    large = np.kron(scene, np.ones((factor, factor)))[:side, :side]
    return rng.poisson(large * 8).clip(0, 4095).astype(np.uint16)


def best_seconds(function, repeats: int) -> float:
    """The shortest wall time of `repeats` calls; each result is released after its clock
    stops, so that the figure is the call's and not the freeing of the last result."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
        del result
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--threads", default="1,2,4,8,0", help="comma-separated; 0 is automatic")
    parser.add_argument("--preset", default="Dense")
    parser.add_argument("--side", type=int, default=SIDE)
    args = parser.parse_args()

    image = counts_image(args.side)
    megabytes = image.nbytes / 1e6
    cores = sorted(os.sched_getaffinity(0))
    print(f"image {image.shape[1]} x {image.shape[0]} uint16 (12-bit counts), {megabytes:.1f} MB, "
          f"preset {args.preset}; cores {cores} ({len(cores)}); load average at start "
          f"{os.getloadavg()[0]:.2f}")
    reference = qorv.encode(image, preset=args.preset, threads=1)
    print(f"{len(reference) * 8 / image.size:.3f} bits per sample")

    rows = []
    for threads in (int(t) for t in args.threads.split(",")):
        encoded = qorv.encode(image, preset=args.preset, threads=threads)
        if encoded != reference:
            raise SystemExit(f"threads={threads}: the bytes differ from one thread's")
        if not np.array_equal(qorv.decode(encoded, threads=threads), image):
            raise SystemExit(f"threads={threads}: the decoded image differs")
        encode = best_seconds(lambda: qorv.encode(image, preset=args.preset, threads=threads), args.repeats)
        decode = best_seconds(lambda: qorv.decode(encoded, threads=threads), args.repeats)
        rows.append((threads, megabytes / encode, megabytes / decode))

    one = next((row for row in rows if row[0] == 1), None)

    def times_one(value: float, column: int) -> str:
        return f"{value / one[column]:.2f}" if one else ""

    print("| threads | encode MB/s | × one | decode MB/s | × one |")
    print("|---|---:|---:|---:|---:|")
    for threads, encode, decode in rows:
        label = "auto" if threads == 0 else str(threads)
        print(f"| {label} | {encode:,.0f} | {times_one(encode, 1)} | {decode:,.0f} | {times_one(decode, 2)} |")

if __name__ == "__main__":
    main()
