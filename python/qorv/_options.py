"""Checks of what callers pass to the package's functions: options (presets, codecs,
quality, tile sizes, threads, metadata), images to encode, container data and regions.

Shared by the public functions of ``api`` and by the modules beside it (chunk codecs,
strip writing, lazy reads, Dask, the command line); each check raises ``TypeError`` for
a value of the wrong type and ``ValueError`` for one out of range, with the same
message wherever it is called from.
"""

from __future__ import annotations

import os
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt

import qorv_v2_cpp

from . import _records
from ._format import (
    MAX_CHANNELS,
    MAX_TILE_SIZE,
    MAX_WIDE_SIDE,
    MIN_CHANNELS,
    MIN_TILE_SIZE,
    TILE_MODES,
    check_grid,
)

PRESETS = ("Fast", "Balanced", "Extreme", "Dense")
CODECS = ("auto", *TILE_MODES)
# The preset of the Dense tile mode: lossless, or every sample within max_error.
DENSE = "Dense"
DEFAULT_TILE_SIZE = 256

REGION_LIMIT = 2**32
MAX_THREADS = 2**32 - 1


def check_dtype(dtype: np.dtype[Any]) -> None:
    if dtype.kind == "f":
        raise TypeError(
            f"qorv stores integer samples, not floating-point ones ({dtype}): scale them to integers "
            "(uint8, uint16, int8 or int16) first, or store them with a floating-point codec"
        )
    if dtype.kind not in "ui" or dtype.itemsize not in (1, 2):
        raise TypeError(
            f"image dtype must be uint8 or int8 (8-bit) or uint16 or int16 (10- or 16-bit samples), got {dtype}"
        )


def samples(array: npt.NDArray[Any]) -> npt.NDArray[Any]:
    """The array C-contiguous and little-endian, as the native functions read it."""
    return np.ascontiguousarray(array, dtype=array.dtype.newbyteorder("<"))


def plane_shape(array: npt.NDArray[Any]) -> tuple[int, ...]:
    """The shape with a single channel axis dropped: (H, W, 1) is (H, W)."""
    if array.ndim == 3 and array.shape[2] == 1:
        return array.shape[:2]
    return tuple(array.shape)


def pixels(
    image: npt.ArrayLike, bit_depth: int | None, tile_size: int | None = None
) -> tuple[npt.NDArray[Any], int]:
    """Checks an image array (and, given a tile size, its tile grid) and returns the
    unsigned samples a container stores (signed ones offset by ``_records.to_stored``),
    C-contiguous and little-endian, with their bit depth."""
    array = np.asarray(image)
    check_dtype(array.dtype)
    if bit_depth is not None and not is_integer(bit_depth):
        raise TypeError(f"bit_depth must be an integer (8, 10 or 16) or None, got {bit_depth!r}")
    depth = sample_depth(array.shape, array.dtype, bit_depth)
    if tile_size is not None:
        check_grid(array.shape[1], array.shape[0], tile_size)  # before any copy of the samples
    if array.dtype.kind == "i":
        return samples(_records.to_stored(array, depth)), depth
    if depth == 10 and int(array.max()) > 1023:
        raise ValueError(f"10-bit samples must be at most 1023, got {int(array.max())}")
    return samples(array), depth


def sample_depth(shape: tuple[int, ...], dtype: np.dtype[Any], bit_depth: int | None) -> int:
    """Checks an image's shape and dtype (before any pixel is looked at) and returns
    its bit depth."""
    check_dtype(dtype)
    if len(shape) not in (2, 3):
        raise ValueError(f"image must have shape (height, width) or (height, width, channels), got shape {shape}")
    if len(shape) == 3 and not MIN_CHANNELS <= shape[2] <= MAX_CHANNELS:
        raise ValueError(f"image must have {MIN_CHANNELS} to {MAX_CHANNELS} channels, got {shape[2]}")
    if shape[0] == 0 or shape[1] == 0:
        raise ValueError(f"image must not be empty, got shape {shape}")
    if shape[0] > MAX_WIDE_SIDE or shape[1] > MAX_WIDE_SIDE:
        raise ValueError(f"image width and height must be at most {MAX_WIDE_SIDE}, got shape {shape}")
    name = f"{'int' if dtype.kind == 'i' else 'uint'}{dtype.itemsize * 8}"
    if dtype.itemsize == 1:
        if bit_depth not in (None, 8):
            raise ValueError(f"{name} images have bit depth 8, got bit_depth={bit_depth}")
        return 8
    if bit_depth not in (None, 10, 16):
        raise ValueError(f"{name} images have bit depth 16 or 10, got bit_depth={bit_depth}")
    return 16 if bit_depth is None else int(bit_depth)


def container(data: Any) -> bytes | bytearray | memoryview:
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


def region(roi: Any) -> tuple[int, int, int, int]:
    try:
        values = tuple(roi)
    except TypeError:
        values = ()
    if len(values) != 4 or not all(is_integer(v) and 0 <= v < REGION_LIMIT for v in values):
        raise ValueError(
            f"roi must be four non-negative integers below 2**32 (x, y, width, height), got {roi!r}"
        )
    x, y, width, height = (int(v) for v in values)
    return (x, y, width, height)


def check_inside(region: tuple[int, int, int, int], width: int, height: int) -> None:
    """Refuses an empty region, or one not inside a width x height image."""
    x, y, region_width, region_height = region
    if region_width == 0 or region_height == 0 or x + region_width > width or y + region_height > height:
        raise ValueError(
            f"ROI is outside image: region x={x}, y={y}, {region_width} x {region_height} "
            f"does not lie within the {width} x {height} image"
        )


def choice(name: str, value: Any, accepted: tuple[str, ...]) -> str:
    if isinstance(value, str):
        for option in accepted:
            if option.lower() == value.lower():
                return option
    raise ValueError(f"{name} must be one of {', '.join(accepted)}; got {value!r}")


def max_error(value: Any, preset: str, lossless: bool, quality: Any, codec: str, depth: int | None) -> int:
    """Checks ``max_error`` and the options the Dense preset takes; ``depth`` (None when
    not known yet) bounds it by the samples' range."""
    high = 65535 if depth is None else (1 << depth) - 1
    if not is_integer(value) or not 0 <= value <= high:
        samples = "" if depth is None else f" for {depth}-bit samples"
        raise ValueError(f"max_error must be an integer from 0 to {high}{samples}, got {value!r}")
    if preset != DENSE:
        if value:
            raise ValueError(
                f"max_error={value} applies to the Dense preset only: pass preset='Dense' with it, or leave it out"
            )
        return 0
    if not lossless or quality is not None:
        raise ValueError(
            "the Dense preset is lossless, or bounded by max_error: lossless=False and quality (the wavelet's "
            "lossy coding) take the Fast, Balanced or Extreme preset"
        )
    if codec != "auto":
        raise ValueError(f"the Dense preset chooses each tile's coding itself: codec must be 'auto', got {codec!r}")
    return int(value)


def quality(quality: Any, lossless: bool) -> int:
    """The quality the native encoder is given: 10 when none is asked for. A quality
    asked for with a lossless encode is refused rather than silently ignored."""
    if quality is None:
        return 10
    quality = integer("quality", quality, 1, 10)
    if lossless:
        raise ValueError(
            f"quality={quality} applies to lossy encodes only: pass lossless=False with it, or leave it out"
        )
    return quality


def tile_size(value: Any) -> int:
    return integer("tile_size", value, MIN_TILE_SIZE, MAX_TILE_SIZE)


def threads(value: Any) -> int:
    return integer("threads", value, 0, MAX_THREADS)


def integer(name: str, value: Any, low: int, high: int) -> int:
    if not is_integer(value) or not low <= value <= high:
        raise ValueError(f"{name} must be an integer from {low} to {high}, got {value!r}")
    return int(value)


def boolean(name: str, value: Any) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, got {value!r}")
    return bool(value)


def check_control(token: Any, progress: Any) -> None:
    if token is not None and not isinstance(token, qorv_v2_cpp.OperationToken):
        raise TypeError(f"token must be a qorv.OperationToken or None, got {type(token).__name__}")
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be a callable (stage, completed, total) or None, got {progress!r}")


def is_integer(value: Any) -> bool:
    return isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_))


def metadata(value: Any) -> bytes:
    if isinstance(value, str):
        raise TypeError("metadata must be bytes; encode text first, for example with .encode('utf-8')")
    try:
        return bytes(memoryview(value))
    except TypeError:
        raise TypeError(f"metadata must be bytes, got {type(value).__name__}") from None


class Coding(NamedTuple):
    """How an image is to be coded, checked: the options of ``qorv.encode`` that follow
    the image's own checks."""

    preset: str
    codec: str
    max_error: int
    quality: int
    threads: int
    metadata: bytes


def coding(
    lossless: bool,
    asked_quality: Any,
    asked_preset: Any,
    asked_max_error: Any,
    asked_codec: Any,
    depth: int,
    asked_threads: Any,
    asked_metadata: Any,
) -> Coding:
    """The coding options of ``qorv.encode`` checked in its order, once the image's
    sample depth is known (``lossless`` already checked): the one check of them for
    ``qorv.encode`` and for the strip writer's layout (``_layout.image_layout``)."""
    preset = choice("preset", asked_preset, PRESETS)
    codec = choice("codec", asked_codec, CODECS)
    bound = max_error(asked_max_error, preset, lossless, asked_quality, codec, depth)
    return Coding(
        preset, codec, bound, quality(asked_quality, lossless), threads(asked_threads), metadata(asked_metadata)
    )
