"""``qorv bench``: the size and speed of each preset, and of PNG, on image files."""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
import time
from collections.abc import Callable
from typing import Any, TextIO

import numpy as np

from .. import _options, api
from .._encoding import encode_with
from ..errors import CancelledError
from ..imagefile import ImageFileError, decode_image_file, image_file_bytes
from .common import (
    Stopped,
    UserError,
    add_command,
    add_lossy,
    add_max_pixels,
    add_progress,
    add_threads,
    add_tile_size,
    encode_options,
    integer_from,
    load,
    preset_name,
    psnr,
)


def add_parser(commands: Any) -> None:
    bench = add_command(
        commands,
        "bench",
        run,
        "size and speed of each preset, and of PNG, on image files",
        epilog="Ctrl-C stops the run and prints the rows measured so far.",
    )
    bench.add_argument("files", nargs="+")
    bench.add_argument(
        "--presets", type=_presets, help="comma-separated presets (default: all, Dense only when lossless)"
    )
    add_lossy(bench)
    add_tile_size(bench)
    bench.add_argument(
        "--repeat", type=integer_from(1, 1000), default=3, help="runs per measurement (best is kept)"
    )
    bench.add_argument("--json", action="store_true", help="print JSON")
    add_max_pixels(bench)
    add_threads(bench)
    add_progress(bench)


_BENCH_HEADER = ("file", "method", "bytes", "ratio", "bits/px", "enc MB/s", "dec MB/s", "PSNR")


def run(args: argparse.Namespace) -> int:
    if args.files.count("-") > 1:
        raise UserError("standard input can be read once: give - at most once")
    if args.presets is None:
        # Every preset; the Dense preset has no lossy coding of the wavelet's kind.
        args.presets = [preset for preset in api.PRESETS if args.lossless or preset != _options.DENSE]
    # Each preset's options, refused before any file is read.
    measured = {preset: encode_options(args, preset=preset) for preset in args.presets}
    rows: list[dict[str, Any]] = []
    report = _BenchProgress(args.progress, len(args.files) * (len(args.presets) + 1))
    try:
        for path in args.files:
            loaded = load(path, args.max_pixels)
            image, depth = loaded.pixels, loaded.bit_depth
            for preset, chosen in measured.items():
                report.step(f"{path}: {preset}")
                options = chosen.replace(bit_depth=depth)
                encode_time, data = _best_time(args.repeat, lambda: encode_with(image, options))
                decode_time, decoded = _best_time(args.repeat, lambda: api.decode(data, threads=args.threads))
                comparison = api.compare(image, decoded, bit_depth=depth)
                if args.lossless and not comparison.identical:
                    raise UserError(f"{path}: lossless round trip is not exact with preset {preset}")
                rows.append(_bench_row(path, preset, image, len(data), encode_time, decode_time, comparison.psnr))
            report.step(f"{path}: PNG")
            baseline = _png_baseline(path, image, args.repeat)
            if baseline is not None:
                rows.append(baseline)
    except (KeyboardInterrupt, CancelledError, Stopped):
        # The finished rows are worth keeping: print them, then stop as asked.
        report.close()
        _print_bench(rows, args.json)
        raise
    report.close()
    _print_bench(rows, args.json)
    return 0


def _presets(text: str) -> list[str]:
    names = [name.strip() for name in text.split(",")]
    if not all(names):
        raise argparse.ArgumentTypeError(f"expected comma-separated presets ({', '.join(api.PRESETS)}), got {text!r}")
    return [preset_name(name) for name in names]


def _bench_row(
    path: str, method: str, image: np.ndarray[Any, Any], size: int, encode_time: float, decode_time: float, psnr: float
) -> dict[str, Any]:
    raw = image.nbytes
    return {
        "file": os.path.basename(path),
        "method": method,
        "bytes": size,
        "ratio": raw / size,
        "bits_per_pixel": 8 * size / (image.shape[0] * image.shape[1]),
        "encode_mb_s": raw / encode_time / 1e6,
        "decode_mb_s": raw / decode_time / 1e6,
        "psnr": None if math.isinf(psnr) else psnr,
    }


def _png_baseline(path: str, image: np.ndarray[Any, Any], repeat: int) -> dict[str, Any] | None:
    """The same image as a PNG (Pillow, default level), when PNG can hold it."""
    try:
        encode_time, data = _best_time(repeat, lambda: image_file_bytes(image, "png"))
    except ImageFileError:
        return None
    decode_time, _ = _best_time(repeat, lambda: decode_image_file(data, max_pixels=None))
    return _bench_row(path, "PNG", image, len(data), encode_time, decode_time, math.inf)


def _print_bench(rows: list[dict[str, Any]], as_json: bool) -> None:
    if as_json:
        print(json.dumps(rows, indent=2))
        return
    table = [
        (
            row["file"],
            row["method"],
            f"{row['bytes']:,}",
            f"{row['ratio']:.2f}",
            f"{row['bits_per_pixel']:.2f}",
            f"{row['encode_mb_s']:.1f}",
            f"{row['decode_mb_s']:.1f}",
            psnr(math.inf if row["psnr"] is None else row["psnr"]),
        )
        for row in rows
    ]
    widths = [max(len(str(row[i])) for row in [_BENCH_HEADER, *table]) for i in range(len(_BENCH_HEADER))]
    for row in [_BENCH_HEADER, *table]:
        cells = (str(cell).ljust(w) if i < 2 else str(cell).rjust(w) for i, (cell, w) in enumerate(zip(row, widths)))
        print("  ".join(cells))


class _BenchProgress:
    """One line per measurement on stderr ("[2/8] photo.png: Balanced"), redrawn in
    place on a terminal."""

    def __init__(self, mode: str, total: int, stream: TextIO | None = None) -> None:
        self.stream = stream or sys.stderr
        self.terminal = self.stream.isatty()
        self.enabled = mode == "always" or (mode == "auto" and self.terminal)
        self.total = total
        self.done = 0

    def step(self, what: str) -> None:
        self.done += 1
        if self.enabled:
            end = "\r" if self.terminal else "\n"
            line = f"[{self.done}/{self.total}] {what}"
            print(f"\x1b[2K{line}" if self.terminal else line, end=end, file=self.stream, flush=True)

    def close(self) -> None:
        if self.enabled and self.terminal:
            print("\x1b[2K", end="\r", file=self.stream, flush=True)


def _best_time(repeat: int, work: Callable[[], Any]) -> tuple[float, Any]:
    best = math.inf
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = work()
        best = min(best, time.perf_counter() - start)
    return max(best, 1e-9), result
