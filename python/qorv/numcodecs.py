"""The qorv codec for numcodecs (and so for zarr's 2-format arrays).

    import numcodecs
    codec = numcodecs.get_codec({"id": "qorv", "preset": "Balanced"})
    stored = codec.encode(chunk)           # uint8 or uint16 array
    chunk = codec.decode(stored).reshape(chunk.shape)

Installing qorv registers the codec id ``"qorv"`` through numcodecs' entry points;
importing this module registers it too. Chunks of shape (Y, X) are one channel, (Y, X, C)
with C <= 16 are C interleaved channels, any other shape is stored as one channel of
(product of the leading axes, last axis); a side above 65,535 is refused. Needs
``pip install 'qorv[zarr]'``.
"""

from __future__ import annotations

from typing import Any

import numpy.typing as npt
from numcodecs.abc import Codec
from numcodecs.compat import ndarray_copy
from numcodecs.registry import register_codec

from ._chunks import ChunkOptions, decode_chunk, encode_chunk
from .api import DEFAULT_TILE_SIZE

__all__ = ["Qorv"]


class Qorv(Codec):  # type: ignore[misc]
    """Encodes uint8 and uint16 chunks as qorv containers.

    ``preset``, ``lossless``, ``quality``, ``tile_size``, ``threads`` and ``bit_depth``
    are those of ``qorv.encode`` (``bit_depth=10`` for 10-bit samples in uint16 chunks;
    larger samples are then refused). ``decode`` returns the chunk's samples as a new
    array (or fills ``out``); damaged data raises ``qorv.errors.DamagedDataError``.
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
    ) -> None:
        self._options = ChunkOptions(preset, lossless, quality, tile_size, threads, bit_depth)

    def __getattr__(self, name: str) -> Any:
        options = self.__dict__.get("_options")
        if options is not None and name in options.config():
            return getattr(options, name)
        raise AttributeError(name)

    def encode(self, buf: npt.ArrayLike) -> bytes:
        return encode_chunk(buf, self._options)

    def decode(self, buf: Any, out: Any = None) -> Any:
        return ndarray_copy(decode_chunk(buf, self._options.threads), out)

    def get_config(self) -> dict[str, Any]:
        return {"id": self.codec_id, **self._options.config()}

    @classmethod
    def from_config(cls, config: dict[str, Any]) -> Qorv:
        """The codec of a configuration, with or without its ``"id"``."""
        options = {name: value for name, value in config.items() if name != "id"}
        return cls(**options)

    def __repr__(self) -> str:
        settings = ", ".join(f"{name}={value!r}" for name, value in self._options.config().items())
        return f"Qorv({settings})"


register_codec(Qorv)
