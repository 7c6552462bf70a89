"""The one filter that builds an overview level from the level above it.

Each side halves, rounded up; each output pixel is the mean of the 2 x 2 box of input
pixels it covers (of the pixels that exist: a box at an odd right or bottom edge holds 2
or 1), rounded half up, per channel. In integers: ``floor((sum + n // 2) / n)`` for a box
of ``n`` pixels, so a mean of 2.5 becomes 3 and of -2.5 becomes -2. The same rule serves
every writer of levels (files, streams, Dask, OME-Zarr), so their bytes agree.

A band of rows can be halved on its own when it starts on an even row and holds an even
number of rows (or is the last band): the boxes never straddle two such bands.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

__all__ = ["halve", "halved_shape", "level_shapes"]


def halved_shape(height: int, width: int) -> tuple[int, int]:
    """The (height, width) of the level below an image of this size."""
    return (height + 1) // 2, (width + 1) // 2


def level_shapes(height: int, width: int, count: int) -> list[tuple[int, int]]:
    """The (height, width) of ``count`` successive levels below an image of this size."""
    shapes = []
    for _ in range(count):
        height, width = halved_shape(height, width)
        shapes.append((height, width))
    return shapes


def halve(image: npt.ArrayLike) -> npt.NDArray[Any]:
    """Halve a (height, width) or (height, width, channels) integer image; same dtype."""
    pixels = np.asarray(image)
    if pixels.ndim not in (2, 3) or pixels.dtype.kind not in "ui" or pixels.dtype.itemsize > 2:
        raise TypeError("halve takes a 2-D or 3-D array of 8- or 16-bit integers")
    height, width = pixels.shape[:2]
    if height == 0 or width == 0:
        raise ValueError("halve needs an image of at least one pixel")
    low_h, low_w = height // 2, width // 2
    total = pixels[0::2, 0::2].astype(np.int32)
    total[:, :low_w] += pixels[0::2, 1::2]
    total[:low_h] += pixels[1::2, 0::2]
    total[:low_h, :low_w] += pixels[1::2, 1::2]
    rows = np.full(total.shape[0], 2, dtype=np.int32)
    cols = np.full(total.shape[1], 2, dtype=np.int32)
    rows[low_h:] = 1
    cols[low_w:] = 1
    count = np.multiply.outer(rows, cols)
    if pixels.ndim == 3:
        count = count[:, :, None]
    total += count // 2
    total //= count
    return total.astype(pixels.dtype)
