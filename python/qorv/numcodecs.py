"""The qorv codec for numcodecs (and so for zarr's 2-format arrays).

    import numcodecs
    codec = numcodecs.get_codec({"id": "qorv", "preset": "Balanced"})
    stored = codec.encode(chunk)           # uint8, uint16, int8 or int16 array
    chunk = codec.decode(stored).reshape(chunk.shape)

Installing qorv registers the codec id ``"qorv"`` through numcodecs' entry points;
importing this module registers it too. A chunk is stored as (Y, X) images with C
interleaved channels: ``channel_axis`` names the channels' axis (by default the last of
three or more axes when it holds at most 16 samples; None for none; 0 for C, Y, X chunks),
Y and X are the last two other axes, and leading axes of more than one plane store one
image per plane in one frame. A chunk with more than 16 channels or a side above 65,535
is refused when it is written. Needs the package's ``zarr`` extra (see the README).

A numcodecs codec must give back the bytes it was given, but a qorv container holds
sample values, not bytes; zarr's 2-format arrays hand the codec only the stored bytes
when they read. So the codec returns native byte order unless its ``dtype`` names
another (``Qorv(dtype=">u2")`` for a big-endian array), and refuses to store a chunk
whose byte order it could not give back; the same holds for the memory order of zarr's
Fortran-order arrays (``order="F"``). With ``dtype`` and ``shape`` (the array's chunk
shape) it also checks each stored chunk against them before decoding, as the zarr 3
codec always does. ``decode(buf, out=array)`` fills a typed ``out`` by value, in its
own byte order, after checking the container against it.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt
from numcodecs.abc import Codec
from numcodecs.compat import ensure_contiguous_ndarray_like
from numcodecs.registry import register_codec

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
from .api import DEFAULT_TILE_SIZE

__all__ = ["Qorv"]


class Qorv(Codec):  # type: ignore[misc]
    """Encodes uint8, uint16, int8 and int16 chunks as qorv containers (exactly the bytes
    ``qorv.encode`` writes for the chunk).

    ``preset``, ``lossless``, ``quality``, ``tile_size``, ``threads``, ``bit_depth`` and
    ``max_error`` are those of ``qorv.encode`` (``bit_depth=10`` for 10-bit samples in
    uint16 chunks; larger samples are then refused; ``max_error`` with
    ``preset="Dense"``, and in the configuration only then) and ``effort`` (with
    ``preset="Dense"``; in the configuration only when given). ``dtype`` (None, or the chunks' dtype such as
    ``">u2"``) is the dtype ``decode`` returns; chunks of another dtype, or of a
    non-native byte order while ``dtype`` is None, are refused by ``encode``.
    ``shape`` (None, or the chunks' shape) is the shape every chunk must have.
    ``order`` is the chunks' memory order: "C", or "F" (with ``shape``) for zarr arrays
    of Fortran order, whose chunks ``decode`` then returns in Fortran order; a chunk
    held in the other order is refused by ``encode``.
    ``channel_axis`` ("auto", None or an axis number) says which axis holds channels;
    an axis other than -1 needs ``shape``, since ``decode`` must put it back in place.
    ``decode`` returns the chunk's samples as a new array (or fills ``out``); damaged
    data, or a container that does not hold the expected samples, raises
    ``qorv.errors.DamagedDataError`` before it is decoded.

    Limitation: without ``dtype`` and ``shape`` (and without a typed ``out``) the codec
    knows nothing of the chunk expected. zarr-python 3 decodes a 2-format array's chunk from
    its bytes alone, with no output buffer and no array metadata, so such a codec bounds a
    chunk only by the 1 GiB limit of one decode, and a chunk that holds another shape is
    caught by zarr only after it is decoded (its reshape raises ``ValueError``). Give zarr 2
    arrays ``Qorv(dtype=..., shape=...)`` matching the array (docs/zarr-codec.md, "zarr 2
    arrays").
    """

    codec_id = "qorv"

    def __init__(
        self,
        preset: str = "Balanced",
        lossless: bool = True,
        quality: int | None = None,
        tile_size: int = DEFAULT_TILE_SIZE,
        threads: int = 0,
        bit_depth: int | None = None,
        dtype: Any = None,
        shape: Any = None,
        order: str = "C",
        channel_axis: Any = AUTO,
        max_error: int = 0,
        effort: int | None = None,
    ) -> None:
        self._options = chunk_options(preset, lossless, quality, tile_size, threads, bit_depth, max_error, effort)
        self._dtype = None if dtype is None else check_dtype(dtype)
        if self._dtype is not None:
            check_samples(self._options, self._dtype)
        if order not in ("C", "F"):
            raise ValueError(f"order must be 'C' or 'F', got {order!r}")
        if order == "F" and shape is None:
            raise ValueError("order='F' needs the chunks' shape: make the codec with Qorv(order='F', shape=...)")
        self._order = order
        self._channel_axis = check_channel_axis(channel_axis)
        self._shape = None if shape is None else _chunk_shape(shape, self._channel_axis)
        if self._channel_axis not in (AUTO, None, -1) and self._shape is None:
            raise ValueError(
                f"channel_axis={channel_axis} needs the chunks' shape to give chunks back in their order: "
                f"make the codec with Qorv(channel_axis={channel_axis}, shape=...)"
            )

    @property
    def dtype(self) -> np.dtype[Any] | None:
        return self._dtype

    @property
    def shape(self) -> tuple[int, ...] | None:
        return self._shape

    @property
    def channel_axis(self) -> Any:
        return self._channel_axis

    def __getattr__(self, name: str) -> Any:
        options = self.__dict__.get("_options")
        if options is not None and name in CHUNK_OPTIONS:
            return getattr(options, name)
        raise AttributeError(name)

    def encode(self, buf: npt.ArrayLike) -> bytes:
        chunk = np.asarray(buf)
        if self._shape is not None and chunk.shape != self._shape:
            raise ValueError(f"this codec stores chunks of shape {self._shape}, not {chunk.shape}")
        held = "F" if chunk.flags.f_contiguous and not chunk.flags.c_contiguous else "C"
        if self._order == "F" and not chunk.flags.f_contiguous or self._order == "C" and held == "F":
            raise ValueError(
                f"this codec returns chunks in {self._order} order, so a chunk held in the other order would read "
                f"back with its samples moved: make the codec with Qorv(order={held!r}, shape={chunk.shape})"
            )
        wanted = self._dtype or chunk.dtype.newbyteorder("=")
        if chunk.dtype.kind in "ui" and chunk.dtype != wanted:
            raise TypeError(
                f"this codec returns {wanted.str} samples, so a chunk of {chunk.dtype.str} would not read back "
                f"as written (zarr reads the returned bytes as the array's dtype): make the codec with "
                f"Qorv(dtype={chunk.dtype.str!r})"
            )
        return encode_chunk(chunk, self._options, self._channel_axis)

    def decode(self, buf: Any, out: Any = None) -> Any:
        threads = self._options.threads
        if out is None:
            pixels = decode_chunk(
                buf, shape=self._shape, dtype=self._dtype, threads=threads, channel_axis=self._channel_axis
            )
            return np.asfortranarray(pixels) if self._order == "F" else pixels
        if isinstance(out, np.ndarray) and not (out.ndim <= 1 and out.dtype == np.uint8):
            # Typed samples: the container must hold exactly them (a flat out, only as many).
            check_dtype(out.dtype)
            shape = out.shape if out.ndim >= 2 else None
            pixels = decode_chunk(
                buf, shape=shape, dtype=out.dtype, nbytes=out.nbytes, threads=threads, channel_axis=self._channel_axis
            )
            out[...] = pixels.reshape(out.shape)
            return out
        # Raw bytes: as many as the container holds, in the codec's byte and memory order.
        target = ensure_contiguous_ndarray_like(out).reshape(-1).view(np.uint8)
        pixels = decode_chunk(
            buf,
            shape=self._shape,
            dtype=self._dtype,
            nbytes=target.nbytes,
            threads=threads,
            channel_axis=self._channel_axis,
        )
        target[:] = np.ravel(pixels, order=self._order).view(np.uint8)
        return out

    def get_config(self) -> dict[str, Any]:
        config = {"id": self.codec_id, **chunk_config(self._options)}
        if self._dtype is not None:
            config["dtype"] = self._dtype.str
        if self._shape is not None:
            config["shape"] = list(self._shape)
        if self._order != "C":
            config["order"] = self._order
        if self._channel_axis != AUTO:
            config["channel_axis"] = self._channel_axis
        return config

    @classmethod
    def from_config(cls, config: dict[str, Any]) -> Qorv:
        """The codec of a configuration, with or without its ``"id"``."""
        options = {name: value for name, value in config.items() if name != "id"}
        return cls(**options)

    def __repr__(self) -> str:
        settings = ", ".join(f"{name}={value!r}" for name, value in self.get_config().items() if name != "id")
        return f"Qorv({settings})"


def _chunk_shape(shape: Any, channel_axis: Any) -> tuple[int, ...]:
    try:
        values = tuple(shape)
    except TypeError:
        values = ()
    if not values or not all(isinstance(n, (int, np.integer)) and not isinstance(n, bool) and n > 0 for n in values):
        raise ValueError(f"shape must be a tuple of positive integers, got {shape!r}")
    result = tuple(int(n) for n in values)
    plane_layout(result, channel_axis)  # a shape no chunk can be stored in is refused now
    return result


register_codec(Qorv)
