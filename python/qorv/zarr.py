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

from zarr.abc.codec import ArrayBytesCodec
from zarr.core.common import parse_named_configuration
from zarr.registry import register_codec

from ._chunks import AUTO, ChunkOptions, check_channel_axis, check_dtype, decode_chunk, encode_chunk, plane_layout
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
    ``bit_depth`` (10 for 10-bit samples in uint16 arrays) and ``max_error`` (with
    ``preset="Dense"``; in the configuration only then). Arrays of either byte order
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
    ) -> None:
        options = ChunkOptions(preset, lossless, quality, tile_size, threads, bit_depth, max_error)
        for name in ChunkOptions.__dataclass_fields__:
            object.__setattr__(self, name, getattr(options, name))
        object.__setattr__(self, "channel_axis", check_channel_axis(channel_axis))

    @property
    def _options(self) -> ChunkOptions:
        return ChunkOptions(**{name: getattr(self, name) for name in ChunkOptions.__dataclass_fields__})

    @classmethod
    def from_dict(cls, data: dict[str, Any]) -> Self:
        _, configuration = parse_named_configuration(data, NAME, require_configuration=False)
        return cls(**(configuration or {}))

    def to_dict(self) -> dict[str, Any]:
        configuration = self._options.config()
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
        native = check_dtype(dtype.to_native_dtype())
        if self.bit_depth is not None and (self.bit_depth == 8) != (native.itemsize == 1):
            raise ValueError(f"bit_depth {self.bit_depth} does not match an array of {native}")
        self._options.check_samples(native)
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

from ._ome import write_ome_zarr  # noqa: E402  (OME-Zarr images of arrays that use the codec)
