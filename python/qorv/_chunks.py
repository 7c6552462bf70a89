"""Array chunks as qorv images: the layout shared by the numcodecs and zarr codecs.

A chunk of uint8, uint16, int8 or int16 samples is stored as images of (Y, X) samples with
C interleaved channels:

- the channel axis is the codec's ``channel_axis``: by default the last axis of a chunk of
  three or more axes when it holds at most 16 samples, ``None`` for none, or an axis;
- Y and X are the last two other axes (a 1-D chunk is one row, a 0-D chunk one pixel);
- the axes before them are planes: a chunk with one plane (every leading axis 1) is one
  container, exactly the file ``qorv.encode`` writes for the (Y, X[, C]) image; a chunk
  of more planes is a frame (``QORS``, see docs/format.md) of one such container per
  plane, in C order of the leading axes.

Chunks written before frames existed hold one container of (product of the leading
axes, last axis) for any chunk other than (Y, X) and (Y, X, C <= 16) (``legacy_image``);
they keep reading.

Each chunk is stored as exactly the bytes ``qorv.encode`` writes for that image, so
signed chunks carry the record that says so and every chunk is a qorv file.
Decoding returns the samples in the chunk's C order, whatever the layout was, in the
dtype the caller expects (either byte order: the container holds values, never bytes).
What the caller expects is checked against the containers' headers (and a frame's
plane count and lengths against the bytes present) before anything is decoded, so a
chunk that claims another shape, channel count or sample size is refused
(``DamagedDataError``), never decoded and reinterpreted.
"""

from __future__ import annotations

import math
import struct
import warnings
import zlib
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _options, _records, api
from ._encoding import encode_with
from ._format import MAX_CHANNELS, MAX_OUTPUT_BYTES, MAX_SIDE
from ._index import HEADER, parse_header
from ._options import EncodeOptions
from ._records import FLAG_RECORDS
from .errors import DamagedDataError, RecordsWarning, ResourceLimitError

AUTO = "auto"  # the default channel axis: the last of three or more when it holds at most 16


# The encode options the chunk codecs take (an ``EncodeOptions`` of them, checked when a
# codec is made), in the order of their configurations: the tiles' coding is the
# encoder's choice, and chunks carry no metadata.
CHUNK_OPTIONS = ("preset", "lossless", "quality", "tile_size", "threads", "bit_depth", "max_error", "effort")


def chunk_options(
    preset: Any,
    lossless: Any,
    quality: Any,
    tile_size: Any,
    threads: Any,
    bit_depth: Any,
    max_error: Any,
    effort: Any = None,
) -> EncodeOptions:
    """The checked options of a chunk codec made with these (``CHUNK_OPTIONS``)."""
    return EncodeOptions(
        preset=preset,
        lossless=lossless,
        quality=quality,
        tile_size=tile_size,
        threads=threads,
        bit_depth=bit_depth,
        max_error=max_error,
        effort=effort,
    )


def chunk_config(options: EncodeOptions) -> dict[str, Any]:
    """The options as JSON values; ``max_error`` only with the Dense preset and
    ``effort`` only when one was given (the Dense preset's alone take it), so the
    configurations written before either stay as they were."""
    names = CHUNK_OPTIONS[:-2] + (("max_error",) if options.dense else ())
    config = {name: getattr(options, name) for name in names}
    if options.effort is not None:
        config["effort"] = options.effort
    return config


def check_samples(options: EncodeOptions, dtype: np.dtype[Any]) -> EncodeOptions:
    """The options for chunks of ``dtype``: ``bit_depth`` and ``max_error`` refused
    when the samples cannot take them."""
    return options.at_depth(_options.depth_of(dtype, options.bit_depth, "chunks"))


def check_dtype(dtype: Any) -> np.dtype[Any]:
    """The chunks' dtype, refused as ``qorv.encode`` refuses an image's."""
    dtype = np.dtype(dtype)
    _options.check_dtype(dtype)
    return dtype


def encode_chunk(chunk: npt.ArrayLike, options: EncodeOptions, channel_axis: Any = AUTO) -> bytes:
    array = np.asarray(chunk)
    check_dtype(array.dtype)
    options = check_samples(options, array.dtype)
    layout = plane_layout(array.shape, channel_axis)
    return write_frame([encode_with(plane, options) for plane in layout.split(array)])


def decode_chunk(
    data: Any,
    *,
    shape: tuple[int, ...] | None = None,
    dtype: Any = None,
    nbytes: int | None = None,
    threads: int = 0,
    channel_axis: Any = AUTO,
) -> npt.NDArray[Any]:
    """The samples of a stored chunk as a new array: in ``shape`` and ``dtype`` (any byte
    order) when given, else in the image's shape (planes, Y, X[, C] for a frame) and
    native order.

    Whatever is given of the expected chunk — its shape, its dtype, its size in bytes —
    is checked against the containers' headers first: a mismatch raises DamagedDataError
    and a chunk above the 1 GiB limit of one decode ResourceLimitError, before anything
    is decoded. Damaged data raises DamagedDataError.
    """
    expected = None if dtype is None else check_dtype(dtype)
    layout = None if shape is None else plane_layout(tuple(shape), channel_axis)
    planes = read_frame(data, None if layout is None else layout.planes)
    legacy = check_claim(planes, shape, layout, expected, nbytes)
    if len(planes) == 1 and (layout is None or legacy):
        pixels = api.decode(planes[0], threads=threads)
        if shape is not None:
            pixels = pixels.reshape(shape)
    else:
        first = api.decode(planes[0], threads=threads)
        stack = np.empty((len(planes), *first.shape), first.dtype)
        stack[0] = first
        del first
        for number, plane in enumerate(planes[1:], 1):
            stack[number] = api.decode(plane, threads=threads)
        pixels = stack if layout is None else layout.join(stack)
    check_signedness(pixels.dtype, expected)
    return pixels if expected is None else pixels.astype(expected, copy=False)


def check_signedness(decoded: np.dtype[Any], expected: np.dtype[Any] | None) -> None:
    """Refuses signed samples where unsigned ones are expected and the reverse (a
    container whose records are gone decodes as unsigned): converting would change
    the values."""
    if expected is not None and decoded.kind != expected.kind:
        signed = "signed" if decoded.kind == "i" else "unsigned"
        raise DamagedDataError(f"the stored chunk holds {signed} samples ({decoded}), not the expected {expected}")


def check_claim(
    planes: list[memoryview],
    shape: tuple[int, ...] | None,
    layout: PlaneLayout | None,
    dtype: np.dtype[Any] | None,
    nbytes: int | None,
) -> bool:
    """Refuses containers whose headers do not describe the expected chunk; True when a
    single container holds the chunk folded the way chunks were before frames."""
    headers = [parse_header(plane) for plane in planes]
    header = headers[0]
    if header is None:
        if len(planes) > 1:
            raise DamagedDataError("plane 0 of the stored chunk's frame is not a qorv container")
        return False  # not a container at all: the decoder says so
    claimed = (header.height, header.width, header.channels)
    for number, other in enumerate(headers[1:], 1):
        found = None if other is None else (other.height, other.width, other.channels, other.bit_depth)
        if found != (*claimed, header.bit_depth):
            raise DamagedDataError(
                f"plane {number} of the stored chunk's frame does not hold a {header.height} x {header.width} image "
                f"with {header.channels} channel(s) of {header.bit_depth}-bit samples like plane 0"
            )
    first = check_plane_records(planes)
    if dtype is not None and dtype.kind != ("i" if first.state == "present" and first.records.signed else "u"):
        # Refused before decoding, as check_signedness would refuse it after (with the
        # warning a decode gives for records it cannot read).
        if first.state in ("gone", "damaged"):
            warnings.warn(first.message, RecordsWarning, stacklevel=4)
        signed = "signed" if dtype.kind == "u" else "unsigned"
        raise DamagedDataError(f"the stored chunk holds {signed} samples, not the expected {dtype}")
    sample_bytes = 1 if header.bit_depth == 8 else 2
    size = len(planes) * math.prod(claimed) * sample_bytes
    problems = []
    legacy = False
    if shape is not None and layout is not None:
        old = legacy_image(tuple(shape))
        current = len(planes) == layout.planes and claimed == layout.image
        legacy = len(planes) == 1 and claimed == old and not current  # a match of the current layout wins
        if not (legacy or current):
            problems.append(f"shape {tuple(shape)}")
    if dtype is not None and (
        (header.bit_depth == 8) != (dtype.itemsize == 1) or (dtype.kind == "i" and not header.flags & FLAG_RECORDS)
    ):
        problems.append(f"dtype {dtype}")
    if nbytes is not None and size != nbytes:
        problems.append(f"{nbytes:,} bytes")
    if problems:
        held = f"{len(planes)} planes of " if len(planes) > 1 else ""
        raise DamagedDataError(
            f"the stored chunk holds {held}a {header.height} x {header.width} image with {header.channels} "
            f"channel(s) of {header.bit_depth}-bit samples ({size:,} bytes), not the expected chunk of "
            f"{' and '.join(problems)}"
        )
    if size > MAX_OUTPUT_BYTES:
        raise ResourceLimitError(
            f"the stored chunk holds {size:,} bytes of samples, above the limit of {MAX_OUTPUT_BYTES:,} bytes "
            "(1 GiB) of one decode: choose smaller chunks"
        )
    return legacy


def check_plane_records(planes: list[memoryview]) -> _records.Found:
    """Refuses a frame whose planes' records (the samples' signedness and anything
    else they carry) differ from plane 0's, or are gone or damaged in some planes
    only: every plane is decoded into one array of one dtype, so a plane recorded as
    signed among unsigned ones (or the reverse) would come back reinterpreted. Returns
    what plane 0 carries."""
    first = _records.locate(planes[0])
    for number, plane in enumerate(planes[1:], 1):
        found = _records.locate(plane)
        if found.state != first.state or found.records != first.records:
            held = _records_summary(found)
            raise DamagedDataError(
                f"plane {number} of the stored chunk's frame carries {held}, unlike plane 0 ({_records_summary(first)})"
            )
    return first


def _records_summary(found: _records.Found) -> str:
    if found.state in ("gone", "damaged"):
        return f"{found.state} records"
    if not found.records:
        return "no records (unsigned samples)"
    return f"records of {'signed' if found.records.signed else 'unsigned'} samples"


# Chunk layout: which axes are channels, image rows and columns, and planes.


def check_channel_axis(value: Any) -> Any:
    """``"auto"``, None or an integer axis (negative counts from the end)."""
    if value is None or value == AUTO and isinstance(value, str):
        return value
    if not _options.is_integer(value):
        raise ValueError(f"channel_axis must be 'auto', None or an axis number, got {value!r}")
    return int(value)


@dataclass(frozen=True)
class PlaneLayout:
    """How a chunk of ``shape`` is stored: ``planes`` images of ``image`` = (Y, X, C)
    samples, taken from the chunk transposed by ``axes`` (planes, Y, X, channel)."""

    shape: tuple[int, ...]
    axes: tuple[int, ...]
    planes: int
    image: tuple[int, int, int]

    def split(self, chunk: npt.NDArray[Any]) -> list[npt.NDArray[Any]]:
        """The chunk's planes, each as the array ``qorv.encode`` takes."""
        height, width, channels = self.image
        image = (height, width, channels) if channels > 1 else (height, width)
        stack = np.ascontiguousarray(chunk.reshape(self.shape).transpose(self.axes))
        return list(stack.reshape((self.planes, *image)))

    def join(self, stack: npt.NDArray[Any]) -> npt.NDArray[Any]:
        """The chunk of a (planes, Y, X[, C]) stack of decoded planes."""
        moved = stack.reshape(tuple(self.shape[axis] for axis in self.axes))
        return np.ascontiguousarray(moved.transpose(np.argsort(self.axes)))


def plane_layout(shape: tuple[int, ...], channel_axis: Any = AUTO) -> PlaneLayout:
    """The layout of a chunk of ``shape``; refuses, naming the shape and what to do, a
    chunk that cannot be stored: empty, more than 16 channels, or a side above 65,535."""
    shape = tuple(int(n) for n in shape)
    rank = len(shape)
    if 0 in shape:
        raise ValueError(f"the qorv codec cannot store an empty chunk of shape {shape}")
    channel_axis = check_channel_axis(channel_axis)
    if channel_axis == AUTO:
        channel = rank - 1 if rank >= 3 and shape[-1] <= MAX_CHANNELS else None
    elif channel_axis is None:
        channel = None
    elif -rank <= channel_axis < rank:
        channel = channel_axis % rank
    else:
        raise ValueError(f"channel_axis {channel_axis} is not an axis of chunks of shape {shape}")
    others = [axis for axis in range(rank) if axis != channel]
    leading, image_axes = others[:-2], others[-2:]
    sizes = [1] * (2 - len(image_axes)) + [shape[axis] for axis in image_axes]
    channels = 1 if channel is None else shape[channel]
    if channels > MAX_CHANNELS:
        raise ValueError(
            f"chunks of shape {shape} have {channels} samples on their channel axis {channel}, but a qorv image "
            f"has at most {MAX_CHANNELS} channels: give the codec the axis that holds channels (channel_axis=...), "
            "or channel_axis=None to store the chunk as planes of one channel"
        )
    if max(sizes) > MAX_SIDE:
        raise ValueError(
            f"a chunk of shape {shape} is stored as images of {sizes[0]} x {sizes[1]} pixels, but qorv images are "
            f"at most {MAX_SIDE:,} pixels on a side: choose smaller chunks"
        )
    axes = (*leading, *image_axes, *([] if channel is None else [channel]))
    planes = math.prod(shape[axis] for axis in leading)
    return PlaneLayout(shape, axes, planes, (sizes[0], sizes[1], channels))


def legacy_image(shape: tuple[int, ...]) -> tuple[int, int, int] | None:
    """(height, width, channels) of the one container chunks of ``shape`` were stored as
    before frames: (Y, X), (Y, X, C <= 16), else (product of the leading axes, last
    axis); None where that image could not exist."""
    if len(shape) == 2 or (len(shape) == 3 and 1 <= shape[2] <= MAX_CHANNELS):
        image = (shape[0], shape[1], shape[2] if len(shape) == 3 else 1)
    elif len(shape) == 0:
        image = (1, 1, 1)
    else:
        image = (math.prod(shape[:-1]), shape[-1], 1)
    return image if 0 < min(image[:2]) and max(image[:2]) <= MAX_SIDE else None


# The frame: several containers in one chunk byte string (docs/format.md, "Chunk frames").

FRAME_MAGIC = b"QORS"
FRAME_VERSION = 1
FRAME_HEAD = struct.Struct("<4sBBHI")  # magic, version, flags, reserved, plane count
FRAME_LENGTH = struct.Struct("<I")


def write_frame(containers: list[bytes]) -> bytes:
    """One container as it is; several as a frame."""
    if len(containers) == 1:
        return containers[0]
    head = FRAME_HEAD.pack(FRAME_MAGIC, FRAME_VERSION, 0, 0, len(containers))
    head += b"".join(FRAME_LENGTH.pack(len(container)) for container in containers)
    return b"".join([head, FRAME_LENGTH.pack(zlib.crc32(head)), *containers])


def read_frame(data: Any, planes: int | None = None) -> list[memoryview]:
    """The containers of a stored chunk, as views of ``data``: the chunk itself unless it
    starts with the frame's magic. A frame's head, plane count and lengths are checked
    against its checksum, the bytes present and the expected number of ``planes`` (when
    given) before anything is decoded."""
    view = memoryview(data).cast("B")
    if bytes(view[:4]) != FRAME_MAGIC:
        return [view]
    if len(view) < FRAME_HEAD.size:
        raise DamagedDataError(f"the stored chunk's frame is truncated: {len(view)} bytes")
    _, version, flags, reserved, count = FRAME_HEAD.unpack(view[: FRAME_HEAD.size])
    if version != FRAME_VERSION:
        raise DamagedDataError(f"the stored chunk's frame has version {version}, which this qorv does not read")
    # Every plane takes a length and at least a container's header: a count above what
    # the bytes present could hold is refused before the lengths are read.
    if count < 2 or count > (len(view) - FRAME_HEAD.size - 4) // (FRAME_LENGTH.size + HEADER.size):
        raise DamagedDataError(f"the stored chunk's frame claims {count:,} planes in {len(view):,} bytes")
    end = FRAME_HEAD.size + FRAME_LENGTH.size * count
    (checksum,) = FRAME_LENGTH.unpack(view[end : end + 4])
    if zlib.crc32(view[:end]) != checksum:
        raise DamagedDataError("the stored chunk's frame head is damaged (its checksum does not match)")
    if flags or reserved:
        raise DamagedDataError(
            f"the stored chunk's frame sets flags {flags} and reserved {reserved}, which this qorv does not read"
        )
    if planes is not None and count != planes:
        raise DamagedDataError(f"the stored chunk's frame holds {count:,} planes, not the expected chunk's {planes:,}")
    lengths = np.frombuffer(view[FRAME_HEAD.size : end], "<u4").astype(np.int64)
    if int(lengths.sum()) != len(view) - end - 4:
        raise DamagedDataError(
            f"the stored chunk's frame holds {len(view) - end - 4:,} bytes of planes, "
            f"not the {int(lengths.sum()):,} its lengths add up to"
        )
    starts = end + 4 + np.concatenate(([0], np.cumsum(lengths)))
    return [view[start:stop] for start, stop in zip(starts[:-1].tolist(), starts[1:].tolist())]
