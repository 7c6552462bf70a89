"""The napari plugin's stacks of ``.qor2`` planes and its writer of N-D layers.

The plugin's .qor2 reader is ``get_reader`` here (npe2 tries a plugin's readers of one
pattern in no fixed order, so there is one): one file goes to ``_napari``'s reader. A list
of ``.qor2`` paths (what napari passes with ``stack=True``) or a glob of them opens
as one lazy multiscale N-D image, a stack axis in front of Y and X: every file is opened
(its header and index only) and must have the shape, dtype and levels of the first; each
level is a dask array over the files' ``LazyLevel``\\ s, chunked by tile, so napari decodes
only the tiles of the planes it shows. Files of several channels give one layer per
channel (each channel's tiles decoded for it alone); 8-bit files of three or four give
one RGB(A) layer. Contrast limits are those of the middle plane's smallest level; the
scale of Y and X comes from the first file's carried resolution (micrometres for inch and
centimetre units, relative sizes for an aspect ratio).

The writer of ``.zarr`` paths saves an image layer of two to five axes (plus the colours of
an RGB(A) layer) as an OME-Zarr through ``qorv.zarr.write_ome_zarr``, with the layer's
scale and name. Its axes before Y and X are named from the layer's axis labels when each
is t, c or z, else from the end of t, c, z (one axis: z). ``_napari``'s writer of ``.qor2``
refuses such layers.
"""

from __future__ import annotations

import glob
import os
from collections.abc import Callable
from typing import Any

import numpy as np

from . import api
from ._view import Pyramid, check_viewable

LayerData = list[tuple[Any, dict[str, Any], str]]
_MICROMETRES = {2: 25400.0, 3: 10000.0}


def get_reader(path: Any) -> Callable[[Any], LayerData] | None:
    """The plugin's .qor2 reader (napari.yaml): a list of two or more ``.qor2`` paths or a
    glob of them is read here as a stack, one file by ``_napari``'s reader."""
    from . import _napari

    planes = expand(path)
    if planes is None:
        return _napari.get_reader(path)
    return read_layers if all(_napari._is_qor2(p) for p in planes) else None


def read_layers(path: Any) -> LayerData:
    planes = expand(path)
    if planes is None:
        raise ValueError(f"{path!r} is neither a list of .qor2 planes nor a glob matching some")
    return stack_layers(planes)


def expand(path: Any) -> list[str] | None:
    """The planes a path names: a list of them, or a glob matching at least one; else None."""
    if isinstance(path, list):
        ok = len(path) > 1 and all(isinstance(p, (str, os.PathLike)) for p in path)
        return [os.fspath(p) for p in path] if ok else None
    if isinstance(path, (str, os.PathLike)) and glob.has_magic(os.fspath(path)) and "://" not in os.fspath(path):
        found = sorted(glob.glob(os.fspath(path)))
        return found or None
    return None


def stack_layers(paths: list[str]) -> LayerData:
    from ._napari import LazyLevel, _limits, _name

    images: list[api.LazyImage] = []
    try:
        for path in paths:
            images.append(api.open(path))
        first = images[0]
        for path, image in zip(paths[1:], images[1:]):
            if (image.shape, image.dtype, len(image.levels)) != (first.shape, first.dtype, len(first.levels)):
                raise ValueError(
                    f"cannot stack {path} ({_describe(image)}) on {paths[0]} ({_describe(first)}): "
                    "every plane needs the same shape, dtype and levels"
                )
        channels = 1 if first.ndim == 2 else first.shape[2]
        colour = channels in (3, 4) and first.dtype == np.uint8
        for path, image in zip(paths, images):
            check_viewable(image, path, colour=colour)
        pyramids = [Pyramid(image, _name(path)) for path, image in zip(paths, images)]
    except BaseException:
        for image in images:
            image.close()
        raise
    count = len(pyramids[0].levels)
    name = _stack_name([_name(path) for path in paths])
    kwargs: dict[str, Any] = {"name": name, "multiscale": count > 1, "rgb": colour,
                              "scale": [1.0, *_pixel_size(first)]}
    ranges = pyramids[len(pyramids) // 2].ranges()
    if colour or channels == 1:
        data = [_stacked([LazyLevel(p, n) for p in pyramids]) for n in range(count)]
        kwargs["contrast_limits"] = [0, 255] if colour else _limits(ranges[0])
    else:
        data = [_stacked([LazyLevel(p, n, c) for p in pyramids for c in range(channels)], channels)
                for n in range(count)]
        kwargs.update(
            channel_axis=1, blending="additive",
            contrast_limits=[_limits(ranges[c]) for c in range(channels)],
            name=[f"{name} [{c}]" for c in range(channels)],
        )
        if channels in (3, 4):
            kwargs["colormap"] = ["red", "green", "blue", "gray"][:channels]
    return [(data if count > 1 else data[0], kwargs, "image")]


def _stacked(levels: list[Any], channels: int = 0) -> Any:
    """The planes' levels as one dask array (stack, [channel,] Y, X[, C]), chunked by tile;
    with ``channels``, ``levels`` holds each plane's channels in turn."""
    import dask.array as da

    def lazy(level: Any) -> Any:
        side = level.pyramid.levels[0].info.tile_size
        chunks = (side, side, *level.shape[2:])
        return da.from_array(level, chunks=chunks, meta=np.empty((0,) * level.ndim, level.dtype), asarray=False)

    if not channels:
        return da.stack([lazy(level) for level in levels])
    planes = [da.stack([lazy(level) for level in levels[i : i + channels]]) for i in range(0, len(levels), channels)]
    return da.stack(planes)


def _describe(image: api.LazyImage) -> str:
    return f"{'x'.join(map(str, image.shape))} {image.dtype}, {len(image.levels)} levels"


def _pixel_size(image: api.LazyImage) -> list[float]:
    """Y and X pixel sizes from the carried resolution (pixels per unit); 1 without one."""
    resolution = image.info.records.resolution
    if resolution is None or 0 in (resolution.x[0], resolution.y[0]):
        return [1.0, 1.0]
    factor = _MICROMETRES.get(resolution.unit, 1.0)
    return [factor * resolution.y[1] / resolution.y[0], factor * resolution.x[1] / resolution.x[0]]


def _stack_name(stems: list[str]) -> str:
    prefix = os.path.commonprefix(stems).rstrip("0123456789_-. ")
    return prefix or stems[0]


def write_zarr(path: str, data: Any, meta: dict[str, Any]) -> list[str]:
    """Saves an image layer of two or more axes as an OME-Zarr (its full-resolution data,
    levels added by ``write_ome_zarr``)."""
    from . import zarr as _zarr

    pixels = data[0] if isinstance(data, list) else data
    rgb = bool(meta.get("rgb"))
    spatial = pixels.ndim - (1 if rgb else 0)
    lead = spatial - 2
    if lead > 3:
        raise ValueError(f"cannot save a layer of {pixels.ndim} axes as OME-Zarr: at most t, c, z, y, x")
    labels = [str(label).lower() for label in (meta.get("axis_labels") or ())][:lead]
    known = labels if len(labels) == lead and len(set(labels)) == lead and set(labels) <= {"t", "c", "z"} else None
    leading = known or ["t", "c", "z"][3 - lead :]
    axes = "".join(leading) + "yx" + ("c" if rgb else "")
    scale = meta.get("scale")
    scale_by_axis = {a: float(s) for a, s in zip(axes, scale)} if scale is not None and len(scale) == spatial else None
    _zarr.write_ome_zarr(path, pixels, axes=axes, scale=scale_by_axis, name=meta.get("name"))
    return [path]
