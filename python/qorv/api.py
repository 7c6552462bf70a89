"""numpy-first functions over the native qorv_v2_cpp module.

Images are numpy arrays of shape (height, width) or (height, width, channels) with
1 to 16 channels; dtype uint8 holds 8-bit samples and uint16 holds 10- or 16-bit
samples. Containers are ``bytes``.
"""

from __future__ import annotations

import os
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

import _qorv_decode
import qorv_v2_cpp

from ._files import write_atomically
from ._run import CancelledError, ProgressCallback, run_native

__all__ = [
    "CODECS",
    "CancelledError",
    "Comparison",
    "DEFAULT_TILE_SIZE",
    "ImageInfo",
    "PRESETS",
    "TileInfo",
    "compare",
    "decode",
    "encode",
    "info",
    "read",
    "write",
]

PRESETS = ("Fast", "Balanced", "Extreme")
CODECS = ("auto", "raw", "predictive", "palette", "wavelet")
# Tile modes in the order of their numbers in the container index.
MODES = ("raw", "predictive", "palette", "wavelet")

DEFAULT_TILE_SIZE = 256

_MAX_SIDE = 65535
_FLAG_LOSSLESS = 1
_FLAG_COLOR_DECORRELATED = 2


@dataclass(frozen=True)
class TileInfo:
    """One tile of a container: its place, how it is coded and what it stores."""

    x: int
    y: int
    width: int
    height: int
    mode: str
    stored_size: int
    raw_size: int
    offset: int
    checksum: int


@dataclass(frozen=True)
class ImageInfo:
    """What a container holds, read from its header and tile index only."""

    width: int
    height: int
    channels: int
    bit_depth: int
    lossless: bool
    color_decorrelated: bool
    tile_size: int
    tiles_per_mode: Mapping[str, int]
    metadata: bytes
    size: int
    tiles: tuple[TileInfo, ...]

    @property
    def tile_count(self) -> int:
        return len(self.tiles)

    @property
    def shape(self) -> tuple[int, ...]:
        """Shape of the array that ``decode`` returns for the whole image."""
        if self.channels == 1:
            return (self.height, self.width)
        return (self.height, self.width, self.channels)

    @property
    def dtype(self) -> np.dtype[Any]:
        return np.dtype(np.uint8 if self.bit_depth == 8 else np.uint16)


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


def encode(
    image: npt.ArrayLike,
    *,
    lossless: bool = True,
    quality: int = 10,
    preset: str = "Balanced",
    codec: str = "auto",
    tile_size: int = DEFAULT_TILE_SIZE,
    bit_depth: int | None = None,
    threads: int = 0,
    metadata: bytes = b"",
    token: qorv_v2_cpp.OperationToken | None = None,
    progress: ProgressCallback | None = None,
) -> bytes:
    """Encodes an image into a QOR2 container.

    ``image``: array of shape (H, W) or (H, W, C), 1 <= C <= 16, dtype uint8 (bit
    depth 8) or uint16 (bit depth 16, or 10 when ``bit_depth=10``: samples must then
    be at most 1023). Arrays in another memory order are copied first.

    ``lossless`` keeps every sample exact; with ``lossless=False`` the wavelet mode
    quantises, ``quality`` 10 (best) down to 1 (smallest). ``preset`` is how hard the
    encoder searches ("Fast", "Balanced", "Extreme", any letter case); ``codec``
    "auto" picks a mode per tile, the other names force one mode.

    ``tile_size`` (16 to 256) is the side of the square tiles. The default, 256, was
    chosen by measurement (``bench/bench_tile_size.py``: real photographs at 8 and
    16 bits, preset Balanced). Lossless containers are then the smallest or within
    0.6 % of the smallest (32-pixel tiles cost 2-19 % more: less context for the
    predictors and Zstandard, more tile headers), and encodes and decodes run at the
    speed of 128-pixel tiles and up to 1.7 times faster than 32. The price is region
    granularity: a 64 x 64 region decodes the 256-pixel tiles under it, 2.5-4 ms
    lossless and about 9 ms lossy on a 1-megapixel photograph against 1-3 ms with
    64 or 128. For images read mostly in small windows, choose 64 or 128.

    ``threads`` 0 lets the encoder choose (up to 8). ``metadata`` is stored as is.
    ``token`` (a ``qorv_v2_cpp.OperationToken``) lets another thread watch or
    cancel the call; ``progress(stage, completed, total)`` is called from the
    calling thread while the native work runs. Ctrl-C or ``token.cancel()`` stop
    the work and raise ``KeyboardInterrupt`` or ``CancelledError``.
    """
    pixels, depth = _pixels(image, bit_depth)
    height, width = pixels.shape[:2]
    channels = 1 if pixels.ndim == 2 else pixels.shape[2]
    preset_name = _choice("preset", preset, PRESETS)
    codec_name = _choice("codec", codec, CODECS)
    quality = _integer("quality", quality, 1, 10)
    tile_size = _integer("tile_size", tile_size, 16, 256)
    threads = _integer("threads", threads, 0, 2**32 - 1)
    metadata = _metadata(metadata)

    def call(operation: qorv_v2_cpp.OperationToken) -> tuple[bytes, dict[str, int]]:
        return qorv_v2_cpp.encode_image(
            pixels.data,
            width,
            height,
            channels,
            depth,
            quality,
            bool(lossless),
            preset_name,
            codec_name,
            tile_size,
            threads=threads,
            metadata=metadata,
            token=operation,
        )

    data, _stats = run_native(call, token, progress)
    return data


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
    bit depth 8 and uint16 for 10 and 16. ``roi`` = (x, y, width, height) decodes only
    that region (and only the tiles it overlaps); the result has the region's size.
    Damaged or truncated data raises ``ValueError``. ``threads``, ``token`` and
    ``progress`` work as in ``encode``.
    """
    buffer = _container(data)
    region = None if roi is None else _region(roi)
    threads = _integer("threads", threads, 0, 2**32 - 1)

    def call(operation: qorv_v2_cpp.OperationToken) -> dict[str, Any]:
        # The private decoder returns the array the tiles were decoded into.
        return _qorv_decode.decode_image(buffer, roi=region, threads=threads, token=operation)

    pixels: npt.NDArray[Any] = run_native(call, token, progress)["pixels"]
    return pixels


def info(data: bytes | bytearray | memoryview) -> ImageInfo:
    """Reads a container's header and tile index (no tile is decoded).

    A damaged header or index raises ``ValueError``; damaged tile payloads are only
    found by ``decode``.
    """
    buffer = _container(data)
    try:
        container = qorv_v2_cpp.inspect_container(buffer)
    except RuntimeError as error:
        raise ValueError(str(error)) from None
    tiles = tuple(
        TileInfo(x, y, width, height, MODES[mode], size, raw_size, offset, checksum)
        for (x, y, width, height, mode, _entropy, _layers, _reserved, offset, size, raw_size, checksum) in (
            container["entries"]
        )
    )
    per_mode = {name: 0 for name in MODES}
    for tile in tiles:
        per_mode[tile.mode] += 1
    return ImageInfo(
        width=container["width"],
        height=container["height"],
        channels=container["channels"],
        bit_depth=container["bit_depth"],
        lossless=bool(container["flags"] & _FLAG_LOSSLESS),
        color_decorrelated=bool(container["flags"] & _FLAG_COLOR_DECORRELATED),
        tile_size=container["tile_size"],
        tiles_per_mode=per_mode,
        metadata=container["metadata"],
        size=len(memoryview(buffer)),
        tiles=tiles,
    )


def compare(first: npt.ArrayLike, second: npt.ArrayLike, *, bit_depth: int | None = None) -> Comparison:
    """Compares two images of equal shape and dtype sample by sample.

    Returns the mean squared error, the PSNR in dB (infinite for identical images;
    the peak is 2**bit_depth - 1) and the largest absolute error, with the map of
    absolute differences in the images' shape.
    """
    left, depth = _pixels(first, bit_depth)
    right, _ = _pixels(second, depth)
    if left.shape != right.shape or left.dtype != right.dtype:
        raise ValueError(
            f"images differ: shape {left.shape} {left.dtype} against shape {right.shape} {right.dtype}"
        )
    height, width = left.shape[:2]
    channels = 1 if left.ndim == 2 else left.shape[2]
    result = qorv_v2_cpp.compare_images(left.data, right.data, width, height, channels, depth)
    difference = np.frombuffer(result["difference"], dtype=left.dtype).reshape(left.shape)
    return Comparison(
        mse=result["mse"],
        psnr=result["psnr"],
        maximum_error=result["maximum_error"],
        difference=difference.copy(),
    )


def read(
    path: str | os.PathLike[str],
    *,
    roi: tuple[int, int, int, int] | None = None,
    threads: int = 0,
    token: qorv_v2_cpp.OperationToken | None = None,
    progress: ProgressCallback | None = None,
) -> npt.NDArray[Any]:
    """Reads and decodes a .qor2 file (see ``decode``)."""
    with open(path, "rb") as file:
        data = file.read()
    return decode(data, roi=roi, threads=threads, token=token, progress=progress)


def write(path: str | os.PathLike[str], image: npt.ArrayLike, **options: Any) -> int:
    """Encodes ``image`` (options as in ``encode``) and writes the container to
    ``path``; returns its size in bytes.

    The file is written beside its target under a temporary name and renamed into
    place, so an interrupted write never leaves a damaged file behind.
    """
    data = encode(image, **options)
    write_atomically(path, data)
    return len(data)


def _pixels(image: npt.ArrayLike, bit_depth: int | None) -> tuple[npt.NDArray[Any], int]:
    """Checks an image array and returns it C-contiguous and little-endian, with its
    bit depth."""
    array = np.asarray(image)
    if array.dtype.kind != "u" or array.dtype.itemsize not in (1, 2):
        raise TypeError(
            f"image dtype must be uint8 (8-bit) or uint16 (10- or 16-bit samples), got {array.dtype}"
        )
    if array.ndim not in (2, 3):
        raise ValueError(
            f"image must have shape (height, width) or (height, width, channels), got shape {array.shape}"
        )
    if array.ndim == 3 and not 1 <= array.shape[2] <= 16:
        raise ValueError(f"image must have 1 to 16 channels, got {array.shape[2]}")
    if array.shape[0] == 0 or array.shape[1] == 0:
        raise ValueError(f"image must not be empty, got shape {array.shape}")
    if array.shape[0] > _MAX_SIDE or array.shape[1] > _MAX_SIDE:
        raise ValueError(f"image width and height must be at most {_MAX_SIDE}, got shape {array.shape}")
    if array.dtype.itemsize == 1:
        if bit_depth not in (None, 8):
            raise ValueError(f"uint8 images have bit depth 8, got bit_depth={bit_depth}")
        depth = 8
    else:
        if bit_depth not in (None, 10, 16):
            raise ValueError(f"uint16 images have bit depth 16 or 10, got bit_depth={bit_depth}")
        depth = 16 if bit_depth is None else bit_depth
        if depth == 10 and int(array.max()) > 1023:
            raise ValueError(f"10-bit samples must be at most 1023, got {int(array.max())}")
    return np.ascontiguousarray(array, dtype=array.dtype.newbyteorder("<")), depth


def _container(data: Any) -> bytes | bytearray | memoryview:
    """A one-dimensional byte view of container data (copied only if the buffer has
    wider items or another memory order)."""
    if isinstance(data, (bytes, bytearray)):
        return data
    if isinstance(data, (str, os.PathLike)):
        raise TypeError("data must be the bytes of a container; use qorv.read() to read a file")
    try:
        view = memoryview(data)
    except TypeError:
        raise TypeError(f"data must be a bytes-like object, got {type(data).__name__}") from None
    if view.ndim == 1 and view.itemsize == 1 and view.c_contiguous:
        return view
    return view.tobytes()


def _region(roi: Any) -> tuple[int, int, int, int]:
    try:
        values = tuple(roi)
    except TypeError:
        values = ()
    if len(values) != 4 or not all(_is_integer(v) and v >= 0 for v in values):
        raise ValueError(f"roi must be four non-negative integers (x, y, width, height), got {roi!r}")
    x, y, width, height = (int(v) for v in values)
    return (x, y, width, height)


def _choice(name: str, value: Any, accepted: tuple[str, ...]) -> str:
    if isinstance(value, str):
        for option in accepted:
            if option.lower() == value.lower():
                return option
    raise ValueError(f"{name} must be one of {', '.join(accepted)}; got {value!r}")


def _integer(name: str, value: Any, low: int, high: int) -> int:
    if not _is_integer(value) or not low <= value <= high:
        raise ValueError(f"{name} must be an integer from {low} to {high}, got {value!r}")
    return int(value)


def _is_integer(value: Any) -> bool:
    return isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_))


def _metadata(value: Any) -> bytes:
    if isinstance(value, str):
        raise TypeError("metadata must be bytes; encode text first, for example with .encode('utf-8')")
    try:
        return bytes(memoryview(value))
    except TypeError:
        raise TypeError(f"metadata must be bytes, got {type(value).__name__}") from None
