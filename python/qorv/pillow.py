"""Pillow plugin: ``Image.open("x.qor2")`` and ``image.save("x.qor2", ...)``.

Registered on ``import qorv`` when Pillow is installed (importing this module does
the same). Pillow holds 8-bit images of modes L, LA, RGB and RGBA and 16-bit grey
images of mode I;16, so those are the containers it can open and save; other
containers (more channels, 16-bit colour) are read with ``qorv.read``.

Saving takes the options of ``qorv.encode``::

    image.save("x.qor2", lossless=False, quality=8, preset="Fast", tile_size=128)

Opened images carry ``info["bit_depth"]``, ``info["lossless"]``,
``info["tile_size"]`` and ``info["metadata"]``. ``crop`` on an image not yet loaded
reads and decodes only the tiles under the box. ``load()`` decodes a band of tile
rows at a time into Pillow's image, so it holds little more than the image itself.
``image.verify()`` checks every tile's stored bytes against its checksum (each
range that tiles share once) without decoding.

Damage found by ``load()``, ``crop()`` or ``verify()`` raises the same exception,
``DamagedFileError``: an ``OSError``, as Pillow's own formats raise, and a
``qorv.DamagedDataError`` (so a ``ValueError``), as qorv raises, naming the damaged
tile (``tile``, ``x``, ``y``) when one tile is to blame.
"""

from __future__ import annotations

import os
from typing import IO, Any

import numpy as np
from PIL import Image, ImageFile

from . import _index, _lazy, api
from ._format import FLAG_LOSSLESS, HEADER, SIGNATURE
from .errors import DamagedDataError

# load() decodes bands of whole tile rows of about this many bytes.
BAND_BYTES = 16 << 20

FORMAT = "QOR2"
EXTENSION = ".qor2"
MIME = "image/x-qor2"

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


class DamagedFileError(DamagedDataError, OSError):
    """A damaged container met through Pillow: an ``OSError`` by Pillow's convention
    and a ``qorv.DamagedDataError`` by qorv's."""


def _damaged_file(error: DamagedDataError) -> DamagedFileError:
    return DamagedFileError(str(error), tile=error.tile, x=error.x, y=error.y)


def _accept(prefix: bytes) -> bool:
    return prefix[: len(SIGNATURE)] == SIGNATURE


class QorvImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = "QORV v2 tiled image"

    def _open(self) -> None:
        assert self.fp is not None
        header = _index.parse_header(self.fp.read(HEADER.size))
        if header is None:
            raise SyntaxError("not a QOR2 container")
        _magic, _version, flags, bit_depth, channels, width, height, tile_size, metadata_size, _count = header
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
            bit_depth=bit_depth, lossless=bool(flags & FLAG_LOSSLESS), tile_size=tile_size, metadata=metadata
        )
        self.tile = [ImageFile._Tile("qorv", (0, 0, width, height), 0, None)]

    def crop(self, box: tuple[float, float, float, float] | None = None) -> Image.Image:
        """Pillow's crop, except that before ``load()`` a box inside the image reads and
        decodes only the tiles under it (Pillow's own crop decodes the whole image)."""
        if box is None or not self.tile or self.fp is None or box[2] < box[0] or box[3] < box[1]:
            return super().crop(box)
        left, top, right, bottom = map(int, map(round, box))
        width, height = self.size
        if not (0 <= left < right <= width and 0 <= top < bottom <= height) or (right - left, bottom - top) == (
            width,
            height,
        ):
            return super().crop(box)
        Image._decompression_bomb_check((right - left, bottom - top))
        self.fp.seek(0)
        source = _index.FileSource(self.fp)
        try:
            index = self.__dict__.get("_qorv_index")
            if index is None:
                index = self._qorv_index = _index.read_index(source)
            pixels = _lazy.read_region(source, index, (left, top, right - left, bottom - top))
        except DamagedDataError as error:
            raise _damaged_file(error) from None
        region = Image.frombytes(self.mode, (right - left, bottom - top), pixels)
        return self._new(region.im)

    def verify(self) -> None:
        """Checks the header, the index and every tile's stored bytes as a decode does
        before decoding them (checksum, frames, sizes; each range that tiles share
        once), decoding nothing; raises ``DamagedFileError`` (an ``OSError``) naming a
        damaged tile. As with every Pillow format, the image must be opened again to be
        loaded afterwards."""
        assert self.fp is not None
        self.fp.seek(0)
        try:
            api._verify_buffer(self.fp.read())
        except DamagedDataError as error:
            raise _damaged_file(error) from None
        super().verify()


class QorvDecoder(ImageFile.PyDecoder):
    """Decodes the container a band of tile rows at a time (tiles run on native
    threads), each band handed to Pillow's image as it is done."""

    _pulls_fd = True

    def decode(self, buffer: Any) -> tuple[int, int]:
        assert self.fd is not None and self.im is not None
        self.fd.seek(0)
        source = _index.FileSource(self.fd)
        raw = Image._getdecoder(self.mode, "raw", self.mode, ())
        raw.setimage(self.im, self.state.extents())
        try:
            index = _index.read_index(source)
            row_bytes = index.width * index.channels * (1 if index.bit_depth == 8 else 2)
            rows = max(1, BAND_BYTES // (row_bytes * index.tile_size)) * index.tile_size
            for top in range(0, index.height, rows):
                band = _lazy.read_region(source, index, (0, top, index.width, min(rows, index.height - top)))
                raw.decode(band)
                del band  # gone before the next band is decoded
        except DamagedDataError as error:
            raise _damaged_file(error) from None
        finally:
            raw.cleanup()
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
