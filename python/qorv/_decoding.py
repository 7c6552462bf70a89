"""The package's decode of container bytes: the checks before the native call (header,
region, output size), the native decode itself on a helper thread, and the records
that give the decoded samples their dtype."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy.typing as npt

import _qorv_decode
import qorv_v2_cpp

from . import _index, _options, _records
from ._format import ENTRY, HEADER, MAX_OUTPUT_BYTES
from ._index import ContainerIndex, check_header, parse_header
from ._records import Records
from ._run import ProgressCallback, damaged_tile, native_threads, run_native
from .errors import ResourceLimitError


def check_output_size(
    data: bytes | bytearray | memoryview, region: tuple[int, int, int, int] | None
) -> _index.Header:
    """Refuses a damaged header, then a region outside the image (stating the image's
    size) and an output above the limit of one decode, before the native call; returns
    the header."""
    header = parse_header(data)
    check_header(header, len(memoryview(data)))
    assert header is not None
    width, height, channels, depth = header.width, header.height, header.channels, header.bit_depth
    if region is not None:
        _options.check_inside(region, width, height)
        width, height = region[2], region[3]
    size = width * height * channels * (1 if depth == 8 else 2)
    if size > MAX_OUTPUT_BYTES:
        raise ResourceLimitError(
            f"decoding {width} x {height} x {channels} at {depth} bits would give {size:,} bytes, "
            f"above the limit of {MAX_OUTPUT_BYTES:,} bytes (1 GiB) of one decode; decode it by regions"
        )
    return header


def data_start(header: _index.Header) -> int:
    return HEADER.size + header.metadata_size + ENTRY.itemsize * header.tile_count


def records_at(source: _index.ByteSource, index: ContainerIndex) -> Records:
    """The records of the container whose index was read from ``source`` (two reads at
    most; a RecordsWarning when they are gone or damaged)."""
    return _records.read(source, index.flags, index.bit_depth, index.data_start)


def samples_of(pixels: npt.NDArray[Any], bit_depth: int, records: Records) -> npt.NDArray[Any]:
    """Decoded samples in the dtype the records name: signed ones in place."""
    return _records.signed_in_place(pixels, bit_depth) if records.signed else pixels


def decode_buffer(
    buffer: Any,
    region: tuple[int, int, int, int] | None,
    *,
    threads: int,
    token: qorv_v2_cpp.OperationToken | None,
    progress: ProgressCallback | None,
    out: npt.NDArray[Any] | None = None,
    place: Callable[[int], tuple[int, int, int]] | None = None,
) -> npt.NDArray[Any]:
    """One native decode of ``buffer`` (into ``out`` when given). A damaged tile is
    reported at ``place(tile)`` -> (index, x, y) in the file, when the buffer holds only
    some of the file's tiles."""
    workers = native_threads(threads)  # the caller's cores, not the helper's

    def call(operation: qorv_v2_cpp.OperationToken) -> dict[str, Any]:
        # The private decoder returns the array the tiles were decoded into.
        try:
            return _qorv_decode.decode_image(buffer, roi=region, threads=workers, token=operation, out=out)
        except _qorv_decode.TileDamageError as fault:
            raise damaged_tile(fault, place) from None

    pixels: npt.NDArray[Any] = run_native(call, token, progress)["pixels"]
    return pixels


def verify_buffer(buffer: Any, *, threads: int = 0) -> None:
    """Checks every tile's stored bytes of the container in ``buffer`` as a decode does
    before decoding them (each distinct range once), decoding nothing."""
    workers = native_threads(threads)

    def call(operation: qorv_v2_cpp.OperationToken) -> None:
        try:
            _qorv_decode.verify_tiles(buffer, threads=workers, token=operation)
        except _qorv_decode.TileDamageError as fault:
            raise damaged_tile(fault) from None

    run_native(call, None, None)
