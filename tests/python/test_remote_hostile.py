"""Remote reads against a hostile server of the tests' own on 127.0.0.1: it answers the
opening honestly, then misbehaves (bodies longer than the range, unranged or compressed
replies, stalls, slow drips, redirects to another host), counting the requests it gets
and the bytes it manages to send. Every read must stop at what it asked for."""

import functools
import threading
import tracemalloc
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import numpy as np
import pytest

import qorv
import qorv.errors
from hostile import RAW, shared
from package_images import photo_rgb
from qorv import _remote

pytest.importorskip("fsspec")
pytest.importorskip("aiohttp")

# What a misbehaving reply offers: far more than any range asked here.
OFFERED = 256 << 20
CHUNK = 1 << 16


ZEROS = bytes(CHUNK)


@functools.cache
def gzip_bomb(size=OFFERED):
    """``size`` zero bytes, gzip-compressed a chunk at a time."""
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    return b"".join(packer.compress(ZEROS) for _ in range(size // CHUNK)) + packer.flush()


class Hostile(ThreadingHTTPServer):
    """Serves ``data`` by ranges; from request number ``honest + 1`` on it answers as
    ``mode`` says. ``log`` holds (path, headers) per request, ``sent`` the body bytes
    written."""

    daemon_threads = True

    def __init__(self, data, mode="honest", honest=1, offered=OFFERED):
        super().__init__(("127.0.0.1", 0), _Handler)
        self.data, self.mode, self.honest, self.offered = data, mode, honest, offered
        self.redirect_to = None
        self.log, self.sent = [], 0
        self.lock = threading.Lock()
        self.stop = threading.Event()

    def handle_error(self, request, client_address):
        pass  # a client that hung up on a misbehaving reply

    @property
    def origin(self):
        return f"http://127.0.0.1:{self.server_address[1]}"


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: Hostile

    def log_message(self, *args):
        pass

    def do_GET(self):  # noqa: N802
        server = self.server
        with server.lock:
            server.log.append((self.path, dict(self.headers)))
            number = len(server.log)
        start, end = (int(v) for v in self.headers["Range"].removeprefix("bytes=").split("-"))
        end = min(end, len(server.data) - 1)
        body = server.data[start : end + 1]
        mode = server.mode if number > server.honest else "honest"
        if mode == "redirect" and self.path.startswith("/here/"):
            mode = "honest"  # the same host's target of a redirect
        if mode == "honest":
            return self._reply(206, body, start, end, length=len(body))
        if mode == "longer":  # the range asked for, then more, with no length given
            return self._reply(206, body, start, end, close=True, zeros=server.offered)
        if mode == "longer-declared":
            return self._reply(206, body, start, end, length=len(body) + server.offered, zeros=server.offered)
        if mode == "other-range":  # the right length, from the start of the file
            return self._reply(206, server.data[: len(body)], 0, len(body) - 1, length=len(body))
        if mode == "grown":  # the file is longer than it was when opened
            return self._reply(206, body, start, end, length=len(body), total=len(server.data) + 1)
        if mode == "unranged":  # the whole (here: endless) file, as if no range were asked
            return self._reply(200, server.data, length=len(server.data) + server.offered, zeros=server.offered)
        if mode == "gzip":  # 256 MiB inflated from 261 KB
            bomb = gzip_bomb(server.offered)
            return self._reply(206, bomb, start, end, length=len(bomb), headers={"Content-Encoding": "gzip"})
        if mode == "stall":  # headers, then nothing
            self._reply(206, b"", start, end, length=len(body))
            server.stop.wait(30)
            return None
        if mode == "drip":  # one byte every 50 ms: never silent for long
            self._reply(206, b"", start, end, length=len(body))
            for byte in body:
                if server.stop.wait(0.05) or not self._write(bytes([byte])):
                    return None
            return None
        if mode == "redirect":
            target = server.redirect_to or server.origin + "/here"
            self.send_response(302)
            self.send_header("Location", target + self.path)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return None
        raise AssertionError(mode)

    def _reply(self, status, body, start=None, end=None, *, length=None, close=False, headers=(), zeros=0,
               total=None):
        self.send_response(status)
        if status == 206:
            self.send_header("Content-Range", f"bytes {start}-{end}/{total or len(self.server.data)}")
        if length is not None:
            self.send_header("Content-Length", str(length))
        for name, value in dict(headers).items():
            self.send_header(name, value)
        if close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        view = memoryview(body)
        for at in range(0, len(view), CHUNK):
            if not self._write(view[at : at + CHUNK]):
                return
        for _ in range(zeros // CHUNK):  # streamed: the server holds one chunk of them
            if not self._write(ZEROS):
                return

    def _write(self, data):
        try:
            self.wfile.write(data)
            self.wfile.flush()
        except OSError:  # the client closed the connection
            self.close_connection = True
            return False
        with self.server.lock:
            self.server.sent += len(data)
        return True


@pytest.fixture(scope="module")
def container():
    """A signed 902 x 902 image at tile 64: larger than the first read, its records
    block at the end (the opening's second request is the 64 KiB tail)."""
    pixels = (np.tile(photo_rgb()[:, :, 0], (2, 2)).astype(np.int16) - 128) * 200 + np.arange(902, dtype=np.int16) % 7
    data = qorv.encode(pixels, tile_size=64)
    assert len(data) > _remote.HEAD_READ
    return pixels, data


@pytest.fixture
def hostile(container):
    servers = []

    def start(mode, honest=1, data=None):
        server = Hostile(container[1] if data is None else data, mode, honest)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop.set()
        server.shutdown()
        server.server_close()


@pytest.mark.parametrize(
    "mode, honest, error, message",
    [
        ("longer", 1, OSError, "sends more than the 65,536 bytes asked for"),  # the records' tail
        ("longer-declared", 1, OSError, "sends more than the 65,536 bytes asked for"),
        ("unranged", 1, OSError, "ignored the range request"),
        ("gzip", 1, OSError, "gzip-encoded reply"),
        ("other-range", 1, OSError, "answered bytes 0-65535 to a request for bytes"),
        ("grown", 1, qorv.errors.DamagedDataError, "changed since it was opened"),
        ("longer", 2, OSError, "sends more than the"),  # a payload read
        ("unranged", 2, OSError, "ignored the range request"),
    ],
)
def test_a_reply_is_never_read_past_the_range_asked(hostile, container, mode, honest, error, message):
    server = hostile(mode, honest)
    url = server.origin + "/image.qor2"
    gzip_bomb()
    tracemalloc.start()
    try:
        with pytest.raises(error, match=message):
            with qorv.open(url) as image:
                image[:64, :64]
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    # Refused as soon as the reply passes the range: what the server got out is what
    # the socket buffers held, never the 256 MiB offered, and the client kept less.
    assert server.sent < 48 << 20, server.sent
    assert peak < 24 << 20, peak
    assert len(server.log) <= honest + 1


@pytest.mark.parametrize(
    "mode, options, message",
    [
        ("stall", {"stall_timeout": 0.3}, r"no byte from the server for stall_timeout \(0.3 s\)"),
        ("drip", {"stall_timeout": 20, "read_timeout": 0.5}, r"took longer than read_timeout \(0.5 s\)"),
    ],
)
def test_stalls_and_slow_drips_end_at_their_timeouts(hostile, mode, options, message):
    server = hostile(mode)
    with pytest.raises(TimeoutError, match=message):
        qorv.read(server.origin + "/image.qor2", storage_options=options)
    assert len(server.log) == 2  # the opening, then the tail that misbehaves
    assert server.sent < _remote.HEAD_READ + 100  # a drip of 50 ms per byte sent at most about 10


def test_redirects_to_another_host_are_refused_unless_allowed_and_never_carry_headers(hostile, container):
    pixels, _data = container
    other = hostile("honest")
    server = hostile("redirect", honest=0)
    url = server.origin + "/image.qor2"
    secret = {"headers": {"X-Secret": "token"}, "client_kwargs": {"headers": {"X-Session": "token"}}}
    # The same host: followed, with the caller's headers.
    np.testing.assert_array_equal(qorv.read(url, roi=(0, 0, 70, 70), storage_options=secret), pixels[:70, :70])
    assert all(headers.get("X-Secret") == headers.get("X-Session") == "token" for _path, headers in server.log)
    # Another host (another port is another origin): refused before any request reaches it.
    server.redirect_to = other.origin
    with pytest.raises(OSError, match="redirects to another host"):
        qorv.read(url, storage_options=secret)
    assert other.log == []
    # Allowed: followed, without the caller's headers.
    allowed = {**secret, "redirect_to_other_hosts": True}
    np.testing.assert_array_equal(qorv.read(url, storage_options=allowed), pixels)
    assert other.log and all({"X-Secret", "X-Session"}.isdisjoint(headers) for _path, headers in other.log)
    assert all(headers.get("Accept-Encoding") == "identity" for _path, headers in other.log)


@pytest.mark.parametrize(
    "options, error, message",
    [
        ({"stall_timeout": 0}, ValueError, "positive number of seconds"),
        ({"read_timeout": "5"}, TypeError, "number of seconds"),
        ({"redirect_to_other_hosts": 1}, TypeError, "True or False"),
    ],
)
def test_remote_options_are_checked(options, error, message):
    with pytest.raises(error, match=message):
        qorv.info("http://127.0.0.1:9/image.qor2", storage_options=options)


def test_remote_options_apply_to_http_only_and_travel_with_a_pickled_image(hostile, container):
    import pickle

    with pytest.raises(ValueError, match="apply to http:// and https:// URLs only"):
        qorv.info("memory://qorv-tests/none.qor2", storage_options={"stall_timeout": 5})
    server = hostile("stall", honest=2)
    image = qorv.open(server.origin + "/image.qor2", storage_options={"stall_timeout": 0.3})
    with pytest.raises(TimeoutError, match="stall_timeout"):
        pickle.loads(pickle.dumps(image))[:10, :10]


def test_a_strided_read_fetches_a_shared_payload_once(hostile):
    """8192 x 8192 at tile 256, every tile pointing at one 64 KiB payload: a slice taking
    every 512th sample touches 256 tiles, that is 256 blocks of the strided read."""
    data = shared(8192, 8192, 256, RAW, 0, bytes(range(256)) * 256)
    server = hostile("honest", data=data)
    with qorv.open(server.origin + "/shared.qor2") as image:
        opening = len(server.log), server.sent
        samples = image[::512, ::512]
    assert samples.shape == (16, 16) and (samples == 0).all()
    requests, sent = len(server.log) - opening[0], server.sent - opening[1]
    assert requests == 1 and sent == 1 << 16, (requests, sent)


def test_overview_levels_read_through_the_same_ranged_reads(hostile, tmp_path):
    pixels = np.ascontiguousarray(np.tile(photo_rgb(), (3, 2, 1))[:660, :900])
    path = tmp_path / "levels.qor2"
    qorv.write(path, pixels, tile_size=64, levels=2)
    server = hostile("honest", data=path.read_bytes())
    with qorv.open(server.origin + "/levels.qor2") as remote, qorv.open(path) as local:
        assert len(remote.levels) == 3
        for far, near in zip(remote.levels, local.levels):
            np.testing.assert_array_equal(far[::3, 1::5], near[::3, 1::5])
            np.testing.assert_array_equal(far.read(), near.read())
