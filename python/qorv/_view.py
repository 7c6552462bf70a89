"""``qorv view``: a pan-and-zoom page over one image, served from 127.0.0.1.

The server answers a fixed set of addresses and nothing else (no files by name, no
folder listings):

- ``/`` the page, ``/static/...`` its script and style, ``/leaflet/...`` the viewer
  library's files (from the XStatic-Leaflet package);
- ``/info.json`` the image's shape, dtype, levels, zoom range and display window;
- ``/tile/Z/X/Y.png[?c=C]`` one 256 x 256 tile of zoom Z as an 8-bit PNG;
- ``/value?x=X&y=Y[&level=K]`` the raw samples of one pixel as JSON.

Zoom ``Z = top`` shows the full-resolution image one sample per screen pixel; each zoom
below halves it, down to zoom 0, where the whole image fits in one tile. A tile of zoom
``z`` is decoded from stored level ``k = min(top - z, levels - 1)``: the level of the
same scale when the file has it, else the smallest level, read every ``2 ** (top - z - k)``
samples. Tiles are made on demand and kept in a cache of at most ``CACHE_BYTES`` of PNG.

Both viewers (this one and the napari reader) read levels through ``Pyramid``: a level
found damaged (its place, its index or one of its tiles) is left, with a RecordsWarning,
for the next finer one read every other sample, down to the full image. A file whose
smallest level (the image, when it has no levels) has a plane above ``PLANE_BYTES`` is
refused with a one-line message naming ``qorv levels add`` (``check_viewable``), since
every zoomed-out view would decode all of it.

Display mapping (``to_8bit``): unsigned 8-bit samples are shown as they are. Every other
dtype (10- to 16-bit, signed) goes through a linear window ``[lo, hi]`` taken from the
smallest level: its minimum and maximum over the shown channels (``channel_ranges``,
read every few samples when the level holds at most ``RANGE_BYTES``, else from a sample of
its tiles spread over it)::

    out = clip(floor((510 * (v - lo) + (hi - lo)) / (2 * (hi - lo))), 0, 255)

that is ``255 * (v - lo) / (hi - lo)`` rounded half up, values outside the window
clipped; a constant image (``hi == lo``) is shown with ``hi = lo + 1`` (all black).
One or three or four channels are shown as grey, RGB or RGBA (``c`` picks one channel of
them instead); any other count shows one channel at a time, ``c`` (default 0), in grey.
Tiles at the right and bottom edges are padded to 256 x 256 with transparent pixels.
"""

from __future__ import annotations

import io
import json
import math
import re
import select
import socket
import struct
import sys
import threading
import time
import warnings
import webbrowser
import zlib
from collections import Counter, OrderedDict, deque
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from importlib import resources
from pathlib import Path
from typing import Any, TextIO
from urllib.parse import parse_qs, urlsplit

import numpy as np
import numpy.typing as npt

from . import _lazy, api
from .errors import DamagedDataError, QorvError, RecordsWarning, ResourceLimitError

TILE = 256
CACHE_BYTES = 64 << 20
# Connections served at once (a browser opens about six per server), at most
# MAX_PER_ADDRESS of them from one client address. A connection is busy from the end of
# a request's headers until its answer is written, idle otherwise: waiting for a request
# (closed after IDLE_SECONDS) or receiving one (closed when its request line and headers
# take more than HEADER_SECONDS from its first byte, however it dribbles them). A new
# connection beyond either cap takes the place of the oldest idle one (of its own address
# first) that has no request on its way: silent for more than HEADER_GRACE seconds since
# its last answer, or receiving headers for longer (a browser's come in one piece). When
# no place can be had, it waits (no thread, no read) for one to come free, up to
# WAIT_SECONDS and MAX_WAITING connections, and is answered 503 and closed beyond them;
# meanwhile the next answer of a connection whose place it waits for says "Connection:
# close" and gives the place to it.
MAX_CONNECTIONS = 16
MAX_PER_ADDRESS = 4
IDLE_SECONDS = 30.0
HEADER_SECONDS = 10.0
HEADER_GRACE = 1.0
WAIT_SECONDS = 2.0
MAX_WAITING = 64
_REFUSED_KEPT = 16
# The window is measured on at most this many samples a side of the smallest level,
# when it holds at most RANGE_BYTES; on a sample of its tiles of that many bytes if not.
RANGE_SIDE = 1024
RANGE_BYTES = 64 << 20
# A file is viewed only when one plane (a shown channel, or the colours of an RGB(A)
# image) of its smallest level is at most this many bytes.
PLANE_BYTES = 512 << 20

_TILE_PATH = re.compile(r"/tile/([0-9]{1,2})/([0-9]{1,9})/([0-9]{1,9})\.png")
_LEAFLET_FILES = ("leaflet.js", "leaflet.css", "images/layers.png", "images/layers-2x.png",
                  "images/marker-icon.png", "images/marker-icon-2x.png", "images/marker-shadow.png")
_PAGE_FILES = {"/": ("index.html", "text/html; charset=utf-8"),
               "/static/viewer.js": ("viewer.js", "text/javascript; charset=utf-8"),
               "/static/viewer.css": ("viewer.css", "text/css; charset=utf-8")}
_TYPES = {".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8", ".png": "image/png"}


def channel_ranges(level: Any) -> npt.NDArray[np.int64]:
    """The minimum and maximum of each channel of ``level`` (shape (channels, 2)): read
    every few samples (at most RANGE_SIDE a side) when the level holds at most
    RANGE_BYTES, else over a sample of its tiles of that size spread across it."""
    height, width = level.shape[:2]
    channels = 1 if level.ndim == 2 else level.shape[2]
    if level.nbytes <= RANGE_BYTES:
        step = max(1, math.ceil(max(height, width) / RANGE_SIDE))
        tiles: Any = [np.asarray(level[::step, ::step])]
    else:
        tiles = _lazy.spread_tiles(level, RANGE_BYTES)
    low = np.full(channels, np.iinfo(np.int64).max)
    high = np.full(channels, np.iinfo(np.int64).min)
    for tile in tiles:
        flat = tile.reshape(-1, channels)
        low, high = np.minimum(low, flat.min(0)), np.maximum(high, flat.max(0))
    return np.stack([low, high], 1)


def plane_bytes(image: Any, colour: bool) -> int:
    """The bytes of one shown plane: a channel, or every channel of a ``colour`` view."""
    channels = 1 if image.ndim == 2 else image.shape[2]
    return int(image.shape[0] * image.shape[1] * image.dtype.itemsize * (channels if colour else 1))


def check_viewable(image: Any, name: str | None, *, colour: bool) -> None:
    """Refuses, with ResourceLimitError, a file whose smallest level (the image itself
    when it has no levels) has a plane (all channels of a ``colour`` view) above
    PLANE_BYTES: each zoomed-out view would decode all of it."""
    smallest = image.levels[-1]
    plane = plane_bytes(smallest, colour)
    if plane <= PLANE_BYTES:
        return
    height, width = image.shape[:2]
    command = f"qorv levels add {name or 'FILE'}"
    if len(image.levels) == 1:
        raise ResourceLimitError(
            f"{width} x {height} without overview levels: a plane of {plane:,} bytes is above the "
            f"{PLANE_BYTES:,} bytes a viewer decodes at once; add levels first with: {command}"
        )
    raise ResourceLimitError(
        f"{width} x {height} whose smallest level ({smallest.shape[1]} x {smallest.shape[0]}) has a plane of "
        f"{plane:,} bytes, above the {PLANE_BYTES:,} bytes a viewer decodes at once; store more levels with: {command}"
    )


def _finer(picked: range) -> range:
    """The positions of the level above (twice the size) that stand for ``picked``."""
    return range(2 * picked.start, 2 * picked[-1] + 1, 2 * picked.step)


class Pyramid:
    """An image's levels as the viewers read them. A level found damaged is marked, with
    a RecordsWarning, and its reads are served by the next finer level read every other
    sample (then every fourth, and so on down to the full image); a fault in the full
    image itself is raised."""

    def __init__(self, image: api.LazyImage, name: str = "the image") -> None:
        self.levels = image.levels
        self.name = name
        self._damaged: set[int] = set()
        self._lock = threading.Lock()

    def usable(self, number: int) -> int:
        """The finest level at or above ``number`` not found damaged."""
        with self._lock:
            while number in self._damaged:
                number -= 1
        return number

    def read(self, number: int, rows: range, columns: range, channel: int | None = None) -> npt.NDArray[Any]:
        """The samples of level ``number`` on ``rows`` and ``columns`` (non-empty ranges,
        ascending), of one channel when given."""
        found = self.usable(number)
        while True:
            picked_rows, picked_columns = rows, columns
            for _ in range(number - found):
                picked_rows, picked_columns = _finer(picked_rows), _finer(picked_columns)
            key: tuple[Any, ...] = (_slice(picked_rows), _slice(picked_columns))
            level = self.levels[found]
            try:
                return np.asarray(level[key if channel is None or level.ndim == 2 else (*key, channel)])
            except DamagedDataError as error:
                found = self.mark(found, error)

    def ranges(self) -> npt.NDArray[np.int64]:
        """``channel_ranges`` of the smallest level not found damaged."""
        found = self.usable(len(self.levels) - 1)
        while True:
            try:
                return channel_ranges(self.levels[found])
            except DamagedDataError as error:
                found = self.mark(found, error)

    def mark(self, number: int, error: DamagedDataError) -> int:
        """Marks level ``number`` damaged (the full image's faults are raised) and gives
        the level to read instead."""
        if number == 0:
            raise error
        with self._lock:
            new = number not in self._damaged
            self._damaged.add(number)
        if new:
            warnings.warn(
                f"{self.name}: level {number} is damaged ({error}); shown from level {number - 1} instead",
                RecordsWarning, stacklevel=3,
            )
        return self.usable(number - 1)


def _slice(picked: range) -> slice:
    return slice(picked.start, picked.stop, picked.step)


def to_8bit(samples: npt.NDArray[Any], window: tuple[int, int] | None) -> npt.NDArray[np.uint8]:
    """Samples as shown: unchanged without a window, else mapped linearly from
    [lo, hi] to 0..255, rounded half up and clipped (see the module's notes)."""
    if window is None:
        return samples.astype(np.uint8, copy=False)
    lo, hi = window
    span = max(hi - lo, 1)
    scaled = (510 * (samples.astype(np.int64) - lo) + span) // (2 * span)
    return np.clip(scaled, 0, 255).astype(np.uint8)


class _Cache:
    """The last tiles made, at most ``limit`` bytes of them."""

    def __init__(self, limit: int) -> None:
        self.limit = limit
        self.size = 0
        self._items: OrderedDict[Any, bytes] = OrderedDict()
        self._lock = threading.Lock()

    def get(self, key: Any) -> bytes | None:
        with self._lock:
            value = self._items.get(key)
            if value is not None:
                self._items.move_to_end(key)
            return value

    def put(self, key: Any, value: bytes) -> None:
        with self._lock:
            if key in self._items:
                return
            self._items[key] = value
            self.size += len(value)
            while self.size > self.limit and self._items:
                self.size -= len(self._items.popitem(last=False)[1])


class NotFound(Exception):
    """An address or a tile the image does not have."""


class BadRequest(Exception):
    """A query the server does not understand."""


class TileSource:
    """Tiles, values and the description of one opened image."""

    def __init__(self, image: api.LazyImage, *, cache_bytes: int = CACHE_BYTES, name: str | None = None) -> None:
        self.channels = 1 if image.ndim == 2 else image.shape[2]
        check_viewable(image, name, colour=self.channels in (3, 4))
        self.image = image
        self.pyramid = Pyramid(image, name or "the image")
        self.levels = image.levels
        height, width = image.shape[:2]
        fit = max(0, math.ceil(math.log2(max(height, width) / TILE))) if max(height, width) > TILE else 0
        self.top = max(len(self.levels) - 1, fit)
        self.cache = _Cache(cache_bytes)
        self._ranges: npt.NDArray[np.int64] | None = None
        self._lock = threading.Lock()

    def describe(self) -> dict[str, Any]:
        colour = self.channels in (3, 4)
        return {
            "width": self.image.shape[1],
            "height": self.image.shape[0],
            "channels": self.channels,
            "dtype": str(self.image.dtype),
            "levels": [list(level.shape[:2]) for level in self.levels],
            "tile": TILE,
            "top": self.top,
            "views": (["colour"] if colour else []) + ([f"channel {c}" for c in range(self.channels)]
                                                       if self.channels > 1 else []),
            "window": self.window(None if colour or self.channels == 1 else 0),
        }

    def window(self, channel: int | None) -> list[int] | None:
        """The display window of a view (None: samples shown as they are)."""
        if self.image.dtype == np.uint8:
            return None
        with self._lock:
            if self._ranges is None:  # every channel's range at once, on first use
                self._ranges = self.pyramid.ranges()
            ranges = self._ranges if channel is None or self.channels == 1 else self._ranges[[channel]]
        return [int(ranges[:, 0].min()), int(ranges[:, 1].max())]

    def tile(self, zoom: int, column: int, row: int, channel: int | None) -> bytes:
        if zoom > self.top:
            raise NotFound(f"zoom {zoom} is above the finest ({self.top})")
        if channel is None and self.channels not in (1, 3, 4):
            channel = 0
        if channel is not None and not 0 <= channel < self.channels:
            raise NotFound(f"the image has no channel {channel}")
        key = (zoom, column, row, channel)
        cached = self.cache.get(key)
        if cached is not None:
            return cached
        scale = self.top - zoom
        k = min(scale, len(self.levels) - 1)
        level, step = self.levels[k], 1 << (scale - k)
        height, width = level.shape[:2]
        span = TILE * step
        if column * span >= width or row * span >= height:
            raise NotFound(f"tile {column}, {row} is outside zoom {zoom}")
        rows = range(row * span, min(height, (row + 1) * span), step)
        columns = range(column * span, min(width, (column + 1) * span), step)
        samples = self.pyramid.read(k, rows, columns, channel)
        window = self.window(channel if self.channels > 1 else None)
        shown = to_8bit(samples, None if window is None else (window[0], window[1]))
        data = self._encode(shown)
        self.cache.put(key, data)
        return data

    def value(self, x: int, y: int, k: int) -> dict[str, Any]:
        if not 0 <= k < len(self.levels):
            raise NotFound(f"the image has no level {k}")
        level = self.levels[k]
        if not (0 <= x < level.shape[1] and 0 <= y < level.shape[0]):
            raise NotFound(f"pixel {x}, {y} is outside level {k}")
        samples = np.asarray(level[y, x]).reshape(-1)
        return {"x": x, "y": y, "level": k, "value": [int(s) for s in samples]}

    def _encode(self, shown: npt.NDArray[np.uint8]) -> bytes:
        height, width = shown.shape[:2]
        if shown.ndim == 2:
            shown = shown[:, :, None]
        if (height, width) != (TILE, TILE):
            # Edge tile: padded with transparent pixels, an alpha channel added if needed.
            bands = shown.shape[2] + (shown.shape[2] in (1, 3))
            padded = np.zeros((TILE, TILE, bands), np.uint8)
            padded[:height, :width, : shown.shape[2]] = shown
            if shown.shape[2] in (1, 3):
                padded[:height, :width, -1] = 255
            shown = padded
        return png(shown)


def png(pixels: npt.NDArray[np.uint8]) -> bytes:
    """An 8-bit PNG of (height, width, 1 to 4 channels): grey, grey and alpha, RGB, RGBA.

    The rows are stored unfiltered in deflate's stored blocks: the page runs on the same
    machine, where a few more bytes cost less than compressing them (a 256 x 256 RGB tile
    takes well under a millisecond this way, ten or more through a compressing encoder).
    """
    height, width, channels = pixels.shape
    rows = np.zeros((height, 1 + width * channels), np.uint8)  # filter byte 0 ("none") per row
    rows[:, 1:] = pixels.reshape(height, -1)
    colour = {1: 0, 2: 4, 3: 2, 4: 6}[channels]

    def chunk(kind: bytes, body: bytes) -> bytes:
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    header = struct.pack(">IIBBBBB", width, height, 8, colour, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows.tobytes(), 0)) + chunk(
        b"IEND", b""
    )


class _Handler(BaseHTTPRequestHandler):
    server: ViewServer
    protocol_version = "HTTP/1.1"

    def setup(self) -> None:
        super().setup()
        self.connection.settimeout(self.server.idle_seconds)
        # When the request being received must have all its headers (None: waiting).
        self.header_deadline: float | None = None
        self.rfile = io.BufferedReader(_Incoming(self))

    def handle_one_request(self) -> None:
        self.header_deadline = None
        if self.server.busy(self.connection, False):
            super().handle_one_request()
        else:
            self.close_connection = True

    def do_GET(self) -> None:  # noqa: N802
        self._answer(body=True)

    def do_HEAD(self) -> None:  # noqa: N802
        self._answer(body=False)

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002
        self.server.note(format % args)

    def _answer(self, body: bool) -> None:
        if not self.server.busy(self.connection, True):
            self.close_connection = True  # its place went to a newer connection
            return
        self.connection.settimeout(self.server.idle_seconds)
        try:
            status, kind, data = self._route()
        except NotFound as error:
            status, kind, data = HTTPStatus.NOT_FOUND, "application/json", _error(str(error))
        except BadRequest as error:
            status, kind, data = HTTPStatus.BAD_REQUEST, "application/json", _error(str(error))
        except (QorvError, ValueError, OSError, MemoryError) as error:
            # A damaged tile, a file gone or a connection lost: this answer fails, the
            # server goes on.
            status, kind, data = HTTPStatus.INTERNAL_SERVER_ERROR, "application/json", _error(str(error) or repr(error))
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Cache-Control", "no-store")
        if self.server.wanted(self.connection):
            self.send_header("Connection", "close")  # the place goes to a connection waiting for it
        self.end_headers()
        if body:
            self.wfile.write(data)

    def _route(self) -> tuple[int, str, bytes]:
        # Another site's page must not read this one through a name that points here.
        host = self.headers.get("Host", "")
        if host not in self.server.hosts:
            raise NotFound("unknown host")
        parts = urlsplit(self.path)
        path, query = parts.path, _query(parts.query)
        source = self.server.source
        if path in _PAGE_FILES:
            name, kind = _PAGE_FILES[path]
            return HTTPStatus.OK, kind, _page_file(name)
        if path.startswith("/leaflet/") and path[len("/leaflet/"):] in _LEAFLET_FILES:
            name = path[len("/leaflet/"):]
            return HTTPStatus.OK, _TYPES[Path(name).suffix], _leaflet_file(name)
        if path == "/info.json":
            return HTTPStatus.OK, "application/json", json.dumps(source.describe()).encode()
        if path == "/value":
            x, y = _number(query, "x"), _number(query, "y")
            level = _number(query, "level", 0)
            assert x is not None and y is not None and level is not None
            return HTTPStatus.OK, "application/json", json.dumps(source.value(x, y, level)).encode()
        match = _TILE_PATH.fullmatch(path)
        if match:
            zoom, column, row = (int(group) for group in match.groups())
            return HTTPStatus.OK, "image/png", source.tile(zoom, column, row, _number(query, "c", None))
        raise NotFound("no such address")


class _Incoming(io.RawIOBase):
    """The bytes of a connection as its handler reads them: waiting for a request, a
    read waits up to the server's idle_seconds; from a request's first byte, its request
    line and headers must have come within header_seconds, or the read times out (which
    closes the connection), however many bytes keep arriving."""

    def __init__(self, handler: _Handler) -> None:
        super().__init__()
        self._handler = handler

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        handler = self._handler
        deadline = handler.header_deadline
        if deadline is None:
            handler.connection.settimeout(handler.server.idle_seconds)
        else:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("the request's headers took too long")
            handler.connection.settimeout(left)
        count = handler.connection.recv_into(buffer)
        if deadline is None and count:
            now = time.monotonic()
            handler.header_deadline = now + handler.server.header_seconds
            handler.server.receiving(handler.connection, now)
        return count


def _error(message: str) -> bytes:
    return json.dumps({"error": message}).encode()


def _query(text: str) -> dict[str, str]:
    try:
        values = parse_qs(text, strict_parsing=bool(text), max_num_fields=8)
    except ValueError:
        raise BadRequest("malformed query") from None
    if any(len(value) != 1 for value in values.values()):
        raise BadRequest("each query parameter may be given once")
    return {name: value[0] for name, value in values.items()}


_MISSING: Any = object()


def _number(query: dict[str, str], name: str, default: Any = _MISSING) -> int | None:
    text = query.get(name)
    if text is None:
        if default is _MISSING:
            raise BadRequest(f"missing parameter {name}")
        return default  # type: ignore[no-any-return]
    if not re.fullmatch(r"[0-9]{1,9}", text):
        raise BadRequest(f"{name} must be a whole number")
    return int(text)


def _page_file(name: str) -> bytes:
    return resources.files("qorv").joinpath("_view_page", name).read_bytes()


def _leaflet_file(name: str) -> bytes:
    from xstatic.pkg import leaflet

    return (Path(leaflet.BASE_DIR) / name).read_bytes()


_BUSY = (b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nRetry-After: 1\r\n"
         b"Connection: close\r\nContent-Length: %d\r\n\r\n%s")


class _Place:
    """A connection being served: its client's address, and whether it is busy (its
    request's headers came and the answer is not yet written)."""

    __slots__ = ("address", "busy", "receiving", "idle_since")

    def __init__(self, address: str) -> None:
        self.address = address
        self.busy = False
        self.idle_since = time.monotonic()
        # When the request being received sent its first byte (None: waiting for one).
        self.receiving: float | None = None


class ViewServer(ThreadingHTTPServer):
    """The server of one image on 127.0.0.1 (port 0: a free one). ``log`` holds one
    line per request answered, also written to ``stream`` when given. At most
    ``max_connections`` connections are served at once, each by its own thread, at most
    ``max_per_address`` of them from one client address; a connection beyond either cap
    takes the place of the oldest idle one it may take, or waits up to ``wait_seconds``
    for a place to come free and is answered 503 and closed after (see MAX_CONNECTIONS)."""

    daemon_threads = True

    def __init__(
        self,
        source: TileSource,
        port: int = 0,
        stream: TextIO | None = None,
        *,
        max_connections: int = MAX_CONNECTIONS,
        max_per_address: int = MAX_PER_ADDRESS,
        idle_seconds: float = IDLE_SECONDS,
        header_seconds: float = HEADER_SECONDS,
        wait_seconds: float = WAIT_SECONDS,
    ) -> None:
        # Set before binding: a port in use closes the server inside the constructor.
        self.idle_seconds = idle_seconds
        self.header_seconds = header_seconds
        self.max_connections = max_connections
        self.max_per_address = max_per_address
        self.wait_seconds = wait_seconds
        # Connections waiting for a place: (socket, client address, when they came).
        self._waiting: deque[tuple[socket.socket, Any, float]] = deque()
        # The connections served, oldest first.
        self._places: dict[socket.socket, _Place] = {}
        self._places_lock = threading.Lock()
        self._refused: deque[socket.socket] = deque()
        super().__init__(("127.0.0.1", port), _Handler)
        self.source = source
        self.stream = stream
        self.log: list[str] = []
        self._log_lock = threading.Lock()
        port = self.server_address[1]
        self.hosts = {f"127.0.0.1:{port}", f"localhost:{port}"}
        self.url = f"http://127.0.0.1:{port}/"

    def note(self, line: str) -> None:
        with self._log_lock:
            self.log.append(line)
        if self.stream is not None:
            print(line, file=self.stream, flush=True)

    def process_request(self, request: Any, client_address: Any) -> None:
        with self._places_lock:
            placed = self._make_room(client_address[0])
            if placed:
                self._places[request] = _Place(client_address[0])
            elif self.wait_seconds > 0 and len(self._waiting) < MAX_WAITING:
                self._waiting.append((request, client_address, time.monotonic()))
                return
        if placed:
            self._start(request, client_address)
        else:
            self._refuse(request, client_address)

    def _start(self, request: Any, client_address: Any) -> None:
        try:
            super().process_request(request, client_address)
        except BaseException:
            self._leave(request)  # no thread took the connection
            raise

    def _admit(self) -> None:
        """Gives the places that came free to the connections waiting, oldest first."""
        admitted = []
        with self._places_lock:
            for waiting in list(self._waiting):
                request, client_address, _since = waiting
                if self._make_room(client_address[0]):
                    self._waiting.remove(waiting)
                    self._places[request] = _Place(client_address[0])
                    admitted.append((request, client_address))
        for request, client_address in admitted:
            self._start(request, client_address)

    def service_actions(self) -> None:
        """Between polls of the listening socket: connections that waited too long are
        answered 503."""
        self._admit()
        expired = []
        with self._places_lock:
            while self._waiting and time.monotonic() - self._waiting[0][2] >= self.wait_seconds:
                expired.append(self._waiting.popleft())
        for request, client_address, _since in expired:
            self._refuse(request, client_address)

    def process_request_thread(self, request: Any, client_address: Any) -> None:
        try:
            super().process_request_thread(request, client_address)
        finally:
            self._leave(request)

    def busy(self, connection: socket.socket, busy: bool) -> bool:
        """Marks a connection busy or idle; False when it has lost its place."""
        with self._places_lock:
            place = self._places.get(connection)
            if place is not None:
                place.busy, place.receiving, place.idle_since = busy, None, time.monotonic()
            waiting = bool(self._waiting)
        if waiting and not busy:
            self._admit()
        return place is not None

    def wanted(self, connection: socket.socket) -> bool:
        """Whether a connection waits for this one's place (which its answer then gives)."""
        with self._places_lock:
            place = self._places.get(connection)
            full = len(self._places) >= self.max_connections
            return place is not None and any(
                full or client_address[0] == place.address for _request, client_address, _since in self._waiting
            )

    def receiving(self, connection: socket.socket, since: float) -> None:
        """Notes that a connection's request has started to arrive."""
        with self._places_lock:
            place = self._places.get(connection)
            if place is not None:
                place.receiving = since

    def connections(self) -> Counter[str]:
        """The connections served, counted by client address."""
        with self._places_lock:
            return Counter(place.address for place in self._places.values())

    def handle_error(self, request: Any, client_address: Any) -> None:
        error = sys.exc_info()[1]
        if isinstance(error, OSError):  # a client that went away mid-request
            self.note(f"{client_address[0]} connection lost: {error}")
            return
        super().handle_error(request, client_address)

    @staticmethod
    def _idle(connection: socket.socket, place: _Place) -> bool:
        """Whether a connection may give its place: no answer being made, and no request
        on its way (silent for HEADER_GRACE since its last answer, or headers dribbled
        for longer than that)."""
        if place.busy:
            return False
        if place.receiving is not None:
            return time.monotonic() - place.receiving > HEADER_GRACE
        if time.monotonic() - place.idle_since <= HEADER_GRACE:
            return False  # its client may be sending the next request right now
        try:
            return not select.select([connection], [], [], 0)[0]
        except (OSError, ValueError):
            return True  # closed already

    def _leave(self, request: socket.socket) -> None:
        with self._places_lock:
            self._places.pop(request, None)
            waiting = bool(self._waiting)
        if waiting:
            self._admit()

    def _make_room(self, address: str) -> bool:
        """Whether a connection from ``address`` may be served, closing the oldest idle
        connection that must give it its place (called with the lock held)."""
        counts = Counter(place.address for place in self._places.values())
        if counts[address] >= self.max_per_address:
            candidates = [s for s, p in self._places.items() if p.address == address and self._idle(s, p)]
        elif len(self._places) >= self.max_connections:
            # From the address that holds the most places, the oldest idle one.
            idle = [(counts[p.address], s) for s, p in self._places.items() if self._idle(s, p)]
            most = max((count for count, _s in idle), default=0)
            candidates = [s for count, s in idle if count == most]
        else:
            return True
        if not candidates:
            return False
        victim = candidates[0]
        self.note(f"{self._places.pop(victim).address} idle connection closed for a new one")
        try:
            victim.shutdown(socket.SHUT_RDWR)  # its handler's read ends; its thread closes it
        except OSError:
            pass
        return True

    def _refuse(self, request: Any, client_address: Any) -> None:
        """Answers 503 without reading the request. The socket is half-closed and kept
        among the last few refused, so that a request arriving after the answer finds it
        open rather than resetting the connection before the client reads the answer."""
        body = _error("too many connections; try again")
        try:
            request.settimeout(1.0)
            request.sendall(_BUSY % (len(body), body))
            request.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the client is gone: nothing to tell it
        self._refused.append(request)
        while len(self._refused) > _REFUSED_KEPT:
            self._refused.popleft().close()
        self.note(f"{client_address[0]} refused: too many connections")

    def server_close(self) -> None:
        super().server_close()
        while self._waiting:
            self._waiting.popleft()[0].close()
        while self._refused:
            self._refused.popleft().close()


def missing_dependencies() -> list[str]:
    """The packages of the view extra that are not installed."""
    try:
        from xstatic.pkg import leaflet  # noqa: F401
    except ImportError:
        return ["XStatic-Leaflet"]
    return []


def run(server: ViewServer, *, browser: bool = True, out: TextIO | None = None) -> int:
    """Prints the server's address on the first line of ``out``, opens it in the web
    browser if asked, and serves until interrupted."""
    with server:
        print(server.url, file=sys.stdout if out is None else out, flush=True)
        if browser:
            webbrowser.open(server.url)
        server.serve_forever()
    return 0
