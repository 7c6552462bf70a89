"""``qorv convert``: a microscopy stack, a whole-slide scan, a folder of planes or a
.qor2 file into an OME-Zarr image (or one .qor2 file), keeping its structure."""

from __future__ import annotations

import argparse
import os
import time
from typing import Any

from .._convert import DEFAULT_MAX_SAMPLES, convert
from .common import (
    Progress,
    UserError,
    add_command,
    add_lossy,
    add_progress,
    add_tile_size,
    integer,
    integer_from,
    levels_count,
    limit_of,
    os_message,
    preset_name,
    warnings_on_stderr,
)


def add_parser(commands: Any) -> None:
    command = add_command(
        commands,
        "convert",
        run,
        "convert an OME-TIFF, ImageJ hyperstack, tiled or pyramidal TIFF, folder or glob of planes, "
        "or .qor2 file into an OME-Zarr image (or one .qor2 file)",
        epilog="The OME-Zarr (0.5, zarr 3) stores the axes in the order t, c, z, y, x, with the channel names "
        "and colours, the physical sizes and units and the time step of the source, and its pyramid (or "
        "levels built by halving, by default for images of more than 2 x 2 chunks); one warning names what "
        "the source carries that it cannot keep. The source is read a band of chunk rows at a time, never "
        "whole. A DESTINATION ending in .qor2 takes one 2-D image (up to 16 channels).",
    )
    command.add_argument("source", metavar="SOURCE", help="a TIFF or .qor2 file, a folder of planes, or a glob "
                         "pattern of plane files (quote it: 'planes/*.tif')")
    command.add_argument("destination", metavar="DESTINATION", help="an OME-Zarr folder (e.g. cells.ome.zarr), or "
                         "a .qor2 file")
    command.add_argument(
        "--levels", type=levels_count, default="auto", metavar="auto|N",
        help="auto (default): the source's pyramid, or levels halving the one above until one fits in a chunk "
        "for an image of more than 2 x 2 chunks; N: N levels below the image (the source's, then halved ones); "
        "0: the image alone",
    )
    command.add_argument("--chunks", type=_sizes, metavar="N|AXIS=N,...",
                         help="chunk sizes: N for Y and X, or by axis: z=1,y=1024,x=1024 (default 512 for Y and X)")
    command.add_argument("--shards", type=_sizes, metavar="N|AXIS=N,...",
                         help="group chunks into shards of these sizes, whole numbers of chunks (default: none)")
    command.add_argument("--series", type=integer_from(0, 1 << 20), default=0, metavar="N",
                         help="which image series of a TIFF that holds several (default 0)")
    command.add_argument("--plane-axis", choices=("z", "t"), default="z",
                         help="the axis planes of a folder or glob (and TIFF page sequences) stack on (default z)")
    command.add_argument("--jobs", type=integer_from(1, 4096), metavar="N",
                         help="worker processes (default: this process alone; needs qorv[dask] above 1)")
    command.add_argument("--scheduler", metavar="ADDRESS", help="run on the Dask cluster at ADDRESS")
    add_lossy(command)
    command.add_argument("--preset", type=preset_name, default="Balanced", help="Fast, Balanced, Extreme or Dense")
    command.add_argument("--max-error", type=integer, default=0, metavar="K",
                         help="with --preset Dense: every decoded sample within K of the source (default 0)")
    add_tile_size(command)
    command.add_argument("--bit-depth", type=integer, help="8, 10 or 16 (default: the samples'); 10 for 10-bit "
                         "samples in 16-bit files")
    command.add_argument("--max-samples", type=limit_of("samples"), default=DEFAULT_MAX_SAMPLES, metavar="N",
                         help=f"refuse a source of more than N samples in all, before writing anything "
                         f"(default {DEFAULT_MAX_SAMPLES:,}; 0: no limit)")
    command.add_argument("--force", action="store_true", help="replace an existing DESTINATION")
    command.add_argument("--quiet", "-q", action="store_true", help="print only errors (no summary, no warnings)")
    add_progress(command)


def run(args: argparse.Namespace) -> int:
    options: dict[str, Any] = {"preset": args.preset, "lossless": args.lossless, "tile_size": args.tile_size}
    for name in ("quality", "bit_depth"):
        if getattr(args, name) is not None:
            options[name] = getattr(args, name)
    if args.max_error:
        options["max_error"] = args.max_error
    if os.path.exists(args.destination) and not args.force:
        raise UserError(f"{args.destination} exists (give --force to replace it)")
    if os.path.realpath(args.destination) == os.path.realpath(args.source):
        raise UserError(f"{args.destination}: the destination is the source")
    start = time.perf_counter()
    with warnings_on_stderr(args.quiet), Progress(args.progress) as progress:
        report = None if progress is None else (lambda done, total: progress("convert", done, total))
        try:
            result = convert(
                args.source, args.destination, levels=args.levels, chunks=args.chunks, shards=args.shards,
                series=args.series, plane_axis=args.plane_axis, jobs=args.jobs, scheduler=args.scheduler,
                overwrite=args.force, max_samples=args.max_samples, progress=report, **options,
            )
        except (ValueError, TypeError) as error:
            raise UserError(f"{args.source}: {error}") from None
        except OSError as error:
            raise UserError(os_message(args.source, error)) from None
    if not args.quiet:
        shape = " x ".join(map(str, result.shape))
        print(f"{args.source} -> {result.destination}: {result.kind}, axes {result.axes} ({shape}), "
              f"{len(result.levels)} level{'s' * (len(result.levels) != 1)} (smallest "
              f"{result.levels[-1][1]} x {result.levels[-1][0]}), in {time.perf_counter() - start:.2f} s")
    return 0


def _sizes(text: str) -> int | dict[str, int]:
    """``512`` or ``z=1,y=1024,x=1024``."""
    try:
        if "=" not in text:
            return int(text)
        sizes = {}
        for part in text.split(","):
            name, _, value = part.partition("=")
            sizes[name.strip()] = int(value)
        return sizes
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected N or AXIS=N,... (z=1,y=1024), got {text!r}") from None



