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
import json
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


def shard_sizes(
    shards: Any, axes: list[Axis], shape: tuple[int, ...], order: list[int], chunks: tuple[int, ...]
) -> tuple[int, ...] | None:
    """The shard shape in stored order (each a multiple of the chunk along its axis, cut
    to the chunks that cover the image), or None for an array without shards."""
    if shards is None:
        return None
    y, x = order[-2], order[-1]
    if _options.is_integer(shards):
        shards = {axes[y].name: shards, axes[x].name: shards}
    given = per_axis("shards", shards, axes, None)
    stored_given = [given[i] for i in order]
    stored_shape = [shape[i] for i in order]
    result = []
    for index, (size, chunk, extent) in enumerate(zip(stored_given, chunks, stored_shape)):
        if size is None:
            size = chunk
        elif size % chunk and size < extent:
            raise ValueError(
                f"shards of axis {axes[order[index]].name!r} must be a multiple of its chunk size {chunk}, got "
                f"{size} (pass shards= as whole numbers of chunks=)"
            )
        result.append(min(int(size), -(-extent // chunk) * chunk))
    return tuple(result)


def level_block(block: tuple[int, ...], chunks: tuple[int, ...], level_shape: tuple[int, ...]) -> tuple[int, ...]:
    """A shard (or chunk) shape cut to one level: whole chunks of that level, no more
    than cover it."""
    cut = []
    for size, chunk, extent in zip(block, chunks, level_shape):
        chunk = min(chunk, extent)
        cut.append(min(size, -(-extent // chunk) * chunk))
    return tuple(cut)


# Colours a channel takes when none is given: one channel white, else red, green, blue, ...
_DEFAULT_COLOURS = ("FF0000", "00FF00", "0000FF", "FF00FF", "00FFFF", "FFFF00", "FFFFFF")


def colour(value: Any, index: int) -> str:
    """A channel colour as OME-Zarr's six hex digits, from "RRGGBB", "#RRGGBB" or (r, g, b)."""
    if isinstance(value, str):
        text = value[1:] if value.startswith("#") else value
        if len(text) == 6 and all(c in "0123456789abcdefABCDEF" for c in text):
            return text.upper()
    elif isinstance(value, Sequence) and len(value) == 3 and all(
        _options.is_integer(c) and 0 <= c <= 255 for c in value
    ):
        return "".join(f"{int(c):02X}" for c in value)
    raise ValueError(f"colors[{index}] must be 'RRGGBB', '#RRGGBB' or (r, g, b) of 0..255, got {value!r}")


def omero_block(
    channel_names: Any, colors: Any, omero: Any, count: int | None, dtype: np.dtype[Any],
    windows: Sequence[tuple[float, float]] | None = None,
) -> dict[str, Any] | None:
    """The ``omero`` attributes of an image with ``count`` channels (None: no channel
    axis), from the names and colours, or the block given whole."""
    if omero is not None:
        if channel_names is not None or colors is not None:
            raise TypeError("pass either omero= or channel_names= and colors=, not both")
        if not isinstance(omero, Mapping) or not isinstance(omero.get("channels"), Sequence):
            raise ValueError(f"omero must be a dict with a list of 'channels', got {omero!r}")
        if count is not None and len(omero["channels"]) != count:
            raise ValueError(f"omero has {len(omero['channels'])} channels, but the image's channel axis has {count}")
        try:
            return dict(json.loads(json.dumps(omero)))
        except (TypeError, ValueError):
            raise ValueError("omero must hold only what JSON can (dicts, lists, strings, numbers)") from None
    if channel_names is None and colors is None:
        return None
    if count is None:
        raise ValueError("channel_names= and colors= need a channel axis: name it in axes=, e.g. axes='czyx'")
    names = _per_channel("channel_names", channel_names, count)
    given = _per_channel("colors", colors, count)
    if dtype.kind == "u":
        low, high = 0, int(np.iinfo(dtype).max)
    else:
        low, high = int(np.iinfo(dtype).min), int(np.iinfo(dtype).max)
    channels = []
    for index in range(count):
        name = names[index] if names[index] is not None else f"Channel {index}"
        if not isinstance(name, str):
            raise ValueError(f"channel_names[{index}] must be a string, got {name!r}")
        default = "FFFFFF" if count == 1 else _DEFAULT_COLOURS[index % len(_DEFAULT_COLOURS)]
        start, end = windows[index] if windows else (low, high)
        channels.append({
            "label": name,
            "color": default if given[index] is None else colour(given[index], index),
            "active": True,
            "coefficient": 1,
            "family": "linear",
            "inverted": False,
            "window": {"min": low, "max": high, "start": start, "end": end},
        })
    return {"channels": channels, "rdefs": {"model": "color" if count > 1 else "greyscale"}}


def _per_channel(what: str, values: Any, count: int) -> list[Any]:
    if values is None:
        return [None] * count
    if isinstance(values, str) or not isinstance(values, Sequence):
        raise TypeError(f"{what} must be a list with one entry per channel, got {values!r}")
    if len(values) != count:
        raise ValueError(f"{what} has {len(values)} entries, but the image's channel axis has {count}")
    return list(values)


def level_count(levels: Any, height: int, width: int, chunk_height: int, chunk_width: int) -> int:
    """How many levels go below the full image ("auto": until a level fits in a chunk)."""
    return _options.level_count(levels, height, width, (chunk_height, chunk_width))


def multiscale(
    name: str | None, axes: list[Axis], scales: list[float], count: int,
    factors: Sequence[tuple[float, float]] | None = None, metadata: dict[str, Any] | None = None,
) -> dict[str, Any]:
    """The multiscale of ``count`` levels, level k ``factors[k]`` (Y, X) times as coarse
    as the image (default 2^k on both)."""
    datasets = []
    for level in range(count):
        fy, fx = factors[level] if factors is not None else (2.0**level, 2.0**level)
        scale = [*scales[:-2], scales[-2] * fy, scales[-1] * fx]
        transforms: list[dict[str, Any]] = [{"type": "scale", "scale": scale}]
        if level:
            translation = [0.0] * (len(axes) - 2) + [scales[-2] * (fy - 1) / 2, scales[-1] * (fx - 1) / 2]
            transforms.append({"type": "translation", "translation": translation})
        datasets.append({"path": str(level), "coordinateTransformations": transforms})
    multiscale: dict[str, Any] = {
        "axes": [axis.metadata() for axis in axes],
        "datasets": datasets,
        "type": "mean",
        "metadata": DOWNSCALING if metadata is None else metadata,
    }
    if name is not None:
        multiscale["name"] = name
    return multiscale


# ---- the streaming writer ----


class _Level:
    """Writes one level's rows in whole chunk rows and hands each even run of them,
    halved, to the level below; holds at most a chunk row plus one band plus one row."""

    def __init__(self, array: Any, lead: tuple[slice, ...], below: _Level | None, top: int = 0) -> None:
        self.array = array
        self.lead = lead
        self.below = below
        self.rows = block_shape(array)[-2]
        self.pending: list[npt.NDArray[Any]] = []
        self.count = 0
        self.top = top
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


def block_shape(array: Any) -> tuple[int, ...]:
    """What one writer may write of an array without touching another's: a shard, or a
    chunk of an array without shards."""
    shards = getattr(array, "shards", None)
    return tuple(shards if shards is not None else array.chunks)


def lead_blocks(shape: tuple[int, ...], block: tuple[int, ...]) -> list[tuple[slice, ...]]:
    """The blocks of the leading (non-Y, non-X) stored axes, one per shard or chunk."""
    ranges = [range(0, shape[axis], block[axis]) for axis in range(len(shape) - 2)]
    return [
        tuple(slice(start, min(start + block[axis], shape[axis])) for axis, start in enumerate(starts))
        for starts in itertools.product(*ranges)
    ]


def write_band(
    source: Any, order: list[int], arrays: list[Any], lead: tuple[slice, ...], top: int, bottom: int, rows: int
) -> None:
    """Streams rows ``top`` to ``bottom`` of one lead block of the image (``source``, in
    its own axis order ``order`` maps to the stored one) into ``arrays[0]``, ``rows``
    rows at a time; each next array is the level below the one before it. ``top`` is a
    multiple of a block row of the last array's rows times 2^levels, and ``bottom`` is
    too or is the image's height, so the band's levels touch no block of another band."""
    chain: _Level | None = None
    for level in reversed(range(len(arrays))):
        chain = _Level(arrays[level], lead, chain, top >> level)
    assert chain is not None
    inverse = [order.index(axis) for axis in range(len(order))]  # stored position of each input axis
    for start in range(top, bottom, rows):
        stored_key = (*lead, slice(start, min(start + rows, bottom)), slice(None))
        key = tuple(stored_key[inverse[axis]] for axis in range(len(order)))
        band = np.asarray(source[key])
        chain.push(band.transpose(order))  # a view: zarr copies each chunk out of it
    chain.finish()


def write_levels(source: Any, order: list[int], arrays: list[Any]) -> None:
    """Streams the image into level 0 one band of block rows at a time, per block of
    the leading stored axes; each level feeds the next."""
    stored_shape = arrays[0].shape
    block = block_shape(arrays[0])
    for lead in lead_blocks(stored_shape, block):
        write_band(source, order, arrays, lead, 0, stored_shape[-2], block[-2])
