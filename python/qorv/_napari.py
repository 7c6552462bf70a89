"""The napari plugin (its manifest is ``napari.yaml`` beside this module).

Reading opens a ``.qor2`` path or URL as one image layer over the file's levels, each a
lazy array that decodes only the tiles napari asks for (multiscale when the file has
overview levels). 8-bit images of three or four channels are shown as RGB(A); any other
count of channels is split along a channel axis, one layer each. Contrast limits are the
smallest level's minimum and maximum (per channel), so 10- to 16-bit samples and signed
samples fill the display. Writing saves one image layer as ``.qor2`` with overview
levels (``levels="auto"``).
"""

from __future__ import annotations

import os
from collections.abc import Callable
from typing import Any
from urllib.parse import urlsplit

import numpy as np
import numpy.typing as npt

from . import _options, api
from ._lazy import _split_key
from ._view import sample_range


class LazyLevel:
    """One level as napari sees it: shape, dtype and slicing, decoding only the tiles a
    slice touches; taking one channel (``level[:, :, c]``) stays lazy."""

    def __init__(self, image: api.LazyImage, channel: int | None = None) -> None:
        self.image = image
        self.channel = channel
        self.shape: tuple[int, ...] = image.shape[:2] if channel is not None else image.shape
        self.dtype = image.dtype
        self.ndim = len(self.shape)

    @property
    def size(self) -> int:
        return int(np.prod(self.shape))

    def __len__(self) -> int:
        return self.shape[0]

    def __getitem__(self, key: Any) -> Any:
        rows, columns, rest = _split_key(key, self.ndim)
        if self.channel is not None:
            return self.image[rows, columns, self.channel]
        everything = slice(None)
        if rest and rows == everything and columns == everything and _options.is_integer(rest[0]):
            return LazyLevel(self.image, int(rest[0]) % self.shape[2])
        return self.image[key]

    def __array__(self, dtype: Any = None, copy: Any = None) -> npt.NDArray[Any]:
        pixels = self[:, :]
        return pixels if dtype is None else pixels.astype(dtype, copy=False)

    def __repr__(self) -> str:
        return f"<qorv level shape={self.shape} dtype={self.dtype}>"


def _is_qor2(path: Any) -> bool:
    if not isinstance(path, (str, os.PathLike)):
        return False
    path = os.fspath(path)
    name = urlsplit(path).path if "://" in path else path
    return isinstance(name, str) and name.lower().endswith(".qor2")


def get_reader(path: Any) -> Callable[[Any], list[tuple[Any, dict[str, Any], str]]] | None:
    paths = path if isinstance(path, list) else [path]
    return read_layers if paths and all(_is_qor2(p) for p in paths) else None


def read_layers(path: Any) -> list[tuple[Any, dict[str, Any], str]]:
    return [layer for one in (path if isinstance(path, list) else [path]) for layer in _layers(one)]


def _layers(path: str | os.PathLike[str]) -> list[tuple[Any, dict[str, Any], str]]:
    path = os.fspath(path)
    image = api.open(path)
    levels = image.levels
    channels = 1 if image.ndim == 2 else image.shape[2]
    data: Any = [LazyLevel(level) for level in levels]
    kwargs: dict[str, Any] = {"name": _name(path), "multiscale": len(data) > 1}
    if len(data) == 1:
        data = data[0]
    smallest = levels[-1]
    if channels in (3, 4) and image.dtype == np.uint8:
        kwargs.update(rgb=True, contrast_limits=[0, 255])
    elif channels == 1:
        kwargs.update(rgb=False, contrast_limits=_limits(sample_range(smallest)))
    else:
        kwargs.update(
            rgb=False,
            channel_axis=2,
            contrast_limits=[_limits(sample_range(smallest, [c])) for c in range(channels)],
            name=[f"{kwargs['name']} [{c}]" for c in range(channels)],
        )
        if channels in (3, 4):
            kwargs["colormap"] = ["red", "green", "blue", "gray"][:channels]
    return [(data, kwargs, "image")]


def _limits(window: tuple[int, int]) -> list[int]:
    low, high = window
    return [low, max(high, low + 1)]


def _name(path: str) -> str:
    name = urlsplit(path).path if "://" in path else path
    stem = name.replace("\\", "/").rsplit("/", 1)[-1]
    return stem[: -len(".qor2")] if stem.lower().endswith(".qor2") else stem


def write_image(path: str, data: Any, meta: dict[str, Any]) -> list[str]:
    """Saves an image layer's full-resolution data as ``.qor2`` with overview levels."""
    pixels = np.asarray(data[0] if isinstance(data, list) else data)
    api.write(path, pixels, levels="auto")
    return [path]
