"""TIFF input read page by page: the one series of a TIFF file as planes of (Y, X)
samples, with its dtype, shape, description and the tags qorv carries.

``open_series`` checks what the series claims before any sample is decoded: one
series with Y and X axes, of uint8, uint16, int8, int16 or bilevel samples, at most
65,535 pixels a side, at most ``max_samples`` samples in the whole series (every page,
channel and sample counted), and, when its pages lie uncompressed one after another,
held by the bytes of the file. Then ``pages`` yields the pages one at a time and
``image`` fills an image of consecutive planes from the pages that hold them, so
reading costs the image asked for plus one page, whatever the series' length.

Planes are numbered as the series lays them out: the axes other than Y and X in the
file's order (pages, then the channels or samples within a page), which is the
order in which ``qorv encode`` makes them channels.
"""

from __future__ import annotations

import dataclasses
import io
import math
import struct
from collections.abc import Iterator
from typing import Any

import numpy as np
import numpy.typing as npt

from ._format import MAX_WIDE_SIDE
from ._records import GEOTIFF_TAGS, IMAGEJ_TAGS, TIFF_TYPE_SIZES, Records, Resolution, TiffTag

# The sample types read: a signed series is encoded with the record that says so.
DTYPES = (np.dtype(np.uint8), np.dtype(np.uint16), np.dtype(np.int8), np.dtype(np.int16), np.dtype(np.bool_))


class TiffInputError(ValueError):
    """A TIFF file that cannot be read as asked (``ImageFileError`` subclasses it)."""


def tifffile_module() -> Any:
    try:
        import tifffile
    except ImportError:
        raise TiffInputError("TIFF files need tifffile (the cli extra; see the README)") from None
    return tifffile


@dataclasses.dataclass(frozen=True)
class Page:
    """One page of the series: its number, its samples as (Y, X, planes) in ``dtype``,
    the planes of the series it holds (``first`` on), and its tifffile tags."""

    number: int
    shape: tuple[int, int, int]
    dtype: np.dtype[Any]
    first: int
    tags: Any
    _series: TiffSeries = dataclasses.field(repr=False, compare=False)

    def read(self) -> npt.NDArray[Any]:
        """The page's samples, (Y, X, planes) (a view of the page as stored)."""
        return self._series.read_page(self.number)


class TiffSeries:
    """The series of an open TIFF file (see ``open_series``)."""

    def __init__(self, tiff: Any, max_samples: int | None) -> None:
        self._tiff = tiff
        if len(tiff.series) != 1:
            raise TiffInputError(
                f"TIFF file holds {len(tiff.series)} image series; qorv encodes one, so split them first"
            )
        series = self._series = tiff.series[0]
        self.axes: str = series.axes
        self.shape: tuple[int, ...] = tuple(int(n) for n in series.shape)
        if "Y" not in self.axes or "X" not in self.axes:
            raise TiffInputError(f"TIFF series of axes {self.axes} has no Y and X axes")
        if min(self.shape) < 1:  # tifffile passes a damaged file's sizes on as they are
            raise TiffInputError(f"TIFF series of shape {self.shape} (axes {self.axes}) holds no image")
        self.height = self.shape[self.axes.index("Y")]
        self.width = self.shape[self.axes.index("X")]
        if self.width > MAX_WIDE_SIDE or self.height > MAX_WIDE_SIDE:
            raise TiffInputError(
                f"image of {self.width} x {self.height} pixels is larger than qorv's limit of {MAX_WIDE_SIDE} per side"
            )
        self.samples = math.prod(self.shape)
        self.planes = self.samples // (self.width * self.height)
        if max_samples is not None and self.samples > max_samples:
            claim = f"image of {self.width} x {self.height} pixels"
            if self.planes > 1:
                claim = f"TIFF series of {self.planes:,} planes of {self.width} x {self.height} pixels"
            raise TiffInputError(
                f"{claim} ({self.samples:,}{' samples' if self.planes > 1 else ''}) is more than the "
                f"{max_samples:,} pixels read without asking (samples, every plane counted), a guard against "
                "decompression bombs; raise the limit if you trust the file (--max-pixels N, 0 for none)"
            )
        stored = np.dtype(series.dtype)
        if stored not in DTYPES:
            raise TiffInputError(
                f"unsupported image: {stored} TIFF (qorv takes uint8, uint16, int8 or int16 samples)"
            )
        self.stored_dtype = stored
        self.dtype: np.dtype[Any] = np.dtype(np.uint8) if stored == np.bool_ else stored
        self.page_count = len(series)
        full_shape = tuple(int(n) for n in series.get_shape(False))
        full_axes = series.get_axes(False)
        page_samples = self.samples // max(1, self.page_count)
        # The page's own axes: the shortest tail of the series' shape holding a page's
        # samples and both Y and X.
        split = min(full_axes.index("Y"), full_axes.index("X"))
        while split > 0 and math.prod(full_shape[split:]) < page_samples:
            split -= 1
        if math.prod(full_shape[split:]) != page_samples or self.page_count * page_samples != self.samples:
            raise TiffInputError(f"TIFF series of shape {self.shape} is not laid out in whole pages")
        self._page_shape = full_shape[split:]
        page_axes = full_axes[split:]
        others = [index for index, axis in enumerate(page_axes) if axis not in "YX"]
        self._page_order = (page_axes.index("Y"), page_axes.index("X"), *others)
        # The page as (planes before Y, Y, X, planes after X), when Y and X are next to each other.
        y_at = page_axes.index("Y")
        self._rows_layout: tuple[int, int] | None = None
        if page_axes.index("X") == y_at + 1:
            self._rows_layout = (math.prod(self._page_shape[:y_at]), math.prod(self._page_shape[y_at + 2 :]))
        self.planes_per_page = page_samples // (self.width * self.height)
        # Pages that lie uncompressed one after another are read from the file at their
        # place (tifffile keeps one page of a truncated ImageJ or shaped series): what
        # they claim must be in the file.
        self._offset = series.dataoffset
        if self._offset is not None:
            if self._offset < 8:
                raise TiffInputError(f"TIFF series claims its samples at offset {self._offset}, inside the header")
            claimed = self._offset + self.samples * stored.itemsize
            if claimed > tiff.filehandle.size:
                raise TiffInputError(
                    f"TIFF series claims {self.samples * stored.itemsize:,} bytes of samples at offset "
                    f"{self._offset:,}, past the end of the file ({tiff.filehandle.size:,} bytes)"
                )
        self._cached: tuple[int, npt.NDArray[Any]] | None = None
        self._check_segments(series.keyframe, 0)
        self._segments: dict[int, dict[int, Any]] = {}
        self._whole_pages: dict[int, npt.NDArray[Any]] = {}

    @property
    def tiff(self) -> Any:
        """The open ``tifffile.TiffFile``."""
        return self._tiff

    @property
    def first_tags(self) -> Any:
        """The tags of the series' first page."""
        return self._series.keyframe.tags

    def _page(self, number: int) -> Any:
        """Page ``number`` of the series as tifffile reads it (its directory parsed now)."""
        try:
            page = self._series[number]
        except MemoryError:
            raise
        except Exception as error:  # a directory tifffile cannot parse
            raise TiffInputError(f"page {number} of the TIFF series is not readable ({error})") from None
        if page is None:
            raise TiffInputError(f"page {number} of the TIFF series is missing")
        self._check_segments(page.keyframe if page.keyframe is not None else page, number)
        return page

    def _check_segments(self, page: Any, number: int) -> None:
        """Refuses tiles larger than the page's image rounded up to whole 16-pixel tiles
        (as TIFF sizes them), before any is decoded: tifffile allocates a tile's claimed
        size for each (a 40 x 30 page claiming tiles of 65,536 x 65,536 asked for 4 GiB)."""
        try:
            tiled = bool(page.is_tiled)
            length, width = int(page.tilelength), int(page.tilewidth)
            depth = max(1, int(page.tiledepth))
        except (TypeError, ValueError, AttributeError):
            return  # read whole by tifffile, which checks the page as it reads it
        if tiled and (length > -(-self.height // 16) * 16 or width > -(-self.width // 16) * 16 or depth > 16):
            raise TiffInputError(
                f"page {number} of the TIFF series claims tiles of {width} x {length} for an image of "
                f"{self.width} x {self.height} (a damaged file)"
            )

    def pages(self) -> Iterator[Page]:
        """The series' pages in order, each read only when asked (``Page.read``)."""
        shape = (self.height, self.width, self.planes_per_page)
        for number in range(self.page_count):
            page = self._page(number) if self._offset is None else None
            tags = self.first_tags if page is None else page.tags
            yield Page(number, shape, self.dtype, number * self.planes_per_page, tags, self)

    def _read_at(self, place: int, count: int) -> npt.NDArray[Any]:
        """``count`` samples stored uncompressed at ``place`` (tifffile's read_array
        takes an offset of 0 for "where the file is": the seek is always made here)."""
        handle = self._tiff.filehandle
        handle.seek(place)
        return handle.read_array(self._tiff.byteorder + self.stored_dtype.char, count)  # type: ignore[no-any-return]

    def read_page(self, number: int) -> npt.NDArray[Any]:
        """Page ``number``'s samples as (Y, X, planes); the last page read is kept, so
        filling images of consecutive planes reads each page once."""
        if self._cached is not None and self._cached[0] == number:
            return self._cached[1]
        self._cached = None  # the page before goes before the next one is decoded
        count = math.prod(self._page_shape)
        if self._offset is not None:
            stored = self._read_at(self._offset + number * count * self.stored_dtype.itemsize, count)
        else:
            page = self._page(number)
            try:
                stored = page.asarray()
            except MemoryError:
                raise
            except Exception as error:  # tifffile's and its codecs' many errors: a damaged file
                raise TiffInputError(f"page {number} of the TIFF file is not readable ({error})") from None
        if stored.size != count:
            raise TiffInputError(f"page {number} of the TIFF series holds {stored.size:,} samples, not {count:,}")
        if stored.dtype == np.bool_:
            stored = stored.view(np.uint8)
        samples = stored.reshape(self._page_shape).transpose(self._page_order)
        samples = samples.reshape(self.height, self.width, self.planes_per_page)
        self._cached = (number, samples)
        return samples

    def image(self, first: int = 0, count: int | None = None) -> npt.NDArray[Any]:
        """Planes ``first`` to ``first + count`` (by default all) as one image of shape
        (Y, X, count), or (Y, X) for one plane, native byte order, filled page by page."""
        count = self.planes - first if count is None else count
        if not (0 <= first and 0 < count and first + count <= self.planes):
            raise ValueError(f"planes {first} to {first + count} are not planes of a series of {self.planes}")
        if self._offset is not None and self._rows_layout is not None:
            # Read where they lie: only these planes, even of a series tifffile counts as one page.
            image = self.rows(first, count, 0, self.height)
            return image.reshape(image.shape[:2]) if count == 1 else image
        out = np.empty((self.height, self.width, count), self.dtype.newbyteorder("="))
        per_page = self.planes_per_page
        for number in range(first // per_page, (first + count - 1) // per_page + 1):
            page = self.read_page(number)
            start, stop = max(first, number * per_page), min(first + count, (number + 1) * per_page)
            out[:, :, start - first : stop - first] = page[:, :, start - number * per_page : stop - number * per_page]
        if first + count == self.planes:
            self._cached = None  # nothing after these planes: the last page goes
        return out.reshape(out.shape[:2]) if count == 1 else out

    def rows(self, first: int, count: int, top: int, bottom: int) -> npt.NDArray[Any]:
        """Rows ``top`` to ``bottom`` of planes ``first`` to ``first + count`` as an
        array of shape (rows, X, count), decoding only the strips or tiles of each page
        that hold those rows (a strip reaching into the next rows is kept for them)."""
        if not (0 <= first and 0 < count and first + count <= self.planes and 0 <= top < bottom <= self.height):
            raise ValueError(f"rows {top} to {bottom} of planes {first} to {first + count} are not in the series")
        out = np.empty((bottom - top, self.width, count), self.dtype.newbyteorder("="))
        per_page = self.planes_per_page
        for number in range(first // per_page, (first + count - 1) // per_page + 1):
            start, stop = max(first, number * per_page), min(first + count, (number + 1) * per_page)
            band, held = self._page_rows(number, top, bottom, start - number * per_page, stop - number * per_page)
            if band.shape[:2] != (bottom - top, self.width) or band.shape[2] < stop - number * per_page - held:
                raise TiffInputError(f"page {number} of the TIFF series does not hold {per_page} planes of its size")
            low = start - number * per_page - held
            out[:, :, start - first : stop - first] = band[:, :, low : low + stop - start]
        if bottom == self.height:
            self._whole_pages.clear()
        return out

    def segment_rows(self) -> int:
        """The rows of one strip or tile of the pages (the whole page when they are
        read whole): reading in bands of a multiple of it decodes each segment once."""
        page = self._series.keyframe
        if self._offset is not None:
            return 1 if self._rows_layout is not None else self.height
        if not self._segmented(page):
            return self.height
        return int(page.tilelength) if page.is_tiled else min(self.height, int(page.rowsperstrip) or self.height)

    def _segmented(self, page: Any) -> bool:
        """Whether a page's strips or tiles can be decoded on their own, in a layout
        this reader follows: (separate samples, 1, Y, X, contiguous samples); a page
        whose fields tifffile reads as something else is read whole."""
        try:
            return self._follows(page)
        except (TypeError, ValueError, AttributeError, ZeroDivisionError):
            return False

    def _follows(self, page: Any) -> bool:
        shaped = tuple(int(n) for n in page.shaped)
        whole = math.prod(shaped) == math.prod(self._page_shape)
        if shaped[1] != 1 or shaped[2:4] != (self.height, self.width) or not whole:
            return False
        if page.jpegheader is not None or int(page.compression) in (6, 7, 34892, 33007):
            return False  # JPEG strips need their tables: read whole
        if int(page.planarconfig) not in (1, 2):
            return False  # no layout a sound file states: tifffile's reading of the page decides
        if int(page.compression) == 1 and int(page.predictor) != 1:
            return False  # a predictor on uncompressed samples: tifffile undoes it over the whole page
        if len(page.dataoffsets) != self._segment_count(page) or len(page.databytecounts) != len(page.dataoffsets):
            return False
        # Segments without bytes (sparse, or damaged) are left to tifffile's reading of the page.
        return min(page.dataoffsets, default=1) > 0 and min(page.databytecounts, default=1) > 0

    def _whole_segments(self, page: Any) -> bool:
        """Whether a page after the first (a tifffile TiffFrame, with the first page's
        layout) holds every segment with bytes of its own."""
        try:
            offsets, counts = page.dataoffsets, page.databytecounts
            return (
                len(offsets) == len(counts) == len(self._series.keyframe.dataoffsets)
                and min(offsets, default=1) > 0
                and min(counts, default=1) > 0
            )
        except (TypeError, ValueError, AttributeError):  # fields tifffile read as something else
            return False

    def _segment_count(self, page: Any) -> int:
        separate = int(page.shaped[0])
        if page.is_tiled:
            down, across = -(-self.height // int(page.tilelength)), -(-self.width // int(page.tilewidth))
            return separate * down * across * -(-int(page.imagedepth) // max(1, int(page.tiledepth)))
        rows = int(page.rowsperstrip) or self.height
        return separate * -(-self.height // min(rows, self.height))

    def _page_rows(self, number: int, top: int, bottom: int, low: int, high: int) -> tuple[npt.NDArray[Any], int]:
        """Rows ``top`` to ``bottom`` of page ``number`` as (rows, X, planes), holding at
        least the page's planes ``low`` to ``high``, and the first plane they hold."""
        keyframe = self._series.keyframe
        separate, _, _, _, contig = (int(n) for n in keyframe.shaped)
        first = 0
        if self._offset is not None and self._rows_layout is None:
            return self.read_page(number)[top:bottom], 0
        if self._offset is not None:
            # Uncompressed pages one after another, read where they lie: the page (which
            # may be the whole series, as tifffile counts a truncated one) as planes before
            # Y, whose rows are contiguous, each of rows of X times the planes after X;
            # only the planes before Y that hold planes low to high are read.
            assert self._rows_layout is not None
            contig = self._rows_layout[1]
            outer = range(low // contig, (high - 1) // contig + 1)
            separate, first = len(outer), outer[0] * contig
            itemsize, row = self.stored_dtype.itemsize, self.width * contig
            base = self._offset + number * math.prod(self._page_shape) * itemsize
            shaped = np.empty((separate, bottom - top, self.width, contig), self.stored_dtype)
            for slot, sample in enumerate(outer):
                place = base + (sample * self.height + top) * row * itemsize
                shaped[slot] = self._read_at(place, (bottom - top) * row).reshape(bottom - top, self.width, contig)
        else:
            page = self._page(number)
            if not self._segmented(keyframe):
                return self.read_page(number)[top:bottom], 0
            if page is not keyframe and not self._whole_segments(page):
                # A page unlike the first (segments without bytes): read whole once, kept
                # for the bands below.
                if number not in self._whole_pages:
                    self._whole_pages[number] = self.read_page(number)
                    self._cached = None
                return self._whole_pages[number][top:bottom], 0
            shaped = self._decode_rows(page, keyframe, separate, contig, top, bottom)
        if shaped.dtype == np.bool_:
            shaped = shaped.view(np.uint8)
        # (separate, rows, X, contig) as (rows, X, planes): separate samples first, as the page's planes are.
        return shaped.transpose(1, 2, 0, 3).reshape(bottom - top, self.width, separate * contig), first

    def _decode_rows(
        self, page: Any, keyframe: Any, separate: int, contig: int, top: int, bottom: int
    ) -> npt.NDArray[Any]:
        shaped = np.empty((separate, bottom - top, self.width, contig), keyframe.dtype)
        if keyframe.is_tiled:
            length, width = int(keyframe.tilelength), int(keyframe.tilewidth)
            across, down = -(-self.width // width), -(-self.height // length)
            wanted = [
                (sample * down + row) * across + column
                for sample in range(separate)
                for row in range(top // length, (bottom - 1) // length + 1)
                for column in range(across)
            ]
        else:
            length = min(int(keyframe.rowsperstrip) or self.height, self.height)
            down = -(-self.height // length)
            rows = range(top // length, (bottom - 1) // length + 1)
            wanted = [sample * down + row for sample in range(separate) for row in rows]
        cached = self._segments.get(page.index, {})
        kept: dict[int, Any] = {}
        missing = [index for index in wanted if index not in cached]
        handle = self._tiff.filehandle
        decoded = dict(cached)
        if missing:
            try:
                with handle.lock:
                    keyframe.init_decode()
                offsets = [page.dataoffsets[index] for index in missing]
                counts = [page.databytecounts[index] for index in missing]
                for data, index in handle.read_segments(offsets, counts, indices=missing, sort=True, flat=True):
                    decoded[index] = keyframe.decode(data, index, _fullsize=False)
            except MemoryError:
                raise
            except Exception as error:  # tifffile's and its codecs' many errors: a damaged file
                raise TiffInputError(f"page {page.index} of the TIFF file is not readable ({error})") from None
        for index in wanted:
            segment, (sample, _, y, x, _), shape = decoded[index]
            rows, columns = min(shape[1], self.height - y), min(shape[2], self.width - x)
            low, high = max(y, top), min(y + rows, bottom)
            if segment is None:
                shaped[sample, low - top : high - top, x : x + columns] = keyframe.nodata
            else:
                # The segment's samples for its place, exactly (never broadcast): a decoder's
                # output of another shape is a damaged segment.
                block = segment.reshape(-1, *segment.shape[-3:])[0] if segment.ndim > 3 and segment.size else segment
                part = block[low - y : high - y, :columns] if block.ndim == 3 else None
                if part is None or part.shape != (high - low, columns, contig):
                    raise TiffInputError(f"page {page.index} of the TIFF file holds a strip or tile of another size")
                shaped[sample, low - top : high - top, x : x + columns] = part
            if y + rows > bottom:
                kept[index] = decoded[index]  # reaches into the next band
        self._segments[page.index] = kept
        return shaped

    def description(self) -> bytes:
        """The first page's ImageDescription as the bytes stored, up to its closing
        NUL (tifffile's own value has its whitespace stripped), leaving out the shape
        record tifffile writes beside a description of the caller's; empty when the
        page holds none but tifffile's."""
        page = self._series.keyframe
        tags = page.tags.getall(270, ())
        shaped = getattr(page, "shaped_description", None)
        for tag in tags:
            if self._tiff.is_shaped and tag.value == shaped:
                continue  # tifffile's record of the array's shape: not the user's
            self._tiff.filehandle.seek(tag.valueoffset)
            return bytes(self._tiff.filehandle.read(tag.count)).rstrip(b"\0")
        return b""

    def tags_records(self, axes: str) -> tuple[Records, tuple[str, ...]]:
        """The resolution, axes, ImageJ and GeoTIFF tags and ICC profile of the first
        page, and the names of the other tags it holds that nothing carries."""
        tags = self.first_tags
        resolution = None
        if 282 in tags and 283 in tags:
            x, y = (tuple(int(v) for v in tags[code].value) for code in (282, 283))
            unit = int(tags[296].value) if 296 in tags else 2
            if x[1] and y[1] and unit in (1, 2, 3):
                resolution = Resolution((x[0], x[1]), (y[0], y[1]), unit)
        size = self._tiff.filehandle.size
        # A tag whose values the file does not hold whole is named, not carried.
        kept = [
            tag for tag in tags
            if tag.code in IMAGEJ_TAGS | GEOTIFF_TAGS and int(tag.dtype) in TIFF_TYPE_SIZES
            and tag.valueoffset + int(tag.count) * TIFF_TYPE_SIZES[int(tag.dtype)] <= size
        ]
        icc = tags[34675].value if 34675 in tags else None
        records = Records(
            resolution=resolution,
            axes=axes if axes not in ("YX", "YXS") else None,
            imagej=tuple(self._carried_tag(tag) for tag in kept if tag.code in IMAGEJ_TAGS),
            geotiff=tuple(self._carried_tag(tag) for tag in kept if tag.code in GEOTIFF_TAGS),
            icc=bytes(icc) if icc else None,
        )
        dropped = tuple(
            f"TIFF tag {tag.name} ({tag.code})"
            for tag in tags
            if tag.code not in _LAYOUT
            and (tag.code not in _CARRIED or (tag.code in IMAGEJ_TAGS | GEOTIFF_TAGS and tag not in kept))
        )
        return records, dropped

    def _carried_tag(self, tag: Any) -> TiffTag:
        """A tag's values as stored, turned little-endian."""
        datatype, count = int(tag.dtype), int(tag.count)
        handle = self._tiff.filehandle
        handle.seek(tag.valueoffset)
        raw = bytes(handle.read(count * TIFF_TYPE_SIZES[datatype]))
        if datatype not in (1, 2, 7):
            code = {3: "u2", 4: "u4", 5: "u4", 6: "i1", 8: "i2", 9: "i4", 10: "i4", 11: "f4", 12: "f8"}
            code |= {13: "u4", 16: "u8", 17: "i8", 18: "u8"}
            stored = np.frombuffer(raw, np.dtype(code[datatype]).newbyteorder(self._tiff.byteorder))
            raw = stored.astype(f"<{code[datatype]}").tobytes()
        return TiffTag(tag.code, datatype, count, raw)


class TiffImage:
    """Planes ``first`` to ``first + count`` of a series as one image of shape (Y, X,
    count), or (Y, X) for one plane, read only when asked: whole (``read``, or numpy's
    ``asarray``), or in bands of rows (``bands``), which hold a band and a row of each
    page's strips or tiles at a time."""

    def __init__(self, series: TiffSeries, first: int, count: int) -> None:
        self.series, self.first, self.count = series, first, count
        self.shape = (series.height, series.width) + ((count,) if count > 1 else ())
        self.ndim = len(self.shape)
        self.dtype = series.dtype.newbyteorder("=")
        self.nbytes = math.prod(self.shape) * self.dtype.itemsize

    def read(self) -> npt.NDArray[Any]:
        return self.series.image(self.first, self.count)

    def __array__(self, dtype: Any = None, copy: Any = None) -> npt.NDArray[Any]:
        image = self.read()
        return image if dtype is None else image.astype(dtype, copy=False)

    def band_rows(self, tile_size: int) -> int:
        """Rows per band: the smallest multiple of ``tile_size`` holding a strip or tile
        row of the pages, so each is decoded at most twice (once when it reaches into
        the next band, from a kept copy)."""
        return tile_size * -(-self.series.segment_rows() // tile_size)

    def bands(self, tile_size: int) -> Iterator[npt.NDArray[Any]]:
        """The image's rows, top to bottom, in bands of ``band_rows(tile_size)`` rows."""
        rows = self.band_rows(tile_size)
        for top in range(0, self.series.height, rows):
            band = self.series.rows(self.first, self.count, top, min(top + rows, self.series.height))
            yield band if self.count > 1 else band.reshape(band.shape[:2])


# Tags that lay out the pixels (which the container holds in its own way), and the name
# of the program that wrote the file, which a decoded file replaces with its writer's.
_LAYOUT = frozenset(
    (254, 255, 256, 257, 258, 259, 262, 266, 273, 277, 278, 279, 280, 281, 284, 305, 317, 320, 322, 323, 324,
     325, 338, 339, 340, 341, 347, 529, 530, 531, 532)
)
_CARRIED = frozenset((270, 282, 283, 296, 34675)) | IMAGEJ_TAGS | GEOTIFF_TAGS


# The most a file's directories and the tag values they point at may add up to, as a
# multiple of the file's size (plus a fixed allowance): sound files stay far below it,
# while directories overlapping one another made tifffile parse each byte thousands of
# times (a 5.5 KB file held it for minutes).
DIRECTORY_BYTES_PER_BYTE = 2
DIRECTORY_ALLOWANCE = 1 << 20
_SUBIFDS = 330
_MAX_TAGS = 4096  # tifffile reads no directory of more tags


def check_directories(data: Any) -> None:
    """Refuses a file whose directories (the main chain and the SubIFDs they list) and
    the tag values they point at take more bytes, added up, than the file could hold
    without reusing its bytes many times over: the work tifffile does to read a file's
    directories is then linear in the file's size. A chain that leaves the file or
    loops simply ends there (tifffile stops at the same place)."""
    view = memoryview(data).cast("B")
    size = len(view)
    if size < 16:
        return
    order = "<" if bytes(view[:2]) == b"II" else ">"
    big = struct.unpack_from(order + "H", view, 2)[0] == 43
    count_format, entry_size, offset_format = ("Q", 20, "Q") if big else ("H", 12, "I")
    first = struct.unpack_from(order + offset_format, view, 8 if big else 4)[0]
    entry = struct.Struct(order + ("HHQQ" if big else "HHII"))
    inline = 8 if big else 4
    budget = DIRECTORY_BYTES_PER_BYTE * size + DIRECTORY_ALLOWANCE
    spent, pending, seen = 0, [first], set()
    while pending:
        offset = pending.pop()
        if 0 < offset < 8:
            # tifffile follows it, through the header, and may chain back to it without end.
            raise TiffInputError(f"TIFF file's directory at offset {offset} lies inside its header (a damaged file)")
        if offset >= size or offset == 0:
            continue
        if offset in seen:
            # tifffile looks for a loop only once 100 directories are chained, and iterating
            # some such chains without end: refused here.
            raise TiffInputError(f"TIFF file's directories loop back to the one at offset {offset:,} (a damaged file)")
        seen.add(offset)
        head = struct.calcsize(count_format)
        if offset + head > size:
            continue
        (count,) = struct.unpack_from(order + count_format, view, offset)
        if count > _MAX_TAGS:
            continue
        end = offset + head + count * entry_size
        spent += head + count * entry_size + inline
        if spent > budget:
            raise TiffInputError(
                f"TIFF file's directories take more than {budget:,} bytes in a file of {size:,}: they overlap, "
                "as no sound file's do (a damaged or hostile file)"
            )
        if end > size:
            # tifffile reads the entries and next offset in one read cut short by the end of
            # the file, and takes the last bytes it got as the next offset: followed the same.
            if size - offset - head >= inline:
                pending.append(struct.unpack_from(order + offset_format, view, size - inline)[0])
            continue
        for at in range(offset + head, end, entry_size):
            code, datatype, values, value = entry.unpack_from(view, at)
            width = TIFF_TYPE_SIZES.get(datatype, 0) * values
            if width > inline:
                spent += width
                if spent > budget:
                    raise TiffInputError(
                        f"TIFF file's tags claim more than {budget:,} bytes of values in a file of {size:,}: "
                        "they overlap many times over (a damaged or hostile file)"
                    )
            if code == _SUBIFDS and datatype in (4, 13, 16, 18):
                item = "Q" if datatype in (16, 18) else "I"
                place = at + entry_size - inline if width <= inline else value
                if place + width <= size:
                    pending.extend(struct.unpack_from(f"{order}{values}{item}", view, place))
        if end + inline <= size:
            pending.append(struct.unpack_from(order + offset_format, view, end)[0])
        elif size - offset - head >= inline:  # the next offset cut short: tifffile's read takes the file's last bytes
            pending.append(struct.unpack_from(order + offset_format, view, size - inline)[0])


def open_series(source: Any, max_samples: int | None) -> TiffSeries:
    """The series of the TIFF file in ``source`` (bytes, a path or a binary file),
    checked (see the module's text); ``TiffInputError`` for what cannot be read. The
    file stays open as long as the series is used."""
    tifffile = tifffile_module()
    if isinstance(source, (bytes, bytearray, memoryview)):
        check_directories(source)
        handle: Any = io.BytesIO(source)
    else:
        handle = source
    try:
        tiff = tifffile.TiffFile(handle)
    except MemoryError:
        raise
    except Exception as error:  # tifffile raises many kinds on a damaged file, not only TiffFileError
        raise TiffInputError(f"not a readable TIFF file ({error})") from None
    try:
        return TiffSeries(tiff, max_samples)
    except TiffInputError:
        tiff.close()
        raise
    except MemoryError:
        tiff.close()
        raise
    except Exception as error:
        tiff.close()
        raise TiffInputError(f"not a readable TIFF file ({error})") from None
