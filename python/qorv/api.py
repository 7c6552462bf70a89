"""numpy-first functions over the native qorv_v2_cpp module.

Images are numpy arrays of shape (height, width) or (height, width, channels) with
1 to 16 channels; dtype uint8 holds 8-bit samples and uint16 holds 10- or 16-bit
samples. Signed samples (int8, int16) are stored by the reversible offset mapping of
``_records`` with a record saying so, and read back as the same dtype. Containers are
``bytes``.
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass
from typing import IO, Any, Union

import numpy as np
import numpy.typing as npt

import qorv_v2_cpp

from . import _decoding, _index, _level_index, _levels, _options, _records
from ._encoding import encode
from ._files import check_output, write_atomically
from ._index import BufferSource, read_index
from ._info import ImageInfo, ModeCounts, TileInfo, TileSequence, image_info
from ._lazy import LazyImage, max_output, read_region
from ._open import with_source
from ._run import ProgressCallback

# What the reading functions accept: a path, a bytes-like object or a binary file object.
Source = Union[str, "os.PathLike[str]", bytes, bytearray, memoryview, IO[bytes], Any]

__all__ = [
    "CODECS",
    "Comparison",
    "DEFAULT_TILE_SIZE",
    "ImageInfo",
    "LazyImage",
    "ModeCounts",
    "PRESETS",
    "TileInfo",
    "TileSequence",
    "compare",
    "decode",
    "encode",
    "info",
    "open",
    "read",
    "write",
]

PRESETS = _options.PRESETS
CODECS = _options.CODECS
DENSE = _options.DENSE
DEFAULT_TILE_SIZE = _options.DEFAULT_TILE_SIZE


@dataclass(frozen=True)
class Comparison:
    """Difference between two images of equal shape and dtype."""

    mse: float
    psnr: float
    maximum_error: int
    difference: npt.NDArray[Any]

    @property
    def identical(self) -> bool:
        return self.maximum_error == 0


def decode(
    data: bytes | bytearray | memoryview,
    *,
    roi: tuple[int, int, int, int] | None = None,
    threads: int = 0,
    token: qorv_v2_cpp.OperationToken | None = None,
    progress: ProgressCallback | None = None,
) -> npt.NDArray[Any]:
    """Decodes a QOR2 container into a new array.

    Returns shape (H, W) for one channel and (H, W, C) otherwise, dtype uint8 for
    bit depth 8 and uint16 for 10 and 16 (int8 and int16 when the container records
    signed samples; ``info(data).dtype`` says which). ``roi`` = (x, y, width, height) decodes only
    that region (and only the tiles it overlaps); the result has the region's size.
    ``threads``, ``token`` and ``progress`` work as in ``encode``.

    Damaged or truncated data raises ``qorv.DamagedDataError`` (a ``ValueError``); when
    a tile's stored bytes fail (checksum or payload), the error names that tile and its
    place (message and attributes ``tile``, ``x``, ``y``). A damaged header is found
    before anything else; then a region outside the image raises ``ValueError`` stating
    the image size, and an output above 1 GiB raises ``qorv.ResourceLimitError``.
    A container whose records are gone or damaged decodes as the plain image (unsigned
    samples) with a ``qorv.RecordsWarning``.
    """
    buffer = _options.container(data)
    region = None if roi is None else _options.region(roi)
    threads = _options.threads(threads)
    _options.check_control(token, progress)
    header = _decoding.check_output_size(buffer, region)
    records = _records.read(BufferSource(buffer), header.flags, header.bit_depth, _decoding.data_start(header))
    pixels = _decoding.decode_buffer(buffer, region, threads=threads, token=token, progress=progress)
    return _decoding.samples_of(pixels, header.bit_depth, records)


def info(source: Source, *, storage_options: dict[str, Any] | None = None) -> ImageInfo:
    """Reads a container's header, metadata and tile index (no tile is read or decoded).

    ``source`` is the container's bytes (any bytes-like object, a memory map included),
    a path, or a binary file object positioned at the container's start. Only the header,
    the metadata and the index are read from files, and of the tiles only the first two
    bytes of each Dense tile (its ``max_error``, see ``ImageInfo``). A damaged header or index raises
    ``qorv.errors.DamagedDataError`` (a ``ValueError``); damaged tile payloads are only found
    by decoding. The records (``ImageInfo.records``) are read too: the 16-byte trailer and
    the block it points at, when header flag bit 2 is set. ``source`` may also be a URL
    of any fsspec protocol (``https://``, ``s3://``, ``memory://``...; needs the
    ``remote`` extra) with ``storage_options`` for its file system, or an fsspec file;
    see ``docs/big_images.md`` for the requests this costs.
    """

    def work(opened: _index.ByteSource) -> ImageInfo:
        index = read_index(opened)
        return image_info(opened, index, _decoding.records_at(opened, index))

    return with_source(source, work, storage_options)


def compare(first: npt.ArrayLike, second: npt.ArrayLike, *, bit_depth: int | None = None) -> Comparison:
    """Compares two images of equal shape and dtype sample by sample.

    Returns the mean squared error, the PSNR in dB (infinite for identical images;
    the peak is 2**bit_depth - 1) and the largest absolute error, with the map of
    absolute differences in the shape of ``first``. (H, W) and (H, W, 1) count as
    the same shape. ``bit_depth`` (default: 8 for uint8, 16 for uint16) may be 1 to
    8 for uint8 images and 1 to 16 for uint16 images: a 12-bit scan in uint16 is
    compared with ``bit_depth=12``, so that its PSNR is not inflated by the unused
    bits; samples above the depth's largest value are refused. int8 and int16 images
    are compared at 8 and 16 bits.
    """
    left, right = np.asarray(first), np.asarray(second)
    for array in (left, right):
        _options.check_dtype(array.dtype)
    if (left.dtype.kind, left.dtype.itemsize) != (right.dtype.kind, right.dtype.itemsize):
        raise ValueError(f"images differ in dtype: {left.dtype} against {right.dtype}")
    if _options.plane_shape(left) != _options.plane_shape(right):
        raise ValueError(f"images differ in shape: {left.shape} against {right.shape}")
    natural = 8 if left.dtype.itemsize == 1 else 16
    if bit_depth is None:
        bit_depth = natural
    depth = _options.integer("bit_depth", bit_depth, 1, natural)
    if left.dtype.kind == "i" and depth != natural:
        raise ValueError(f"signed images are compared at their dtype's {natural} bits, got bit_depth={depth}")
    shape = left.shape
    left, _ = _options.pixels(left.reshape(_options.plane_shape(left)), None)
    right, _ = _options.pixels(right.reshape(_options.plane_shape(right)), None)
    if depth not in (8, 16):
        largest = max(int(left.max()), int(right.max()))
        if largest >= 1 << depth:
            raise ValueError(f"{depth}-bit samples must be at most {(1 << depth) - 1}, got {largest}")
    height, width = left.shape[:2]
    channels = 1 if left.ndim == 2 else left.shape[2]
    # The native comparison takes the dtype's full depth; the PSNR for any other
    # depth follows from the same mean squared error.
    result = qorv_v2_cpp.compare_images(left.data, right.data, width, height, channels, natural)
    mse = float(result["mse"])
    psnr = result["psnr"] if depth == natural else _psnr(mse, depth)
    difference = np.frombuffer(result["difference"], dtype=left.dtype).reshape(shape)
    return Comparison(mse=mse, psnr=psnr, maximum_error=result["maximum_error"], difference=difference.copy())


def read(
    source: Source,
    *,
    roi: tuple[int, int, int, int] | None = None,
    threads: int = 0,
    token: qorv_v2_cpp.OperationToken | None = None,
    progress: ProgressCallback | None = None,
    max_bytes: int | None = None,
    level: int = 0,
    storage_options: dict[str, Any] | None = None,
) -> npt.NDArray[Any]:
    """Reads and decodes a container from a path, a URL (as in ``info``, with
    ``storage_options``), a bytes-like object or a binary file object (positioned at the
    container's start; its position is the same after the call).

    ``level`` picks an overview level the file holds (0, the default, is the full
    image; ``info(source).levels`` lists them); ``roi`` is then in that level's pixels.

    Only the header, the metadata, the index and the stored bytes of the tiles under
    ``roi`` (x, y, width, height; None for the whole image) are read, so a region of a
    large file costs little I/O and memory, and a damaged tile outside the region does
    not stop the read. Regions above the 1 GiB limit of one native call are decoded in
    bands of tile rows straight into the array returned (``progress`` then runs once per
    band). An output above ``max_bytes`` (default 16 GiB) raises
    ``qorv.ResourceLimitError`` before anything of its size is allocated, as does memory
    that is not there. Damaged data raises ``qorv.errors.DamagedDataError``;
    ``threads``, ``token`` and ``progress`` work as in ``decode``, and signed samples
    and records that are gone as there.
    """
    threads = _options.threads(threads)
    limit = max_output(max_bytes)

    def work(opened: _index.ByteSource) -> npt.NDArray[Any]:
        index = read_index(opened)
        records = _decoding.records_at(opened, index)
        if level != 0:
            opened, index = _level_index.level_index(opened, index, records, level)
        pixels = read_region(
            opened.for_call(), index, roi, threads=threads, token=token, progress=progress, max_bytes=limit
        )
        return _decoding.samples_of(pixels, index.bit_depth, records)

    return with_source(source, work, storage_options)


def open(  # noqa: A001
    source: Source, *, threads: int = 0, max_bytes: int | None = None, storage_options: dict[str, Any] | None = None
) -> LazyImage:
    """Opens a container for lazy reading: only the header, metadata and index are read
    now, and indexing decodes only the tiles under the selection::

        with qorv.open("scan.qor2") as image:
            image.shape, image.dtype, image.info
            window = image[100:400, 2000:2600]    # numpy array; steps and ints work too

    ``source`` is a path, a URL (as in ``info``, with ``storage_options``), a
    bytes-like object or a binary file object (which must stay open while the image is
    used; every read puts it back at its position, so several images and calls may share
    it); ``threads`` is used for every read. Slices above the
    1 GiB limit of one native call are decoded in bands; slices with steps decode only
    the tiles that hold a selected sample, so memory follows what they return.
    ``numpy.asarray(image)`` and ``image.read(roi)`` decode the whole image or a region
    (x, y, width, height). Every read refuses an output above ``max_bytes`` (default
    16 GiB) with ``qorv.ResourceLimitError``, as ``read`` does. Sharing one opened
    image between threads is safe.
    """
    return LazyImage(source, threads=threads, max_bytes=max_bytes, storage_options=storage_options)


def write(
    path: str | os.PathLike[str], image: npt.ArrayLike, *, force: bool = False, levels: Any = None, **options: Any
) -> int:
    """Encodes ``image`` (options as in ``encode``) and writes the container to
    ``path``; returns its size in bytes.

    ``levels`` stores overview levels with the image: None (the default) none, "auto"
    halvings until a level fits in one tile, or a number of levels. Each level halves
    the one above (each side rounded up; each pixel the mean of its 2 x 2 box, rounded
    half up) and is encoded with the same options; ``open(path).levels`` reads them.
    The full image stays readable by every decoder of the container.

    The target is checked before the encode: its folder must exist and be
    writable, an existing target must be a regular file (a symbolic link is
    followed and the file it points at replaced), and a name with an image suffix
    (``.png``, ``.tif``, ``.jpg``, ...) is refused unless ``force=True``, since a
    container there would pass for the image it replaced. The file is written
    beside its target under a short temporary name and renamed into place, so an
    interrupted write never leaves a damaged file behind.
    """
    check_output(path, container=True, force=_options.boolean("force", force))
    data = _levels.encode_with_levels(image, levels, options)
    write_atomically(path, data, container=True, force=force)
    return len(data)


def _psnr(mse: float, bit_depth: int) -> float:
    if mse == 0:
        return math.inf
    peak = float((1 << bit_depth) - 1)
    return 10.0 * math.log10(peak * peak / mse)


