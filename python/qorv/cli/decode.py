"""``qorv decode``: a container (or a region or an overview level of it) into PNG, TIFF
or .npy."""

from __future__ import annotations

import argparse
import sys
import time
from typing import Any

from .. import _level_index, _options
from ..imagefile import check_writable, image_file_bytes, not_written, output_format, writable_records
from .common import (
    Progress,
    UserError,
    add_command,
    add_progress,
    add_storage_option,
    add_threads,
    checked,
    checked_output,
    integer,
    open_input,
    report_stream,
    warn_dropped,
    warnings_on_stderr,
    write,
)


def add_parser(commands: Any) -> None:
    decode = add_command(
        commands,
        "decode",
        run,
        "decode a .qor2 file (or a region of it) into PNG, TIFF or .npy",
        epilog="The container's metadata goes into the PNG text chunk qorv:metadata or the TIFF "
        "ImageDescription (UTF-8 text as is, other bytes as base64 after 'qorv-base64:').",
    )
    decode.add_argument("input", help=".qor2 file or URL, or - for standard input")
    decode.add_argument("output", help="image file, or - for standard output (with --format)")
    decode.add_argument("--roi", type=_roi, help="region X,Y,WIDTH,HEIGHT (of the level read)")
    decode.add_argument(
        "--level", type=integer, default=0, metavar="K",
        help="decode overview level K (0: the full image; qorv info lists them)",
    )
    decode.add_argument("--format", choices=("png", "tiff", "npy"), help="output format (default: from the suffix)")
    decode.add_argument("--quiet", "-q", action="store_true", help="print only errors (no summary, no warnings)")
    add_threads(decode)
    add_progress(decode)
    add_storage_option(decode)


def run(args: argparse.Namespace) -> int:
    kind = checked(args.output, lambda: output_format(args.output, args.format))
    if args.output != "-":
        checked_output(args.output, [args.input])
    elif sys.stdout.isatty():
        raise UserError("refusing to write an image to a terminal; redirect standard output")
    # The time covers reading too: a file is opened lazily and only the header, the
    # index, the records and the tiles under the region are read.
    start = time.perf_counter()
    with warnings_on_stderr(args.quiet):
        opened = open_input(args.input, args, threads=args.threads)
        summary = opened.info
        checked(args.output, lambda: check_writable(kind, summary.channels, summary.dtype, summary.metadata))
        records, beyond = checked(args.input, lambda: writable_records(kind, summary.records, summary.metadata))
        unwritten = not_written(kind, records) + beyond + (["metadata"] if summary.metadata and kind == "npy" else [])
        warn_dropped(unwritten, f" in {kind.upper()} ({args.output})")
        if args.level:
            image_of_level = checked(
                args.input, lambda: opened.levels[_level_index.level_number(args.level, len(opened.levels) - 1)]
            )
            summary = checked(args.input, lambda: image_of_level.info)
        else:
            image_of_level = opened
    with opened, Progress(args.progress) as progress:
        image = checked(args.input, lambda: image_of_level.read(args.roi, progress=progress))
    elapsed = time.perf_counter() - start
    encoded = checked(args.output, lambda: image_file_bytes(image, kind, summary.metadata, records))
    write(args.output, encoded, [args.input])
    if args.quiet:
        return 0
    channels = 1 if image.ndim == 2 else image.shape[2]
    described = f"{image.shape[1]} x {image.shape[0]}" + (f" of level {args.level}" if args.level else "")
    samples = f"{channels} channel{'s' if channels > 1 else ''}, {image.dtype}"
    if args.roi is None:
        described += f", {samples}"
    else:
        x, y, width, height = args.roi
        tiles = summary.tiles
        touched = sum(t.x < x + width and x < t.x + t.width and t.y < y + height and y < t.y + t.height for t in tiles)
        described += f" region at ({x}, {y}), {samples} ({touched} of {len(tiles)} tiles decoded)"
    out = report_stream(args.output)
    print(f"{args.input} -> {args.output}: {described} in {elapsed:.2f} s", file=out)
    return 0


def _roi(text: str) -> tuple[int, int, int, int]:
    try:
        values = tuple(int(part) for part in text.split(","))
    except ValueError:
        values = ()
    if len(values) != 4:
        raise argparse.ArgumentTypeError(f"expected X,Y,WIDTH,HEIGHT, got {text!r}")
    try:
        return _options.region(values)  # the range is the API's to check
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None
