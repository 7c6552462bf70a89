"""``qorv compare``: two images sample by sample (a container read a band of tile rows
at a time), with the exit status of ``cmp``."""

from __future__ import annotations

import argparse
import dataclasses
import json
import math
import os
from collections.abc import Callable
from typing import Any

import numpy as np

from .. import _options, api
from .._files import open_regular
from .._format import MAGIC
from .._open import is_url
from .common import (
    EXIT_DIFFERENT,
    UserError,
    add_command,
    add_max_pixels,
    checked,
    integer_from,
    load,
    open_input,
    psnr,
)


def add_parser(commands: Any) -> None:
    compare = add_command(
        commands,
        "compare",
        run,
        "compare two images (any readable format, .qor2 included)",
        epilog="Exit status: 0 when the images are identical (or differ by at most --max-error), 1 when "
        "they differ (by more), 2 on error (as cmp does).",
    )
    compare.add_argument("first")
    compare.add_argument("second")
    compare.add_argument(
        "--bit-depth", type=integer_from(1, 16), help="peak for the PSNR, 1 to 16 (default: the images' depth)"
    )
    compare.add_argument(
        "--max-error",
        type=integer_from(0, 65535),
        metavar="K",
        help="exit status 1 only when a sample differs by more than K (default: when any differs)",
    )
    compare.add_argument("--json", action="store_true", help="print JSON")
    add_max_pixels(compare)


def run(args: argparse.Namespace) -> int:
    if args.first == "-" and args.second == "-":
        raise UserError("only one of the two images can come from standard input")
    first = _compared(args.first, args.max_pixels)
    second = _compared(args.second, args.max_pixels)
    if _options.plane_of(first.shape) != _options.plane_of(second.shape):
        return _shapes_differ(args, first.shape, second.shape)
    depth = args.bit_depth or (10 if 10 in (first.bit_depth, second.bit_depth) else first.bit_depth)
    result = checked(args.second, lambda: _compare_in_bands(first, second, depth))
    allowed = args.max_error or 0
    if args.json:
        record = {
            "mse": result.mse,
            "psnr": None if math.isinf(result.psnr) else result.psnr,
            "maximum_error": result.maximum_error,
            "identical": result.identical,
        }
        if args.max_error is not None:
            record.update(max_error=args.max_error, within_max_error=result.maximum_error <= allowed)
        print(json.dumps(record))
    else:
        verdict = "identical" if result.identical else "different"
        if args.max_error is not None and not result.identical:
            within = result.maximum_error <= allowed
            verdict += f", {'within' if within else 'beyond'} max error {args.max_error}"
        print(
            f"{args.first} vs {args.second}: {verdict} (MSE {result.mse:.4g}, "
            f"PSNR {psnr(result.psnr)} at {depth} bits, maximum error {result.maximum_error})"
        )
    return 0 if result.maximum_error <= allowed else EXIT_DIFFERENT


def _shapes_differ(args: argparse.Namespace, first: tuple[int, ...], second: tuple[int, ...]) -> int:
    """Images of different shapes differ (status 1, as ``cmp`` says of files of
    different lengths); no distance between them is measured."""
    if args.json:
        record: dict[str, Any] = {
            "mse": None, "psnr": None, "maximum_error": None, "identical": False, "shapes": [first, second]
        }
        if args.max_error is not None:
            record.update(max_error=args.max_error, within_max_error=False)
        print(json.dumps(record))
    else:
        print(f"{args.first} vs {args.second}: different (shape {first} against {second})")
    return EXIT_DIFFERENT


@dataclasses.dataclass
class _Compared:
    """One side of ``compare``: a container read a band of rows at a time, or any other
    image file held whole."""

    bit_depth: int
    shape: tuple[int, ...]
    rows: Callable[[int, int], np.ndarray[Any, Any]]
    band: int  # rows per band


# A band of ``compare`` holds about this many bytes of each image (or one tile row).
_COMPARE_BAND_BYTES = 4 << 20


def _compared(path: str, max_pixels: int | None) -> _Compared:
    if path != "-" and (is_url(path) or _starts_like_container(path)):
        opened = open_input(path, argparse.Namespace())
        info = opened.info
        row_bytes = info.width * info.channels * info.dtype.itemsize
        band = max(1, _COMPARE_BAND_BYTES // (row_bytes * info.tile_size)) * info.tile_size
        return _Compared(info.bit_depth, info.shape, lambda top, bottom: opened[top:bottom], band)
    loaded = load(path, max_pixels)
    pixels = loaded.pixels
    return _Compared(loaded.bit_depth, pixels.shape, lambda top, bottom: pixels[top:bottom], len(pixels))


def _starts_like_container(path: str) -> bool:
    try:
        descriptor = open_regular(path)  # a FIFO or a device is not waited on
    except OSError:
        return False  # loading it names the fault
    with os.fdopen(descriptor, "rb") as file:
        return file.read(len(MAGIC)) == MAGIC


def _compare_in_bands(first: _Compared, second: _Compared, depth: int) -> api.Comparison:
    """``api.compare`` of two images taken a band of rows at a time, so that memory
    follows a band (whole tile rows of a container) rather than the images."""
    height = first.shape[0]
    band = min(first.band, second.band)
    squared, worst = 0.0, 0
    for top in range(0, height, band):
        bottom = min(height, top + band)
        part = api.compare(first.rows(top, bottom), second.rows(top, bottom), bit_depth=depth)
        squared += part.mse * (bottom - top)
        worst = max(worst, part.maximum_error)
        empty = part.difference[:0]
        del part  # gone before the next band is read
    mse = squared / height
    return api.Comparison(mse=mse, psnr=api._psnr(mse, depth), maximum_error=worst, difference=empty.copy())
