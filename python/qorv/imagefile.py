"""Reading and writing the image files the command line works with.

Files are recognised by their content: ``.qor2`` containers go through the codec
itself, ``.npy`` through numpy, TIFF through tifffile (whole series, 16-bit colour,
more than four channels) and PNG, JPEG, WebP and the other common formats through
Pillow. Every reader returns an array that ``qorv.encode`` accepts, with its bit
depth and metadata; nothing is silently narrowed, converted or dropped:

- a TIFF series is read whole; its planes (pages, channels, samples) become the
  channels of one image, planar data interleaved, when there are at most 16 of
  them, and the file is refused otherwise;
- PostScript is refused (Pillow would run Ghostscript on it);
- Pillow images keep their bands as stored (CMYK as 4 channels, YCbCr and LAB as
  3); palette images expand to RGB or RGBA, bilevel images to 0 and 255;
  animations with more than one frame are refused;
- an image's size is checked before any pixel is decoded: qorv's own limits
  (65,535 pixels per side, 1 to 16 channels, 8 or 16 bits) and a pixel budget
  against decompression bombs, a small file that claims an enormous image
  (``max_pixels``, by default Pillow's own default of 89,478,485 pixels; None
  lifts it), the same for Pillow and TIFF files; a ``.npy`` array must be held by
  the bytes of its file.

Inputs are regular files, or ``-`` for standard input: a container is read up to
the end its header and index give, any other format up to 1 GiB.
"""

from __future__ import annotations

import contextlib
import dataclasses
import io
import math
import os
import struct
import sys
from collections.abc import Iterable, Iterator
from typing import Any, BinaryIO, NamedTuple

import numpy as np
import numpy.typing as npt

from . import _metadata, _tiff, api
from ._files import PathLike, read_regular_file, write_atomically
from ._format import ENTRY, HEADER, MAGIC, MAX_CHANNELS, MAX_TILE_SIZE, MAX_WIDE_SIDE, MIN_CHANNELS
from ._index import parse_header
from ._records import IMAGEJ_TAGS, Records, Resolution
from ._records import load as load_records
from .errors import DamagedDataError

WRITABLE = ("png", "tiff", "npy")
_SUFFIX_FORMATS = {".png": "png", ".tif": "tiff", ".tiff": "tiff", ".npy": "npy"}
_PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
_NPY_MAGIC = b"\x93NUMPY"
_TIFF_MAGICS = (b"II*\0", b"MM\0*", b"II+\0", b"MM\0+")
# Largest non-container input read from standard input, and the most read after a
# container's tiles (its records block and overview levels).
STDIN_LIMIT = 1 << 30
# Pixels (width x height) an image file may claim before it is refused as a
# possible decompression bomb: Pillow's own default limit.
DEFAULT_MAX_PIXELS = 1024 * 1024 * 1024 // 4 // 3
# A stored tile payload is at most its raw size (the largest tile's samples of 2
# bytes) plus the entropy coder's small overhead: twice that is 4 MiB.
_MAX_TILE_BYTES = 2 * (MAX_TILE_SIZE * MAX_TILE_SIZE * MAX_CHANNELS * 2)


class ImageFileError(_tiff.TiffInputError):
    """An image file that cannot be read or written as asked."""


class LoadedImage(NamedTuple):
    pixels: npt.NDArray[Any]
    bit_depth: int
    metadata: bytes
    # How the file's layout was mapped, when it was ("5 pages as 5 channels").
    note: str = ""
    # What the file carries beside its pixels and metadata, and what it carries that
    # qorv does not keep (named for a warning).
    records: Records = Records()
    dropped: tuple[str, ...] = ()
    # The number of images a split stack gives (pixels of shape (N, Y, X[, C])), or 0.
    parts: int = 0


def output_format(path: str, chosen: str | None = None) -> str:
    """The format to write: ``chosen``, or the one the suffix names."""
    if chosen is not None:
        return chosen
    suffix = os.path.splitext(path)[1].lower()
    if path == "-":
        raise ImageFileError("cannot tell the format for standard output: give --format png, tiff or npy")
    if suffix not in _SUFFIX_FORMATS:
        raise ImageFileError(f"cannot write {suffix or 'a file without suffix'}: use .png, .tif, .tiff or .npy")
    return _SUFFIX_FORMATS[suffix]


def read_input(path: str, *, container: bool = False) -> bytes:
    """The bytes of a regular file, or of standard input for ``-`` (bounded; see
    ``read_bounded``)."""
    if path != "-":
        return read_regular_file(path)
    return read_bounded(sys.stdin.buffer, container=container)


def read_bounded(stream: BinaryIO, *, limit: int = STDIN_LIMIT, container: bool = False) -> bytes:
    """Reads a stream: a container up to the end its header and index give, then
    what follows its tiles (records, overview levels) up to ``limit`` bytes; any
    other data up to ``limit`` bytes. More is refused. With ``container``, a stream
    that does not start like one is refused at once."""
    data = bytearray(_read_up_to(stream, HEADER.size))
    header = parse_header(data)
    if header is None:
        if container:
            raise ImageFileError("standard input does not start like a QOR2 container")
        message = f"standard input holds more than the {limit:,} bytes qorv reads from it"
        return bytes(data + _read_at_most(stream, limit - len(data), message))
    index_start = HEADER.size + header.metadata_size
    index_end = index_start + ENTRY.itemsize * header.tile_count
    data += _read_up_to(stream, index_end - len(data))
    # The entries the stream held (all of them unless it ended early).
    held = max(0, len(data) - index_start) // ENTRY.itemsize
    entries = np.frombuffer(data[index_start : index_start + held * ENTRY.itemsize], ENTRY)
    bound = index_end + header.tile_count * _MAX_TILE_BYTES
    # Offsets are bounded before sizes are added to them, so that no sum wraps around.
    offsets = entries["offset"]
    end = max(index_end, int((offsets + entries["size"]).max(initial=0))) if (offsets <= bound).all() else None
    if end is None or end > bound:
        raise ImageFileError("the container's index claims more bytes than its tiles can hold")
    data += _read_up_to(stream, end - len(data))
    if len(data) < end:
        return bytes(data)  # truncated: the decoder will say so
    message = f"standard input holds more than the {limit:,} bytes qorv reads after a container's tiles"
    return bytes(data + _read_at_most(stream, limit, message))


def _read_at_most(stream: BinaryIO, size: int, message: str) -> bytes:
    """The rest of the stream, refused with ``message`` once it holds more than ``size`` bytes."""
    rest = _read_up_to(stream, size + 1)
    if len(rest) > size:
        raise ImageFileError(message)
    return rest


def _read_up_to(stream: BinaryIO, size: int) -> bytes:
    """At most ``size`` bytes, read in pieces, so that memory follows what arrives."""
    parts = []
    while size > 0:
        part = stream.read(min(size, 1 << 20))
        if not part:
            break
        parts.append(part)
        size -= len(part)
    return b"".join(parts)


def load_image(
    path: str, *, max_pixels: int | None = DEFAULT_MAX_PIXELS, stacks: bool = False, lazy: bool = False
) -> LoadedImage:
    """Reads an image file (or ``-``): its pixels, bit depth and metadata. A Pillow
    image of more than ``max_pixels`` pixels, or a TIFF series of more samples, is
    refused before its pixels are decoded (None: no limit). With ``stacks``, a TIFF
    stack of more than 16 planes comes back split along its first axis: pixels of
    shape (N, Y, X[, C]), each part a ``TiffImage`` read when it is used. With
    ``lazy``, a TIFF image is a ``TiffImage`` too (see ``qorv._tiff``)."""
    return decode_image_file(read_input(path), max_pixels=max_pixels, stacks=stacks, lazy=lazy)


def decode_image_file(
    data: bytes, *, max_pixels: int | None = DEFAULT_MAX_PIXELS, stacks: bool = False, lazy: bool = False
) -> LoadedImage:
    head = data[:8]
    if head[:4] == MAGIC:
        summary = api.info(data)
        # The carried metadata goes on; the samples' own record and the places of the
        # overview levels are the encoder's to write.
        carried = dataclasses.replace(load_records(data), signed=False, levels=())
        return LoadedImage(api.decode(data), summary.bit_depth, summary.metadata, records=carried)
    if head.startswith(_NPY_MAGIC):
        loaded = LoadedImage(_load_npy(data), 0, b"")
    elif head[:4] in _TIFF_MAGICS:
        loaded = _load_tiff(data, max_pixels, stacks, lazy)
    else:
        loaded = _load_pillow(data, max_pixels)
    array = loaded.pixels
    _check_pixels(array.dtype, array.shape[1:] if loaded.parts else array.shape)
    return loaded._replace(bit_depth=8 if array.dtype.itemsize == 1 else 16)


def image_file_bytes(
    array: npt.NDArray[Any], kind: str, metadata: bytes = b"", records: Records = Records()
) -> bytes:
    """The bytes of an image file of format ``kind`` (png, tiff or npy); metadata
    goes into a PNG text chunk or the TIFF ImageDescription (.npy holds none), and the
    carried records into what the format has for them (see ``not_written``)."""
    buffer = io.BytesIO()
    if kind == "npy":
        np.save(buffer, array, allow_pickle=False)
    elif kind == "tiff":
        _save_tiff(buffer, array, metadata, records)
    elif kind == "png":
        _save_png(buffer, array, metadata, records)
    else:
        raise ImageFileError(f"cannot write {kind}: use {', '.join(WRITABLE)}")
    return buffer.getvalue()


def save_image(
    path: PathLike, array: npt.NDArray[Any], metadata: bytes = b"", *, inputs: Iterable[PathLike] = ()
) -> None:
    """Writes an image file in the format its suffix names, atomically."""
    kind = output_format(os.fspath(path))
    write_atomically(path, image_file_bytes(array, kind, metadata), container=False, inputs=inputs)


def _check_pixels(dtype: np.dtype[Any], shape: tuple[int, ...]) -> None:
    """Refuses an image ``qorv.encode`` cannot take; signed samples are stored exactly,
    with the record that says so."""
    channels = 1 if len(shape) == 2 else shape[-1]
    supported = dtype in (np.uint8, np.uint16, np.int8, np.int16) and len(shape) in (2, 3)
    if not supported or not MIN_CHANNELS <= channels <= MAX_CHANNELS:
        raise ImageFileError(
            f"unsupported image: {dtype} of shape {shape} "
            f"(qorv takes uint8, uint16, int8 or int16 pixels, {MIN_CHANNELS} to {MAX_CHANNELS} channels)"
        )


def _check_size(width: int, height: int, max_pixels: int | None) -> None:
    side = MAX_WIDE_SIDE
    if width > side or height > side:
        raise ImageFileError(f"image of {width} x {height} pixels is larger than qorv's limit of {side} per side")
    if max_pixels is not None and width * height > max_pixels:
        raise ImageFileError(
            f"image of {width} x {height} pixels ({width * height:,}) is more than the {max_pixels:,} pixels "
            "read without asking, a guard against decompression bombs; raise the limit if you trust the file "
            "(--max-pixels N, 0 for none)"
        )


def _load_npy(data: bytes) -> npt.NDArray[Any]:
    """A .npy array, its header's shape checked against the bytes that follow it
    before anything of that size is allocated."""
    stream = io.BytesIO(data)
    try:
        major, _minor = np.lib.format.read_magic(stream)
        # Version 3 differs from 2 only in the header's text encoding.
        read_header = np.lib.format.read_array_header_1_0 if major == 1 else np.lib.format.read_array_header_2_0
        shape, _fortran, dtype = read_header(stream)
        claimed, held = int(np.prod(shape, dtype=object)) * dtype.itemsize, len(data) - stream.tell()
        if claimed > held:
            raise ValueError(f"its header claims {claimed:,} bytes of samples, the file holds {held:,}")
        return np.load(io.BytesIO(data), allow_pickle=False)  # type: ignore[no-any-return]
    except (ValueError, EOFError) as error:
        raise ImageFileError(f"not a readable .npy array ({error})") from None


@contextlib.contextmanager
def _without_pillow_pixel_limit() -> Iterator[None]:
    """Pillow's own decompression-bomb check (a warning, then an error at twice its
    limit) gives way to qorv's, which names the limit and how to raise it."""
    from PIL import Image

    saved = Image.MAX_IMAGE_PIXELS
    Image.MAX_IMAGE_PIXELS = None
    try:
        yield
    finally:
        Image.MAX_IMAGE_PIXELS = saved


def _load_pillow(data: bytes, max_pixels: int | None) -> LoadedImage:
    from PIL import Image, UnidentifiedImageError

    # Pillow narrows 16-bit colour PNGs to 8 bits: their samples come from imagecodecs,
    # once the header's size is within the budget, and the rest from Pillow.
    wide_png = data[:8] == _PNG_SIGNATURE and len(data) > 25 and data[24] == 16 and data[25] in (2, 4, 6)
    if wide_png:
        width, height = struct.unpack(">II", data[16:24])
        _check_size(width, height, max_pixels)
    Image.init()
    # PostScript is read by running Ghostscript on the file: never for outside bytes.
    formats = [name for name in Image.OPEN if name != "EPS"]
    if data.startswith((b"%!PS", b"\xc5\xd0\xd3\xc6")):
        raise ImageFileError("PostScript is not read: Pillow would run Ghostscript on it; convert it to PNG or TIFF")
    try:
        with _without_pillow_pixel_limit(), Image.open(io.BytesIO(data), formats=formats) as image:
            _check_size(*image.size, max_pixels)
            frames = getattr(image, "n_frames", 1)
            if frames > 1:
                raise ImageFileError(
                    f"{image.format} file holds {frames} frames; qorv encodes one image, so split them first"
                )
            image.load()
            metadata = image.info.get(_metadata.PNG_KEY)
            records, dropped = _pillow_records(image, data)
            return LoadedImage(
                _png16_pixels(data) if wide_png else _pillow_pixels(image),
                0,
                b"" if not isinstance(metadata, str) else _metadata.from_field(metadata),
                records=records,
                dropped=dropped,
            )
    except UnidentifiedImageError:
        raise ImageFileError("not an image file Pillow can read") from None
    except (OSError, SyntaxError) as error:  # a damaged file in a known format
        raise ImageFileError(f"not a readable image ({error})") from None


def _png16_pixels(data: bytes) -> npt.NDArray[Any]:
    try:
        import imagecodecs
    except ImportError:
        raise ImageFileError("16-bit colour PNG needs imagecodecs (the cli extra; see the README)") from None
    try:
        return np.ascontiguousarray(imagecodecs.png_decode(data))
    except Exception as error:  # imagecodecs raises its own PngError
        raise ImageFileError(f"not a readable PNG ({error})") from None


# Pillow info keys that describe the file's coding, which the container replaces, or
# that are read into the pixels or the records; every other key names something dropped.
_PILLOW_LAYOUT = frozenset(
    ("dpi", "aspect", "interlace", "progressive", "progression", "jfif", "jfif_version", "jfif_unit",
     "jfif_density", "adobe", "adobe_transform", "compression", "icc_profile", "exif", "loop", "duration",
     "lossless", "quality", "subsampling", "timestamp", "n_frames", _metadata.PNG_KEY)
)


def _png_resolution(data: bytes) -> Resolution | None:
    """The PNG's pHYs chunk (pixels per metre, or an aspect ratio) as a resolution in
    pixels per centimetre, exactly: PNG keeps whole pixels per metre."""
    at = len(_PNG_SIGNATURE)
    while at + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[at : at + 8])
        if kind == b"pHYs" and length == 9 and at + 17 <= len(data):
            x, y, unit = struct.unpack(">IIB", data[at + 8 : at + 17])
            if x and y and unit in (0, 1):
                return Resolution((x, 100), (y, 100), 3) if unit else Resolution((x, 1), (y, 1), 1)
            return None
        if kind in (b"IDAT", b"IEND"):
            return None
        at += 12 + length
    return None


def _pillow_records(image: Any, data: bytes) -> tuple[Records, tuple[str, ...]]:
    """The ICC profile, EXIF, text chunks and PNG resolution a Pillow image carries,
    and the names of what else it carries (kept by no record)."""
    text = {key: value for key, value in getattr(image, "text", {}).items() if key != _metadata.PNG_KEY}
    exif = image.info.get("exif")
    records = Records(
        resolution=_png_resolution(data) if data[:8] == _PNG_SIGNATURE else None,
        icc=image.info.get("icc_profile") or None,
        exif=bytes(exif) if isinstance(exif, (bytes, bytearray)) and exif else None,
        text=tuple((str(key), str(value)) for key, value in text.items()),
    )
    palette_alpha = image.mode in ("P", "PA") and "transparency" in image.info
    dropped = tuple(
        f"{image.format} {key}"
        for key in image.info
        if key not in _PILLOW_LAYOUT and key not in text and not (key == "transparency" and palette_alpha)
    )
    if image.format != "PNG" and "dpi" in image.info:
        dropped += (f"{image.format} dpi",)
    return records, dropped


def _pillow_pixels(image: Any) -> npt.NDArray[Any]:
    mode = image.mode
    # Palettes expand to the colours they stand for, bilevel pixels to 0 and 255;
    # every other mode keeps its bands exactly as stored.
    if mode in ("1", "P", "PA"):
        has_alpha = mode == "PA" or (mode == "P" and "transparency" in image.info)
        image = image.convert("RGBA" if has_alpha else ("L" if mode == "1" else "RGB"))
        mode = image.mode
    array = np.asarray(image)
    if mode.startswith("I"):
        if array.size and (int(array.min()) < 0 or int(array.max()) > 65535):
            raise ImageFileError(f"unsupported image mode {mode}: samples outside 0..65535")
        return array.astype(np.uint16)
    if array.dtype != np.uint8:
        raise ImageFileError(f"unsupported image mode {mode}")
    return array


class StackParts:
    """The images of a TIFF stack split along its first axis, each a ``TiffImage``
    read from the file only when used, so that encoding one part holds a band of it,
    not the stack: pixels of shape (N, Y, X[, C]) as far as ``shape``, ``dtype``,
    ``nbytes`` and ``len`` tell."""

    def __init__(self, series: _tiff.TiffSeries, count: int) -> None:
        self._series = series
        self._count = count
        self._channels = series.planes // count
        image = (series.height, series.width) + ((self._channels,) if self._channels > 1 else ())
        self.shape = (count, *image)
        self.dtype = series.dtype.newbyteorder("=")
        self.ndim = len(self.shape)
        self.nbytes = math.prod(self.shape) * self.dtype.itemsize

    def __len__(self) -> int:
        return self._count

    def __getitem__(self, part: int) -> _tiff.TiffImage:
        if not 0 <= part < self._count:
            raise IndexError(part)
        return _tiff.TiffImage(self._series, part * self._channels, self._channels)


def _load_tiff(data: bytes, max_pixels: int | None, stacks: bool = False, lazy: bool = False) -> LoadedImage:
    try:
        series = _tiff.open_series(data, max_pixels)
    except _tiff.TiffInputError as error:
        raise ImageFileError(str(error)) from None
    axes, shape, planes = series.axes, series.shape, series.planes
    # A stack of more than 16 planes whose first axis is not Y or X may be split
    # along that axis into images of the planes left, when the caller takes stacks.
    count = shape[0] if stacks and planes > MAX_CHANNELS and axes[0] not in "YX" else 1
    if planes // count > MAX_CHANNELS:
        hint = " (qorv encode STACK OUTPUT splits it along its first axis)" if not stacks else ""
        raise ImageFileError(
            f"TIFF series of shape {shape} (axes {axes}) has {planes} planes per pixel; qorv holds "
            f"at most {MAX_CHANNELS} channels, so split the stack first{hint}"
        )
    # The first page's description is the user's (tifffile's own shape record beside it
    # is not metadata); OME-XML and ImageJ's describe the whole series and travel with it,
    # unless it is split.
    try:
        description = series.description()
        records, dropped = series.tags_records(axes[1:] if count > 1 else axes)
    except MemoryError:
        raise
    except Exception as error:  # tag values tifffile cannot read
        raise ImageFileError(f"not a readable TIFF file ({error})") from None
    if count > 1:
        if description:
            dropped += ("ImageDescription (it describes the whole stack, not one of its parts)",)
        description = b""
        records = dataclasses.replace(records, imagej=())
        if any(tag.code in IMAGEJ_TAGS for tag in series.first_tags):
            dropped += ("ImageJ tags (they describe the whole stack)",)
    channels = planes // count
    pixels: Any = StackParts(series, count) if count > 1 else _tiff.TiffImage(series, 0, planes)
    if not lazy and count == 1:
        pixels = pixels.read()
    others_axes = [index for index, axis in enumerate(axes) if axis not in "YX"][1 if count > 1 else 0 :]
    note = ""
    if count > 1:
        note = f"TIFF series {axes} {tuple(shape)} as {count} images of {channels} channel{'s' if channels > 1 else ''}"
    elif series.page_count > 1 or (others_axes and others_axes != [len(axes) - 1]):
        note = f"TIFF series {axes} {tuple(shape)} as {planes} channel{'s' if planes > 1 else ''}"
    metadata = _metadata.from_field(description) if description else b""
    return LoadedImage(pixels, 0, metadata, note, records, dropped, count if count > 1 else 0)


def not_written(kind: str, records: Records) -> list[str]:
    """The names of the carried records a file of format ``kind`` has no place for."""
    held = {
        "tiff": ("resolution", "axes", "imagej", "geotiff", "icc"),
        "png": ("resolution", "icc", "exif", "text"),
        "npy": (),
    }[kind]
    names = {
        "resolution": "resolution", "axes": f"axes {records.axes}", "imagej": "ImageJ tags",
        "geotiff": "GeoTIFF tags", "icc": "ICC profile", "exif": "EXIF", "text": "text",
    }
    if kind == "png" and records.resolution is not None and records.resolution.unit == 1:
        held = tuple(name for name in held if name != "resolution")  # an aspect ratio: Pillow writes dpi only
    return [label for name, label in names.items() if getattr(records, name) and name not in held]


def _pages(records: Records, channels: int) -> bool:
    """Whether the image's channels were planes of their own in the file it came from
    (axes ending in YX, as ImageJ and OME stacks): they are written back as pages."""
    return channels > 1 and records.axes is not None and records.axes.endswith("YX")


def _save_tiff(buffer: io.BytesIO, array: npt.NDArray[Any], metadata: bytes, records: Records) -> None:
    tifffile = _tifffile()
    channels = 1 if array.ndim == 2 else array.shape[2]
    extra: dict[str, Any] = {}
    if _pages(records, channels):
        photometric = "minisblack"
        array = np.ascontiguousarray(array.transpose(2, 0, 1))
    else:
        photometric = "rgb" if channels in (3, 4) else "minisblack"
        extra["planarconfig"] = "contig"
        if channels in (2, 4):
            extra["extrasamples"] = ["unassalpha"]
    if metadata:
        extra["description"] = _metadata.to_field(metadata).encode("utf-8")
    if records.resolution is not None:
        extra["resolution"] = (records.resolution.x, records.resolution.y)
        extra["resolutionunit"] = records.resolution.unit
    if records.icc:
        extra["iccprofile"] = records.icc
    extra["extratags"] = [
        (tag.code, tag.datatype, tag.count, tag.data if tag.datatype in (1, 2, 7) else tag.value, True)
        for tag in (*records.imagej, *records.geotiff)
    ]
    # metadata=None: no description of tifffile's own, so that the container's is
    # the file's only one.
    tifffile.imwrite(buffer, array, photometric=photometric, compression="zlib", metadata=None, **extra)


def check_writable(kind: str, channels: int, dtype: npt.DTypeLike, metadata: bytes) -> None:
    """Refuses what a file of format ``kind`` cannot hold, before any pixel is
    decoded for it: PNG holds 8-bit images of 1 to 4 channels and 16-bit grey, and
    metadata only up to what PNG readers take from one text chunk."""
    if kind != "png":
        return
    from PIL import PngImagePlugin

    if not (channels == 1 or (np.dtype(dtype) == np.uint8 and channels <= 4)):
        raise ImageFileError(
            f"PNG holds 8-bit images of 1 to 4 channels and 16-bit grey; write {channels}-channel "
            f"{np.dtype(dtype)} images as .tiff or .npy"
        )
    if metadata and len(_metadata.to_field(metadata).encode("utf-8")) > PngImagePlugin.MAX_TEXT_CHUNK:
        raise ImageFileError(
            f"the metadata ({len(metadata):,} bytes) is more than PNG readers take from one text chunk "
            f"({PngImagePlugin.MAX_TEXT_CHUNK:,} bytes); write .tiff to keep it"
        )


# Metres per unit of a carried resolution (none: an aspect ratio, PNG's unit 0).
_METRES_PER_UNIT = {2: 0.0254, 3: 0.01}
# PNG's pHYs chunk holds whole pixels per metre in 4 bytes; a keyword is 1 to 79 Latin-1 bytes.
_PNG_MAX_PER_METRE = 2**32 - 1
_PNG_MAX_KEYWORD = 79


# More pixels per metre than any image resolves (a pixel under 0.01 nm, a tenth of an
# atom): a resolution record claiming it is damaged, whatever the format written.
ABSURD_PER_METRE = 1e11


def writable_records(kind: str, records: Records, metadata: bytes = b"") -> tuple[Records, list[str]]:
    """The carried records a file of format ``kind`` can hold for its readers, and the
    names of those left out for that (to name in a warning; ``not_written`` names what
    the format has no place for at all). A PNG keeps an ICC profile only up to what
    Pillow decompresses from one chunk (``PngImagePlugin.MAX_TEXT_CHUNK``), text only
    under keywords PNG allows (1 to 79 Latin-1 bytes, not qorv's own) and up to the
    text Pillow reads from one file (``MAX_TEXT_MEMORY``, the metadata counted), and a
    resolution only from 1 to 4,294,967,295 pixels per metre (pHYs). A resolution of
    more than ``ABSURD_PER_METRE`` pixels per metre (2**32 - 1 per inch is 1.7e11) is a
    damaged record: ``DamagedDataError``, before anything is decoded, for PNG and TIFF
    alike."""
    if kind == "npy":
        return records, []
    resolution = records.resolution
    per_metre = []
    if resolution is not None and resolution.unit in _METRES_PER_UNIT:
        unit = "inch" if resolution.unit == 2 else "centimetre"
        for n, d in (resolution.x, resolution.y):
            per_metre.append(n / d / _METRES_PER_UNIT[resolution.unit])
            if per_metre[-1] > ABSURD_PER_METRE:
                raise DamagedDataError(
                    f"the resolution record ({n}/{d} pixels per {unit}, {per_metre[-1]:.3g} per metre) is damaged: "
                    f"no image has more than {ABSURD_PER_METRE:.0e} pixels per metre"
                )
    if kind != "png":
        return records, []
    from PIL import PngImagePlugin

    dropped = []
    if per_metre and not all(0.5 <= value < _PNG_MAX_PER_METRE + 0.5 for value in per_metre):
        dropped.append(f"resolution ({per_metre[0]:.3g} x {per_metre[1]:.3g} pixels per metre; a PNG holds 1 to "
                       f"{_PNG_MAX_PER_METRE:,})")
        records = dataclasses.replace(records, resolution=None)
    icc = records.icc
    if icc is not None and len(icc) > PngImagePlugin.MAX_TEXT_CHUNK:
        limit = PngImagePlugin.MAX_TEXT_CHUNK
        dropped.append(f"ICC profile ({len(icc):,} bytes, more than the {limit:,} PNG readers take)")
        icc = None
    room = PngImagePlugin.MAX_TEXT_MEMORY - (len(_metadata.to_field(metadata).encode("utf-8")) if metadata else 0)
    text = []
    for key, value in records.text:
        size = len(value.encode("utf-8"))
        try:
            keyword = key.encode("latin-1")
        except UnicodeEncodeError:
            keyword = b""
        if key == _metadata.PNG_KEY:
            dropped.append(f"text {key!r} (the keyword of the container's metadata)")
        elif not 0 < len(keyword) <= _PNG_MAX_KEYWORD:
            dropped.append(f"text {key!r} (PNG keywords are 1 to {_PNG_MAX_KEYWORD} Latin-1 characters)")
        elif size > room:
            dropped.append(f"text {key!r} ({size:,} bytes, past the {PngImagePlugin.MAX_TEXT_MEMORY:,} bytes of "
                           "text PNG readers take from a file)")
        else:
            text.append((key, value))
            room -= size
    return dataclasses.replace(records, icc=icc, text=tuple(text)), dropped


def _save_png(buffer: io.BytesIO, array: npt.NDArray[Any], metadata: bytes, records: Records) -> None:
    from PIL import Image, PngImagePlugin

    channels = 1 if array.ndim == 2 else array.shape[2]
    check_writable("png", channels, array.dtype, metadata)
    kept, dropped = writable_records("png", records, metadata)
    if dropped:
        raise ImageFileError(f"a PNG cannot carry {', '.join(dropped)}: leave them out (writable_records)")
    info = PngImagePlugin.PngInfo()
    if metadata:
        info.add_itxt(_metadata.PNG_KEY, _metadata.to_field(metadata), zip=len(metadata) > 1024)
    for key, value in records.text:
        # Pillow inflates at most MAX_TEXT_CHUNK bytes of one chunk: a longer value goes uncompressed.
        size = len(value.encode("utf-8"))
        info.add_itxt(key, value, zip=1024 < size <= PngImagePlugin.MAX_TEXT_CHUNK)
    extra: dict[str, Any] = {}
    resolution = records.resolution
    if resolution is not None and resolution.unit in _METRES_PER_UNIT:
        # PNG keeps whole pixels per metre (Pillow writes them from dots per inch).
        per_metre = [max(1, round(n / d / _METRES_PER_UNIT[resolution.unit])) for n, d in (resolution.x, resolution.y)]
        extra["dpi"] = tuple(value * 0.0254 for value in per_metre)
    if records.icc:
        extra["icc_profile"] = records.icc
    if records.exif:
        extra["exif"] = records.exif
    # Pillow picks L, LA, RGB, RGBA or I;16 from the array's shape and dtype.
    image = Image.fromarray(array.reshape(array.shape[:2]) if channels == 1 else array)
    image.save(buffer, format="PNG", compress_level=1, pnginfo=info, **extra)


def _tifffile() -> Any:
    try:
        import tifffile
    except ImportError:
        raise ImageFileError("TIFF files need tifffile (the cli extra; see the README)") from None
    return tifffile
