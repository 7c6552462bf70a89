"""Pillow plugin: ``Image.open("x.qor2")`` and ``image.save("x.qor2", ...)``.

Registered on ``import qorv`` when Pillow is installed (importing this module does
the same). Pillow holds 8-bit images of modes L, LA, RGB and RGBA and 16-bit grey
images of mode I;16, so those are the containers it can open and save; other
containers (more channels, 16-bit colour) are read with ``qorv.read``.

Saving takes the options of ``qorv.encode``::

    image.save("x.qor2", lossless=False, quality=8, preset="Fast", tile_size=128)

Opened images carry ``info["bit_depth"]``, ``info["lossless"]``,
``info["tile_size"]`` and ``info["metadata"]``.
"""

from __future__ import annotations

import os
import struct
from typing import IO, Any

import numpy as np
from PIL import Image, ImageFile

from . import api

FORMAT = "QOR2"
EXTENSION = ".qor2"
MIME = "image/x-qor2"

# magic, version, flags, bit depth, channels, width, height, tile size,
# metadata size, tile count: the fixed container header.
_HEADER = struct.Struct("<4sBBBBIIHII")
_MAGIC = b"QOR2\x02"

# (channels, bit depth) -> Pillow mode; 10-bit samples travel in I;16.
_MODES = {
    (1, 8): "L",
    (2, 8): "LA",
    (3, 8): "RGB",
    (4, 8): "RGBA",
    (1, 10): "I;16",
    (1, 16): "I;16",
}
_SAVE_OPTIONS = ("lossless", "quality", "preset", "codec", "tile_size", "bit_depth", "threads", "metadata")


def _accept(prefix: bytes) -> bool:
    return prefix[:5] == _MAGIC


class QorvImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = "QORV v2 tiled image"

    def _open(self) -> None:
        assert self.fp is not None
        header = self.fp.read(_HEADER.size)
        if len(header) < _HEADER.size or not _accept(header):
            raise SyntaxError("not a QOR2 container")
        _magic, _version, flags, bit_depth, channels, width, height, tile_size, metadata_size, _count = (
            _HEADER.unpack(header)
        )
        mode = _MODES.get((channels, bit_depth))
        if mode is None:
            raise OSError(
                f"Pillow cannot hold a QOR2 image of {channels} channels at bit depth {bit_depth} "
                "(it opens modes L, LA, RGB, RGBA and I;16); use qorv.read() instead"
            )
        # The claimed length is checked against the file before anything of that size is read.
        start = self.fp.tell()
        self.fp.seek(0, os.SEEK_END)
        end = self.fp.tell()
        self.fp.seek(start)
        if metadata_size > end - start:
            raise SyntaxError("truncated QOR2 container")
        metadata = self.fp.read(metadata_size)
        if len(metadata) != metadata_size:
            raise SyntaxError("truncated QOR2 container")
        self._mode = mode
        self._size = (width, height)
        self.info.update(
            bit_depth=bit_depth, lossless=bool(flags & 1), tile_size=tile_size, metadata=metadata
        )
        self.tile = [ImageFile._Tile("qorv", (0, 0, width, height), 0, None)]


class QorvDecoder(ImageFile.PyDecoder):
    """Decodes the whole container in one call (tiles run on native threads)."""

    _pulls_fd = True

    def decode(self, buffer: Any) -> tuple[int, int]:
        assert self.fd is not None
        self.fd.seek(0)
        pixels = api.decode(self.fd.read())
        self.set_as_raw(pixels.tobytes(), self.mode)
        return -1, 0


def _pixels(image: Image.Image) -> np.ndarray[Any, Any]:
    if image.mode in ("L", "LA", "RGB", "RGBA", "I;16"):
        return np.asarray(image)
    if image.mode in ("I;16L", "I;16B", "I"):
        array = np.asarray(image)
        if array.size and (int(array.min()) < 0 or int(array.max()) > 65535):
            raise OSError(f"cannot write mode {image.mode} as QOR2: samples outside 0..65535")
        return array.astype(np.uint16)
    raise OSError(f"cannot write mode {image.mode} as QOR2 (modes L, LA, RGB, RGBA and I;16)")


def _save(image: Image.Image, fp: IO[bytes], filename: str | bytes) -> None:
    options = {name: image.encoderinfo[name] for name in _SAVE_OPTIONS if name in image.encoderinfo}
    fp.write(api.encode(_pixels(image), **options))


Image.register_decoder("qorv", QorvDecoder)
Image.register_open(FORMAT, QorvImageFile, _accept)
Image.register_save(FORMAT, _save)
Image.register_extension(FORMAT, EXTENSION)
Image.register_mime(FORMAT, MIME)
