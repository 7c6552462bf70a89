"""
Private decoder of the qorv package; use qorv.decode and qorv.read.
"""
from __future__ import annotations
import typing
import typing_extensions
__all__: list[str] = ['decode_image']
def decode_image(data: typing_extensions.Buffer, roi: typing.Any = None, threads: typing.SupportsInt | typing.SupportsIndex = 0, token: typing.Any = None) -> dict:
    ...
