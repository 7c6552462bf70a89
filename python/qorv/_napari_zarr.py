"""The napari plugin's reader of OME-Zarr images whose arrays use the qorv codec (what
``qorv convert`` and ``qorv.zarr.write_ome_zarr`` write), registered in ``napari.yaml``
beside the .qor2 reader of ``_napari``.

An image opens as one lazy multiscale N-D image: its levels are the zarr arrays
themselves, which decode only the chunks napari asks for, split along the channel axis
into one layer per channel, each with the name, colour, display range and visibility of
its ``omero`` entry; the scale and translation of the full-resolution level place every
layer (napari takes each level's own from the level shapes). Folders that are not such an
image (no ``ome`` multiscales, or arrays of another codec) are left to other plugins.
"""

from __future__ import annotations

import json
import os
from collections.abc import Callable
from typing import Any

LayerData = list[tuple[Any, dict[str, Any], str]]


def get_reader(path: Any) -> Callable[[Any], LayerData] | None:
    paths = path if isinstance(path, list) else [path]
    if len(paths) != 1 or not isinstance(paths[0], (str, os.PathLike)):
        return None
    return read_layers if _ome_image(os.fspath(paths[0])) is not None else None


def _json(path: str) -> Any:
    try:
        with open(path, encoding="utf-8") as file:
            return json.load(file)
    except (OSError, ValueError):
        return None


def _ome_image(folder: str) -> dict[str, Any] | None:
    """The group's first multiscale when its full-resolution array uses the qorv codec."""
    group = _json(os.path.join(folder, "zarr.json"))
    if not isinstance(group, dict):
        return None
    ome = (group.get("attributes") or {}).get("ome")
    multiscales = ome.get("multiscales") if isinstance(ome, dict) else None
    if not isinstance(multiscales, list) or not multiscales or not isinstance(multiscales[0], dict):
        return None
    datasets = multiscales[0].get("datasets")
    if not isinstance(datasets, list) or not datasets or not isinstance(datasets[0], dict):
        return None
    array = _json(os.path.join(folder, str(datasets[0].get("path")), "zarr.json"))
    if not isinstance(array, dict) or not _uses_qorv(array.get("codecs")):
        return None
    return {"multiscale": multiscales[0], "omero": ome.get("omero")}


def _uses_qorv(codecs: Any) -> bool:
    for codec in codecs if isinstance(codecs, list) else []:
        if not isinstance(codec, dict):
            continue
        if codec.get("name") == "qorv":
            return True
        if codec.get("name") == "sharding_indexed" and _uses_qorv((codec.get("configuration") or {}).get("codecs")):
            return True
    return False


def read_layers(path: Any) -> LayerData:
    import zarr

    from . import zarr as _codec  # noqa: F401  (registers the codec)

    folder = os.fspath(path[0] if isinstance(path, list) else path)
    image = _ome_image(folder)
    if image is None:
        raise ValueError(f"{folder} is not an OME-Zarr image whose arrays use the qorv codec")
    multiscale, omero = image["multiscale"], image["omero"]
    group = zarr.open_group(folder, mode="r")
    levels = [group[str(dataset["path"])] for dataset in multiscale["datasets"]]
    axes = multiscale.get("axes") or []
    channel = next((i for i, axis in enumerate(axes) if isinstance(axis, dict) and axis.get("type") == "channel"),
                   None)
    scale, translate = _placement(multiscale["datasets"][0], levels[0].ndim)
    name = multiscale.get("name") or os.path.basename(os.path.normpath(folder))
    kwargs: dict[str, Any] = {"multiscale": len(levels) > 1, "name": name}
    data: Any = levels if len(levels) > 1 else levels[0]
    if channel is None:
        kwargs.update(scale=scale, translate=translate, contrast_limits=_range(levels[-1]))
        return [(data, kwargs, "image")]
    count = levels[0].shape[channel]
    kwargs.update(
        channel_axis=channel,
        scale=[value for i, value in enumerate(scale) if i != channel],
        translate=[value for i, value in enumerate(translate) if i != channel],
        blending="additive",
    )
    entries = omero.get("channels") if isinstance(omero, dict) else None
    if isinstance(entries, list) and len(entries) == count and all(isinstance(e, dict) for e in entries):
        kwargs["name"] = [str(entry.get("label") or f"{name} [{c}]") for c, entry in enumerate(entries)]
        kwargs["colormap"] = [_colormap(entry.get("color"), c) for c, entry in enumerate(entries)]
        kwargs["contrast_limits"] = [_window(entry.get("window"), levels[-1], channel, c) for c, entry in
                                     enumerate(entries)]
        kwargs["visible"] = [bool(entry.get("active", True)) for entry in entries]
    else:
        kwargs["name"] = [f"{name} [{c}]" for c in range(count)]
        kwargs["contrast_limits"] = [_range(levels[-1], channel, c) for c in range(count)]
    return [(data, kwargs, "image")]


def _placement(dataset: dict[str, Any], ndim: int) -> tuple[list[float], list[float]]:
    scale, translate = [1.0] * ndim, [0.0] * ndim
    for transform in dataset.get("coordinateTransformations") or []:
        if transform.get("type") == "scale" and len(transform.get("scale", [])) == ndim:
            scale = [float(v) for v in transform["scale"]]
        elif transform.get("type") == "translation" and len(transform.get("translation", [])) == ndim:
            translate = [float(v) for v in transform["translation"]]
    return scale, translate


def _colormap(colour: Any, index: int) -> Any:
    from napari.utils.colormaps import Colormap

    text = colour if isinstance(colour, str) and len(colour) == 6 else ("FF0000", "00FF00", "0000FF")[index % 3]
    try:
        rgb = [int(text[i : i + 2], 16) / 255 for i in (0, 2, 4)]
    except ValueError:
        rgb = [1.0, 1.0, 1.0]
    return Colormap([[0.0, 0.0, 0.0, 1.0], [*rgb, 1.0]], name=f"qorv {text.upper()}")


def _window(window: Any, smallest: Any, channel: int, index: int) -> list[float]:
    if isinstance(window, dict):
        start, end = window.get("start"), window.get("end")
        if isinstance(start, (int, float)) and isinstance(end, (int, float)) and end > start:
            return [float(start), float(end)]
    return _range(smallest, channel, index)


def _range(smallest: Any, channel: int | None = None, index: int = 0) -> list[float]:
    """The minimum and maximum of the smallest level's middle plane (of one channel): the
    .qor2 reader's limits, read from one plane whatever the stack's depth."""
    lead = smallest.ndim - 2
    key = tuple(index if axis == channel else smallest.shape[axis] // 2 if axis < lead else slice(None)
                for axis in range(smallest.ndim))
    pixels = smallest[key]
    low, high = float(pixels.min()), float(pixels.max())
    return [low, max(high, low + 1)]
