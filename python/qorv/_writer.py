"""``qorv.Writer``: writes an image too large for memory, strip by strip."""

from __future__ import annotations

import contextlib
import io
import os
import tempfile
from collections.abc import Iterable
from types import TracebackType
from typing import Any

import numpy as np
import numpy.typing as npt

import qorv_v2_cpp

from ._encoding import encode_with
from ._files import atomic_output
from ._layout import ContainerFile, image_layout
from ._levels import LevelStreams, count_levels
from ._options import EncodeOptions


class Writer:
    """Writes one .qor2 file from rows of pixels handed over in order, top to bottom.

        with qorv.Writer("big.qor2", (40000, 30000, 3), np.uint8, preset="Fast") as writer:
            for strip in strips:          # arrays of shape (rows, 30000, 3), any number of rows
                writer.write(strip)

    ``shape`` is the whole image's shape, (height, width) or (height, width,
    channels); ``dtype`` is uint8, uint16, int8 or int16 (strips may come in either
    byte order); the keyword options are those of
    ``qorv.encode`` (``threads`` counts the encoder's threads for one row of tiles),
    and ``levels`` those of ``qorv.write``. The file holds exactly the bytes
    ``qorv.write(path, image, **options)`` would write for the whole image.

    Overview levels are built as the rows arrive: each level halves bands of the
    rows of the level above and encodes its own tile rows into a temporary file
    beside the target (unnamed, gone with the writer), so each level holds about two
    of its tile rows; they are copied behind the image when it closes.

    Each row of tiles is encoded as soon as its last pixel row arrives, so the
    writer holds about two rows of tiles (``tile_size`` pixel rows of the full
    width: the row being filled and the encoder's copy of the row being encoded) at
    a time, whatever the image's height; with the encoder's output and what the
    allocator keeps, the process's peak grows by about six rows of tiles. The file appears at ``path``
    only when the ``with`` block ends without an error after the image's last row;
    any failure (an exception in the block, a rejected strip, missing rows, Ctrl-C)
    leaves no file and any earlier file at ``path`` untouched. The target is checked
    as ``qorv.write`` checks it, before the first row: a name with an image suffix
    (``.png``, ``.tif``, ...) is refused unless ``force=True``.
    """

    def __init__(
        self,
        path: str | os.PathLike[str],
        shape: Any,
        dtype: npt.DTypeLike,
        *,
        force: bool = False,
        levels: Any = None,
        token: qorv_v2_cpp.OperationToken | None = None,
        **options: Any,
    ) -> None:
        self._layout = image_layout(shape, dtype, EncodeOptions.of(options, "Writer()", np.dtype(dtype)), token)
        self._levels: LevelStreams | None = None
        count_levels(levels, self._layout.height, self._layout.width, self._layout.tile_size)
        self._rows = np.empty((0, *self._layout.shape[1:]), self._layout.dtype)
        self._filled = 0
        self._received = 0
        self._size: int | None = None
        self._stack = contextlib.ExitStack()
        file = self._stack.enter_context(atomic_output(path, container=True, force=force))
        self._container = ContainerFile(file, self._layout)
        try:
            self._levels = LevelStreams.create(self._layout, levels, path)
        except BaseException:
            self._abandon()
            raise

    @property
    def shape(self) -> tuple[int, ...]:
        return self._layout.shape

    @property
    def dtype(self) -> np.dtype[Any]:
        return self._layout.dtype

    @property
    def rows_written(self) -> int:
        """Pixel rows received so far."""
        return self._received

    @property
    def closed(self) -> bool:
        return self._container is None

    def write(self, strip: npt.ArrayLike) -> None:
        """Appends pixel rows: an array of shape (rows, width[, channels]) in the
        image's dtype. A rejected strip or a failed encode abandons the file."""
        container = self._open()
        pixels = np.asarray(strip)
        expected = self._layout.shape[1:]
        if pixels.dtype.newbyteorder("=") != self._layout.dtype.newbyteorder("="):
            self._abandon()
            raise TypeError(f"strip dtype must be {self._layout.dtype}, got {pixels.dtype}")
        if pixels.ndim != len(self._layout.shape) or pixels.shape[1:] != expected:
            self._abandon()
            raise ValueError(f"strip must have shape (rows, {', '.join(map(str, expected))}), got {pixels.shape}")
        if self.rows_written + len(pixels) > self._layout.height:
            self._abandon()
            raise ValueError(
                f"strip of {len(pixels)} rows goes past the image's {self._layout.height} rows "
                f"({self.rows_written} written)"
            )
        tile = self._layout.tile_size
        try:
            start = 0
            if self._filled:
                start = min(tile - self._filled, len(pixels))
                self._buffer()[self._filled : self._filled + start] = pixels[:start]
                self._filled += start
                self._flush_rows(container)
            # Whole tile rows are encoded straight from the caller's array.
            while len(pixels) - start >= tile or (
                start < len(pixels) and container.rows_written + len(pixels) - start == self._layout.height
            ):
                rows = min(tile, len(pixels) - start)
                container.add_strip(self._encode(pixels[start : start + rows]))
                start += rows
            rest = len(pixels) - start
            if rest:
                self._buffer()[:rest] = pixels[start:]
                self._filled = rest
            if self._levels is not None:
                self._levels.feed(pixels)
            self._received += len(pixels)
        except BaseException:
            self._abandon()
            raise

    def close(self) -> int:
        """Finishes the file and renames it into place; returns its size in bytes.
        Raises ``ValueError`` (and leaves no file) when rows are missing."""
        if self._size is not None:
            return self._size
        container = self._open()
        if self.rows_written != self._layout.height:
            self._abandon()
            raise ValueError(f"image incomplete: {self.rows_written} of {self._layout.height} rows written")
        try:
            self._size = container.finish(self._levels)
        except BaseException:
            self._abandon()
            raise
        self._container = None
        self._stack.close()
        self._rows = self._rows[:0]
        return self._size

    def abandon(self) -> None:
        """Stops writing and removes the unfinished file (no-op once closed)."""
        self._abandon()

    def __enter__(self) -> Writer:
        return self

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, trace: TracebackType | None
    ) -> None:
        if kind is None:
            self.close()
        else:
            self._abandon()

    def __del__(self) -> None:
        # A writer dropped without close() must not leave its temporary file behind.
        if getattr(self, "_container", None) is not None:
            self._abandon()

    def _open(self) -> ContainerFile:
        if self._container is None:
            state = "closed" if self._size is not None else "abandoned after an error"
            raise ValueError(f"writer is {state}")
        return self._container

    def _encode(self, rows: npt.NDArray[Any]) -> bytes:
        return encode_with(rows, self._layout.strip_options, self._layout.token)

    def _buffer(self) -> npt.NDArray[Any]:
        if not len(self._rows):
            self._rows = np.empty((self._layout.tile_size, *self._layout.shape[1:]), self._layout.dtype)
        return self._rows

    def _flush_rows(self, container: ContainerFile) -> None:
        """Encodes the buffered rows once they make a whole tile row (or reach the
        image's bottom edge)."""
        done = container.rows_written + self._filled == self._layout.height
        if self._filled == self._layout.tile_size or done:
            container.add_strip(self._encode(self._rows[: self._filled]))
            self._filled = 0

    def _abandon(self) -> None:
        if self._container is None:
            return
        self._container = None
        self._rows = self._rows[:0]
        self._filled = 0
        if self._levels is not None:
            self._levels.close()
        # Ending the atomic output with an exception removes its temporary file.
        self._stack.__exit__(_Abandoned, _Abandoned(), None)


class _Abandoned(Exception):
    """Ends an unfinished file's atomic output (never seen by callers)."""


def encode_in_strips(
    bands: Iterable[npt.NDArray[Any]],
    shape: tuple[int, ...],
    dtype: Any,
    options: EncodeOptions,
    *,
    levels: int = 0,
    progress: Any = None,
) -> bytes:
    """The container ``qorv.encode`` (with ``levels`` overview levels, as
    ``_levels.add_levels`` adds them) writes for the image whose rows ``bands``
    yields, top to bottom, in bands of whole tile rows (the last may end at the
    bottom edge): memory is the container, a band and, for levels, about two tile
    rows per level (in temporary files). ``progress(stage, done, total)`` hears of
    each band's tiles."""
    layout = image_layout(shape, dtype, options)
    buffer = io.BytesIO()
    container = ContainerFile(buffer, layout)
    streams = LevelStreams(layout, levels, tempfile.gettempdir()) if levels else None
    total = layout.rows * layout.columns
    try:
        for band in bands:
            container.add_strip(encode_with(band, layout.strip_options, layout.token))
            if streams is not None:
                streams.feed(band)
            if progress is not None:
                progress("encode", -(-container.rows_written // layout.tile_size) * layout.columns, total)
        size = container.finish(streams)
    finally:
        if streams is not None:
            streams.close()
    return buffer.getbuffer()[:size].tobytes()
