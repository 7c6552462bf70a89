"""``qorv encode``: an image file into a .qor2 file (a large stack into several), or
many files into a folder on a Dask cluster."""

from __future__ import annotations

import argparse
import os
import sys
import time
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

from .. import _batch, _levels, _metadata, _options, _records, api
from .._encoding import encode_with
from .._files import stack_paths
from .._format import MAX_CHANNELS
from .._options import EncodeOptions
from .._run import processors
from .._tiff import TiffImage
from .._writer import encode_in_strips
from ..imagefile import LoadedImage
from .common import (
    EXIT_USER_ERROR,
    Progress,
    UserError,
    add_command,
    add_levels,
    add_lossy,
    add_max_pixels,
    add_progress,
    add_threads,
    add_tile_size,
    checked,
    checked_output,
    encode_options,
    integer,
    integer_from,
    load,
    option_flags,
    os_message,
    preset_name,
    read_bytes,
    report_stream,
    warn_dropped,
    warnings_on_stderr,
    write,
)
from .describe import describe, mode_counts, print_carried


def add_parser(commands: Any) -> None:
    encode = add_command(
        commands,
        "encode",
        run,
        "encode an image file (PNG, TIFF, JPEG, WebP, .npy, .qor2) into a .qor2 file",
        epilog="Metadata is kept from a .qor2 input, a single-page TIFF's ImageDescription (or an OME or "
        "ImageJ stack's) and a PNG written by qorv, unless --metadata or --metadata-file replaces it; "
        "resolution, axes, ImageJ and GeoTIFF tags, ICC profiles, EXIF and PNG text travel beside it, "
        "and anything else the file holds is named in a warning. "
        f"TIFF stacks: up to {MAX_CHANNELS} planes (pages, channels, samples) become the channels of one "
        "image; a larger stack is split along its first axis into OUTPUT_0.qor2, OUTPUT_1.qor2, ... "
        "(numbers zero-padded), or into the names a {} in OUTPUT makes. "
        "Without OUTPUT, INPUT's name with the suffix .qor2.",
    )
    encode.add_argument(
        "paths",
        nargs="+",
        metavar="PATH",
        help="INPUT [OUTPUT] (image file and .qor2 file, - for standard input or output), or SOURCE... with -o DIR",
    )
    many = encode.add_argument_group("many files")
    many.add_argument("-o", "--output-dir", metavar="DIR", help="encode every SOURCE into DIR/<name>.qor2")
    many.add_argument(
        "--jobs",
        type=integer_from(1, 4096),
        metavar="N",
        help="local worker processes, one file each at a time (default: one per processor); with fewer files "
        "than N, each file's encode takes the threads of the processes it leaves idle",
    )
    many.add_argument(
        "--scheduler", metavar="ADDRESS", help="run on the Dask cluster at ADDRESS instead (needs qorv[dask])"
    )
    add_lossy(encode)
    encode.add_argument("--preset", type=preset_name, default="Balanced", help="Fast, Balanced, Extreme or Dense")
    encode.add_argument(
        "--max-error",
        type=integer,
        default=0,
        metavar="K",
        help="with --preset Dense: every decoded sample within K of the input (default 0: lossless; "
        "at most 255 for 8-bit, 1023 for 10-bit, 65535 for 16-bit samples)",
    )
    encode.add_argument(
        "--effort",
        type=integer,
        metavar="E",
        help="with --preset Dense: 1 (fastest, a fixed model) to 3 (smallest); default 2",
    )
    encode.add_argument("--codec", default="auto", help=f"force one tile mode: {', '.join(api.CODECS)}")
    add_tile_size(encode)
    encode.add_argument(
        "--bit-depth", type=integer, help="8, 10 or 16 (default: the file's); 10 for 10-bit samples in 16-bit files"
    )
    add_levels(encode)
    metadata = encode.add_mutually_exclusive_group()
    metadata.add_argument("--metadata", help="text stored in the container (replaces the input's metadata)")
    metadata.add_argument("--metadata-file", help="file whose bytes are stored in the container")
    encode.add_argument(
        "--force", action="store_true", help="write the container even under an image suffix (.png, .tif, ...)"
    )
    encode.add_argument("--quiet", "-q", action="store_true", help="print only errors (no summary, no warnings)")
    add_max_pixels(encode)
    add_threads(encode)
    add_progress(encode)


def run(args: argparse.Namespace) -> int:
    if args.output_dir is not None:
        return _encode_files(args)
    if args.jobs is not None or args.scheduler is not None:
        raise UserError("--jobs and --scheduler encode many files: give them with -o DIR")
    if len(args.paths) == 1 and args.paths[0] != "-":
        # The container goes beside its image: x.png -> x.qor2.
        args.paths.append(os.path.splitext(args.paths[0])[0] + ".qor2")
    if len(args.paths) != 2:
        raise UserError("encode takes INPUT [OUTPUT], or SOURCE... -o DIR (standard input needs an OUTPUT)")
    args.input, args.output = args.paths
    flagged = encode_options(args)  # refused before any file is read
    split = "{}" in args.output
    if args.output != "-" and not split:
        checked_output(args.output, [args.input, args.metadata_file], container=True, force=args.force)
    elif args.output == "-" and sys.stdout.isatty():
        raise UserError("refusing to write a container to a terminal; redirect standard output")
    with warnings_on_stderr(args.quiet):
        # A TIFF is read in bands as it is encoded (see _encode_image).
        try:
            loaded = load(args.input, args.max_pixels, stacks=args.output != "-", lazy=True)
        except UserError as error:
            if "planes per pixel" in str(error) or "image series" in str(error):
                raise UserError(f"{error}; {_convert_hint(args.input)}") from None
            raise
        warn_dropped(loaded.dropped)
    if split and not loaded.parts:
        raise UserError(f"{args.output}: {{}} names the parts of a split stack, and {args.input} is one image")
    given = _given_metadata(args)
    depth = loaded.bit_depth if flagged.bit_depth is None else flagged.bit_depth
    metadata = loaded.metadata if given is None else given
    options = checked(args.input, lambda: flagged.replace(bit_depth=depth, metadata=metadata))
    if not loaded.parts:
        data, elapsed = _encode_image(args, loaded.pixels, loaded.records, args.output, options)
        if not args.quiet:
            _print_summary(args, loaded, loaded.pixels.nbytes, data, elapsed, args.output)
        return 0
    try:
        outputs = stack_paths(args.output, loaded.parts)
    except ValueError as error:
        raise UserError(str(error)) from None
    for output in outputs:
        checked_output(output, [args.input, args.metadata_file], container=True, force=args.force)
    written, elapsed = 0, 0.0
    for part, output in enumerate(outputs):
        data, seconds = _encode_image(args, loaded.pixels[part], loaded.records, output, options)
        written, elapsed = written + len(data), elapsed + seconds
    if not args.quiet:
        _print_summary(args, loaded, loaded.pixels.nbytes, data, elapsed, f"{outputs[0]} ... {outputs[-1]}", written)
    return 0


def _encode_image(
    args: argparse.Namespace, pixels: Any, records: _records.Records, output: str, options: EncodeOptions
) -> tuple[bytes, float]:
    """Encodes one image with the records its file carries, writes it to ``output``
    and returns the container and the seconds the encode took."""
    start = time.perf_counter()
    count = 0
    if args.levels is not None:
        count = checked(
            args.input, lambda: _levels.count_levels(args.levels, pixels.shape[0], pixels.shape[1], options.tile_size)
        )
    with Progress(args.progress) as progress:
        if isinstance(pixels, TiffImage):  # read band by band as the tiles are encoded, levels too
            data = checked(args.input, lambda: encode_in_strips(
                pixels.bands(options.tile_size), pixels.shape, pixels.dtype, options, levels=count, progress=progress
            ))
        else:
            data = checked(args.input, lambda: encode_with(pixels, options, progress=progress))
    data = checked(args.input, lambda: _metadata.with_records(data, records))
    if count and not isinstance(pixels, TiffImage):
        data = checked(args.input, lambda: _levels.add_levels(data, pixels, count, options))
    elapsed = time.perf_counter() - start
    write(output, data, [args.input], container=True, force=args.force)
    return data, elapsed


def _print_summary(
    args: argparse.Namespace, loaded: LoadedImage, raw: int, data: bytes, elapsed: float, output: str,
    written: int | None = None,
) -> None:
    """What an encode wrote: of one container, or (``written`` bytes in all) of the
    containers of a split stack, ``data`` being the last of them."""
    summary = api.info(data)
    out = report_stream(output)
    images = f"{loaded.parts} images of " if loaded.parts else ""
    if summary.lossless:
        coding = "lossless"
    elif args.preset == _options.DENSE:
        coding = f"max error {args.max_error}"
    else:
        coding = f"lossy quality {args.quality or 10}"
    print(f"{args.input} -> {output}: {images}{describe(summary)}, {coding}, preset {args.preset}", file=out)
    if loaded.note:
        print(f"  read      {loaded.note}", file=out)
    if loaded.note.startswith("TIFF series"):
        print(f"  stack     {_convert_hint(args.input)}", file=out)
    size = len(data) if written is None else written
    print(
        f"  {raw:,} -> {size:,} bytes ({raw / size:.2f}:1, "
        f"{8 * size * summary.channels / (raw / (1 if summary.bit_depth == 8 else 2)):.2f} bits/pixel) "
        f"in {elapsed:.2f} s",
        file=out,
    )
    if written is None:
        print(f"  tiles: {mode_counts(summary)}", file=out)
    if len(summary.levels) > 1:
        print(f"  levels: {len(summary.levels) - 1}, down to {summary.levels[-1].width} x {summary.levels[-1].height}",
              file=out)
    print_carried(summary.metadata, _records.load(data), out, "  metadata: ", "  carried:  ")


def _convert_hint(path: str) -> str:
    """What keeps a TIFF stack whole, for the messages on one that encode splits or refuses."""
    stem = os.path.basename(path).split(".")[0] or "stack"
    return f"qorv convert {path} {stem}.ome.zarr keeps the stack as one image with its axes, channels and sizes"


def _given_metadata(args: argparse.Namespace) -> bytes | None:
    """The metadata the options give, or None to keep the input's."""
    if args.metadata_file is not None:
        return read_bytes(args.metadata_file, container=False)
    if args.metadata is not None:
        return str(args.metadata).encode("utf-8")
    return None


# ---- many files: encode SOURCE... -o DIR ----


def _encode_files(args: argparse.Namespace) -> int:
    """Encodes many files on local worker processes, or on the Dask cluster at
    ``--scheduler``: one line per failure on stderr, exit status 2 when any failed."""
    encode_options(args)  # refused before any file is read
    jobs, threads = _parallelism(args, len(args.paths))
    options = {**option_flags(args), "threads": threads, "metadata": _given_metadata(args)}
    start = time.perf_counter()
    with Progress(args.progress) as progress:
        try:
            if args.scheduler is None:
                names, outputs, options = _batch.prepare(args.paths, args.output_dir, args.levels, options)
                os.makedirs(args.output_dir, exist_ok=True)
                results = _batch.encode_locally(
                    names, outputs, options, workers=jobs or 1, max_pixels=args.max_pixels,
                    report=progress and (lambda done, total: progress("files", done, total)),
                )
            else:
                results = _on_cluster(args, options, progress is not None)
        except (ValueError, TypeError) as error:
            raise UserError(str(error)) from None
        except OSError as error:
            raise UserError(os_message(args.output_dir, error)) from None
    failed = [result for result in results if not result.ok]
    for result in failed:
        print(f"qorv: error: {result.source}: {result.error}", file=sys.stderr)
    written = sum(result.size for result in results)
    if not args.quiet:
        print(
            f"{len(results) - len(failed)} of {len(results)} files encoded into {args.output_dir} "
            f"({written:,} bytes) in {time.perf_counter() - start:.2f} s"
        )
    return EXIT_USER_ERROR if failed else 0


def _on_cluster(args: argparse.Namespace, options: dict[str, Any], progress: bool) -> list[_batch.FileResult]:
    try:
        from .. import dask as qorv_dask
    except ImportError as error:
        raise UserError(
            f"--scheduler needs Dask ({error.name} is missing): install the dask extra (see the README)"
        ) from None
    with _cluster_logs_silenced():
        return qorv_dask.encode_files(
            args.paths, args.output_dir, scheduler=args.scheduler, progress=progress, max_pixels=args.max_pixels,
            levels=args.levels, **options,
        )


def _parallelism(args: argparse.Namespace, files: int) -> tuple[int | None, int]:
    """The local worker processes and each file's encoder threads. Files run in
    parallel, one per process, on up to ``--jobs`` processes (default: one per
    processor this process may run on), never more processes than files; with
    fewer files than that, the processes not started give each file's encode their
    threads. On a cluster (``--scheduler``) each file takes one thread. ``--threads``
    decides the threads when given."""
    if args.scheduler is not None:
        return None, args.threads or 1
    budget = args.jobs or processors()
    return min(budget, files), args.threads or max(1, budget // files)


@contextmanager
def _cluster_logs_silenced() -> Iterator[None]:
    """The Dask cluster logs nothing (a worker stopped by Ctrl-C would be logged as an
    error before the run ends with its one line); failures come back in the results."""
    import logging

    try:
        import distributed  # noqa: F401  (it sets its loggers' levels when imported: first, then ours)
    except ImportError:
        yield
        return
    names = ["distributed", *(name for name in logging.root.manager.loggerDict if name.startswith("distributed."))]
    loggers = [logging.getLogger(name) for name in names]
    levels = [logger.level for logger in loggers]
    for logger in loggers:
        logger.setLevel(logging.CRITICAL + 1)
    try:
        yield
    finally:
        for logger, level in zip(loggers, levels):
            logger.setLevel(level)
