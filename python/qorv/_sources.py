"""The sources ``qorv.convert`` reads: what a TIFF (OME, ImageJ, tiled, pyramidal),
a folder or glob of planes, or a .qor2 file holds, mapped to OME-NGFF axes and
metadata, and each level opened as an array read region by region.

A ``Source`` is learnt from the file's header and metadata alone. Its ``opening`` is a
small picklable tuple from which ``open_level`` opens a level in any process (a worker
keeps what it opened for its next tasks); a TIFF level is tifffile's zarr view of its
strips or tiles, so a region reads only the strips or tiles under it.
"""

from __future__ import annotations

import errno
import glob
import math
import os
import xml.etree.ElementTree as ElementTree
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np

# tifffile's axis letters with the OME-NGFF axis each becomes.
_TIFF_AXES = {"T": ("t", "time"), "C": ("c", "channel"), "Z": ("z", "space"), "Y": ("y", "space"),
              "X": ("x", "space")}
# Unit names as OME-NGFF writes them (UDUNITS-2), from what OME-XML and ImageJ write.
_UNITS = {
    "µm": "micrometer", "\u03bcm": "micrometer", "um": "micrometer", "micron": "micrometer",
    "microns": "micrometer", "micrometer": "micrometer", "nm": "nanometer", "nanometer": "nanometer",
    "mm": "millimeter", "millimeter": "millimeter", "cm": "centimeter", "centimeter": "centimeter",
    "m": "meter", "meter": "meter", "Å": "angstrom", "angstrom": "angstrom", "pm": "picometer",
    "in": "inch", "inch": "inch",
    "s": "second", "sec": "second", "second": "second", "ms": "millisecond", "millisecond": "millisecond",
    "µs": "microsecond", "us": "microsecond", "microsecond": "microsecond", "ns": "nanosecond",
    "nanosecond": "nanosecond", "min": "minute", "minute": "minute", "h": "hour", "hour": "hour",
}
# ImageJ metadata keys that describe the layout, or that the mapping takes.
_IMAGEJ_KEYS = frozenset(("ImageJ", "images", "channels", "slices", "frames", "hyperstack", "mode", "loop",
                          "spacing", "unit", "finterval", "fps", "Labels", "LUTs", "Ranges", "min", "max",
                          "xorigin", "yorigin", "zorigin"))
# Tags beside the pixels a TIFF may carry, by code, that no OME-Zarr field takes.
_NAMED_TAGS = {34675: "ICC profile", 33550: "GeoTIFF tags", 33922: "GeoTIFF tags", 34735: "GeoTIFF tags",
               306: "DateTime", 315: "Artist", 33432: "Copyright", 34665: "EXIF"}
# The largest strip or tile (decoded) a source may have: each is decoded whole.
MAX_SOURCE_CHUNK = 256 << 20
_PLANE_SUFFIXES = (".tif", ".tiff", ".png", ".jpg", ".jpeg", ".webp", ".npy", ".qor2")


@dataclass
class Source:
    opening: tuple[Any, ...]
    label: str
    axes: list[dict[str, Any]]  # in the source's own order
    shapes: list[tuple[int, ...]]  # each level's, in the source's order
    dtype: np.dtype[Any]
    scales: dict[str, float] | None = None
    channel_names: list[str] | None = None
    colors: list[str] | None = None
    windows: list[tuple[float, float]] | None = None
    name: str | None = None
    dropped: list[str] = field(default_factory=list)
    # Rows of Y the source decodes together (a strip's, a tile's), per level: reads come
    # in bands of whole ones, so that no strip is decoded twice by one task.
    read_rows: list[int] = field(default_factory=list)


def open_source(source: Any, *, series: int = 0, plane_axis: str = "z") -> Source:
    if isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        if os.path.isdir(path):
            names = sorted(
                os.path.join(path, name) for name in os.listdir(path) if name.lower().endswith(_PLANE_SUFFIXES)
            )
            if not names:
                raise ValueError(f"{path} holds no plane files ({', '.join(_PLANE_SUFFIXES)})")
            return _planes_source(names, path, plane_axis)
        if glob.has_magic(path):
            names = sorted(glob.glob(path))
            if not names:
                raise FileNotFoundError(errno.ENOENT, "no file matches this pattern", path)
            return _planes_source(names, path, plane_axis)
        if not os.path.exists(path):
            raise FileNotFoundError(errno.ENOENT, "no such file or folder", path)
        if path.lower().endswith(".qor2"):
            return _qor2_source(path)
        return _tiff_source(path, series, plane_axis)
    if isinstance(source, Sequence) and source and all(isinstance(p, (str, os.PathLike)) for p in source):
        return _planes_source([os.fspath(p) for p in source], f"{len(source)} planes", plane_axis)
    raise TypeError(f"source must be a path, a glob pattern or a list of plane files, got {source!r}")


# ---- opened levels, kept per process ----

_OPENED: dict[tuple[Any, ...], Any] = {}


def open_level(opening: tuple[Any, ...], level: int) -> Any:
    """Level ``level`` of the source ``opening`` describes, as an array read region by region."""
    key = (opening, level)
    if key not in _OPENED:
        kind = opening[0]
        if kind == "tiff":
            _OPENED[key] = _tiff_level(opening[1], opening[2], level, opening[3])
        elif kind == "qor2":
            from . import api

            _OPENED[key] = api.open(opening[1]).levels[level]
        else:
            _OPENED[key] = _PlaneStack(list(opening[1]), tuple(opening[2]), np.dtype(opening[3]))
    return _OPENED[key]


def close_opened() -> None:
    for opened in _OPENED.values():
        close = getattr(opened, "close", None)
        if close is not None:
            close()
    _OPENED.clear()


# ---- TIFF ----


def _tifffile() -> Any:
    try:
        import tifffile
    except ImportError:
        raise ValueError("reading TIFF files needs tifffile: install the tiff extra (see the README)") from None
    return tifffile


class _TiffLevel:
    """One level of a TIFF series as tifffile's zarr array, with its file kept open."""

    def __init__(self, tiff: Any, array: Any, path: str) -> None:
        self.tiff, self.array, self.path = tiff, array, path
        self.shape, self.dtype = tuple(array.shape), _stored_dtype(array.dtype, path)

    def __getitem__(self, key: Any) -> Any:
        try:
            region = self.array[key]
            return region.astype(np.uint8) if region.dtype == np.bool_ else region
        except (ValueError, OSError, MemoryError):
            raise
        except Exception as error:  # a damaged strip or tile: tifffile's and its codecs' own errors
            raise ValueError(f"{self.path}: a strip or tile cannot be decoded ({_said(error)})") from None

    def close(self) -> None:
        self.tiff.close()


def _stored_dtype(dtype: Any, path: str) -> np.dtype[Any]:
    """The samples' dtype as stored: bilevel images as 8-bit 0 and 1 (as ``qorv encode``
    reads them); refused when qorv stores no such samples."""
    dtype = np.dtype(dtype)
    if dtype == np.bool_:
        return np.dtype(np.uint8)
    if dtype.kind not in "ui" or dtype.itemsize > 2:
        raise ValueError(f"{path}: {dtype} samples; qorv stores uint8, uint16, int8 or int16 samples")
    return dtype


def _said(error: BaseException) -> str:
    return f"{type(error).__name__}: {error}" if str(error) else type(error).__name__


def _open_tiff(path: str) -> Any:
    """A TIFF file opened with its chain of pages walked first: tifffile's walk stops at a
    page that points back into the chain, while finding the series without it first can
    follow such a loop without end (a fuzz finding)."""
    tiff = _tifffile().TiffFile(path)
    try:
        len(tiff.pages)
    except BaseException:
        tiff.close()
        raise
    return tiff


def _tiff_level(path: str, series: int, level: int, stamp: Any) -> _TiffLevel:
    import zarr

    tiff = _open_tiff(path)
    try:
        if (os.stat(path).st_size, os.stat(path).st_mtime_ns) != stamp:
            raise ValueError(f"{path} changed while it was converted")
        store = tiff.series[series].aszarr(level=level)
        return _TiffLevel(tiff, zarr.open_array(store, mode="r"), path)
    except BaseException:
        tiff.close()
        raise


def _tiff_source(path: str, index: int, plane_axis: str) -> Source:
    """What a TIFF holds; what tifffile fails on in a damaged file is one ValueError."""
    try:
        return _tiff_contents(path, index, plane_axis)
    except (ValueError, OSError, MemoryError):
        raise
    except Exception as error:
        raise ValueError(f"{path}: not a readable TIFF file ({_said(error)})") from None


def _tiff_contents(path: str, index: int, plane_axis: str) -> Source:
    tifffile = _tifffile()
    try:
        tiff = _open_tiff(path)
    except tifffile.TiffFileError as error:
        raise ValueError(f"{path}: not a readable TIFF file ({error})") from None
    with tiff:
        if not tiff.series:
            raise ValueError(f"{path}: not a readable TIFF file (it holds no image)")
        if not 0 <= index < len(tiff.series):
            raise ValueError(f"{path} holds {len(tiff.series)} image series; series={index} is not one of them")
        series = tiff.series[index]
        letters = series.axes
        shapes = [tuple(int(n) for n in level.shape) for level in series.levels]
        axes = _mapped_axes(letters, shapes[0], plane_axis, path)
        stat = os.stat(path)
        source = Source(("tiff", path, index, (stat.st_size, stat.st_mtime_ns)), path, axes, shapes,
                        _stored_dtype(series.dtype, path))
        source.dropped += [
            f"series {number} ({other.name or other.kind}, {'x'.join(map(str, other.shape))})"
            for number, other in enumerate(tiff.series)
            if number != index
        ]
        source.read_rows = [_strip_rows(path, series, level, letters) for level in range(len(shapes))]
        if any(letter in "IQ" for letter in letters):
            source.dropped.append(f"the meaning of the page axis ({letters}: stored as {plane_axis})")
        if tiff.is_ome and tiff.ome_metadata:
            _ome_metadata(source, tiff.ome_metadata, index)
        elif tiff.is_imagej and tiff.imagej_metadata is not None:
            _imagej_metadata(source, tiff, tiff.imagej_metadata)
        else:
            _resolution(source, tiff)
            if tiff.is_svs and tiff.svs_metadata:
                mpp = tiff.svs_metadata.get("MPP")
                if isinstance(mpp, (int, float)) and mpp > 0:
                    source.scales = {"y": float(mpp), "x": float(mpp)}
                    _set_unit(source, "y", "micrometer")
                    _set_unit(source, "x", "micrometer")
                source.dropped.append("the scanner's description (Aperio ImageDescription)")
            elif not tiff.is_shaped and series.pages[0] is not None:
                description = series.pages[0].description if hasattr(series.pages[0], "description") else ""
                if description:
                    source.dropped.append("ImageDescription")
        page = tiff.pages[0]
        if "S" in letters and shapes[0][letters.index("S")] == 3 and source.channel_names is None and (
            getattr(page, "photometric", None) in (tifffile.PHOTOMETRIC.RGB, tifffile.PHOTOMETRIC.YCBCR)
        ):
            source.channel_names, source.colors = ["red", "green", "blue"], ["FF0000", "00FF00", "0000FF"]
        named = sorted({label for code, label in _NAMED_TAGS.items() if code in page.tags})
        source.dropped += named
    return source


def _check_extents(path: str, series: Any, level: int) -> None:
    """Refuses a strip or tile that claims bytes past the file's end, which reading it
    would allocate before finding them missing."""
    size = os.path.getsize(path)
    for page in series.levels[level].pages:
        if page is None:
            continue
        for offset, count in zip(page.dataoffsets, page.databytecounts):
            if count and offset + count > size:
                raise ValueError(
                    f"{path}: a strip or tile of level {level} claims {count:,} bytes at offset {offset:,}, past "
                    f"the file's end ({size:,} bytes): the file is cut short or damaged"
                )


def _strip_rows(path: str, series: Any, level: int, letters: str) -> int:
    """The rows of one strip or tile of a level, refused when one is too large to decode
    or claims bytes past the file's end (which reading it would allocate first)."""
    import zarr

    _check_extents(path, series, level)
    array = zarr.open_array(series.aszarr(level=level), mode="r")
    chunk = tuple(int(n) for n in array.chunks)
    size = int(np.prod(chunk, dtype=np.int64)) * array.dtype.itemsize
    if size > MAX_SOURCE_CHUNK:
        raise ValueError(
            f"{path}: level {level} is stored in strips or tiles of {size:,} bytes ({chunk}), more than the "
            f"{MAX_SOURCE_CHUNK:,} convert decodes at once; rewrite it tiled (tifffile.imwrite(..., tile=(512, 512)))"
        )
    return chunk[letters.index("Y")]


def _mapped_axes(letters: str, shape: tuple[int, ...], plane_axis: str, path: str) -> list[dict[str, Any]]:
    if "C" in letters and "S" in letters:
        raise ValueError(
            f"{path}: series of axes {letters} {shape} has both channels (C) and samples per pixel (S); "
            "convert takes one of them as the channel axis"
        )
    result = []
    for letter in letters:
        if letter == "S":
            letter = "C"
        if letter in "IQ":
            letter = "Z" if plane_axis == "z" and "Z" not in letters else "T" if "T" not in letters else ""
        if letter not in _TIFF_AXES:
            raise ValueError(
                f"{path}: axis {letter or '?'} of the series ({letters} {shape}) has no place in an OME-Zarr "
                "image (t, c, z, y, x)"
            )
        name, kind = _TIFF_AXES[letter]
        result.append({"name": name, "type": kind})
    return result


def _unit(text: Any) -> str | None:
    return _UNITS.get(str(text).strip()) if text is not None else None


def _set_unit(source: Source, name: str, unit: str | None) -> None:
    for axis in source.axes:
        if axis["name"] == name and unit is not None:
            axis["unit"] = unit


def _set_scale(source: Source, name: str, value: Any, unit_text: Any, what: str) -> None:
    """A physical size (or time step) for axis ``name``, when the source has the axis
    and the value is a positive number; its unit when OME-NGFF has it."""
    try:
        number = float(value)
    except (TypeError, ValueError):
        return
    if not math.isfinite(number) or number <= 0:
        return
    if name not in [axis["name"] for axis in source.axes]:
        if number != 1.0:
            source.dropped.append(f"{what} ({number:g}; the image has no {name} axis)")
        return
    source.scales = {**(source.scales or {}), name: number}
    unit = _unit(unit_text)
    if unit_text is not None and unit is None and str(unit_text).strip() not in ("", "pixel", "pixels"):
        source.dropped.append(f"the unit {unit_text!r} of {what} (no OME-Zarr unit of that name)")
    _set_unit(source, name, unit)


def _local(tag: str) -> str:
    return tag.rsplit("}", 1)[-1]


def _ome_metadata(source: Source, text: str, index: int) -> None:
    try:
        root = ElementTree.fromstring(text)
    except ElementTree.ParseError:
        source.dropped.append("the OME-XML (not well-formed)")
        return
    images = [element for element in root if _local(element.tag) == "Image"]
    source.dropped += sorted({_local(e.tag) for e in root if _local(e.tag) not in ("Image", "BinaryOnly")})
    if index >= len(images):
        return
    image = images[index]
    source.name = image.get("Name") or None
    pixels = next((e for e in image if _local(e.tag) == "Pixels"), None)
    if pixels is None:
        return
    for axis, attribute in (("x", "PhysicalSizeX"), ("y", "PhysicalSizeY"), ("z", "PhysicalSizeZ")):
        if pixels.get(attribute) is not None:
            _set_scale(source, axis, pixels.get(attribute), pixels.get(attribute + "Unit", "µm"), attribute)
    if pixels.get("TimeIncrement") is not None:
        _set_scale(source, "t", pixels.get("TimeIncrement"), pixels.get("TimeIncrementUnit", "s"), "TimeIncrement")
    channels = [e for e in pixels if _local(e.tag) == "Channel"]
    count = _channel_count(source)
    if count and len(channels) == count:
        names = [channel.get("Name") for channel in channels]
        if any(names):
            source.channel_names = [name or f"Channel {i}" for i, name in enumerate(names)]
        colours = [channel.get("Color") for channel in channels]
        if any(colour is not None for colour in colours):
            source.colors = [_ome_colour(colour, i, count) for i, colour in enumerate(colours)]
    elif channels and any(channel.get("Name") for channel in channels) and count != len(channels):
        source.dropped.append(f"the names of {len(channels)} channels (the series has {count or 1})")
    for element in image.iter():
        if _local(element.tag) == "Plane" and set(element.attrib) - {"TheZ", "TheC", "TheT"}:
            source.dropped.append("per-plane positions, times and exposures (OME Plane)")
            break
    others = sorted({_local(e.tag) for e in pixels} - {"Channel", "TiffData", "Plane", "BinData", "MetadataOnly"})
    source.dropped += [f"OME {name}" for name in others]


def _ome_colour(value: Any, index: int, count: int) -> str:
    if value is None:
        return "FFFFFF" if count == 1 else ("FF0000", "00FF00", "0000FF", "FF00FF", "00FFFF", "FFFF00")[index % 6]
    rgba = int(value) & 0xFFFFFFFF  # OME's signed 32-bit RGBA
    return f"{rgba >> 8:06X}"


def _channel_count(source: Source) -> int | None:
    return next((n for axis, n in zip(source.axes, source.shapes[0]) if axis["type"] == "channel"), None)


def _imagej_metadata(source: Source, tiff: Any, meta: dict[str, Any]) -> None:
    unit = meta.get("unit")
    page = tiff.pages[0]
    for axis, code in (("x", "XResolution"), ("y", "YResolution")):
        tag = page.tags.get(code)
        if tag is not None:
            numerator, denominator = tag.value
            if numerator:
                _set_scale(source, axis, denominator / numerator, unit, f"the pixel size along {axis}")
    if "spacing" in meta:
        _set_scale(source, "z", meta["spacing"], unit, "the z spacing")
    if "finterval" in meta:
        _set_scale(source, "t", meta["finterval"], "s", "the frame interval")
    count = _channel_count(source)
    labels = meta.get("Labels")
    if count and isinstance(labels, list) and len(labels) >= count:
        names = [str(label) for label in labels[:count]]
        if all(names) and len(set(names)) == count:
            source.channel_names = names
    elif labels:
        source.dropped.append("ImageJ slice labels")
    luts = meta.get("LUTs")
    if count and isinstance(luts, list) and len(luts) == count:
        source.colors = ["".join(f"{int(v):02X}" for v in np.asarray(lut)[:, -1]) for lut in luts]
        source.channel_names = source.channel_names or [f"Channel {i}" for i in range(count)]
    ranges = meta.get("Ranges")
    if count and isinstance(ranges, (list, tuple)) and len(ranges) == 2 * count:
        source.windows = [(float(ranges[2 * i]), float(ranges[2 * i + 1])) for i in range(count)]
        source.channel_names = source.channel_names or [f"Channel {i}" for i in range(count)]
    source.dropped += [f"ImageJ {key}" for key in sorted(set(meta) - _IMAGEJ_KEYS)]


def _resolution(source: Source, tiff: Any) -> None:
    page = tiff.pages[0]
    unit_tag = page.tags.get("ResolutionUnit")
    unit = int(unit_tag.value) if unit_tag is not None else 2
    for axis, code in (("x", "XResolution"), ("y", "YResolution")):
        tag = page.tags.get(code)
        if tag is None:
            continue
        numerator, denominator = tag.value
        if not numerator:
            continue
        per_unit = numerator / denominator
        if unit in (2, 3):
            size = (25400.0 if unit == 2 else 10000.0) / per_unit
            _set_scale(source, axis, size, "micrometer", f"the pixel size along {axis}")
        elif per_unit != 1:
            source.dropped.append("a resolution without a unit (an aspect ratio)")
            return


# ---- planes ----


class _PlaneStack:
    """Plane files of one shape as one array of shape (planes, *plane): a region of
    each plane read from its file (the last opened kept open)."""

    def __init__(self, paths: list[str], shape: tuple[int, ...], dtype: np.dtype[Any]) -> None:
        self.paths, self.shape, self.dtype = paths, shape, dtype
        self.ndim = len(shape)
        self._open: tuple[int, Any] | None = None

    def _plane(self, index: int) -> Any:
        if self._open is None or self._open[0] != index:
            self.close()
            self._open = (index, _open_plane(self.paths[index]))
        plane = self._open[1]
        if tuple(plane.shape) != self.shape[1:] or np.dtype(plane.dtype) != self.dtype:
            raise ValueError(
                f"{self.paths[index]}: a plane of shape {tuple(plane.shape)} {np.dtype(plane.dtype)}, unlike the "
                f"first plane's {self.shape[1:]} {self.dtype}"
            )
        return plane

    def __getitem__(self, key: tuple[slice, ...]) -> Any:
        first = range(*key[0].indices(self.shape[0]))
        return np.stack([np.asarray(self._plane(index)[key[1:]]) for index in first])

    def close(self) -> None:
        if self._open is not None:
            close = getattr(self._open[1], "close", None)
            if close is not None:
                close()
            self._open = None


class _Loaded:
    def __init__(self, pixels: Any) -> None:
        self.pixels, self.shape, self.dtype = pixels, pixels.shape, pixels.dtype

    def __getitem__(self, key: Any) -> Any:
        return self.pixels[key]


def _open_plane(path: str) -> Any:
    lower = path.lower()
    if lower.endswith((".tif", ".tiff")):
        try:
            return _tiff_plane(path)
        except (ValueError, OSError, MemoryError):
            raise
        except Exception as error:
            raise ValueError(f"{path}: not a readable TIFF file ({_said(error)})") from None
    if lower.endswith(".qor2"):
        from . import api

        return api.open(path)
    from .imagefile import load_image

    return _Loaded(load_image(path).pixels)


def _tiff_plane(path: str) -> _TiffLevel:
    import zarr

    tiff = _open_tiff(path)
    try:
        if not tiff.series:
            raise ValueError(f"{path}: not a readable TIFF file (it holds no image)")
        _check_extents(path, tiff.series[0], 0)
        return _TiffLevel(tiff, zarr.open_array(tiff.series[0].aszarr(level=0), mode="r"), path)
    except BaseException:
        tiff.close()
        raise


def _planes_source(paths: list[str], label: str, plane_axis: str) -> Source:
    for path in paths:
        if not os.path.isfile(path):
            raise FileNotFoundError(errno.ENOENT, f"no such plane file {path}", path)
    first = _open_plane(paths[0])
    try:
        shape, dtype = tuple(int(n) for n in first.shape), np.dtype(first.dtype)
    finally:
        close = getattr(first, "close", None)
        if close is not None:
            close()
    if len(shape) not in (2, 3):
        raise ValueError(
            f"{paths[0]}: a plane of shape {shape}; planes are (height, width) or (height, width, channels)"
        )
    axes = [{"name": plane_axis, "type": "time" if plane_axis == "t" else "space"},
            {"name": "y", "type": "space"}, {"name": "x", "type": "space"}]
    if len(shape) == 3:
        axes.append({"name": "c", "type": "channel"})
    stack_shape = (len(paths), *shape)
    return Source(("planes", tuple(paths), stack_shape, dtype.str), label, axes, [stack_shape], dtype)


# ---- .qor2 ----


def _qor2_source(path: str) -> Source:
    from . import api

    with api.open(path) as image:
        shapes = [tuple(level.shape) for level in image.levels]
        info = image.info
        dtype = image.dtype
    axes = [{"name": "y", "type": "space"}, {"name": "x", "type": "space"}]
    if len(shapes[0]) == 3:
        axes.append({"name": "c", "type": "channel"})
    source = Source(("qor2", path), path, axes, shapes, np.dtype(dtype))
    resolution = info.records.resolution
    if resolution is not None and resolution.unit in (2, 3):
        for axis, (numerator, denominator) in (("x", resolution.x), ("y", resolution.y)):
            if numerator:
                size = (25400.0 if resolution.unit == 2 else 10000.0) * denominator / numerator
                _set_scale(source, axis, size, "micrometer", f"the pixel size along {axis}")
    if info.metadata:
        source.dropped.append(f"its metadata ({len(info.metadata):,} bytes)")
    carried = [name for name in ("icc", "exif", "imagej", "geotiff", "text") if getattr(info.records, name)]
    source.dropped += [f"its {name} record" for name in carried]
    return source
