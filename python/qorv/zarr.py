"""The qorv codec for zarr 3 arrays.

    import zarr
    from qorv.zarr import QorvCodec

    array = zarr.create_array("scan.zarr", shape=(8192, 8192), chunks=(512, 512), dtype="uint16",
                              serializer=QorvCodec(preset="Balanced"), compressors=None)

zarr takes only its own codec classes as an array's serializer, so this is a zarr array-to-
bytes codec (named ``"qorv"`` in the array's metadata). Installing qorv registers it
through zarr's ``zarr.codecs`` entry point, so any process with qorv installed reads such
arrays after a plain ``import zarr``; importing this module registers it too. Chunks are
laid out as in ``qorv.numcodecs`` (which serves zarr's 2-format arrays as a compressor);
each chunk is encoded and decoded on a worker thread, off zarr's event loop. Needs the
package's ``zarr`` extra (see the README).
"""

from __future__ import annotations

import asyncio
import sys
from dataclasses import dataclass
from types import FrameType
from typing import TYPE_CHECKING, Any

import numpy as np
from zarr.abc.codec import ArrayBytesCodec
from zarr.core.common import parse_named_configuration
from zarr.registry import register_codec

from . import _ome
from ._chunks import (
    AUTO,
    CHUNK_OPTIONS,
    check_channel_axis,
    check_dtype,
    check_samples,
    chunk_config,
    chunk_options,
    decode_chunk,
    encode_chunk,
    plane_layout,
)
from ._format import MAX_CHANNELS
from ._options import EncodeOptions
from ._pyramid import level_shapes
from .api import DEFAULT_TILE_SIZE

if TYPE_CHECKING:
    from typing import Self

    from zarr.core.array_spec import ArraySpec
    from zarr.core.buffer import Buffer, NDBuffer
    from zarr.core.chunk_grids import ChunkGrid
    from zarr.core.dtype.wrapper import TBaseDType, TBaseScalar, ZDType

__all__ = ["QorvCodec", "write_ome_zarr"]

NAME = "qorv"


@dataclass(frozen=True)
class QorvCodec(ArrayBytesCodec):  # type: ignore[misc]
    """Stores each chunk of a uint8, uint16, int8 or int16 array as one qorv container.

    Options are those of ``qorv.encode``: ``preset``, ``lossless``, ``quality``,
    ``tile_size``, ``threads`` (per chunk; zarr already runs chunks side by side),
    ``bit_depth`` (10 for 10-bit samples in uint16 arrays), ``max_error`` (with
    ``preset="Dense"``; in the configuration only then) and ``effort`` (with
    ``preset="Dense"``; in the configuration only when given). Arrays of either byte order
    read back as written. ``channel_axis`` says which axis of a chunk holds channels:
    "auto" (the default: the last of three or more axes when it holds at most 16), None
    for none, or an axis (0 for OME-Zarr's C, Y, X chunks); leading axes beyond the
    image's store one image per plane. A chunk shape that cannot be stored is refused
    when the array is created. A damaged chunk, or one whose container holds another shape,
    channel count or sample size than the array's chunks, raises
    ``qorv.errors.DamagedDataError`` before it is decoded.
    """

    is_fixed_size = False

    preset: str
    lossless: bool
    quality: int | None
    tile_size: int
    threads: int
    bit_depth: int | None
    max_error: int
    effort: int | None
    channel_axis: Any

    def __init__(
        self,
        *,
        preset: str = "Balanced",
        lossless: bool = True,
        quality: int | None = None,
        tile_size: int = DEFAULT_TILE_SIZE,
        threads: int = 0,
        bit_depth: int | None = None,
        channel_axis: Any = AUTO,
        max_error: int = 0,
        effort: int | None = None,
    ) -> None:
        options = chunk_options(preset, lossless, quality, tile_size, threads, bit_depth, max_error, effort)
        for name in CHUNK_OPTIONS:
            object.__setattr__(self, name, getattr(options, name))
        object.__setattr__(self, "channel_axis", check_channel_axis(channel_axis))

    @property
    def _options(self) -> EncodeOptions:
        return EncodeOptions(**{name: getattr(self, name) for name in CHUNK_OPTIONS})

    @classmethod
    def from_dict(cls, data: dict[str, Any]) -> Self:
        _, configuration = parse_named_configuration(data, NAME, require_configuration=False)
        return cls(**(configuration or {}))

    def to_dict(self) -> dict[str, Any]:
        configuration = chunk_config(self._options)
        if self.channel_axis != AUTO:
            configuration["channel_axis"] = self.channel_axis
        return {"name": NAME, "configuration": configuration}

    def validate(
        self,
        *,
        shape: tuple[int, ...],
        dtype: ZDType[TBaseDType, TBaseScalar],
        chunk_grid: ChunkGrid,
    ) -> None:
        check_samples(self._options, check_dtype(dtype.to_native_dtype()))
        chunk_shape = getattr(chunk_grid, "chunk_shape", None)
        if chunk_shape is not None:
            plane_layout(tuple(chunk_shape), self.channel_axis)

    def evolve_from_array_spec(self, array_spec: ArraySpec) -> Self:
        """Refuses, when a sharded array is made, inner chunks the codec cannot store.

        zarr calls this with the inner chunks' shape for the codec inside a sharded array
        (whose ``validate`` zarr never calls), but with the whole array's shape for an
        array's own codec, whose chunks ``validate`` checks: a shape that no chunk could
        have is refused only when the caller is the sharding codec, so arrays larger than a
        chunk may be (wider than 65,535, or with more channels than one chunk holds)."""
        try:
            plane_layout(tuple(array_spec.shape), self.channel_axis)
        except ValueError:
            if _called_by_sharding():
                raise
        return self

    # zarr passes each chunk with its description (shape, data type, buffer prototype).

    async def _encode_single(self, chunk_array: NDBuffer, chunk_info: Any) -> Buffer | None:
        data = await asyncio.to_thread(encode_chunk, chunk_array.as_numpy_array(), self._options, self.channel_axis)
        return chunk_info.prototype.buffer.from_bytes(data)

    async def _decode_single(self, chunk_bytes: Buffer, chunk_info: Any) -> NDBuffer:
        pixels = await asyncio.to_thread(
            decode_chunk,
            chunk_bytes.as_numpy_array(),
            shape=tuple(chunk_info.shape),
            dtype=chunk_info.dtype.to_native_dtype(),
            threads=self.threads,
            channel_axis=self.channel_axis,
        )
        return chunk_info.prototype.nd_buffer.from_ndarray_like(pixels)

    def compute_encoded_size(self, input_byte_length: int, chunk_info: Any) -> int:
        raise NotImplementedError("qorv chunks vary in size")


def _called_by_sharding() -> bool:
    """Whether ``evolve_from_array_spec`` was called by zarr's sharding codec (directly or
    through the generator expression it loops with)."""
    from zarr.codecs.sharding import ShardingCodec

    frame: FrameType | None = sys._getframe(2)
    for _ in range(2):
        if frame is None:
            return False
        if isinstance(frame.f_locals.get("self"), ShardingCodec):
            return True
        frame = frame.f_back
    return False


register_codec(NAME, QorvCodec)


def write_ome_zarr(
    store: Any,
    image: Any,
    *,
    levels: int | str | None = _ome.AUTO,
    axes: Any = None,
    chunks: Any = None,
    shards: Any = None,
    scale: Any = None,
    name: str | None = None,
    channel_names: Any = None,
    colors: Any = None,
    omero: Any = None,
    overwrite: bool = False,
    storage_options: dict[str, Any] | None = None,
    **codec_options: Any,
) -> Any:
    """Writes ``image`` as an OME-Zarr 0.5 multiscale image (a zarr 3 group) and returns
    the group.

    ``store``: anything ``zarr.open_group`` takes (a path, an fsspec URL with
    ``storage_options``, a zarr store); an existing group there is refused unless
    ``overwrite=True``. ``image``: a numpy array, a lazy
    ``qorv.open`` image, a dask or zarr array — anything with ``shape``, ``dtype`` and numpy
    slicing — of uint8, uint16, int8 or int16 samples, of 2 to 5 axes; it is read one band
    of chunk (or shard) rows at a time.

    ``axes`` names the image's axes in its own order: a string of letters (``"yx"``,
    ``"cyx"``, ``"zyx"``, ``"tczyx"``, ``"yxc"`` for a qorv colour image), or a sequence of
    names or of dicts ``{"name", "type", "unit"}`` (the type of t, c, z, y and x is known;
    units such as "micrometer" are written as given). Default: "yx" for 2-D images, "yxc" for
    a 3-D qorv image; other images must say. The arrays store the axes in OME-NGFF's order
    — time, then channel (or one axis of another type), then space — so an image given as
    "yxc" is stored as (c, y, x). The last two space axes are Y and X, the axes the levels
    halve.

    ``levels``: ``"auto"`` (default) adds levels until one fits in a single chunk, an integer
    N adds N levels (0 or None: the full image only). ``chunks``: one integer (the Y and X
    side), a sequence with one size per axis in the order of ``axes``, or a dict of sizes by
    axis name; unnamed axes take the defaults: 512 for Y and X, all channels when there are
    at most 16 (else 1), 1 for the rest. Each level's chunks are these, cut to its size.
    ``shards`` (default None: none) groups chunks into shards, one file each: given like
    ``chunks``, each a whole number of chunks along its axis (unnamed axes: one chunk).
    ``scale``: the physical size of a full-resolution pixel along each axis (a sequence in
    the order of ``axes`` or a dict by name; default 1). Level k gets Y and X scales 2^k
    times as large and the translation of half a pixel of its own minus half a pixel of the
    full image, so every level's pixel centres land where the box it averages lies.
    ``name`` is the multiscale's name. ``channel_names`` and ``colors`` (one per channel:
    "RRGGBB", "#RRGGBB" or (r, g, b)) describe the channel axis in an ``omero`` block;
    ``omero`` gives that block whole instead. The remaining keywords are
    ``qorv.zarr.QorvCodec``'s options (``preset``, ``lossless``, ``quality``,
    ``tile_size``, ``threads``, ``bit_depth``); the channel axis is set here: the stored C
    axis when a chunk holds at most 16 channels, else none (each channel is then a plane of
    its own).

    The group's ``ome`` attributes are written last, after every level, so a write that
    fails part way leaves no group that looks like a complete image.
    """
    source = image if hasattr(image, "shape") and hasattr(image, "dtype") else np.asarray(image)
    shape = tuple(int(n) for n in source.shape)
    given = _ome.parse_axes(axes, source, len(shape))
    layout = plan_image(shape, source.dtype, given, chunks, shards, codec_options)
    count = _ome.level_count(levels, *layout.shape[-2:], *layout.chunks[-2:])
    sides = [layout.shape[-2:], *level_shapes(*layout.shape[-2:], count)]
    scales = _ome.per_axis("scale", scale, given, 1.0, number=True)
    attributes = _attributes(layout, given, scales, name, channel_names, colors, omero, len(sides))
    root, arrays = create_levels(store, layout, sides, overwrite, storage_options)
    _ome.write_levels(source, layout.order, arrays)
    root.attrs["ome"] = attributes
    return root


@dataclass(frozen=True)
class ImageLayout:
    """How an image is stored: its axes in stored order, shape, chunks, shards and codec."""

    order: list[int]
    axes: list[_ome.Axis]
    shape: tuple[int, ...]
    chunks: tuple[int, ...]
    shards: tuple[int, ...] | None
    dtype: np.dtype[Any]
    codec: QorvCodec

    @property
    def channel_count(self) -> int | None:
        return next((n for axis, n in zip(self.axes, self.shape) if axis.type == "channel"), None)


def plan_image(
    shape: tuple[int, ...], dtype: Any, given: list[_ome.Axis], chunks: Any, shards: Any, codec_options: dict[str, Any]
) -> ImageLayout:
    """Checks an image's axes, chunks, shards and codec options; refuses what cannot be
    stored before anything is made."""
    dtype = check_dtype(dtype)
    order = _ome.ome_order(given)
    stored_axes = [given[i] for i in order]
    stored_shape = tuple(shape[i] for i in order)
    if 0 in shape:
        raise ValueError(f"cannot write an empty image of shape {shape}")
    stored_chunks = _ome.chunk_sizes(chunks, given, shape, order)
    stored_shards = _ome.shard_sizes(shards, given, shape, order, stored_chunks)
    if "channel_axis" in codec_options:
        raise TypeError("write_ome_zarr sets the codec's channel_axis itself, from the axes")
    channel = next((i for i, axis in enumerate(stored_axes) if axis.type == "channel"), None)
    channel_axis = channel if channel is not None and stored_chunks[channel] <= MAX_CHANNELS else None
    codec = QorvCodec(channel_axis=channel_axis, **codec_options)
    plane_layout(stored_chunks, channel_axis)  # chunks the codec cannot store are refused before anything is made
    return ImageLayout(order, stored_axes, stored_shape, stored_chunks, stored_shards, dtype, codec)


def _attributes(
    layout: ImageLayout, given: list[_ome.Axis], scales: list[Any], name: Any, channel_names: Any, colors: Any,
    omero: Any, count: int, factors: Any = None, metadata: Any = None, windows: Any = None,
) -> dict[str, Any]:
    if name is not None and not isinstance(name, str):
        raise TypeError(f"name must be a string or None, got {name!r}")
    block = _ome.omero_block(channel_names, colors, omero, layout.channel_count, layout.dtype, windows)
    stored_scales = [float(scales[i]) for i in layout.order]
    attributes: dict[str, Any] = {
        "version": _ome.OME_VERSION,
        "multiscales": [_ome.multiscale(name, layout.axes, stored_scales, count, factors, metadata)],
    }
    if block is not None:
        attributes["omero"] = block
    return attributes


def create_levels(
    store: Any, layout: ImageLayout, sides: list[tuple[int, int]], overwrite: Any, storage_options: Any
) -> tuple[Any, list[Any]]:
    """A new group holding one empty array per level (``sides``: each level's height and
    width), "0" the image itself."""
    import zarr

    if not isinstance(overwrite, bool):
        raise TypeError(f"overwrite must be True or False, got {overwrite!r}")
    root = zarr.open_group(store, mode="w" if overwrite else "w-", zarr_format=3, storage_options=storage_options)
    arrays = []
    for number, (height, width) in enumerate(sides):
        level_shape = (*layout.shape[:-2], height, width)
        chunks = tuple(min(c, n) for c, n in zip(layout.chunks, level_shape))
        shards = None if layout.shards is None else _ome.level_block(layout.shards, layout.chunks, level_shape)
        arrays.append(
            root.create_array(
                str(number),
                shape=level_shape,
                chunks=chunks,
                shards=shards,
                dtype=layout.dtype,
                serializer=layout.codec,
                compressors=None,
                fill_value=0,
                dimension_names=[axis.name for axis in layout.axes],
            )
        )
    return root, arrays
