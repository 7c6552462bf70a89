"""Array chunks as qorv images: the layout shared by the numcodecs and zarr codecs.

A chunk of uint8, uint16, int8 or int16 samples is stored as

- (Y, X): one channel;
- (Y, X, C) with C <= 16: C interleaved channels;
- any other shape: one channel of (product of the leading axes, last axis), that is
  (Z * Y, X) for a (Z, Y, X) stack; a 1-D chunk is one row.

Each chunk is stored as exactly the bytes ``qorv.encode`` writes for that image, so
signed chunks carry the record that says so and every chunk is a qorv file.
Decoding returns the samples in the chunk's C order, whatever the layout was, in the
dtype the caller expects (either byte order: the container holds values, never bytes).
What the caller expects is checked against the container's header before anything is
decoded, so a chunk that claims another shape, channel count or sample size is refused
(``DamagedDataError``) at the cost of reading 26 bytes, never decoded and reinterpreted.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from . import api
from ._format import BIT_DEPTHS, MAX_CHANNELS, MAX_OUTPUT_BYTES, MAX_SIDE
from ._index import parse_header
from ._lazy import decode_container
from ._records import FLAG_RECORDS
from .errors import DamagedDataError, ResourceLimitError


@dataclass(frozen=True)
class ChunkOptions:
    """How chunks are encoded; checked once, when a codec is made."""

    preset: str = "Balanced"
    lossless: bool = True
    quality: int | None = None
    tile_size: int = api.DEFAULT_TILE_SIZE
    threads: int = 0
    bit_depth: int | None = None

    def __post_init__(self) -> None:
        object.__setattr__(self, "preset", api._choice("preset", self.preset, api.PRESETS))
        if not isinstance(self.lossless, (bool, np.bool_)):
            raise TypeError(f"lossless must be True or False, got {self.lossless!r}")
        object.__setattr__(self, "lossless", bool(self.lossless))
        if self.quality is not None:
            api._quality(self.quality, self.lossless)  # refused with lossless, as by qorv.encode
            object.__setattr__(self, "quality", int(self.quality))
        object.__setattr__(self, "tile_size", api._tile_size(self.tile_size))
        object.__setattr__(self, "threads", api._threads(self.threads))
        if self.bit_depth is not None:
            if self.bit_depth not in BIT_DEPTHS or not api._is_integer(self.bit_depth):
                raise ValueError(f"bit_depth must be 8, 10, 16 or None, got {self.bit_depth!r}")
            object.__setattr__(self, "bit_depth", int(self.bit_depth))

    def config(self) -> dict[str, Any]:
        return {
            "preset": self.preset,
            "lossless": self.lossless,
            "quality": self.quality,
            "tile_size": self.tile_size,
            "threads": self.threads,
            "bit_depth": self.bit_depth,
        }


def check_dtype(dtype: Any) -> np.dtype[Any]:
    """The chunks' dtype, refused as ``qorv.encode`` refuses an image's."""
    dtype = np.dtype(dtype)
    api._check_dtype(dtype)
    return dtype


def image_shape(shape: tuple[int, ...]) -> tuple[int, ...]:
    """The image shape a chunk of ``shape`` is stored as; refuses folds above 65,535."""
    if len(shape) == 2 or (len(shape) == 3 and 1 <= shape[2] <= MAX_CHANNELS):
        image = tuple(shape)
    elif len(shape) == 0:
        image = (1, 1)
    else:
        image = (math.prod(shape[:-1]), shape[-1])
    if min(image[:2]) == 0:
        raise ValueError(f"the qorv codec cannot store an empty chunk of shape {tuple(shape)}")
    if max(image[:2]) > MAX_SIDE:
        rows, columns = image[:2]
        raise ValueError(
            f"a chunk of shape {tuple(shape)} is stored as a {rows} x {columns} image, but qorv images are "
            f"at most {MAX_SIDE:,} pixels on a side: choose smaller chunks"
        )
    return image


def encode_chunk(chunk: npt.ArrayLike, options: ChunkOptions) -> bytes:
    array = np.asarray(chunk)
    check_dtype(array.dtype)
    depth = options.bit_depth
    if depth == 8 and array.dtype.itemsize == 2 or depth == 16 and array.dtype.itemsize == 1:
        raise ValueError(f"bit_depth {depth} does not match chunks of {array.dtype}")
    pixels = np.ascontiguousarray(array).reshape(image_shape(array.shape))
    return api.encode(
        pixels,
        lossless=options.lossless,
        quality=options.quality,
        preset=options.preset,
        tile_size=options.tile_size,
        bit_depth=None if depth == 8 else depth,
        threads=options.threads,
    )


def decode_chunk(
    data: Any,
    *,
    shape: tuple[int, ...] | None = None,
    dtype: Any = None,
    nbytes: int | None = None,
    threads: int = 0,
) -> npt.NDArray[Any]:
    """The samples of a stored chunk as a new array: in ``shape`` and ``dtype`` (any byte
    order) when given, else in the image's shape and native order.

    Whatever is given of the expected chunk — its shape, its dtype, its size in bytes —
    is checked against the container's header first: a mismatch raises DamagedDataError
    and a chunk above the 1 GiB limit of one decode ResourceLimitError, before anything
    is decoded. Damaged data raises DamagedDataError.
    """
    expected = None if dtype is None else check_dtype(dtype)
    check_claim(data, shape, expected, nbytes)
    pixels = decode_container(data, threads=threads)
    check_signedness(pixels.dtype, expected)
    if shape is not None:
        pixels = pixels.reshape(shape)
    return pixels if expected is None else pixels.astype(expected, copy=False)


def check_signedness(decoded: np.dtype[Any], expected: np.dtype[Any] | None) -> None:
    """Refuses signed samples where unsigned ones are expected and the reverse (a
    container whose records are gone decodes as unsigned): converting would change
    the values."""
    if expected is not None and decoded.kind != expected.kind:
        signed = "signed" if decoded.kind == "i" else "unsigned"
        raise DamagedDataError(f"the stored chunk holds {signed} samples ({decoded}), not the expected {expected}")


def check_claim(data: Any, shape: tuple[int, ...] | None, dtype: np.dtype[Any] | None, nbytes: int | None) -> None:
    """Refuses a container whose header does not describe the expected chunk."""
    header = parse_header(data)
    if header is None:
        return  # not a container at all: the decoder says so
    claimed = (header.height, header.width, header.channels)
    sample_bytes = 1 if header.bit_depth == 8 else 2
    size = math.prod(claimed) * sample_bytes
    problems = []
    if shape is not None:
        image = image_shape(tuple(shape))
        if claimed != (*image[:2], image[2] if len(image) == 3 else 1):
            problems.append(f"shape {tuple(shape)}")
    if dtype is not None and (
        (header.bit_depth == 8) != (dtype.itemsize == 1) or (dtype.kind == "i" and not header.flags & FLAG_RECORDS)
    ):
        problems.append(f"dtype {dtype}")
    if nbytes is not None and size != nbytes:
        problems.append(f"{nbytes:,} bytes")
    if problems:
        raise DamagedDataError(
            f"the stored chunk holds a {header.height} x {header.width} image with {header.channels} channel(s) "
            f"of {header.bit_depth}-bit samples ({size:,} bytes), not the expected chunk of {' and '.join(problems)}"
        )
    if size > MAX_OUTPUT_BYTES:
        raise ResourceLimitError(
            f"the stored chunk holds {size:,} bytes of samples, above the limit of {MAX_OUTPUT_BYTES:,} bytes "
            "(1 GiB) of one decode: choose smaller chunks"
        )
