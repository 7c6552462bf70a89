"""Pillow plugin: ``Image.open("x.qor2")`` and ``image.save("x.qor2", ...)``.

Registered on ``import qorv`` when Pillow is installed (importing this module does
the same). Pillow holds 8-bit images of modes L, LA, RGB and RGBA and 16-bit grey
images of mode I;16, so those are the containers it can open and save; other
containers (more channels, 16-bit colour) are read with ``qorv.read``.

Saving takes the options of ``qorv.encode``::

    image.save("x.qor2", lossless=False, quality=8, preset="Fast", tile_size=128)
    image.save("x.qor2", preset="Dense", max_error=2)     # every sample within 2
    image.save("x.qor2", preset="Dense", effort=1)        # the fastest Dense encode

Modes P and PA are stored as their RGB or RGBA expansion (as the WebP plugin does;
a palette with transparency becomes RGBA) and mode 1 as L of 0 and 255, so such an
image opens again as RGB, RGBA or L.

ICC profiles, EXIF and text travel as they do with PNG::

    image.save("x.qor2", icc_profile=profile, exif=exif, text={"Author": "me"})

(the ICC profile of ``image.info`` is kept when none is given; ``exif`` takes bytes or
an ``Image.Exif``). Opened images carry them as ``info["icc_profile"]``,
``info["exif"]`` (so ``getexif()`` works), ``text`` (a dict, each key also in
``info``) and ``info["dpi"]`` when a resolution in inches or centimetres is carried; ``save(...,
dpi=(x, y))`` carries one (the image's own ``info["dpi"]`` when none is given), read
back as given.

Opened images carry ``info["bit_depth"]``, ``info["lossless"]``,
``info["tile_size"]`` and ``info["metadata"]``. ``crop`` on an image not yet loaded
reads and decodes only the tiles under the box. ``load()`` decodes a band of tile
rows at a time into Pillow's image, so it holds little more than the image itself.
Files with overview levels (``qorv.write(..., levels=)``) serve ``draft`` and so
``thumbnail`` from the smallest level at least the size asked for (Pillow's
thumbnail asks for twice the final size, then resamples), and ``reduce`` by a power
of two from the level of that factor (see ``QorvImageFile.reduce`` for where the
result equals Pillow's own). ``image.verify()`` checks every tile's stored bytes against its checksum (each
range that tiles share once) without decoding. With ``ImageFile.LOAD_TRUNCATED_IMAGES``
set, ``load()`` of a file cut short decodes every tile whose bytes are all there and
leaves the others 0 (a complete tile that is damaged still raises).

Damage found by ``load()``, ``crop()`` or ``verify()`` raises the same exception,
``DamagedFileError``: an ``OSError``, as Pillow's own formats raise, and a
``qorv.DamagedDataError`` (so a ``ValueError``), as qorv raises, naming the damaged
tile (``tile``, ``x``, ``y``) when one tile is to blame.
"""

from __future__ import annotations

import math
import numbers
import os
import weakref
from fractions import Fraction
from typing import IO, Any

import numpy as np
from PIL import Image, ImageFile

from . import _decoding, _index, _lazy, _level_index, _metadata, _records
from ._encoding import encode_with
from ._format import ENTRY, FLAG_LOSSLESS, FORMAT_VERSIONS, HEADER, MAGIC
from ._options import OPTION_NAMES, EncodeOptions
from ._pyramid import level_shapes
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
# info keys the plugin sets itself, which a carried text key does not replace.
_INFO_KEYS = ("bit_depth", "lossless", "tile_size", "metadata", "icc_profile", "exif", "dpi")
# Centimetres per unit of a carried resolution, for info["dpi"] (dots per inch).
_INCHES_PER_UNIT = {2: 1.0, 3: 1 / 2.54}
# The unit of a resolution that save(dpi=) gives (the inch), and the largest term of
# its fractions (each is stored in 4 bytes).
_DPI_UNIT = 2
_MAX_TERM = 2**32 - 1


class DamagedFileError(DamagedDataError, OSError):
    """A damaged container met through Pillow: an ``OSError`` by Pillow's convention
    and a ``qorv.DamagedDataError`` by qorv's."""


def _damaged_file(error: DamagedDataError) -> DamagedFileError:
    return DamagedFileError(str(error), tile=error.tile, x=error.x, y=error.y)


def _accept(prefix: bytes) -> bool:
    return prefix[: len(MAGIC)] == MAGIC and len(prefix) > len(MAGIC) and prefix[len(MAGIC)] in FORMAT_VERSIONS


class QorvImageFile(ImageFile.ImageFile):
    format = FORMAT
    # The overview level drafted (0: the full image), the full image's size, and the
    # (height, width) of each level the file holds.
    _qorv_level = 0
    _qorv_full: tuple[int, int] = (0, 0)
    _qorv_levels: list[tuple[int, int]] = []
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
        self._carried(start - HEADER.size)
        self.tile = [ImageFile._Tile("qorv", (0, 0, width, height), 0, None)]
        self._qorv_level = 0

    def _carried(self, start: int) -> None:
        """Puts the records the container carries into ``info`` and ``text``."""
        assert self.fp is not None
        position = self.fp.tell()
        self.fp.seek(start)
        try:
            records = _records.load(self.fp)
        except DamagedDataError as error:
            raise _damaged_file(error) from None
        finally:
            self.fp.seek(position)
        if records.signed:
            raise OSError("Pillow holds no signed samples: open this QOR2 image with qorv.read() instead")
        self._qorv_levels = level_shapes(self.size[1], self.size[0], len(records.levels))
        if records.icc:
            self.info["icc_profile"] = records.icc
        if records.exif:
            self.info["exif"] = records.exif
        if records.resolution is not None and records.resolution.unit in _INCHES_PER_UNIT:
            per_inch = 1 / _INCHES_PER_UNIT[records.resolution.unit]
            (xn, xd), (yn, yd) = records.resolution.x, records.resolution.y
            self.info["dpi"] = (xn / xd * per_inch, yn / yd * per_inch)
        self.text = dict(records.text)
        self.info.update((key, value) for key, value in self.text.items() if key not in _INFO_KEYS)

    def draft(self, mode: str | None, size: tuple[int, int] | None) -> tuple[str, tuple[int, int, int, int]] | None:
        """Before ``load()``, picks the smallest overview level the file holds that is
        still at least ``size`` (both sides), as JPEG's draft picks a scale; ``thumbnail``
        calls it, so a thumbnail decodes that level only. ``mode`` is not changed.
        Returns the mode and the full image's box in the level's pixels, or None when
        the full image stays."""
        if size is None or len(self.tile) != 1 or self.fp is None:
            return None
        extents = self.tile[0].extents or (0, 0, *self.size)
        full: tuple[int, int] = (extents[2], extents[3]) if not self._qorv_level else self._qorv_full
        shapes = [(full[1], full[0]), *self._qorv_levels]
        level = max(k for k, (height, width) in enumerate(shapes) if k == 0 or (width >= size[0] and height >= size[1]))
        if level == self._qorv_level:
            return None
        self._qorv_full = full
        self._qorv_level = level
        height, width = shapes[level]
        self._size = (width, height)
        self.tile = [ImageFile._Tile("qorv", (0, 0, width, height), 0, (level,))]
        scale = 1 << level
        return self.mode, (0, 0, full[0] / scale, full[1] / scale)  # type: ignore[return-value]

    def reduce(self, factor: int | tuple[int, int], box: tuple[int, int, int, int] | None = None) -> Image.Image:
        """Pillow's reduce, except that before ``load()`` a power-of-two factor whose
        overview level the file holds, on the whole image of mode L, RGB or I;16, reads
        that level alone. For L and RGB, ``reduce(2)`` then equals Pillow's own result
        exactly; larger factors halve repeatedly, so they differ from Pillow's single
        box mean by rounding (at most 1) and at odd edges (Pillow averages a partial box
        evenly). LA and RGBA go to Pillow's own, which weights colour by alpha."""
        factors = factor if isinstance(factor, tuple) else (factor, factor)
        level = factors[0].bit_length() - 1 if factors[0] == factors[1] and isinstance(factors[0], int) else 0
        if (
            level < 1
            or factors[0] != 1 << level
            or level > len(self._qorv_levels)
            or self._qorv_level
            or len(self.tile) != 1
            or self.fp is None
            or self.mode not in ("L", "RGB", "I;16")
            or box not in (None, (0, 0, *self.size))
        ):
            return super().reduce(factor, box)
        height, width = self._qorv_levels[level - 1]
        Image._decompression_bomb_check((width, height))
        self._close_with_image()
        self.fp.seek(0)
        try:
            source, index = _level_source(_index.FileSource(self.fp), level)
            pixels = _lazy.read_region(source, index)
        except DamagedDataError as error:
            raise _damaged_file(error) from None
        return self._new(Image.frombytes(self.mode, (width, height), pixels).im)

    def crop(self, box: tuple[float, float, float, float] | None = None) -> Image.Image:
        """Pillow's crop, except that before ``load()`` a box inside the image reads and
        decodes only the tiles under it (Pillow's own crop decodes the whole image)."""
        if (
            box is None or not self.tile or self.fp is None or box[2] < box[0] or box[3] < box[1] or self._qorv_level
        ):
            return super().crop(box)
        left, top, right, bottom = map(int, map(round, box))
        width, height = self.size
        if not (0 <= left < right <= width and 0 <= top < bottom <= height) or (right - left, bottom - top) == (
            width,
            height,
        ):
            return super().crop(box)
        Image._decompression_bomb_check((right - left, bottom - top))
        self._close_with_image()
        self.fp.seek(0)
        source = _index.FileSource(self.fp)
        try:
            index = self.__dict__.get("_qorv_index")
            if index is None:
                index = self._qorv_index = _index.read_index(source)
            region = _read_into_image(self.mode, source, index, (left, top, right - left, bottom - top))
        except DamagedDataError as error:
            raise _damaged_file(error) from None
        return self._new(region.im)

    def _close_with_image(self) -> None:
        """A crop or reduce that reads tiles leaves the file open for the next one, where
        Pillow's own load would have closed it: the file Image.open opened then closes
        when the image is collected, as ``Image.open(path).crop(box)`` leaves it."""
        if getattr(self, "_exclusive_fp", False) and "_qorv_closer" not in self.__dict__ and self.fp is not None:
            self._qorv_closer = weakref.finalize(self, self.fp.close)

    def verify(self) -> None:
        """Checks the header, the index and every tile's stored bytes as a decode does
        before decoding them (checksum, frames, sizes; each range that tiles share
        once), decoding nothing; raises ``DamagedFileError`` (an ``OSError``) naming a
        damaged tile. As with every Pillow format, the image must be opened again to be
        loaded afterwards."""
        assert self.fp is not None
        self.fp.seek(0)
        try:
            _decoding.verify_buffer(self.fp.read())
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
            held = source.size
            claimed = _claimed_size(source) if ImageFile.LOAD_TRUNCATED_IMAGES else None
            if claimed is not None and claimed > held:
                source.size = claimed  # the index is checked against the file as it was written
                _decode_complete_tiles(source, _index.read_index(source), held, raw)
                return -1, 0
            level_source, index = _level_source(source, self.args[0] if self.args and self.args[0] else 0)
            row_bytes = index.width * index.channels * (1 if index.bit_depth == 8 else 2)
            rows = max(1, BAND_BYTES // (row_bytes * index.tile_size)) * index.tile_size
            for top in range(0, index.height, rows):
                band = _lazy.read_region(level_source, index, (0, top, index.width, min(rows, index.height - top)))
                raw.decode(band)
                del band  # gone before the next band is decoded
        except DamagedDataError as error:
            raise _damaged_file(error) from None
        finally:
            raw.cleanup()
        return -1, 0


def _read_into_image(
    mode: str, source: _index.ByteSource, index: _index.ContainerIndex, roi: tuple[int, int, int, int]
) -> Image.Image:
    """A new Pillow image of the region, decoded a band of tile rows at a time straight
    into it: memory is the image plus one band, not the image twice."""
    left, top, width, height = roi
    region = Image.new(mode, (width, height))
    raw = Image._getdecoder(mode, "raw", mode, ())
    raw.setimage(region.im, (0, 0, width, height))
    try:
        row_bytes = width * index.channels * (1 if index.bit_depth == 8 else 2)
        rows = max(1, BAND_BYTES // (row_bytes * index.tile_size)) * index.tile_size
        y = top
        while y < top + height:
            bottom = min(top + height, (y // index.tile_size) * index.tile_size + rows)
            band = _lazy.read_region(source, index, (left, y, width, bottom - y))
            raw.decode(band)
            del band  # gone before the next band is decoded
            y = bottom
    finally:
        raw.cleanup()
    return region


def _level_source(source: _index.ByteSource, level: int) -> tuple[_index.ByteSource, _index.ContainerIndex]:
    """The source and index of an overview level of the container (0: the image)."""
    index = _index.read_index(source)
    if not level:
        return source, index
    return _level_index.level_index(source, index, _records.load(source), level)


def _claimed_size(source: _index.FileSource) -> int | None:
    """The size the container's index gives (the end of its last tile payload), or
    None when even the header or the index is cut short."""
    header = _index.parse_header(source.read(0, HEADER.size)) if source.size >= HEADER.size else None
    if header is None:
        return None
    start = HEADER.size + header.metadata_size
    if start + header.tile_count * ENTRY.itemsize > source.size:
        return None
    entries = np.frombuffer(source.read(start, header.tile_count * ENTRY.itemsize), ENTRY)
    ends = entries["offset"].astype(object) + entries["size"].astype(object)
    return max(source.size, int(max(ends, default=0)))


def _decode_complete_tiles(source: _index.ByteSource, index: _index.ContainerIndex, held: int, raw: Any) -> None:
    """A truncated container a row of tiles at a time: every tile whose payload lies
    within the ``held`` bytes is decoded, the others stay 0."""
    entries, size = index.entries, index.tile_size
    dtype = np.uint8 if index.bit_depth == 8 else np.uint16
    complete = entries["offset"].astype(np.uint64) + entries["size"] <= held
    for top in range(0, index.height, size):
        height = min(size, index.height - top)
        band = np.zeros((height, index.width, index.channels), dtype)
        for number in np.flatnonzero((entries["y"] == top) & complete):
            x, width = int(entries["x"][number]), int(entries["width"][number])
            tile = _lazy.read_region(source, index, (x, top, width, height))
            band[:, x : x + width] = tile.reshape(height, width, index.channels)
        raw.decode(band.tobytes())


def _pixels(image: Image.Image) -> np.ndarray[Any, Any]:
    if image.mode in ("P", "PA"):
        palette = image.palette
        alpha = image.mode == "PA" or "transparency" in image.info or (palette is not None and palette.mode == "RGBA")
        image = image.convert("RGBA" if alpha else "RGB")
    elif image.mode == "1":
        image = image.convert("L")
    if image.mode in ("L", "LA", "RGB", "RGBA", "I;16"):
        return np.asarray(image)
    if image.mode in ("I;16L", "I;16B", "I"):
        array = np.asarray(image)
        if array.size and (int(array.min()) < 0 or int(array.max()) > 65535):
            raise OSError(f"cannot write mode {image.mode} as QOR2: samples outside 0..65535")
        return array.astype(np.uint16)
    raise OSError(f"cannot write mode {image.mode} as QOR2 (modes 1, L, LA, P, PA, RGB, RGBA and I;16)")


def _save(image: Image.Image, fp: IO[bytes], filename: str | bytes) -> None:
    given = {name: image.encoderinfo[name] for name in OPTION_NAMES if name in image.encoderinfo}
    options = EncodeOptions(**given)
    carried = _save_records(image)
    fp.write(_metadata.with_records(encode_with(_pixels(image), options), carried))


def _save_records(image: Image.Image) -> _records.Records:
    """The ICC profile, EXIF and text that ``save`` was given (the image's own ICC
    profile when none was), checked before anything is encoded."""
    icc = image.encoderinfo.get("icc_profile", image.info.get("icc_profile"))
    exif = image.encoderinfo.get("exif")
    if isinstance(exif, Image.Exif):
        exif = exif.tobytes()
    text = image.encoderinfo.get("text") or {}
    if not isinstance(text, dict) or not all(isinstance(k, str) and isinstance(v, str) for k, v in text.items()):
        raise TypeError("text must be a dict of str keys and str values")
    for name, blob in (("icc_profile", icc), ("exif", exif)):
        if blob is not None and not isinstance(blob, (bytes, bytearray)):
            raise TypeError(f"{name} must be bytes, got {type(blob).__name__}")
    dpi = image.encoderinfo.get("dpi")
    if dpi is None and "dpi" in image.info:
        try:
            resolution = _resolution(image.info["dpi"])  # the image's own, kept as its ICC profile is
        except (TypeError, ValueError):
            resolution = None
    else:
        resolution = _resolution(dpi)
    return _records.Records(
        resolution=resolution,
        icc=bytes(icc) if icc else None,
        exif=bytes(exif) if exif else None,
        text=tuple(text.items()),
    )


def _resolution(dpi: Any) -> _records.Resolution | None:
    """``save(dpi=(x, y))`` as a resolution in pixels per inch: each value as the
    closest fraction of 32-bit terms (exact for whole numbers and most decimals)."""
    if dpi is None:
        return None
    values = tuple(dpi) if isinstance(dpi, (tuple, list)) else ()
    if len(values) != 2 or not all(isinstance(v, numbers.Real) and not isinstance(v, bool) for v in values):
        raise TypeError(f"dpi must be a pair of numbers (x, y), got {dpi!r}")
    terms = []
    for value in values:
        fraction = Fraction(0)
        if math.isfinite(value) and 0 < value < _MAX_TERM:
            fraction = Fraction(value).limit_denominator(max(1, min(10**6, _MAX_TERM // math.ceil(value))))
        if fraction.numerator == 0:  # not positive, not finite, too large, or too small to store
            raise ValueError(f"dpi must be two positive numbers below {_MAX_TERM:,}, got {dpi!r}")
        terms.append((fraction.numerator, fraction.denominator))
    return _records.Resolution(terms[0], terms[1], _DPI_UNIT)


Image.register_decoder("qorv", QorvDecoder)
Image.register_open(FORMAT, QorvImageFile, _accept)
Image.register_save(FORMAT, _save)
Image.register_extension(FORMAT, EXTENSION)
Image.register_mime(FORMAT, MIME)
