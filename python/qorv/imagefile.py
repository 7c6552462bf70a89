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
import os
import struct
import sys
from collections.abc import Iterable, Iterator
from typing import Any, BinaryIO, NamedTuple

import numpy as np
import numpy.typing as npt

from . import _metadata, api
from ._files import PathLike, read_regular_file, write_atomically
from ._format import ENTRY, HEADER, MAGIC, MAX_CHANNELS, MAX_TILE_SIZE, MAX_WIDE_SIDE, MIN_CHANNELS
from ._index import parse_header
from ._records import GEOTIFF_TAGS, IMAGEJ_TAGS, TIFF_TYPE_SIZES, Records, Resolution, TiffTag
from ._records import load as load_records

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


class ImageFileError(ValueError):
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


def load_image(path: str, *, max_pixels: int | None = DEFAULT_MAX_PIXELS, stacks: bool = False) -> LoadedImage:
    """Reads an image file (or ``-``): its pixels, bit depth and metadata. A Pillow
    or TIFF image of more than ``max_pixels`` pixels is refused before its pixels
    are decoded (None: no limit). With ``stacks``, a TIFF stack of more than 16 planes
    comes back split along its first axis: pixels of shape (N, Y, X[, C])."""
    return decode_image_file(read_input(path), max_pixels=max_pixels, stacks=stacks)


def decode_image_file(
    data: bytes, *, max_pixels: int | None = DEFAULT_MAX_PIXELS, stacks: bool = False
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
        loaded = _load_tiff(data, max_pixels, stacks)
    else:
        loaded = _load_pillow(data, max_pixels)
    array = loaded.pixels
    _check_pixels(array[0] if loaded.parts else array)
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


def _check_pixels(array: npt.NDArray[Any]) -> None:
    channels = 1 if array.ndim == 2 else array.shape[-1]
    supported = array.dtype in (np.uint8, np.uint16) and array.ndim in (2, 3)
    if not supported or not MIN_CHANNELS <= channels <= MAX_CHANNELS:
        raise ImageFileError(
            f"unsupported image: {array.dtype} of shape {array.shape} "
            f"(qorv takes uint8 or uint16 pixels, {MIN_CHANNELS} to {MAX_CHANNELS} channels)"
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


def _load_tiff(data: bytes, max_pixels: int | None, stacks: bool = False) -> LoadedImage:
    tifffile = _tifffile()
    try:
        with tifffile.TiffFile(io.BytesIO(data)) as tiff:
            if len(tiff.series) != 1:
                raise ImageFileError(
                    f"TIFF file holds {len(tiff.series)} image series; qorv encodes one, so split them first"
                )
            series = tiff.series[0]
            axes, shape = series.axes, series.shape
            if "Y" not in axes or "X" not in axes:
                raise ImageFileError(f"TIFF series of axes {axes} has no Y and X axes")
            height, width = shape[axes.index("Y")], shape[axes.index("X")]
            _check_size(width, height, max_pixels)
            planes = int(np.prod([n for a, n in zip(axes, shape) if a not in "YX"], dtype=np.int64))
            # A stack of more than 16 planes whose first axis is not Y or X may be split
            # along that axis into images of the planes left, when the caller takes stacks.
            count = shape[0] if stacks and planes > MAX_CHANNELS and axes[0] not in "YX" else 1
            if planes // count > MAX_CHANNELS:
                hint = " (qorv encode STACK OUTPUT splits it along its first axis)" if not stacks else ""
                raise ImageFileError(
                    f"TIFF series of shape {shape} (axes {axes}) has {planes} planes per pixel; qorv holds "
                    f"at most {MAX_CHANNELS} channels, so split the stack first{hint}"
                )
            if np.dtype(series.dtype) not in (np.uint8, np.uint16, np.bool_):
                raise ImageFileError(
                    f"unsupported image: {np.dtype(series.dtype)} TIFF (qorv takes uint8 or uint16 pixels)"
                )
            array = series.asarray()
            pages = len(series.pages)
            # A single page's description is the user's; OME-XML and ImageJ's describe
            # the whole series and travel with it (unless it is split); tifffile's own
            # shape record is not metadata.
            description = b""
            if not tiff.is_shaped and (len(tiff.pages) == 1 or tiff.is_ome or tiff.is_imagej):
                description = _description(tiff)
            records, dropped = _tiff_records(tiff, axes[1:] if count > 1 else axes)
    except tifffile.TiffFileError as error:
        raise ImageFileError(f"not a readable TIFF file ({error})") from None
    if count > 1:
        if description:
            dropped += ("ImageDescription (it describes the whole stack, not one of its parts)",)
        description = b""
        records = dataclasses.replace(records, imagej=())
        if any(tag.code in IMAGEJ_TAGS for tag in tiff.pages[0].tags):
            dropped += ("ImageJ tags (they describe the whole stack)",)
    if array.dtype == np.bool_:
        array = array.astype(np.uint8)
    # Y and X first, every other axis (pages, channels, samples) folded into one
    # channel axis in the order of the file; a split stack keeps its first axis first.
    others = [index for index, axis in enumerate(axes) if axis not in "YX"][1 if count > 1 else 0 :]
    order = [0] * (count > 1) + [axes.index("Y"), axes.index("X"), *others]
    channels = planes // count
    pixels = np.ascontiguousarray(array.transpose(order).reshape((count,) * (count > 1) + (height, width, channels)))
    if channels == 1:
        pixels = pixels.reshape(pixels.shape[:-1])
    note = ""
    if count > 1:
        note = f"TIFF series {axes} {tuple(shape)} as {count} images of {channels} channel{'s' if channels > 1 else ''}"
    elif pages > 1 or (others and others != [len(axes) - 1]):
        note = f"TIFF series {axes} {tuple(shape)} as {planes} channel{'s' if planes > 1 else ''}"
    metadata = _metadata.from_field(description) if description else b""
    return LoadedImage(pixels, 0, metadata, note, records, dropped, count if count > 1 else 0)


# Tags that lay out the pixels (which the container holds in its own way), and the name
# of the program that wrote the file, which a decoded file replaces with its writer's.
_TIFF_LAYOUT = frozenset(
    (254, 255, 256, 257, 258, 259, 262, 266, 273, 277, 278, 279, 280, 281, 284, 305, 317, 320, 322, 323, 324,
     325, 338, 339, 340, 341, 347, 529, 530, 531, 532)
)
_TIFF_CARRIED = frozenset((270, 282, 283, 296, 34675)) | IMAGEJ_TAGS | GEOTIFF_TAGS


def _carried_tag(tiff: Any, tag: Any) -> TiffTag:
    """A tag's values as stored, turned little-endian."""
    datatype, count = int(tag.dtype), int(tag.count)
    tiff.filehandle.seek(tag.valueoffset)
    raw = bytes(tiff.filehandle.read(count * TIFF_TYPE_SIZES[datatype]))
    if datatype not in (1, 2, 7):
        code = {3: "u2", 4: "u4", 5: "u4", 6: "i1", 8: "i2", 9: "i4", 10: "i4", 11: "f4", 12: "f8"}
        code |= {13: "u4", 16: "u8", 17: "i8", 18: "u8"}
        stored = np.frombuffer(raw, np.dtype(code[datatype]).newbyteorder(tiff.byteorder))
        raw = stored.astype(f"<{code[datatype]}").tobytes()
    return TiffTag(tag.code, datatype, count, raw)


def _tiff_records(tiff: Any, axes: str) -> tuple[Records, tuple[str, ...]]:
    """The resolution, axes, ImageJ and GeoTIFF tags and ICC profile of a TIFF's first
    page, and the names of the other tags it holds that nothing carries."""
    tags = tiff.pages[0].tags
    resolution = None
    if 282 in tags and 283 in tags:
        x, y = (tuple(int(v) for v in tags[code].value) for code in (282, 283))
        unit = int(tags[296].value) if 296 in tags else 2
        if x[1] and y[1] and unit in (1, 2, 3):
            resolution = Resolution((x[0], x[1]), (y[0], y[1]), unit)
    # A tag whose values the file does not hold whole is named, not carried.
    kept = [
        tag for tag in tags
        if tag.code in IMAGEJ_TAGS | GEOTIFF_TAGS and int(tag.dtype) in TIFF_TYPE_SIZES
        and tag.valueoffset + int(tag.count) * TIFF_TYPE_SIZES[int(tag.dtype)] <= tiff.filehandle.size
    ]
    icc = tags[34675].value if 34675 in tags else None
    records = Records(
        resolution=resolution,
        axes=axes if axes not in ("YX", "YXS") else None,
        imagej=tuple(_carried_tag(tiff, tag) for tag in kept if tag.code in IMAGEJ_TAGS),
        geotiff=tuple(_carried_tag(tiff, tag) for tag in kept if tag.code in GEOTIFF_TAGS),
        icc=bytes(icc) if icc else None,
    )
    dropped = tuple(
        f"TIFF tag {tag.name} ({tag.code})"
        for tag in tags
        if tag.code not in _TIFF_LAYOUT
        and (tag.code not in _TIFF_CARRIED or (tag.code in IMAGEJ_TAGS | GEOTIFF_TAGS and tag not in kept))
    )
    return records, dropped


def _description(tiff: Any) -> bytes:
    """The first page's ImageDescription as the bytes stored, up to its closing
    NUL: tifffile's own value has its leading and trailing whitespace stripped."""
    tag = tiff.pages[0].tags.get(270)
    if tag is None:
        return b""
    tiff.filehandle.seek(tag.valueoffset)
    return bytes(tiff.filehandle.read(tag.count)).rstrip(b"\0")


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


def _save_png(buffer: io.BytesIO, array: npt.NDArray[Any], metadata: bytes, records: Records) -> None:
    from PIL import Image, PngImagePlugin

    channels = 1 if array.ndim == 2 else array.shape[2]
    check_writable("png", channels, array.dtype, metadata)
    info = PngImagePlugin.PngInfo()
    if metadata:
        info.add_itxt(_metadata.PNG_KEY, _metadata.to_field(metadata), zip=len(metadata) > 1024)
    for key, value in records.text:
        info.add_itxt(key, value, zip=len(value) > 1024)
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
