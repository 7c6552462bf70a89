"""The ``qorv`` command line (also ``python -m qorv``).

    qorv encode photo.png photo.qor2 [--lossy --quality 8 --preset fast]
    qorv encode scan.tif scan.qor2 --preset dense [--max-error 2]
    qorv decode photo.qor2 crop.png --roi 0,0,128,128
    qorv info photo.qor2 --tiles
    qorv compare photo.png photo.qor2 [--max-error 2]
    qorv bench photo.png

Exit status: 0 on success; 1 when ``compare`` finds the images different (by more
than ``--max-error``, when given); 2 for a
user error (missing or unreadable file, damaged container, unsupported image, bad
option, refused output; one line on stderr); 130, 143 and 129 when Ctrl-C, SIGTERM
or SIGHUP stopped the work (it is cancelled and no output file is left behind);
141 when the reader of the output went away (``qorv info x.qor2 --tiles | head``).
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import math
import os
import signal
import sys
import threading
import time
import warnings
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from typing import Any, NoReturn, TextIO

import numpy as np

from . import _level_index, _levels, _metadata, _options, _records, api
from ._encoding import encode_with
from ._files import check_output, open_regular, stack_paths, write_atomically
from ._format import ALL_TILE_MODES, MAGIC, MAX_CHANNELS, MAX_TILE_SIZE, MIN_TILE_SIZE
from ._lazy import LazyImage
from ._open import is_url
from ._options import OPTION_NAMES, EncodeOptions
from ._run import ProgressCallback
from ._version import __version__
from .errors import CancelledError, QorvError
from .imagefile import (
    DEFAULT_MAX_PIXELS,
    ImageFileError,
    LoadedImage,
    check_writable,
    decode_image_file,
    image_file_bytes,
    load_image,
    not_written,
    output_format,
    read_input,
)

EXIT_DIFFERENT = 1
EXIT_USER_ERROR = 2
EXIT_BROKEN_PIPE = 128 + signal.SIGPIPE
EXIT_INTERRUPTED = 128 + signal.SIGINT

# Signals that stop the work like Ctrl-C does, each with its exit status 128 + number.
_STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class UserError(Exception):
    """A failure the user can fix; shown as one line, exit status 2."""


class Stopped(BaseException):
    """SIGTERM or SIGHUP arrived: unwinds like KeyboardInterrupt (cancelling native
    work and removing temporary files) and ends with status 128 + signal."""

    def __init__(self, number: int) -> None:
        super().__init__(number)
        self.number = number


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_USER_ERROR, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def main(argv: Sequence[str] | None = None) -> int:
    args = _parser().parse_args(_joined_values(sys.argv[1:] if argv is None else list(argv)))
    with _signals_stop_the_work():
        try:
            command: Callable[[argparse.Namespace], int] = args.command
            status = command(args)
            sys.stdout.flush()
            return status
        except (KeyboardInterrupt, CancelledError):
            _last_word("qorv: cancelled")
            return EXIT_INTERRUPTED
        except Stopped as stop:
            _last_word(f"qorv: cancelled by {signal.Signals(stop.number).name}")
            return 128 + stop.number
        except BrokenPipeError:
            # The reader went away, as with `| head`: stop quietly, as Unix tools do.
            # Standard output now leads nowhere; flushing it at exit must not fail.
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
            return EXIT_BROKEN_PIPE
        except UserError as error:
            print(f"qorv: error: {error}", file=sys.stderr)
            return EXIT_USER_ERROR


def _last_word(line: str) -> None:
    """Prints the one line that ends a stopped run; standard error then leads nowhere,
    so that what is torn down at exit (a Dask cluster started for -o DIR) adds no
    tracebacks after it."""
    print(line, file=sys.stderr, flush=True)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stderr.fileno())
    os.close(devnull)


@contextmanager
def _signals_stop_the_work() -> Iterator[None]:
    """Ctrl-C raises KeyboardInterrupt even when the shell started us with SIGINT
    ignored; SIGTERM and SIGHUP raise Stopped. The previous handlers come back after."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return

    def stop(number: int, _frame: Any) -> None:
        raise Stopped(number)

    saved = {number: signal.getsignal(number) for number in _STOP_SIGNALS}
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    try:
        yield
    finally:
        for number, handler in saved.items():
            signal.signal(number, handler)


def _joined_values(argv: list[str]) -> list[str]:
    """``--roi -5,0,10,10`` as ``--roi=-5,0,10,10``: argparse would otherwise take
    the negative value for an option and say "expected one argument"."""
    joined: list[str] = []
    index = 0
    while index < len(argv):
        if argv[index] == "--roi" and index + 1 < len(argv):
            joined.append(f"--roi={argv[index + 1]}")
            index += 2
        else:
            joined.append(argv[index])
            index += 1
    return joined


# ---- commands ----


def _encode(args: argparse.Namespace) -> int:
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
    flagged = _encode_options(args)  # refused before any file is read
    split = "{}" in args.output
    if args.output != "-" and not split:
        _checked_output(args.output, [args.input, args.metadata_file], container=True, force=args.force)
    elif args.output == "-" and sys.stdout.isatty():
        raise UserError("refusing to write a container to a terminal; redirect standard output")
    with _warnings_on_stderr(args.quiet):
        loaded = _load(args.input, args.max_pixels, stacks=args.output != "-")
        _warn_dropped(loaded.dropped)
    if split and not loaded.parts:
        raise UserError(f"{args.output}: {{}} names the parts of a split stack, and {args.input} is one image")
    given = _given_metadata(args)
    depth = loaded.bit_depth if flagged.bit_depth is None else flagged.bit_depth
    metadata = loaded.metadata if given is None else given
    options = _checked(args.input, lambda: flagged.replace(bit_depth=depth, metadata=metadata))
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
        _checked_output(output, [args.input, args.metadata_file], container=True, force=args.force)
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
    with _Progress(args.progress) as progress:
        data = _checked(args.input, lambda: encode_with(pixels, options, progress=progress))
    data = _checked(args.input, lambda: _metadata.with_records(data, records))
    if args.levels is not None:
        count = _checked(
            args.input, lambda: _levels.count_levels(args.levels, pixels.shape[0], pixels.shape[1], options.tile_size)
        )
        data = _checked(args.input, lambda: _levels.add_levels(data, pixels, count, options))
    elapsed = time.perf_counter() - start
    _write(output, data, [args.input], container=True, force=args.force)
    return data, elapsed


def _print_summary(
    args: argparse.Namespace, loaded: LoadedImage, raw: int, data: bytes, elapsed: float, output: str,
    written: int | None = None,
) -> None:
    """What an encode wrote: of one container, or (``written`` bytes in all) of the
    containers of a split stack, ``data`` being the last of them."""
    summary = api.info(data)
    out = _report_stream(output)
    images = f"{loaded.parts} images of " if loaded.parts else ""
    if summary.lossless:
        coding = "lossless"
    elif args.preset == _options.DENSE:
        coding = f"max error {args.max_error}"
    else:
        coding = f"lossy quality {args.quality or 10}"
    print(f"{args.input} -> {output}: {images}{_describe(summary)}, {coding}, preset {args.preset}", file=out)
    if loaded.note:
        print(f"  read      {loaded.note}", file=out)
    size = len(data) if written is None else written
    print(
        f"  {raw:,} -> {size:,} bytes ({raw / size:.2f}:1, "
        f"{8 * size * summary.channels / (raw / (1 if summary.bit_depth == 8 else 2)):.2f} bits/pixel) "
        f"in {elapsed:.2f} s",
        file=out,
    )
    if written is None:
        print(f"  tiles: {_mode_counts(summary)}", file=out)
    if len(summary.levels) > 1:
        print(f"  levels: {len(summary.levels) - 1}, down to {summary.levels[-1].width} x {summary.levels[-1].height}",
              file=out)
    _print_carried(summary.metadata, _records.load(data), out, "  metadata: ", "  carried:  ")


def _warn_dropped(dropped: Sequence[str], where: str = "") -> None:
    """One warning naming everything not carried (shown by ``_warnings_on_stderr``)."""
    if dropped:
        warnings.warn(f"not carried{where}: {', '.join(dropped)}", stacklevel=2)


@contextmanager
def _warnings_on_stderr(quiet: bool) -> Iterator[None]:
    """Python warnings raised inside (records gone or damaged) as one line each on
    stderr, or nothing with --quiet."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        yield
    if not quiet:
        for warning in caught:
            print(f"qorv: warning: {warning.message}", file=sys.stderr)


def _decode(args: argparse.Namespace) -> int:
    kind = _checked(args.output, lambda: output_format(args.output, args.format))
    if args.output != "-":
        _checked_output(args.output, [args.input])
    elif sys.stdout.isatty():
        raise UserError("refusing to write an image to a terminal; redirect standard output")
    # The time covers reading too: a file is opened lazily and only the header, the
    # index, the records and the tiles under the region are read.
    start = time.perf_counter()
    with _warnings_on_stderr(args.quiet):
        opened = _open_input(args.input, args, threads=args.threads)
        summary = opened.info
        _checked(args.output, lambda: check_writable(kind, summary.channels, summary.dtype, summary.metadata))
        records = summary.records
        unwritten = not_written(kind, records) + (["metadata"] if summary.metadata and kind == "npy" else [])
        _warn_dropped(unwritten, f" in {kind.upper()} ({args.output})")
        if args.level:
            image_of_level = _checked(
                args.input, lambda: opened.levels[_level_index.level_number(args.level, len(opened.levels) - 1)]
            )
            summary = _checked(args.input, lambda: image_of_level.info)
        else:
            image_of_level = opened
    with opened, _Progress(args.progress) as progress:
        image = _checked(args.input, lambda: image_of_level.read(args.roi, progress=progress))
    elapsed = time.perf_counter() - start
    encoded = _checked(args.output, lambda: image_file_bytes(image, kind, summary.metadata, records))
    _write(args.output, encoded, [args.input])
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
    out = _report_stream(args.output)
    print(f"{args.input} -> {args.output}: {described} in {elapsed:.2f} s", file=out)
    return 0


def _info(args: argparse.Namespace) -> int:
    # Only the header, the metadata and the index are read, and tiles are written as
    # they are formatted, so a container of millions of tiles lists in little memory.
    with _warnings_on_stderr(False):
        with _open_input(args.input, args) as opened:
            summary = opened.info
    records = summary.records
    if args.json:
        text, encoding = _metadata.as_text(summary.metadata)
        record: dict[str, Any] = {
            "size": summary.size,
            "version": summary.version,
            "width": summary.width,
            "height": summary.height,
            "channels": summary.channels,
            "bit_depth": summary.bit_depth,
            "lossless": summary.lossless,
            "max_error": summary.max_error,
            "color_decorrelated": summary.color_decorrelated,
            "tile_size": summary.tile_size,
            "tile_count": summary.tile_count,
            "tiles_per_mode": dict(summary.tiles_per_mode),
            "metadata": text,
            "metadata_encoding": encoding,
            "carried": _carried_json(records),
            "levels": [dataclasses.asdict(level) for level in summary.levels],
        }
        text = json.dumps(record, indent=2, ensure_ascii=False)
        if not args.tiles:
            print(text)
            return 0
        sys.stdout.write(text[:-2] + ',\n  "tiles": [')
        _write_tiles(sys.stdout, summary.tiles, _JSON_TILE, ",")
        sys.stdout.write("\n  ]\n}\n")  # a container has at least one tile
        return 0
    coding = "lossless" if summary.lossless else "lossy"
    if not summary.lossless and summary.max_error is not None:
        coding += f", max error {summary.max_error}"
    if summary.color_decorrelated:
        coding += ", colour decorrelated"
    print(f"{args.input}: QOR2 container version {summary.version}, {summary.size:,} bytes")
    print(f"  image     {_describe(summary)}")
    print(f"  coding    {coding}")
    print(
        f"  tiles     {summary.tile_count} of up to {summary.tile_size} x {summary.tile_size}: "
        f"{_mode_counts(summary)}"
    )
    _print_carried(summary.metadata, records, sys.stdout, "  metadata  ", "  carried   ")
    if len(summary.levels) > 1:
        sizes = ", ".join(f"{level.width} x {level.height}" for level in summary.levels[1:])
        print(f"  levels    {len(summary.levels) - 1} below the full image: {sizes}")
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
    modes = [json.dumps(mode) if template is _JSON_TILE else mode for mode in ALL_TILE_MODES]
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


def _levels_command(args: argparse.Namespace) -> int:
    start = time.perf_counter()
    with _warnings_on_stderr(args.quiet):
        count, size = _checked(
            args.input,
            lambda: _levels.add_to_file(
                args.input, args.levels, preset=args.preset, quality=args.quality, threads=args.threads
            ),
        )
    if not args.quiet:
        print(f"{args.input}: {count} overview level{'s' * (count != 1)} stored, {size:,} bytes, "
              f"in {time.perf_counter() - start:.2f} s")
    return 0


def _compare(args: argparse.Namespace) -> int:
    if args.first == "-" and args.second == "-":
        raise UserError("only one of the two images can come from standard input")
    first = _compared(args.first, args.max_pixels)
    second = _compared(args.second, args.max_pixels)
    depth = args.bit_depth or (10 if 10 in (first.bit_depth, second.bit_depth) else first.bit_depth)
    result = _checked(args.second, lambda: _compare_in_bands(first, second, depth))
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
            f"PSNR {_psnr(result.psnr)} at {depth} bits, maximum error {result.maximum_error})"
        )
    return 0 if result.maximum_error <= allowed else EXIT_DIFFERENT


_BENCH_HEADER = ("file", "method", "bytes", "ratio", "bits/px", "enc MB/s", "dec MB/s", "PSNR")


def _bench(args: argparse.Namespace) -> int:
    if args.files.count("-") > 1:
        raise UserError("standard input can be read once: give - at most once")
    if args.presets is None:
        # Every preset; the Dense preset has no lossy coding of the wavelet's kind.
        args.presets = [preset for preset in api.PRESETS if args.lossless or preset != _options.DENSE]
    # Each preset's options, refused before any file is read.
    measured = {preset: _encode_options(args, preset=preset) for preset in args.presets}
    rows: list[dict[str, Any]] = []
    report = _BenchProgress(args.progress, len(args.files) * (len(args.presets) + 1))
    try:
        for path in args.files:
            loaded = _load(path, args.max_pixels)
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
            _psnr(math.inf if row["psnr"] is None else row["psnr"]),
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


# ---- helpers ----


def _open_input(path: str, args: argparse.Namespace, *, threads: int = 0) -> LazyImage:
    """A container named on the command line (a path, a URL with the command's
    ``--storage-option`` values, or ``-`` for standard input), opened lazily."""
    source: Any = _read_bytes("-") if path == "-" else path
    given = getattr(args, "storage_option", None)
    options = dict(given) if given else None
    return _checked(path, lambda: api.open(source, threads=threads, storage_options=options))  # type: ignore[no-any-return]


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
        opened = _open_input(path, argparse.Namespace())
        info = opened.info
        row_bytes = info.width * info.channels * info.dtype.itemsize
        band = max(1, _COMPARE_BAND_BYTES // (row_bytes * info.tile_size)) * info.tile_size
        return _Compared(info.bit_depth, info.shape, lambda top, bottom: opened[top:bottom], band)
    loaded = _load(path, max_pixels)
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
    planes = [shape[:2] if len(shape) == 3 and shape[2] == 1 else shape for shape in (first.shape, second.shape)]
    if planes[0] != planes[1]:
        raise ValueError(f"images differ in shape: {first.shape} against {second.shape}")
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


def _checked(path: str, work: Callable[[], Any]) -> Any:
    """Runs codec work on ``path``'s data; bad data or options become UserError."""
    try:
        return work()
    except CancelledError:
        raise
    except (QorvError, ValueError, TypeError) as error:
        raise UserError(f"{path}: {error}") from None
    except OSError as error:
        raise UserError(_os_message(path, error)) from None
    except MemoryError:
        raise UserError(f"{path}: not enough memory") from None


def _load(path: str, max_pixels: int | None, *, stacks: bool = False) -> LoadedImage:
    return _checked(path, lambda: load_image(path, max_pixels=max_pixels, stacks=stacks))  # type: ignore[no-any-return]


def _read_bytes(path: str, *, container: bool = True) -> bytes:
    return _checked(path, lambda: read_input(path, container=container))  # type: ignore[no-any-return]


def _checked_output(path: str, inputs: list[str | None], *, container: bool = False, force: bool = False) -> None:
    sources = [source for source in inputs if source is not None]
    _checked(path, lambda: check_output(path, inputs=sources, container=container, force=force))


def _write(path: str, data: bytes, inputs: list[str], *, container: bool = False, force: bool = False) -> None:
    if path == "-":
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()
        return
    _checked(path, lambda: write_atomically(path, data, inputs=inputs, container=container, force=force))


def _report_stream(output: str) -> TextIO:
    """The summary goes to stdout, or to stderr when stdout carries the output."""
    return sys.stderr if output == "-" else sys.stdout


def _os_message(path: str, error: OSError) -> str:
    return f"{path}: {error.strerror or error}"


def _given_metadata(args: argparse.Namespace) -> bytes | None:
    """The metadata the options give, or None to keep the input's."""
    if args.metadata_file is not None:
        return _read_bytes(args.metadata_file, container=False)
    if args.metadata is not None:
        return str(args.metadata).encode("utf-8")
    return None


def _describe(summary: api.ImageInfo) -> str:
    plural = "s" if summary.channels > 1 else ""
    return f"{summary.width} x {summary.height}, {summary.channels} channel{plural}, {summary.bit_depth}-bit"


def _mode_counts(summary: api.ImageInfo) -> str:
    return ", ".join(f"{name} {count}" for name, count in summary.tiles_per_mode.items() if count)


def _describe_metadata(metadata: bytes) -> str:
    if not metadata:
        return "none"
    text, encoding = _metadata.as_text(metadata)
    if encoding != "utf-8":
        return f"{len(metadata):,} bytes (binary)"
    shown = text if len(text) <= 60 else text[:57] + "..."
    return f"{len(metadata):,} bytes: {json.dumps(shown, ensure_ascii=False)}"


def _print_carried(metadata: bytes, records: _records.Records, out: TextIO, metadata_label: str, label: str) -> None:
    """The metadata line, and a line naming the carried records when there are any
    ("metadata: none" only when nothing at all is carried)."""
    carried = _describe_records(records)
    if metadata or not carried:
        print(f"{metadata_label}{_describe_metadata(metadata)}", file=out)
    if carried:
        print(f"{label}{carried}", file=out)


_UNITS = {1: "(no unit)", 2: "per inch", 3: "per centimetre"}


def _describe_records(records: _records.Records) -> str:
    parts = []
    if records.signed:
        parts.append("signed samples")
    if records.resolution is not None:
        (xn, xd), (yn, yd) = records.resolution.x, records.resolution.y
        parts.append(f"resolution {xn / xd:g} x {yn / yd:g} {_UNITS[records.resolution.unit]}")
    if records.axes:
        parts.append(f"axes {records.axes}")
    for name, tags in (("ImageJ", records.imagej), ("GeoTIFF", records.geotiff)):
        if tags:
            parts.append(f"{name} tags {', '.join(str(tag.code) for tag in tags)}")
    for name, blob in (("ICC profile", records.icc), ("EXIF", records.exif)):
        if blob:
            parts.append(f"{name} ({len(blob):,} bytes)")
    if records.text:
        parts.append(f"text {', '.join(json.dumps(key, ensure_ascii=False) for key, _ in records.text)}")
    if records.unknown:
        parts.append(f"{len(records.unknown)} record{'s' if len(records.unknown) > 1 else ''} of newer kinds")
    return ", ".join(parts)


def _carried_json(records: _records.Records) -> dict[str, Any]:
    """The carried records for ``info --json``; ICC and EXIF by their size."""
    carried: dict[str, Any] = {}
    if records.signed:
        carried["signed"] = True
    if records.resolution is not None:
        carried["resolution"] = {
            "x": list(records.resolution.x), "y": list(records.resolution.y), "unit": records.resolution.unit
        }
    if records.axes:
        carried["axes"] = records.axes
    for name, tags in (("imagej_tags", records.imagej), ("geotiff_tags", records.geotiff)):
        if tags:
            carried[name] = [tag.code for tag in tags]
    for name, blob in (("icc_profile_bytes", records.icc), ("exif_bytes", records.exif)):
        if blob:
            carried[name] = len(blob)
    if records.text:
        carried["text"] = [[key, value] for key, value in records.text]
    return carried


def _psnr(value: float) -> str:
    return "inf dB" if math.isinf(value) else f"{value:.2f} dB"


def _best_time(repeat: int, work: Callable[[], Any]) -> tuple[float, Any]:
    best = math.inf
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = work()
        best = min(best, time.perf_counter() - start)
    return max(best, 1e-9), result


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


def _levels_count(text: str) -> str | int:
    if text.lower() == "auto":
        return "auto"
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected auto or a number of levels, got {text!r}") from None


def _roi(text: str) -> tuple[int, int, int, int]:
    try:
        values = tuple(int(part) for part in text.split(","))
    except ValueError:
        values = ()
    if len(values) != 4 or min(values) < 0 or max(values) >= 2**32:
        raise argparse.ArgumentTypeError(
            f"expected X,Y,WIDTH,HEIGHT (four non-negative integers below 2**32), got {text!r}"
        )
    x, y, width, height = values
    return (x, y, width, height)


def _storage_option(text: str) -> tuple[str, Any]:
    key, equals, value = text.partition("=")
    if not equals or not key:
        raise argparse.ArgumentTypeError(f"expected KEY=VALUE, got {text!r}")
    try:
        return key, json.loads(value)
    except ValueError:
        return key, value


def _max_pixels(text: str) -> int | None:
    """A pixel budget: a non-negative integer, 0 for none (None)."""
    try:
        value = int(text.replace(",", "").replace("_", ""))
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected a number of pixels (0: no limit), got {text!r}")
    return value or None


def _preset(text: str) -> str:
    try:
        return _options.choice("preset", text, api.PRESETS)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _presets(text: str) -> list[str]:
    names = [name.strip() for name in text.split(",")]
    if not all(names):
        raise argparse.ArgumentTypeError(f"expected comma-separated presets ({', '.join(api.PRESETS)}), got {text!r}")
    return [_preset(name) for name in names]


def _integer(text: str) -> int:
    """An integer; the option's own check says what range it takes."""
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected an integer, got {text!r}") from None


def _integer_from(low: int, high: int) -> Callable[[str], int]:
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            value = low - 1
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"expected an integer from {low} to {high}, got {text!r}")
        return value

    parse.__name__ = "integer"
    return parse


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="qorv",
        description="Encode, decode, inspect and compare QOR2 images.",
        epilog="Exit status: 0 success, 1 compare found differences, 2 error (one line on stderr), "
        "130/143/129 stopped by Ctrl-C/SIGTERM/SIGHUP (no output left behind), "
        "141 output pipe closed. INPUT may be - for standard input.",
    )
    parser.add_argument("--version", action="version", version=f"qorv {__version__}")
    commands = parser.add_subparsers(title="commands", required=True, metavar="COMMAND")

    def add(
        name: str, run: Callable[[argparse.Namespace], int], help: str, epilog: str | None = None
    ) -> argparse.ArgumentParser:
        command = commands.add_parser(name, help=help, description=help, epilog=epilog)
        command.set_defaults(command=run)
        return command

    def progress_option(command: argparse.ArgumentParser) -> None:
        command.add_argument(
            "--progress",
            choices=("auto", "always", "never"),
            default="auto",
            help="progress on stderr (auto: when stderr is a terminal)",
        )

    def storage_option(command: argparse.ArgumentParser) -> None:
        command.add_argument(
            "--storage-option", type=_storage_option, action="append", metavar="KEY=VALUE",
            help="an option of the URL's file system (fsspec), repeatable; VALUE is read as JSON "
            "when it is JSON (true, 3, {...}), else as text",
        )

    def threads_option(command: argparse.ArgumentParser) -> None:
        command.add_argument("--threads", type=_integer, default=0, help="worker threads (0: automatic, up to 8)")

    def tile_size_option(command: argparse.ArgumentParser) -> None:
        command.add_argument(
            "--tile-size", type=_integer, default=api.DEFAULT_TILE_SIZE, help=f"{MIN_TILE_SIZE} to {MAX_TILE_SIZE}"
        )

    def max_pixels_option(command: argparse.ArgumentParser) -> None:
        command.add_argument(
            "--max-pixels",
            type=_max_pixels,
            default=DEFAULT_MAX_PIXELS,
            metavar="N",
            help=f"refuse PNG, TIFF, JPEG and other image files of more than N pixels (width x height) "
            f"before decoding them, a guard against decompression bombs (default {DEFAULT_MAX_PIXELS:,}; "
            "0: no limit)",
        )

    def levels_option(command: argparse.ArgumentParser, default: str | None = None) -> None:
        command.add_argument(
            "--levels",
            type=_levels_count,
            default=default,
            metavar="auto|N",
            help="store overview levels, each half the size of the one before: auto (until one fits in a "
            "tile) or N levels" + (f" (default {default})" if default else ""),
        )

    def lossy_options(command: argparse.ArgumentParser) -> None:
        command.add_argument(
            "--lossy", dest="lossless", action="store_false", help="allow quantisation (default: lossless)"
        )
        command.add_argument(
            "--quality", type=_integer, help="lossy quality, 1 (smallest) to 10 (best, the default); needs --lossy"
        )

    encode = add(
        "encode",
        _encode,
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
    _many_files_options(encode)
    lossy_options(encode)
    encode.add_argument("--preset", type=_preset, default="Balanced", help="Fast, Balanced, Extreme or Dense")
    encode.add_argument(
        "--max-error",
        type=_integer,
        default=0,
        metavar="K",
        help="with --preset Dense: every decoded sample within K of the input (default 0: lossless; "
        "at most 255 for 8-bit, 1023 for 10-bit, 65535 for 16-bit samples)",
    )
    encode.add_argument("--codec", default="auto", help=f"force one tile mode: {', '.join(api.CODECS)}")
    tile_size_option(encode)
    encode.add_argument(
        "--bit-depth", type=_integer, help="8, 10 or 16 (default: the file's); 10 for 10-bit samples in 16-bit files"
    )
    levels_option(encode)
    metadata = encode.add_mutually_exclusive_group()
    metadata.add_argument("--metadata", help="text stored in the container (replaces the input's metadata)")
    metadata.add_argument("--metadata-file", help="file whose bytes are stored in the container")
    encode.add_argument(
        "--force", action="store_true", help="write the container even under an image suffix (.png, .tif, ...)"
    )
    encode.add_argument("--quiet", "-q", action="store_true", help="print only errors (no summary, no warnings)")
    max_pixels_option(encode)
    threads_option(encode)
    progress_option(encode)

    decode = add(
        "decode",
        _decode,
        "decode a .qor2 file (or a region of it) into PNG, TIFF or .npy",
        epilog="The container's metadata goes into the PNG text chunk qorv:metadata or the TIFF "
        "ImageDescription (UTF-8 text as is, other bytes as base64 after 'qorv-base64:').",
    )
    decode.add_argument("input", help=".qor2 file or URL, or - for standard input")
    decode.add_argument("output", help="image file, or - for standard output (with --format)")
    decode.add_argument("--roi", type=_roi, help="region X,Y,WIDTH,HEIGHT (of the level read)")
    decode.add_argument(
        "--level", type=_integer_from(0, 32), default=0, metavar="K",
        help="decode overview level K (0: the full image; qorv info lists them)",
    )
    decode.add_argument("--format", choices=("png", "tiff", "npy"), help="output format (default: from the suffix)")
    decode.add_argument("--quiet", "-q", action="store_true", help="print only errors (no summary, no warnings)")
    threads_option(decode)
    progress_option(decode)
    storage_option(decode)

    info = add("info", _info, "describe a .qor2 file without decoding it")
    info.add_argument("input", help=".qor2 file or URL, or - for standard input")
    info.add_argument("--tiles", action="store_true", help="list every tile")
    info.add_argument(
        "--json",
        action="store_true",
        help='print JSON ("metadata" as UTF-8 text, or base64 when it is not; "metadata_encoding" says which)',
    )
    storage_option(info)

    levels = add(
        "levels",
        _levels_command,
        "manage the overview levels stored with a .qor2 file",
    )
    levels_commands = levels.add_subparsers(title="actions", required=True, metavar="ACTION")
    levels_add = levels_commands.add_parser(
        "add",
        help="store overview levels with an existing file, in place of any it has",
        description="Store overview levels with an existing .qor2 file, in place of any it has. The file is "
        "replaced only once the new one is complete; its image, metadata and records stay as they are. "
        "The levels take the file's tile size, bit depth and lossless or lossy coding.",
    )
    levels_add.set_defaults(action="add")
    levels_add.add_argument("input", help=".qor2 file")
    levels_option(levels_add, "auto")
    levels_add.add_argument("--preset", type=_preset, default="Balanced", help="Fast, Balanced or Extreme")
    levels_add.add_argument(
        "--quality", type=_integer, help="lossy quality of the levels of a lossy file (default 10)"
    )
    levels_add.add_argument("--quiet", "-q", action="store_true", help="print only errors")
    threads_option(levels_add)

    compare = add(
        "compare",
        _compare,
        "compare two images (any readable format, .qor2 included)",
        epilog="Exit status: 0 when the images are identical (or differ by at most --max-error), 1 when "
        "they differ (by more), 2 on error (as cmp does).",
    )
    compare.add_argument("first")
    compare.add_argument("second")
    compare.add_argument(
        "--bit-depth", type=_integer_from(1, 16), help="peak for the PSNR, 1 to 16 (default: the images' depth)"
    )
    compare.add_argument(
        "--max-error",
        type=_integer_from(0, 65535),
        metavar="K",
        help="exit status 1 only when a sample differs by more than K (default: when any differs)",
    )
    compare.add_argument("--json", action="store_true", help="print JSON")
    max_pixels_option(compare)

    bench = add(
        "bench",
        _bench,
        "size and speed of each preset, and of PNG, on image files",
        epilog="Ctrl-C stops the run and prints the rows measured so far.",
    )
    bench.add_argument("files", nargs="+")
    bench.add_argument(
        "--presets", type=_presets, help="comma-separated presets (default: all, Dense only when lossless)"
    )
    lossy_options(bench)
    tile_size_option(bench)
    bench.add_argument(
        "--repeat", type=_integer_from(1, 1000), default=3, help="runs per measurement (best is kept)"
    )
    bench.add_argument("--json", action="store_true", help="print JSON")
    max_pixels_option(bench)
    threads_option(bench)
    progress_option(bench)

    view = add(
        "view",
        _view,
        "look at an image in the web browser: pan and zoom over its levels",
        epilog="Serves the image on 127.0.0.1 and prints the page's address on the first line; "
        "Ctrl-C stops it (exit status 130). Needs the view extra: pip install 'qorv[view]'.",
    )
    view.add_argument("input", metavar="PATH|URL")
    view.add_argument("--port", type=_integer_from(0, 65535), default=0, help="port (default 0: a free one)")
    view.add_argument("--no-browser", dest="browser", action="store_false", help="only print the address")
    return parser


def _view(args: argparse.Namespace) -> int:
    from . import _view as view

    missing = view.missing_dependencies()
    if missing:
        raise UserError(f"qorv view needs {' and '.join(missing)}: pip install 'qorv[view]'")
    with _checked(args.input, lambda: api.open(args.input)) as image:
        try:
            server = view.ViewServer(view.TileSource(image), args.port, stream=sys.stderr)
        except OSError as error:
            raise UserError(f"port {args.port}: {error.strerror or error}") from None
        return view.run(server, browser=args.browser)


# ---- many files: encode SOURCE... -o DIR ----


def _many_files_options(encode: argparse.ArgumentParser) -> None:
    group = encode.add_argument_group("many files (needs qorv[dask])")
    group.add_argument("-o", "--output-dir", metavar="DIR", help="encode every SOURCE into DIR/<name>.qor2")
    group.add_argument(
        "--jobs", type=_integer_from(1, 4096), metavar="N", help="local worker processes (default: one per processor)"
    )
    group.add_argument("--scheduler", metavar="ADDRESS", help="run on the Dask cluster at ADDRESS instead")


def _option_flags(args: argparse.Namespace) -> dict[str, Any]:
    """The encode options a command's flags give, as keywords of ``qorv.encode``: each
    flag's destination is the option's name (metadata is read apart)."""
    given = vars(args)
    return {name: given[name] for name in OPTION_NAMES if name in given and name != "metadata"}


def _encode_options(args: argparse.Namespace, **changes: Any) -> EncodeOptions:
    """The encode options of the command's flags with ``changes``; a refusal is the
    one-line error of a usage fault."""
    try:
        return EncodeOptions(**{**_option_flags(args), **changes})
    except (TypeError, ValueError) as error:
        raise UserError(str(error)) from None


def _encode_files(args: argparse.Namespace) -> int:
    """Encodes many files on a Dask cluster: one line per failure on stderr, exit
    status 2 when any file failed."""
    try:
        from . import dask as qorv_dask
    except ImportError as error:
        raise UserError(
            f"encoding many files needs Dask ({error.name} is missing): install the dask extra (see the README)"
        ) from None
    _encode_options(args)  # refused before any file is read
    options = {**_option_flags(args), "threads": args.threads or 1, "metadata": _given_metadata(args)}
    if args.levels is not None:
        options["levels"] = args.levels
    start = time.perf_counter()
    with _Progress(args.progress) as progress, _cluster_logs_silenced():
        try:
            results = qorv_dask.encode_files(
                args.paths,
                args.output_dir,
                jobs=args.jobs,
                scheduler=args.scheduler,
                progress=progress is not None,
                max_pixels=args.max_pixels,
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
    if not args.quiet:
        print(
            f"{len(results) - len(failed)} of {len(results)} files encoded into {args.output_dir} "
            f"({written:,} bytes) in {time.perf_counter() - start:.2f} s"
        )
    return EXIT_USER_ERROR if failed else 0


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
