"""The ``qorv`` command line (also ``python -m qorv``).

    qorv encode photo.png photo.qor2 [--lossy --quality 8 --preset fast]
    qorv decode photo.qor2 crop.png --roi 0,0,128,128
    qorv info photo.qor2 --tiles
    qorv compare photo.png photo.qor2
    qorv bench photo.png

Exit status: 0 on success, 2 for a user error (missing or unreadable file,
damaged container, unsupported image, bad option; one line on stderr), 130 when
interrupted with Ctrl-C (the work is cancelled and no output file is left behind).
"""

from __future__ import annotations

import argparse
import json
import math
import os
import signal
import sys
import threading
import time
from collections.abc import Callable, Sequence
from typing import Any, NoReturn, TextIO

import numpy as np

from . import api
from ._files import write_atomically
from ._run import CancelledError, ProgressCallback
from .imagefile import ImageFileError, load_image, save_image

EXIT_USER_ERROR = 2
EXIT_INTERRUPTED = 130


class UserError(Exception):
    """A failure the user can fix; shown as one line, exit status 2."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_USER_ERROR, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def main(argv: Sequence[str] | None = None) -> int:
    if threading.current_thread() is threading.main_thread():
        # Ctrl-C must reach Python even when the shell started us with SIGINT ignored.
        signal.signal(signal.SIGINT, signal.default_int_handler)
    args = _parser().parse_args(argv)
    try:
        command: Callable[[argparse.Namespace], int] = args.command
        return command(args)
    except (KeyboardInterrupt, CancelledError):
        print("qorv: cancelled", file=sys.stderr)
        return EXIT_INTERRUPTED
    except UserError as error:
        print(f"qorv: error: {error}", file=sys.stderr)
        return EXIT_USER_ERROR


# ---- commands ----


def _encode(args: argparse.Namespace) -> int:
    if args.output_dir is not None:
        return _encode_files(args)
    if args.jobs is not None or args.scheduler is not None:
        raise UserError("--jobs and --scheduler encode many files: give them with -o DIR")
    if len(args.paths) != 2:
        raise UserError("encode takes INPUT OUTPUT, or SOURCE... -o DIR")
    args.input, args.output = args.paths
    image, depth = _load(args.input)
    if args.bit_depth is not None:
        depth = args.bit_depth
    options = dict(
        lossless=not args.lossy,
        quality=args.quality,
        preset=args.preset,
        codec=args.codec,
        tile_size=args.tile_size,
        bit_depth=depth,
        threads=args.threads,
        metadata=_metadata(args),
    )
    start = time.perf_counter()
    with _Progress(args.progress) as progress:
        data = _checked(args.input, lambda: api.encode(image, progress=progress, **options))
    elapsed = time.perf_counter() - start
    _save(args.output, lambda: write_atomically(args.output, data))
    summary = api.info(data)
    raw = image.nbytes
    print(
        f"{args.input} -> {args.output}: {_describe(summary)}, "
        f"{'lossless' if summary.lossless else f'lossy quality {args.quality}'}, preset {args.preset}"
    )
    print(
        f"  {raw:,} -> {len(data):,} bytes ({raw / len(data):.2f}:1, "
        f"{8 * len(data) / (summary.width * summary.height):.2f} bits/pixel) in {elapsed:.2f} s"
    )
    print(f"  tiles: {_mode_counts(summary)}")
    return 0


def _decode(args: argparse.Namespace) -> int:
    data = _read_bytes(args.input)
    start = time.perf_counter()
    with _Progress(args.progress) as progress:
        image = _checked(
            args.input, lambda: api.decode(data, roi=args.roi, threads=args.threads, progress=progress)
        )
    elapsed = time.perf_counter() - start
    _save(args.output, lambda: save_image(args.output, image))
    channels = 1 if image.ndim == 2 else image.shape[2]
    described = f"{image.shape[1]} x {image.shape[0]}"
    samples = f"{channels} channel{'s' if channels > 1 else ''}, {image.dtype}"
    if args.roi is None:
        described += f", {samples}"
    else:
        x, y, width, height = args.roi
        tiles = api.info(data).tiles
        touched = sum(t.x < x + width and x < t.x + t.width and t.y < y + height and y < t.y + t.height for t in tiles)
        described += f" region at ({x}, {y}), {samples} ({touched} of {len(tiles)} tiles decoded)"
    print(f"{args.input} -> {args.output}: {described} in {elapsed:.2f} s")
    return 0


def _info(args: argparse.Namespace) -> int:
    # Only the header, the metadata and the index are read, and tiles are written as
    # they are formatted, so a container of millions of tiles lists in little memory.
    try:
        summary = _checked(args.input, lambda: api.info(args.input))
    except OSError as error:
        raise UserError(_os_message(args.input, error)) from None
    if args.json:
        record: dict[str, Any] = {
            "size": summary.size,
            "width": summary.width,
            "height": summary.height,
            "channels": summary.channels,
            "bit_depth": summary.bit_depth,
            "lossless": summary.lossless,
            "color_decorrelated": summary.color_decorrelated,
            "tile_size": summary.tile_size,
            "tile_count": summary.tile_count,
            "tiles_per_mode": dict(summary.tiles_per_mode),
            "metadata": summary.metadata.decode("latin-1"),
        }
        text = json.dumps(record, indent=2)
        if not args.tiles:
            print(text)
            return 0
        sys.stdout.write(text[:-2] + ',\n  "tiles": [')
        _write_tiles(sys.stdout, summary.tiles, _JSON_TILE, ",")
        sys.stdout.write("\n  ]\n}\n")  # a container has at least one tile
        return 0
    coding = "lossless" if summary.lossless else "lossy"
    if summary.color_decorrelated:
        coding += ", colour decorrelated"
    print(f"{args.input}: QOR2 container, {summary.size:,} bytes")
    print(f"  image     {_describe(summary)}")
    print(f"  coding    {coding}")
    print(
        f"  tiles     {summary.tile_count} of up to {summary.tile_size} x {summary.tile_size}: "
        f"{_mode_counts(summary)}"
    )
    print(f"  metadata  {_describe_metadata(summary.metadata)}")
    if args.tiles:
        print(f"  {'tile':>6} {'x':>6} {'y':>6} {'width':>6} {'height':>6}  {'mode':<10} {'stored':>10} {'raw':>10}")
        _write_tiles(sys.stdout, summary.tiles, _TEXT_TILE, "\n")
        sys.stdout.write("\n")
    return 0


# One tile in `info --json --tiles`, laid out as json.dumps(..., indent=2) lays it out.
_JSON_TILE = "\n    {{" + ",".join(
    f'\n      "{name}": {{{name}}}'
    for name in ("x", "y", "width", "height", "mode", "stored_size", "raw_size", "offset", "checksum")
) + "\n    }}"
_TEXT_TILE = "  {index:>6} {x:>6} {y:>6} {width:>6} {height:>6}  {mode:<10} {stored_size:>10,} {raw_size:>10,}"


def _write_tiles(stream: TextIO, tiles: api.TileSequence, template: str, separator: str) -> None:
    """Writes every tile through ``template`` in blocks, never holding all the text."""
    modes = [json.dumps(mode) if template is _JSON_TILE else mode for mode in api.MODES]
    block = 8192
    for start in range(0, len(tiles), block):
        rows = tiles.array[start : start + block].tolist()
        text = separator.join(
            template.format(
                index=start + i, x=x, y=y, width=width, height=height, mode=modes[mode], stored_size=size,
                raw_size=raw_size, offset=offset, checksum=checksum,
            )
            for i, (x, y, width, height, mode, _entropy, _layers, _reserved, offset, size, raw_size, checksum)
            in enumerate(rows)
        )
        stream.write(text if start == 0 else separator + text)


def _compare(args: argparse.Namespace) -> int:
    first, first_depth = _load(args.first)
    second, second_depth = _load(args.second)
    depth = args.bit_depth or (10 if 10 in (first_depth, second_depth) else first_depth)
    result = _checked(args.second, lambda: api.compare(first, second, bit_depth=depth))
    if args.json:
        print(
            json.dumps(
                {
                    "mse": result.mse,
                    "psnr": None if math.isinf(result.psnr) else result.psnr,
                    "maximum_error": result.maximum_error,
                    "identical": result.identical,
                }
            )
        )
        return 0
    verdict = "identical" if result.identical else "different"
    print(
        f"{args.first} vs {args.second}: {verdict} (MSE {result.mse:.4g}, "
        f"PSNR {_psnr(result.psnr)}, maximum error {result.maximum_error})"
    )
    return 0


def _bench(args: argparse.Namespace) -> int:
    presets = [api._choice("preset", name, api.PRESETS) for name in args.presets.split(",")]
    rows = []
    for path in args.files:
        image, depth = _load(path)
        raw = image.nbytes
        for preset in presets:
            options = dict(
                lossless=not args.lossy,
                quality=args.quality,
                preset=preset,
                tile_size=args.tile_size,
                bit_depth=depth,
                threads=args.threads,
            )
            encode_time, data = _best_time(args.repeat, lambda: api.encode(image, **options))
            decode_time, decoded = _best_time(args.repeat, lambda: api.decode(data, threads=args.threads))
            comparison = api.compare(image, decoded, bit_depth=depth)
            if not args.lossy and not comparison.identical:
                raise UserError(f"{path}: lossless round trip is not exact with preset {preset}")
            rows.append(
                (
                    os.path.basename(path),
                    preset,
                    f"{len(data):,}",
                    f"{raw / len(data):.2f}",
                    f"{8 * len(data) / (image.shape[0] * image.shape[1]):.2f}",
                    f"{raw / encode_time / 1e6:.1f}",
                    f"{raw / decode_time / 1e6:.1f}",
                    _psnr(comparison.psnr),
                )
            )
    header = ("file", "preset", "bytes", "ratio", "bits/px", "enc MB/s", "dec MB/s", "PSNR")
    widths = [max(len(str(row[i])) for row in [header, *rows]) for i in range(len(header))]
    for row in [header, *rows]:
        print("  ".join(str(cell).ljust(w) if i < 2 else str(cell).rjust(w) for i, (cell, w) in enumerate(zip(row, widths))))
    return 0


# ---- helpers ----


def _checked(path: str, work: Callable[[], Any]) -> Any:
    """Runs codec work on ``path``'s data; bad data or options become UserError."""
    try:
        return work()
    except CancelledError:
        raise
    except (ValueError, TypeError) as error:
        raise UserError(f"{path}: {error}") from None
    except MemoryError:
        raise UserError(f"{path}: not enough memory") from None


def _load(path: str) -> tuple[np.ndarray[Any, Any], int]:
    try:
        return load_image(path)
    except OSError as error:
        raise UserError(_os_message(path, error)) from None
    except (ImageFileError, ValueError) as error:
        raise UserError(f"{path}: {error}") from None


def _read_bytes(path: str) -> bytes:
    try:
        with open(path, "rb") as file:
            return file.read()
    except OSError as error:
        raise UserError(_os_message(path, error)) from None


def _save(path: str, write: Callable[[], None]) -> None:
    try:
        write()
    except OSError as error:
        raise UserError(_os_message(path, error)) from None
    except ImageFileError as error:
        raise UserError(f"{path}: {error}") from None


def _os_message(path: str, error: OSError) -> str:
    return f"{path}: {error.strerror or error}"


def _metadata(args: argparse.Namespace) -> bytes:
    if args.metadata_file is not None:
        return _read_bytes(args.metadata_file)
    return str(args.metadata).encode("utf-8")


def _describe(summary: api.ImageInfo) -> str:
    plural = "s" if summary.channels > 1 else ""
    return f"{summary.width} x {summary.height}, {summary.channels} channel{plural}, {summary.bit_depth}-bit"


def _mode_counts(summary: api.ImageInfo) -> str:
    return ", ".join(f"{name} {count}" for name, count in summary.tiles_per_mode.items() if count)


def _describe_metadata(metadata: bytes) -> str:
    if not metadata:
        return "none"
    try:
        text = metadata.decode("utf-8")
    except UnicodeDecodeError:
        return f"{len(metadata):,} bytes (binary)"
    shown = text if len(text) <= 60 else text[:57] + "..."
    return f"{len(metadata):,} bytes: {json.dumps(shown, ensure_ascii=False)}"


def _psnr(value: float) -> str:
    return "inf dB" if math.isinf(value) else f"{value:.2f} dB"


def _best_time(repeat: int, work: Callable[[], Any]) -> tuple[float, Any]:
    best = math.inf
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = work()
        best = min(best, time.perf_counter() - start)
    return best, result


class _Progress:
    """A progress callback that draws one bar per stage on stderr (tqdm when
    installed, plain lines otherwise), or does nothing."""

    def __init__(self, mode: str, stream: TextIO | None = None) -> None:
        self.stream = stream or sys.stderr
        self.enabled = mode == "always" or (mode == "auto" and self.stream.isatty())
        self.bar: Any = None
        self.stage = ""

    def __enter__(self) -> ProgressCallback | None:
        return self.report if self.enabled else None

    def __exit__(self, *exc: object) -> None:
        if self.bar is not None:
            self.bar.close()

    def report(self, stage: str, completed: int, total: int) -> None:
        try:
            from tqdm import tqdm  # type: ignore[import-untyped, unused-ignore]
        except ImportError:
            print(f"{stage} {completed}/{total}", file=self.stream, flush=True)
            return
        if stage != self.stage or self.bar is None:
            if self.bar is not None:
                self.bar.close()
            self.stage = stage
            self.bar = tqdm(total=total, desc=stage, unit="tile", file=self.stream, leave=False)
        self.bar.total = total
        self.bar.update(completed - self.bar.n)


def _roi(text: str) -> tuple[int, int, int, int]:
    try:
        values = tuple(int(part) for part in text.split(","))
    except ValueError:
        values = ()
    if len(values) != 4 or min(values) < 0:
        raise argparse.ArgumentTypeError(f"expected X,Y,WIDTH,HEIGHT (four non-negative integers), got {text!r}")
    x, y, width, height = values
    return (x, y, width, height)


def _preset(text: str) -> str:
    try:
        return api._choice("preset", text, api.PRESETS)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}")
    return value


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="qorv", description="Encode, decode, inspect and compare QOR2 images.")
    parser.add_argument("--version", action="version", version=f"qorv {_version()}")
    commands = parser.add_subparsers(title="commands", required=True, metavar="COMMAND")

    def add(name: str, run: Callable[[argparse.Namespace], int], help: str) -> argparse.ArgumentParser:
        command = commands.add_parser(name, help=help, description=help)
        command.set_defaults(command=run)
        return command

    def progress_option(command: argparse.ArgumentParser) -> None:
        command.add_argument(
            "--progress",
            choices=("auto", "always", "never"),
            default="auto",
            help="progress bar on stderr (auto: when stderr is a terminal)",
        )

    def threads_option(command: argparse.ArgumentParser) -> None:
        command.add_argument("--threads", type=int, default=0, help="worker threads (0: automatic, up to 8)")

    encode = add("encode", _encode, "encode an image file (PNG, TIFF, JPEG, WebP, .npy) into a .qor2 file")
    encode.add_argument("paths", nargs="+", metavar="PATH", help="INPUT OUTPUT, or SOURCE... with -o DIR")
    _many_files_options(encode)
    encode.add_argument("--lossy", action="store_true", help="allow quantisation (default: lossless)")
    encode.add_argument("--quality", type=int, default=10, help="lossy quality, 1 (smallest) to 10 (best)")
    encode.add_argument("--preset", type=_preset, default="Balanced", help="Fast, Balanced or Extreme")
    encode.add_argument("--codec", default="auto", choices=api.CODECS, help="force one tile mode")
    encode.add_argument("--tile-size", type=int, default=api.DEFAULT_TILE_SIZE, help="16 to 256")
    encode.add_argument("--bit-depth", type=int, choices=(8, 10, 16), help="10 for 10-bit samples in 16-bit files")
    encode.add_argument("--metadata", default="", help="text stored in the container")
    encode.add_argument("--metadata-file", help="file whose bytes are stored in the container")
    threads_option(encode)
    progress_option(encode)

    decode = add("decode", _decode, "decode a .qor2 file (or a region of it) into PNG, TIFF or .npy")
    decode.add_argument("input")
    decode.add_argument("output")
    decode.add_argument("--roi", type=_roi, help="region X,Y,WIDTH,HEIGHT")
    threads_option(decode)
    progress_option(decode)

    info = add("info", _info, "describe a .qor2 file without decoding it")
    info.add_argument("input")
    info.add_argument("--tiles", action="store_true", help="list every tile")
    info.add_argument("--json", action="store_true", help="print JSON")

    compare = add("compare", _compare, "compare two images (any readable format, .qor2 included)")
    compare.add_argument("first")
    compare.add_argument("second")
    compare.add_argument("--bit-depth", type=int, choices=(8, 10, 16), help="peak for the PSNR")
    compare.add_argument("--json", action="store_true", help="print JSON")

    bench = add("bench", _bench, "size and speed of each preset on image files")
    bench.add_argument("files", nargs="+")
    bench.add_argument("--presets", default="Fast,Balanced,Extreme", help="comma-separated presets")
    bench.add_argument("--lossy", action="store_true")
    bench.add_argument("--quality", type=int, default=10)
    bench.add_argument("--tile-size", type=int, default=api.DEFAULT_TILE_SIZE)
    bench.add_argument("--repeat", type=_positive, default=3, help="runs per measurement (best is kept)")
    threads_option(bench)
    return parser


# ---- many files: encode SOURCE... -o DIR ----


def _many_files_options(encode: argparse.ArgumentParser) -> None:
    group = encode.add_argument_group("many files (needs qorv[dask])")
    group.add_argument("-o", "--output-dir", metavar="DIR", help="encode every SOURCE into DIR/<name>.qor2")
    group.add_argument("--jobs", type=_positive, metavar="N", help="local worker processes (default: one per processor)")
    group.add_argument("--scheduler", metavar="ADDRESS", help="run on the Dask cluster at ADDRESS instead")


def _encode_files(args: argparse.Namespace) -> int:
    """Encodes many files on a Dask cluster: one line per failure on stderr, exit
    status 2 when any file failed."""
    try:
        from . import dask as qorv_dask
    except ImportError as error:
        raise UserError(f"encoding many files needs Dask ({error.name} is missing): pip install 'qorv[dask]'") from None
    options = dict(
        lossless=not args.lossy,
        quality=args.quality,
        preset=args.preset,
        codec=args.codec,
        tile_size=args.tile_size,
        bit_depth=args.bit_depth,
        threads=args.threads or 1,
        metadata=_metadata(args),
    )
    start = time.perf_counter()
    with _Progress(args.progress) as progress:
        try:
            results = qorv_dask.encode_files(
                args.paths,
                args.output_dir,
                jobs=args.jobs,
                scheduler=args.scheduler,
                progress=progress is not None,
                **options,
            )
        except (ValueError, TypeError) as error:
            raise UserError(str(error)) from None
        except OSError as error:
            raise UserError(_os_message(args.output_dir, error)) from None
    failed = [result for result in results if not result.ok]
    for result in failed:
        print(f"qorv: error: {result.source}: {result.error}", file=sys.stderr)
    written = sum(result.size for result in results)
    print(
        f"{len(results) - len(failed)} of {len(results)} files encoded into {args.output_dir} "
        f"({written:,} bytes) in {time.perf_counter() - start:.2f} s"
    )
    return EXIT_USER_ERROR if failed else 0


def _version() -> str:
    from . import __version__

    return __version__
