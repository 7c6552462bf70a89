"""
Private native module of the qorv package; use qorv.decode, qorv.read and qorv.encode.
"""
from __future__ import annotations
import typing
import typing_extensions
__all__: list[str] = ['NativeError', 'TileDamageError', 'decode_image', 'encode', 'encode_dense', 'verify_tiles']
class NativeError(ValueError):
    """
    A failure the codec reported: attribute kind (invalid_argument, corrupt_data, resource_limit, cancelled, system_failure or internal).
    """
class TileDamageError(NativeError):
    """
    A tile's stored bytes failed: a NativeError with attributes tile (its index), x, y, width, height and mode.
    """
def decode_image(data: typing_extensions.Buffer, roi: typing.Any = None, threads: typing.SupportsInt | typing.SupportsIndex = 0, token: typing.Any = None, out: typing.Any = None) -> dict:
    ...
def encode(pixels: typing_extensions.Buffer, width: typing.SupportsInt | typing.SupportsIndex, height: typing.SupportsInt | typing.SupportsIndex, channels: typing.SupportsInt | typing.SupportsIndex, bit_depth: typing.SupportsInt | typing.SupportsIndex, quality: typing.SupportsInt | typing.SupportsIndex = 10, lossless: bool = True, preset: str = 'Balanced', codec: str = 'auto', tile_size: typing.SupportsInt | typing.SupportsIndex = 256, threads: typing.SupportsInt | typing.SupportsIndex = 0, metadata: bytes = b'', token: typing.Any = None, dense: bool = False, max_error: typing.SupportsInt | typing.SupportsIndex = 0, effort: typing.SupportsInt | typing.SupportsIndex = 2, signed_samples: bool = False, trailer: bytes = b'') -> tuple:
    ...
def encode_dense(pixels: typing_extensions.Buffer, width: typing.SupportsInt | typing.SupportsIndex, height: typing.SupportsInt | typing.SupportsIndex, channels: typing.SupportsInt | typing.SupportsIndex, bit_depth: typing.SupportsInt | typing.SupportsIndex, max_error: typing.SupportsInt | typing.SupportsIndex = 0, tile_size: typing.SupportsInt | typing.SupportsIndex = 256, threads: typing.SupportsInt | typing.SupportsIndex = 0, metadata: bytes = b'', token: typing.Any = None, effort: typing.SupportsInt | typing.SupportsIndex = 2) -> tuple:
    ...
def verify_tiles(data: typing_extensions.Buffer, threads: typing.SupportsInt | typing.SupportsIndex = 0, token: typing.Any = None) -> None:
    ...
