"""
Private decoder of the qorv package; use qorv.decode and qorv.read.
"""
from __future__ import annotations
import typing
import typing_extensions
__all__: list[str] = ['TileDamageError', 'decode_image', 'verify_tiles']
class TileDamageError(ValueError):
    """
    A tile's stored bytes failed: attributes tile (its index), x, y, width, height and mode.
    """
def decode_image(data: typing_extensions.Buffer, roi: typing.Any = None, threads: typing.SupportsInt | typing.SupportsIndex = 0, token: typing.Any = None, out: typing.Any = None) -> dict:
    ...
def verify_tiles(data: typing_extensions.Buffer, threads: typing.SupportsInt | typing.SupportsIndex = 0, token: typing.Any = None) -> None:
    ...
