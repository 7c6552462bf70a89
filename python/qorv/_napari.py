"""The napari plugin (its manifest is ``napari.yaml`` beside this module).

Reading opens a ``.qor2`` path or URL as one image layer over the file's levels, each a
lazy array that decodes only the tiles napari asks for (multiscale when the file has
overview levels). 8-bit images of three or four channels are shown as RGB(A); any other
count of channels is split along a channel axis, one layer each, whose tiles are decoded
once for that channel alone. Contrast limits are the smallest level's minimum and
maximum (per channel, all measured in one read: ``_view.channel_ranges``), so 10- to
16-bit samples and signed samples fill the display. Levels are read as ``qorv view``
reads them (``_view.Pyramid``): a damaged level is shown from the next finer one, with a
warning; a file whose smallest level (the image, when it has no levels) has a plane above
512 MiB is refused with a one-line message naming ``qorv levels add``, rather than
decoded whole for the first view.
Writing saves one 2-D image layer as ``.qor2`` with overview levels (``levels="auto"``).
Lists and globs of planes, and the OME-Zarr writer of N-D layers: ``_napari_stack``.
"""

from __future__ import annotations

import os
from collections.abc import Callable
from typing import Any
from urllib.parse import urlsplit

import numpy as np
import numpy.typing as npt

from . import _options, api
from ._lazy import _picked, _split_key
from ._view import Pyramid, check_viewable


class LazyLevel:
    """One level as napari sees it: shape, dtype and slicing, decoding only the tiles a
    slice touches (through the image's Pyramid, so a damaged level is read from the next
    finer one); taking one channel (``level[:, :, c]``) stays lazy."""

    def __init__(self, pyramid: Pyramid, number: int, channel: int | None = None) -> None:
        self.pyramid = pyramid
        self.number = number
        self.image = pyramid.levels[number]
        self.channel = channel
        self.shape: tuple[int, ...] = self.image.shape[:2] if channel is not None else self.image.shape
        self.dtype = self.image.dtype
        self.ndim = len(self.shape)

    @property
    def size(self) -> int:
        return int(np.prod(self.shape))

    def __len__(self) -> int:
        return self.shape[0]

    def __getitem__(self, key: Any) -> Any:
        row_part, column_part, rest = _split_key(key, self.ndim)
        everything = slice(None)
        if (self.channel is None and rest and row_part == everything and column_part == everything
                and _options.is_integer(rest[0])):
            return LazyLevel(self.pyramid, self.number, int(rest[0]) % self.shape[2])
        rows, row_key = _picked(row_part, self.shape[0], 0)
        columns, column_key = _picked(column_part, self.shape[1], 1)
        channel, rest = (self.channel, ()) if self.channel is not None else (None, rest)
        if rest and _options.is_integer(rest[0]):
            channel, rest = int(np.arange(self.shape[2])[rest[0]]), rest[1:]
        if not rows or not columns:
            block = np.empty((len(rows), len(columns), *self.image.shape[2:]), self.dtype)
            block = block if channel is None else block[:, :, channel]
        else:
            up_rows = rows if rows.step > 0 else rows[::-1]
            up_columns = columns if columns.step > 0 else columns[::-1]
            block = self.pyramid.read(self.number, up_rows, up_columns, channel)
            block = block[:: 1 if rows.step > 0 else -1, :: 1 if columns.step > 0 else -1]
        return block[(row_key, column_key, *rest)]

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
    try:
        return _layers_of(image, path)
    except BaseException:  # refused or damaged: the file is not left open
        image.close()
        raise


def _layers_of(image: api.LazyImage, path: str) -> list[tuple[Any, dict[str, Any], str]]:
    channels = 1 if image.ndim == 2 else image.shape[2]
    check_viewable(image, path, colour=channels in (3, 4) and image.dtype == np.uint8)
    pyramid = Pyramid(image, _name(path))
    data: Any = [LazyLevel(pyramid, number) for number in range(len(pyramid.levels))]
    kwargs: dict[str, Any] = {"name": _name(path), "multiscale": len(data) > 1}
    if len(data) == 1:
        data = data[0]
    if channels in (3, 4) and image.dtype == np.uint8:
        kwargs.update(rgb=True, contrast_limits=[0, 255])
        return [(data, kwargs, "image")]
    ranges = pyramid.ranges()
    if channels == 1:
        kwargs.update(rgb=False, contrast_limits=_limits(ranges[0]))
    else:
        kwargs.update(
            rgb=False,
            channel_axis=2,
            contrast_limits=[_limits(ranges[c]) for c in range(channels)],
            name=[f"{kwargs['name']} [{c}]" for c in range(channels)],
        )
        if channels in (3, 4):
            kwargs["colormap"] = ["red", "green", "blue", "gray"][:channels]
    return [(data, kwargs, "image")]


def _limits(window: Any) -> list[int]:
    low, high = int(window[0]), int(window[1])
    return [low, max(high, low + 1)]


def _name(path: str) -> str:
    name = urlsplit(path).path if "://" in path else path
    stem = name.replace("\\", "/").rsplit("/", 1)[-1]
    return stem[: -len(".qor2")] if stem.lower().endswith(".qor2") else stem


def write_image(path: str, data: Any, meta: dict[str, Any]) -> list[str]:
    """Saves an image layer's full-resolution data as ``.qor2`` with overview levels."""
    pixels = data[0] if isinstance(data, list) else data
    if pixels.ndim > (3 if meta.get("rgb") else 2):
        raise ValueError(f"a layer of {pixels.ndim} axes is saved as OME-Zarr: give a .zarr path, not {path}")
    pixels = np.asarray(pixels)
    api.write(path, pixels, levels="auto")
    return [path]
