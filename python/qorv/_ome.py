"""OME-Zarr (OME-NGFF 0.5) multiscale images whose arrays use the qorv zarr codec: the
parts of ``qorv.zarr.write_ome_zarr``, which is defined beside that codec in ``qorv.zarr``
(so this module never imports it): its arguments checked, the levels written, the
``ome`` attributes described.

The group holds one array per level, "0" the image itself and each next one
``_pyramid.halve`` of the one above it in Y and X only, then the group's ``ome``
attributes. Memory stays bounded: the image is read in bands of one chunk row (per block
of chunks of the other axes), each band is written and halved at once, and every level
keeps at most about two chunk rows of its own, so neither the image nor a level is ever
held whole.
"""

from __future__ import annotations

import itertools
import math
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _options
from ._format import MAX_CHANNELS
from ._lazy import LazyImage
from ._pyramid import halve

OME_VERSION = "0.5"
# The type of each axis named with one of these letters.
KNOWN_AXES = {"t": "time", "c": "channel", "z": "space", "y": "space", "x": "space"}
DEFAULT_CHUNK_SIDE = 512
AUTO = "auto"
DOWNSCALING = {
    "description": "each level halves the one above in Y and X (sides rounded up); each pixel is the mean of "
    "the 2 x 2 box it covers, of the pixels that exist at odd edges, rounded half up",
    "method": "qorv._pyramid.halve",
}


@dataclass(frozen=True)
class Axis:
    name: str
    type: str | None
    unit: str | None

    def metadata(self) -> dict[str, str]:
        entry = {"name": self.name}
        if self.type is not None:
            entry["type"] = self.type
        if self.unit is not None:
            entry["unit"] = self.unit
        return entry


# ---- arguments ----


def parse_axes(axes: Any, source: Any, ndim: int) -> list[Axis]:
    if axes is None:
        if ndim == 2:
            axes = "yx"
        elif ndim == 3 and isinstance(source, LazyImage):
            axes = "yxc"
        else:
            raise ValueError(
                f"say which axes an image of shape {tuple(source.shape)} has: axes='cyx', 'zyx', 'tczyx', ... "
                "(in the image's own order; 'yxc' for colour images of (height, width, channels))"
            )
    items = list(axes) if isinstance(axes, str) else list(axes) if isinstance(axes, Sequence) else None
    if items is None:
        raise TypeError(f"axes must be a string or a sequence of names or dicts, got {axes!r}")
    result = []
    for item in items:
        if isinstance(item, str):
            item = {"name": item}
        if not isinstance(item, Mapping) or not isinstance(item.get("name"), str) or not item["name"]:
            raise ValueError(f"each axis must be a name or a dict with a 'name', got {item!r}")
        unknown = set(item) - {"name", "type", "unit"}
        if unknown:
            raise ValueError(f"axis {item['name']!r} has keys other than name, type and unit: {sorted(unknown)}")
        axis_type = item.get("type", KNOWN_AXES.get(item["name"].lower()))
        unit = item.get("unit")
        for key, value in (("type", axis_type), ("unit", unit)):
            if value is not None and not isinstance(value, str):
                raise ValueError(f"the {key} of axis {item['name']!r} must be a string, got {value!r}")
        result.append(Axis(item["name"], axis_type, unit))
    if len(result) != ndim:
        raise ValueError(f"an image of shape {tuple(source.shape)} has {ndim} axes, but axes names {len(result)}")
    names = [axis.name for axis in result]
    if len(set(names)) != len(names):
        raise ValueError(f"axis names must differ, got {names}")
    return result


def ome_order(axes: list[Axis]) -> list[int]:
    """The input axes in stored order: time, channel or the one custom axis, then space;
    refuses what OME-NGFF 0.5 does not allow."""
    kinds = [axis.type for axis in axes]
    space = [i for i, kind in enumerate(kinds) if kind == "space"]
    time = [i for i, kind in enumerate(kinds) if kind == "time"]
    channel = [i for i, kind in enumerate(kinds) if kind == "channel"]
    other = [i for i, kind in enumerate(kinds) if kind not in ("space", "time", "channel")]
    names = "".join(f"{axis.name}:{axis.type}, " for axis in axes)[:-2]
    if not 2 <= len(axes) <= 5 or len(space) not in (2, 3) or len(time) > 1 or len(channel) + len(other) > 1:
        raise ValueError(
            f"an OME-Zarr image has 2 or 3 space axes, at most one time axis and at most one channel (or other) "
            f"axis, 2 to 5 in all; got {names}"
        )
    return time + channel + other + space


def per_axis(what: str, value: Any, axes: list[Axis], default: Any, *, number: bool = False) -> list[Any]:
    """One value per axis, in the input's order, from a sequence or a dict by name."""
    values = [default] * len(axes)
    names = [axis.name for axis in axes]
    if value is None:
        return values
    if isinstance(value, Mapping):
        unknown = set(value) - set(names)
        if unknown:
            raise ValueError(f"{what} names axes the image does not have: {sorted(unknown)} (axes {names})")
        pairs = [(names.index(key), item) for key, item in value.items()]
    elif isinstance(value, Sequence) and not isinstance(value, str):
        if len(value) != len(axes):
            raise ValueError(f"{what} needs one value per axis {names}, got {list(value)}")
        pairs = list(enumerate(value))
    else:
        raise TypeError(f"{what} must be a sequence with one value per axis or a dict by axis name, got {value!r}")
    for index, item in pairs:
        if number:
            ok = isinstance(item, (int, float, np.integer, np.floating)) and not isinstance(item, bool)
            if not ok or not math.isfinite(item) or item <= 0:
                raise ValueError(f"{what} of axis {names[index]!r} must be a positive number, got {item!r}")
        elif not _options.is_integer(item) or item < 1:
            raise ValueError(f"{what} of axis {names[index]!r} must be a positive integer, got {item!r}")
        values[index] = item
    return values


def chunk_sizes(chunks: Any, axes: list[Axis], shape: tuple[int, ...], order: list[int]) -> tuple[int, ...]:
    """The chunk shape in stored order."""
    y, x = order[-2], order[-1]
    if _options.is_integer(chunks):
        chunks = {axes[y].name: chunks, axes[x].name: chunks}
    given = per_axis("chunks", chunks, axes, None)
    result = []
    for index, size in enumerate(given):
        if size is None:
            if index in (y, x):
                size = DEFAULT_CHUNK_SIDE
            elif axes[index].type == "channel":
                size = shape[index] if shape[index] <= MAX_CHANNELS else 1
            else:
                size = 1
        result.append(min(int(size), shape[index]))
    return tuple(result[i] for i in order)


def level_count(levels: Any, height: int, width: int, chunk_height: int, chunk_width: int) -> int:
    """How many levels go below the full image ("auto": until a level fits in a chunk)."""
    return _options.level_count(levels, height, width, (chunk_height, chunk_width))


def multiscale(name: str | None, axes: list[Axis], scales: list[float], count: int) -> dict[str, Any]:
    datasets = []
    for level in range(count):
        factor = 2.0**level
        scale = [*scales[:-2], scales[-2] * factor, scales[-1] * factor]
        transforms: list[dict[str, Any]] = [{"type": "scale", "scale": scale}]
        if level:
            shift = (factor - 1) / 2
            translation = [0.0] * (len(axes) - 2) + [scales[-2] * shift, scales[-1] * shift]
            transforms.append({"type": "translation", "translation": translation})
        datasets.append({"path": str(level), "coordinateTransformations": transforms})
    multiscale: dict[str, Any] = {
        "axes": [axis.metadata() for axis in axes],
        "datasets": datasets,
        "type": "mean",
        "metadata": DOWNSCALING,
    }
    if name is not None:
        multiscale["name"] = name
    return multiscale


# ---- the streaming writer ----


class _Level:
    """Writes one level's rows in whole chunk rows and hands each even run of them,
    halved, to the level below; holds at most a chunk row plus one band plus one row."""

    def __init__(self, array: Any, lead: tuple[slice, ...], below: _Level | None) -> None:
        self.array = array
        self.lead = lead
        self.below = below
        self.rows = array.chunks[-2]
        self.pending: list[npt.NDArray[Any]] = []
        self.count = 0
        self.top = 0
        self.carry: npt.NDArray[Any] | None = None  # a last odd row, waiting for its pair

    def push(self, band: npt.NDArray[Any]) -> None:
        self.pending.append(band)
        self.count += band.shape[-2]
        if self.count >= self.rows:
            block = np.concatenate(self.pending, axis=-2) if len(self.pending) > 1 else self.pending[0]
            ready = self.count // self.rows * self.rows
            self.pending = [block[..., ready:, :]] if ready < self.count else []
            self.count -= ready
            self._emit(block[..., :ready, :])

    def finish(self) -> None:
        if self.pending:
            block = np.concatenate(self.pending, axis=-2) if len(self.pending) > 1 else self.pending[0]
            self.pending, self.count = [], 0
            self._emit(block)
        if self.below is not None:
            if self.carry is not None:
                self.below.push(_halve_band(self.carry))  # the last row: boxes of one row
                self.carry = None
            self.below.finish()

    def _emit(self, block: npt.NDArray[Any]) -> None:
        height = block.shape[-2]
        self.array[(*self.lead, slice(self.top, self.top + height), slice(None))] = block
        self.top += height
        if self.below is None:
            return
        if self.carry is not None:
            block = np.concatenate([self.carry, block], axis=-2)
        even = block.shape[-2] // 2 * 2
        self.carry = block[..., even:, :].copy() if even < block.shape[-2] else None
        if even:
            self.below.push(_halve_band(block[..., :even, :]))


def _halve_band(band: npt.NDArray[Any]) -> npt.NDArray[Any]:
    """``halve`` over the last two axes of a (..., Y, X) band: the other axes travel as
    channels."""
    lead = band.shape[:-2]
    height, width = band.shape[-2:]
    planes = np.moveaxis(band.reshape(-1, height, width), 0, -1)
    low = halve(planes)
    return np.ascontiguousarray(np.moveaxis(low, -1, 0)).reshape(*lead, *low.shape[:2])


def write_levels(source: Any, order: list[int], chunks: tuple[int, ...], arrays: list[Any]) -> None:
    """Streams the image into level 0 one band of chunk rows at a time, per block of
    chunks of the leading stored axes; each level feeds the next."""
    stored_shape = arrays[0].shape
    lead_axes = len(stored_shape) - 2
    height, rows = stored_shape[-2], chunks[-2]
    ranges = [range(0, stored_shape[axis], chunks[axis]) for axis in range(lead_axes)]
    inverse = [order.index(axis) for axis in range(len(order))]  # stored position of each input axis
    for starts in itertools.product(*ranges):
        lead = tuple(slice(start, min(start + chunks[axis], stored_shape[axis])) for axis, start in enumerate(starts))
        chain: _Level | None = None
        for array in reversed(arrays):
            chain = _Level(array, lead, chain)
        assert chain is not None
        for top in range(0, height, rows):
            stored_key = (*lead, slice(top, min(top + rows, height)), slice(None))
            key = tuple(stored_key[inverse[axis]] for axis in range(len(order)))
            band = np.asarray(source[key])
            chain.push(band.transpose(order))  # a view: zarr copies each chunk out of it
        chain.finish()
