"""Checks of what callers pass to the package's functions: the options of an encode
(``EncodeOptions``), images to encode, container data and regions.

Shared by the public functions of ``api`` and by the modules beside it (chunk codecs,
strip writing, lazy reads, Dask, Pillow, the command line); each check raises
``TypeError`` for a value of the wrong type and ``ValueError`` for one out of range,
with the same message wherever it is called from.
"""

from __future__ import annotations

import dataclasses
import os
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

import qorv_v2_cpp

from . import _records
from ._format import (
    BIT_DEPTHS,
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
# The Dense preset's efforts: 1 the fastest (a fixed model), 3 the smallest; each Dense
# tile records the one it was written at (``_info``).
DENSE_EFFORTS = (1, 2, 3)
DEFAULT_DENSE_EFFORT = 2
DEFAULT_TILE_SIZE = 256

REGION_LIMIT = 2**32
MAX_THREADS = 2**32 - 1
# The best of the lossy qualities, 1 to 10, and the one given when none is asked for.
MAX_QUALITY = 10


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
    return plane_of(array.shape)


def plane_of(shape: tuple[int, ...]) -> tuple[int, ...]:
    """``shape`` with a single channel axis dropped: (H, W, 1) is (H, W)."""
    if len(shape) == 3 and shape[2] == 1:
        return tuple(shape[:2])
    return tuple(shape)


def pixels(
    image: npt.ArrayLike, bit_depth: int | None, tile_size: int | None = None, offset_signed: bool = True
) -> tuple[npt.NDArray[Any], int]:
    """Checks an image array (and, given a tile size, its tile grid) and returns the
    unsigned samples a container stores (signed ones offset by ``_records.to_stored``,
    unless ``offset_signed`` is false: then they come back signed, for a native encode
    that offsets each tile as it copies it), C-contiguous and little-endian, with their
    bit depth (``bit_depth`` as ``EncodeOptions`` holds it)."""
    array = np.asarray(image)
    check_dtype(array.dtype)
    depth = sample_depth(array.shape, array.dtype, bit_depth)
    if tile_size is not None:
        check_grid(array.shape[1], array.shape[0], tile_size)  # before any copy of the samples
    if array.dtype.kind == "i":
        return (samples(_records.to_stored(array, depth)) if offset_signed else samples(array)), depth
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
        hint = ""
        if MIN_CHANNELS <= shape[0] <= MAX_CHANNELS < min(shape[1], shape[2]):
            # tifffile and most microscopy readers give (channels, height, width).
            hint = (
                f" (the last axis; shape {tuple(shape)} looks channel-first: "
                "pass np.moveaxis(image, 0, -1) for (height, width, channels))"
            )
        raise ValueError(f"image must have {MIN_CHANNELS} to {MAX_CHANNELS} channels, got {shape[2]}{hint}")
    if shape[0] <= 0 or shape[1] <= 0:
        raise ValueError(f"image must not be empty, got shape {shape}")
    if shape[0] > MAX_WIDE_SIDE or shape[1] > MAX_WIDE_SIDE:
        raise ValueError(f"image width and height must be at most {MAX_WIDE_SIDE}, got shape {shape}")
    return depth_of(dtype, bit_depth)


def depth_of(dtype: np.dtype[Any], bit_depth: int | None, what: str = "images") -> int:
    """The bit depth of ``what`` (images, chunks) of ``dtype``: ``bit_depth`` (None
    for the dtype's own, else 8, 10 or 16 as ``EncodeOptions`` holds it), refused when
    the dtype cannot hold it."""
    name = f"{'int' if dtype.kind == 'i' else 'uint'}{dtype.itemsize * 8}"
    depths = (8,) if dtype.itemsize == 1 else (16, 10)
    if bit_depth is not None and bit_depth not in depths:
        raise ValueError(
            f"bit_depth {bit_depth} does not match {what} of {name}, which have bit depth "
            f"{' or '.join(map(str, depths))}"
        )
    return depths[0] if bit_depth is None else int(bit_depth)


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
    """One of ``accepted``, in any letter case, as ``accepted`` spells it."""
    if isinstance(value, str):
        for option in accepted:
            if option.lower() == value.lower():
                return option
    kind = ValueError if isinstance(value, str) else TypeError
    raise kind(f"{name} must be one of {', '.join(accepted)}; got {value!r}")


def threads(value: Any) -> int:
    return integer("threads", value, 0, MAX_THREADS)


def integer(name: str, value: Any, low: int, high: int, of: str = "") -> int:
    """The one check of an integer option: ``TypeError`` for anything but an integer
    (a bool or a float included), ``ValueError`` outside ``low`` to ``high``; ``of``
    says what bounds the range ("for 8-bit samples")."""
    if not is_integer(value) or not low <= value <= high:
        kind = ValueError if is_integer(value) else TypeError
        raise kind(f"{name} must be an integer from {low} to {high}{of}, got {value!r}")
    return int(value)


def level_count(levels: Any, height: int, width: int, fits: tuple[int, int], most: int | None = None) -> int:
    """The one check of a ``levels`` option (of a file's overview levels, of an OME-Zarr
    pyramid): the number of levels below a ``height`` x ``width`` image it asks for.
    None or 0 none; "auto" halves until a level fits in ``fits`` (height, width); N is
    exactly N, at most until both sides are 1 pixel (and at most ``most``). TypeError
    for anything but None, a word or an integer; ValueError for a value out of range."""
    if levels is None:
        return 0
    if isinstance(levels, str):
        if levels.lower() != "auto":
            raise ValueError(f'levels must be None, "auto" or a number of levels, got {levels!r}')
        count = 0
        while height > fits[0] or width > fits[1]:
            height, width = (height + 1) // 2, (width + 1) // 2
            count += 1
        return count
    if not is_integer(levels):
        raise TypeError(f'levels must be None, "auto" or a number of levels, got {levels!r}')
    halvings = (max(height, width) - 1).bit_length()  # until both sides are 1 pixel
    top = halvings if most is None else min(most, halvings)
    if not 0 <= levels <= top:
        bound = "" if top == halvings else f"; a file holds at most {most}"
        raise ValueError(
            f"an image of {height} x {width} pixels has at most {top} levels below it (the last one pixel"
            f"{bound}), got levels={int(levels)}"
        )
    return int(levels)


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


@dataclass(frozen=True, kw_only=True)
class EncodeOptions:
    """The options of an encode, checked once, when made: ``qorv.encode``, the strip
    writer (``qorv.Writer``, ``qorv.dask.imwrite``), overview levels, both chunk codecs,
    Pillow's save and the command line each build one, so that each option is checked
    here and nowhere else.

    Each value is checked first (``TypeError`` for a wrong type, ``ValueError`` for one
    out of range), then how they go together: ``max_error`` and ``effort`` take the Dense
    preset, which is lossless or bounded by ``max_error`` and chooses each tile's coding
    itself, and a ``quality`` takes a lossy encode. ``effort`` None stands for the Dense
    preset's default, ``DEFAULT_DENSE_EFFORT``. The fields hold the checked values: ``preset`` and
    ``codec`` spelled as in ``PRESETS`` and ``CODECS``, numbers as ``int``, ``metadata``
    as ``bytes``. ``bit_depth`` None stands for the samples' own depth: given the
    samples' dtype (``samples``, not kept), the options hold that depth, checked against
    the dtype, and ``max_error`` is checked against the samples' range; else
    ``at_depth`` fills it in once the samples are known.
    """

    lossless: bool = True
    quality: int | None = None
    preset: str = "Balanced"
    max_error: int = 0
    effort: int | None = None
    codec: str = "auto"
    tile_size: int = DEFAULT_TILE_SIZE
    bit_depth: int | None = None
    threads: int = 0
    metadata: bytes = b""
    samples: dataclasses.InitVar[np.dtype[Any] | None] = None

    def __post_init__(self, samples: np.dtype[Any] | None) -> None:
        depth = self.bit_depth
        if depth is not None and not is_integer(depth):
            raise TypeError(f"bit_depth must be an integer (8, 10 or 16) or None, got {depth!r}")
        if depth is not None and depth not in BIT_DEPTHS:
            raise ValueError(f"bit_depth must be 8, 10, 16 or None, got {depth!r}")
        if samples is not None:
            check_dtype(samples)
            depth = depth_of(samples, depth)
        of = "" if depth is None else f" for {depth}-bit samples"
        checked = {
            "lossless": boolean("lossless", self.lossless),
            "quality": None if self.quality is None else integer("quality", self.quality, 1, MAX_QUALITY),
            "preset": choice("preset", self.preset, PRESETS),
            "codec": choice("codec", self.codec, CODECS),
            "max_error": integer("max_error", self.max_error, 0, (1 << (depth or 16)) - 1, of),
            "effort": None if self.effort is None else integer("effort", self.effort, 1, DENSE_EFFORTS[-1]),
            "tile_size": integer("tile_size", self.tile_size, MIN_TILE_SIZE, MAX_TILE_SIZE),
            "bit_depth": None if depth is None else int(depth),
            "threads": threads(self.threads),
            "metadata": metadata(self.metadata),
        }
        for name, value in checked.items():
            object.__setattr__(self, name, value)
        self._check_combination()

    def _check_combination(self) -> None:
        if self.preset != DENSE:
            if self.max_error:
                raise ValueError(
                    f"max_error={self.max_error} applies to the Dense preset only: pass preset='Dense' with it, "
                    "or leave it out"
                )
            if self.effort is not None:
                raise ValueError(
                    f"effort={self.effort} applies to the Dense preset only (the other presets are efforts "
                    "themselves): pass preset='Dense' with it, or leave it out"
                )
        elif not self.lossless or self.quality is not None:
            raise ValueError(
                "the Dense preset is lossless, or bounded by max_error: lossless=False and quality (the wavelet's "
                "lossy coding) take the Fast, Balanced or Extreme preset"
            )
        elif self.codec != "auto":
            raise ValueError(
                f"the Dense preset chooses each tile's coding itself: codec must be 'auto', got {self.codec!r}"
            )
        if self.quality is not None and self.lossless:
            raise ValueError(
                f"quality={self.quality} applies to lossy encodes only: pass lossless=False with it, or leave it out"
            )

    @property
    def dense(self) -> bool:
        return self.preset == DENSE

    @property
    def native_effort(self) -> int:
        """The Dense effort the native encoder is given: the default when none is asked for."""
        return DEFAULT_DENSE_EFFORT if self.effort is None else self.effort

    @property
    def native_quality(self) -> int:
        """The quality the native encoder is given: 10 when none is asked for."""
        return MAX_QUALITY if self.quality is None else self.quality

    @classmethod
    def of(cls, keywords: dict[str, Any], caller: str, samples: np.dtype[Any] | None = None) -> EncodeOptions:
        """The options of ``keywords``, the keyword arguments of ``qorv.encode`` that
        ``caller`` took on (a name that is not one is refused as Python refuses it)."""
        unknown = [name for name in keywords if name not in OPTION_NAMES]
        if unknown:
            raise TypeError(f"{caller} got an unexpected keyword argument {unknown[0]!r}")
        return cls(**keywords, samples=samples)

    def replace(self, **changes: Any) -> EncodeOptions:
        """These options with ``changes``, checked as a new object is."""
        return dataclasses.replace(self, **changes)

    def at_depth(self, depth: int) -> EncodeOptions:
        """These options for samples of ``depth`` bits (a depth ``depth_of`` has
        matched with the samples' dtype); ``max_error`` is checked against their range."""
        return self if depth == self.bit_depth else self.replace(bit_depth=depth)


# The names of the encode options, as ``qorv.encode`` takes them.
OPTION_NAMES = tuple(field.name for field in dataclasses.fields(EncodeOptions))
