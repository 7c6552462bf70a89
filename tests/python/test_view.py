"""`qorv view`'s server without a browser: what each address answers, the tiles' pixels
against the decoded image and the documented display mapping, the value endpoint, the
addresses it refuses, the bounded cache, the command's first line and Ctrl-C, and the
viewers' budgets: damaged levels shown from the next one, large files without levels
refused, windows measured on a bounded sample of tiles."""

import http.client
import io
import json
import signal
import socket
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import hostile
import qorv
from viewers import damage_level

PIL = pytest.importorskip("PIL.Image")
pytest.importorskip("xstatic.pkg.leaflet")

from qorv import _view  # noqa: E402

TILE = _view.TILE


def shown(values, lo, hi):
    """The documented mapping, computed independently: 255 (v - lo) / (hi - lo) rounded
    half up, clipped to 0..255."""
    scaled = np.floor(255 * (values.astype(np.float64) - lo) / max(hi - lo, 1) + 0.5)
    return np.clip(scaled, 0, 255).astype(np.uint8)


def images():
    """name -> (pixels, levels written): 300 x 520, whose "auto" levels are 150 x 260 and
    75 x 130 (one tile)."""
    rng = np.random.default_rng(7)
    ramp = np.add.outer(np.arange(300), np.arange(520)).astype(np.int64)
    return {
        "rgb8": (rng.integers(0, 256, (300, 520, 3), dtype=np.uint8), "auto"),
        "gray12": ((ramp * 7 % 4096).astype(np.uint16), "auto"),
        "signed16": ((ramp * 37 % 20000 - 12000).astype(np.int16), 1),
        "five8": (rng.integers(0, 256, (300, 520, 5), dtype=np.uint8), None),
        "rgb16": ((rng.integers(0, 1024, (300, 520, 3))).astype(np.uint16), None),
    }


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    """One running server per image: name -> (server, pixels, opened image)."""
    folder = tmp_path_factory.mktemp("view")
    running = {}
    for name, (pixels, levels) in images().items():
        path = folder / f"{name}.qor2"
        qorv.write(path, pixels, levels=levels)
        image = qorv.open(path)
        server = _view.ViewServer(_view.TileSource(image))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        running[name] = (server, pixels, image)
    yield running
    for server, _, image in running.values():
        server.shutdown()
        server.server_close()
        image.close()


def get(server, path, host=None):
    connection = http.client.HTTPConnection("127.0.0.1", server.server_address[1], timeout=30)
    try:
        connection.putrequest("GET", path, skip_host=True)
        connection.putheader("Host", host or f"127.0.0.1:{server.server_address[1]}")
        connection.endheaders()
        response = connection.getresponse()
        return response.status, response.getheader("Content-Type"), response.read()
    finally:
        connection.close()


def tile(server, zoom, column, row, query=""):
    status, kind, body = get(server, f"/tile/{zoom}/{column}/{row}.png{query}")
    assert (status, kind) == (200, "image/png"), body
    return np.asarray(PIL.open(io.BytesIO(body)))


def window(image, channel=None):
    """The smallest level's minimum and maximum (of one channel)."""
    smallest = np.asarray(image.levels[-1])
    if channel is not None:
        smallest = smallest[..., channel]
    return int(smallest.min()), int(smallest.max())


def test_info_describes_the_image_and_its_zooms(served):
    server, _, image = served["gray12"]
    status, kind, body = get(server, "/info.json")
    # 520 wide: zoom 0 is the level halved twice (130 fits one 256 tile), zoom 2 the image.
    assert (status, kind) == (200, "application/json")
    assert json.loads(body) == {
        "width": 520, "height": 300, "channels": 1, "dtype": "uint16", "levels": [[300, 520], [150, 260], [75, 130]],
        "tile": TILE, "top": 2, "views": [], "window": list(window(image)),
    }


def test_rgb8_tiles_are_the_decoded_pixels_of_the_nearest_level_byte_for_byte(served):
    server, pixels, image = served["rgb8"]
    assert np.array_equal(tile(server, 2, 0, 0), pixels[:TILE, :TILE])
    # The right edge tile: the 8 columns that exist, then transparent padding.
    edge = tile(server, 2, 2, 1)
    assert edge.shape == (TILE, TILE, 4)
    assert np.array_equal(edge[: 300 - TILE, :8, :3], pixels[TILE:, 2 * TILE :])
    assert (edge[: 300 - TILE, :8, 3] == 255).all() and (edge[:, 8:, 3] == 0).all() and (edge[44:, :, 3] == 0).all()
    # Coarser zooms come from the stored levels, not from the full image.
    assert np.array_equal(tile(server, 1, 0, 0)[:150, :, :3], image.levels[1][:, :TILE])
    assert np.array_equal(tile(server, 0, 0, 0)[:75, :130, :3], image.levels[2][:, :])


def test_zooms_coarser_than_the_smallest_level_take_every_other_sample_of_it(served):
    server, pixels, image = served["signed16"]
    assert len(image.levels) == 2
    smallest = image.levels[1][:, :]
    assert np.array_equal(tile(server, 0, 0, 0)[:75, :130, 0], np.asarray(shown(smallest[::2, ::2], *window(image))))


@pytest.mark.parametrize("name", ["gray12", "signed16", "rgb16"])
def test_deeper_and_signed_tiles_follow_the_documented_window(served, name):
    server, pixels, image = served[name]
    lo, hi = window(image)
    got = tile(server, 2, 1, 0)
    expected = shown(pixels[:TILE, TILE : 2 * TILE], lo, hi)
    assert np.array_equal(got, expected)
    # The window spans the samples' range, so the tile is not nearly black.
    assert got.max() > 200


def test_channels_are_picked_one_at_a_time(served):
    server, pixels, _ = served["five8"]
    assert json.loads(get(server, "/info.json")[2])["views"] == [f"channel {c}" for c in range(5)]
    assert np.array_equal(tile(server, 2, 0, 0, "?c=3"), pixels[:TILE, :TILE, 3])
    assert np.array_equal(tile(server, 2, 0, 0), pixels[:TILE, :TILE, 0])
    server, pixels, image = served["rgb16"]
    lo, hi = window(image, 1)
    assert np.array_equal(tile(server, 2, 0, 0, "?c=1"), shown(pixels[:TILE, :TILE, 1], lo, hi))


@pytest.mark.parametrize(
    ("name", "x", "y", "level"),
    [
        ("rgb8", 519, 299, 0), ("signed16", 17, 250, 0), ("five8", 0, 1, 0), ("gray12", 129, 74, 2),
        ("signed16", 3, 9, 1),
    ],
)
def test_value_returns_the_raw_samples(served, name, x, y, level):
    server, _, image = served[name]
    status, kind, body = get(server, f"/value?x={x}&y={y}&level={level}")
    assert (status, kind) == (200, "application/json")
    raw = np.atleast_1d(image.levels[level][y, x]).tolist()
    assert json.loads(body) == {"x": x, "y": y, "level": level, "value": raw}


@pytest.mark.parametrize(
    ("path", "status"),
    [
        ("/../etc/passwd", 404),
        ("/%2e%2e/%2e%2e/etc/passwd", 404),
        ("//etc/passwd", 404),
        ("/leaflet/../../../etc/passwd", 404),
        ("/leaflet/", 404),
        ("/static/", 404),
        ("/leaflet/leaflet-src.js", 404),  # in the library's folder, but not served
        ("/static/viewer.js/..", 404),
        ("/tile/3/0/0.png", 404),  # finer than the image
        ("/tile/2/3/0.png", 404),  # right of it
        ("/tile/0/0/0.png?c=7", 404),
        ("/tile/2/0/0.png/../../x", 404),
        ("/tile/-1/0/0.png", 404),
        ("/tile/0/0/0.png?c=x", 400),
        ("/value?x=520&y=0", 404),
        ("/value?x=0&y=0&level=3", 404),
        ("/value?x=130&y=0&level=2", 404),
        ("/value?x=-1&y=0", 400),
        ("/value?x=1", 400),
        ("/value?x=1&x=2&y=0", 400),
        ("/value?x=1e3&y=0", 400),
        ("/value?x=99999999999999999999&y=0", 400),
        ("/value?" + "&".join(f"p{i}=1" for i in range(50)), 400),
    ],
)
def test_only_the_image_and_the_page_are_served(served, path, status):
    server = served["gray12"][0]
    answer, kind, body = get(server, path)
    assert (answer, kind) == (status, "application/json")
    assert b"root:" not in body and "error" in json.loads(body)


def test_page_and_library_files_are_served_and_other_hosts_refused(served):
    server = served["gray12"][0]
    for path, kind in [("/", "text/html"), ("/static/viewer.js", "text/javascript"),
                       ("/leaflet/leaflet.js", "text/javascript"), ("/leaflet/leaflet.css", "text/css"),
                       ("/leaflet/images/layers.png", "image/png")]:
        status, got, body = get(server, path)
        assert status == 200 and got.startswith(kind) and body
    # A page of another site reaching this port through a name of its own gets nothing.
    assert get(server, "/info.json", host="attacker.example:80")[0] == 404


def test_a_damaged_tile_fails_alone(tmp_path):
    path = tmp_path / "damaged.qor2"
    qorv.write(path, np.random.default_rng(2).integers(0, 256, (512, 512), dtype=np.uint8))
    last = qorv.info(path).tiles[3]
    data = bytearray(path.read_bytes())
    data[last.offset + last.stored_size // 2] ^= 0xFF
    path.write_bytes(data)
    with qorv.open(path) as image:
        server = _view.ViewServer(_view.TileSource(image))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            status, _, body = get(server, "/tile/1/1/1.png")
            assert status == 500 and "error" in json.loads(body)
            assert get(server, "/tile/1/0/0.png")[0] == 200
        finally:
            server.shutdown()
            server.server_close()


class GatedSource(_view.TileSource):
    """A real image's tiles whose /info.json waits for ``gate``: its requests keep their
    connections busy for as long as a test needs."""

    def __init__(self, image):
        super().__init__(image)
        self.gate, self.arrived = threading.Event(), threading.Semaphore(0)

    def describe(self):
        self.arrived.release()
        self.gate.wait(30)
        return super().describe()


@pytest.fixture
def start_server(tmp_path):
    """Starts servers of a small image (keyword arguments: the server's), stopped after
    the test."""
    path = tmp_path / "small.qor2"
    qorv.write(path, np.zeros((64, 64), np.uint8))
    running = []

    def start(source=_view.TileSource, **options):
        image = qorv.open(path)
        server = _view.ViewServer(source(image), **{"idle_seconds": 60, **options})
        threading.Thread(target=server.serve_forever, daemon=True).start()
        running.append((server, image))
        return server

    yield start
    for server, image in running:
        getattr(server.source, "gate", threading.Event()).set()
        server.shutdown()
        server.server_close()
        image.close()


def connect(server, address="127.0.0.1"):
    return socket.create_connection(("127.0.0.1", server.server_address[1]), timeout=30,
                                    source_address=(address, 0))


def request(server, path="/info.json"):
    return f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{server.server_address[1]}\r\nConnection: close\r\n\r\n".encode()


def answer_of(connection):
    answer = b"".join(iter(lambda: connection.recv(65536), b""))
    head, _, body = answer.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0], body


def raw_get(server, path="/info.json", address="127.0.0.1"):
    """Status line and body of one request on a fresh connection, read to its end."""
    with connect(server, address) as connection:
        connection.sendall(request(server, path))
        return answer_of(connection)


def handler_threads():
    return sum("process_request_thread" in thread.name for thread in threading.enumerate())


def test_connections_wait_for_a_busy_place_then_are_answered_503(start_server):
    server = start_server(GatedSource, max_connections=2, wait_seconds=0.2)
    before = handler_threads()
    held = [connect(server) for _ in range(2)]
    for connection in held:  # both busy: their answers wait for the gate
        connection.sendall(request(server))
        assert server.source.arrived.acquire(timeout=30)
    try:
        refused = [raw_get(server) for _ in range(4)]
        assert all(status == b"HTTP/1.1 503 Service Unavailable" for status, _ in refused), refused
        assert json.loads(refused[0][1]) == {"error": "too many connections; try again"}
        assert handler_threads() - before <= 2
        # One that may wait longer is served as soon as a place comes free.
        server.wait_seconds = 30
        with ThreadPoolExecutor(1) as pool:
            waiting = pool.submit(raw_get, server, "/value?x=1&y=2")
            while not server._waiting:
                threading.Event().wait(0.01)
            assert handler_threads() - before <= 2
            server.source.gate.set()
            assert [answer_of(connection)[0] for connection in held] == [b"HTTP/1.1 200 OK"] * 2
            assert waiting.result()[0] == b"HTTP/1.1 200 OK"
    finally:
        for connection in held:
            connection.close()
    assert raw_get(server)[0] == b"HTTP/1.1 200 OK"
    assert sum("too many connections" in line for line in server.log) == 4


def test_an_idle_connection_gives_its_place_back(start_server):
    server = start_server(max_connections=2, idle_seconds=0.2)
    held = [connect(server) for _ in range(2)]
    try:
        assert [connection.recv(1) for connection in held] == [b"", b""]  # closed by the server
        assert raw_get(server)[0] == b"HTTP/1.1 200 OK"
    finally:
        for connection in held:
            connection.close()


@pytest.mark.parametrize("addresses", [["127.0.0.2"] * 16, ["127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"] * 4],
                         ids=["one-address", "four-addresses"])
def test_dribbled_headers_count_as_idle_and_one_address_holds_four_places(start_server, addresses):
    """16 connections each sending their request a byte at a time, never silent for long:
    none keeps its place past the header deadline, one address never holds more than 4
    places, and other clients are served meanwhile."""
    server = start_server(header_seconds=0.5)
    whole = request(server, "/info.json?" + "x" * 2000)  # 2 KB: 40 s at a byte per 20 ms
    dribblers = [connect(server, address) for address in addresses]
    sent = [0] * len(dribblers)
    served, most = [], 0
    try:
        for round_ in range(400):
            for number, connection in enumerate(dribblers):
                if sent[number] is None:
                    continue
                try:
                    connection.setblocking(False)
                    closed = connection.recv(1) == b""  # the server closed it
                except BlockingIOError:
                    closed = False
                except OSError:
                    closed = True
                if not closed:
                    try:
                        connection.sendall(whole[sent[number] : sent[number] + 1])
                        sent[number] += 1
                    except OSError:
                        closed = True
                if closed:
                    sent[number] = None
            most = max([most, *server.connections().values()])
            if round_ == 5:  # all 16 are dribbling: clients of any address are served
                served = [raw_get(server, address=address)[0] for address in ("127.0.0.1", addresses[0])]
            if all(count is None for count in sent):
                break
            threading.Event().wait(0.02)
    finally:
        for connection in dribblers:
            connection.close()
    assert served == [b"HTTP/1.1 200 OK"] * 2
    assert sent == [None] * len(dribblers)  # every dribbler closed before its request was whole
    assert most <= _view.MAX_PER_ADDRESS
    assert not any(line.startswith('"GET /info.json?x') for line in server.log)


def test_the_tile_cache_stays_within_its_bytes(tmp_path):
    path = tmp_path / "noise.qor2"
    qorv.write(path, np.random.default_rng(1).integers(0, 256, (1024, 1024), dtype=np.uint8))
    with qorv.open(path) as image:
        source = _view.TileSource(image, cache_bytes=150_000)
        made = {(column, row): source.tile(source.top, column, row, None) for column in range(4) for row in range(4)}
        assert all(len(data) > 60_000 for data in made.values())
        assert 0 < source.cache.size <= 150_000
        # The last tile made is kept and served again as the same bytes.
        assert source.cache.get((source.top, 3, 3, None)) == made[3, 3]


@pytest.fixture
def http_server(request):
    """nginx serving a folder (the shared fixture of the remote-read tests)."""
    try:
        return request.getfixturevalue("nginx")
    except pytest.FixtureLookupError:
        pytest.skip("no HTTP server fixture in this tree")


def run_view(*arguments):
    return subprocess.Popen(
        [sys.executable, "-m", "qorv", "view", *arguments, "--no-browser"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )


def test_command_prints_its_address_first_and_stops_on_ctrl_c(tmp_path):
    path = tmp_path / "small.qor2"
    pixels = np.arange(64 * 48, dtype=np.uint16).reshape(48, 64)
    qorv.write(path, pixels)
    process = run_view(str(path))
    try:
        address = process.stdout.readline().strip()
        assert address.startswith("http://127.0.0.1:") and address.endswith("/")
        host, port = address[len("http://"):-1].split(":")
        connection = http.client.HTTPConnection(host, int(port), timeout=30)
        connection.request("GET", "/value?x=63&y=47")
        assert json.loads(connection.getresponse().read())["value"] == [int(pixels[47, 63])]
        connection.close()
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=30) == 130
        assert "GET /value?x=63&y=47" in process.stderr.read()
    finally:
        process.kill()
        process.wait()
        process.stdout.close()
        process.stderr.close()


def test_command_views_an_http_url(http_server):
    pixels = np.random.default_rng(4).integers(0, 256, (700, 1000, 3), dtype=np.uint8)
    qorv.write(http_server.folder / "remote.qor2", pixels, levels="auto")
    process = run_view(http_server.url("remote.qor2"))
    try:
        port = int(process.stdout.readline().strip().rsplit(":", 1)[1].rstrip("/"))
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        http_server.reset()
        connection.request("GET", "/tile/1/1/0.png")
        got = np.asarray(PIL.open(io.BytesIO(connection.getresponse().read())))
        connection.close()
        with qorv.open(http_server.folder / "remote.qor2") as image:
            assert np.array_equal(got[:TILE, : 500 - TILE, :3], image.levels[1][:TILE, TILE:])
        # The tile read its level's bytes over HTTP with range requests, not the whole file.
        requests = http_server.requests()
        assert requests and all(request.range for request in requests)
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=30) == 130
    finally:
        process.kill()
        process.wait()
        process.stdout.close()
        process.stderr.close()


@pytest.mark.parametrize(
    ("arguments", "message"),
    [(["missing.qor2"], "missing.qor2"), (["{image}", "--port", "70000"], "--port")],
)
def test_command_errors_are_one_line(tmp_path, arguments, message):
    qorv.write(tmp_path / "small.qor2", np.zeros((8, 8), np.uint8))
    arguments = [a.format(image=tmp_path / "small.qor2") for a in arguments]
    process = run_view(*arguments)
    out, err = process.communicate(timeout=30)
    assert process.returncode == 2 and out == "" and message in err


def test_a_port_in_use_is_a_user_error(tmp_path, served):
    qorv.write(tmp_path / "small.qor2", np.zeros((8, 8), np.uint8))
    process = run_view(str(tmp_path / "small.qor2"), "--port", str(served["gray12"][0].server_address[1]))
    out, err = process.communicate(timeout=30)
    assert process.returncode == 2 and out == "" and err.startswith("qorv: error: port ")


# ---- levels damaged, files too large to view, windows measured on a sample ----


@pytest.mark.parametrize("part", ["header", "tile"])
def test_a_damaged_smallest_level_is_shown_from_the_next_one_with_a_warning(tmp_path, part):
    pixels, levels = images()["gray12"]
    path = tmp_path / "gray12.qor2"
    qorv.write(path, pixels, levels=levels)
    damage_level(path, part)
    with qorv.open(path) as image:
        source = _view.TileSource(image)
        with pytest.warns(qorv.RecordsWarning, match="level 2 is damaged"):
            info = source.describe()
        level = np.asarray(image.levels[1])
        assert info["window"] == [int(level.min()), int(level.max())]
        # Zoom 0 is level 2's scale: level 1 read every other sample instead.
        got = np.asarray(PIL.open(io.BytesIO(source.tile(0, 0, 0, None))))
        assert np.array_equal(got[:75, :130, 0], shown(level[::2, ::2], *info["window"]))


def test_a_damaged_middle_level_is_shown_from_the_full_image(tmp_path):
    pixels, levels = images()["gray12"]
    path = tmp_path / "gray12.qor2"
    qorv.write(path, pixels, levels=levels)
    damage_level(path, "tile", 1)
    with qorv.open(path) as image:
        source = _view.TileSource(image)
        smallest = np.asarray(image.levels[2])
        assert source.describe()["window"] == [int(smallest.min()), int(smallest.max())]  # level 2 is sound
        with pytest.warns(qorv.RecordsWarning, match="level 1 is damaged"):
            got = np.asarray(PIL.open(io.BytesIO(source.tile(1, 0, 0, None))))  # over its first tile
        assert np.array_equal(got[:150, :, 0], shown(pixels[::2, :512:2], *source.window(None)))


def unlevelled(width, height, bit_depth=16, channels=1, distinct=False):
    """A file without levels of zeros (one shared payload), or of one value per tile."""
    if not distinct:
        return hostile.shared_zeros(width, height, 256, channels, bit_depth=bit_depth)
    tile = 256 * 256 * channels * 2
    cells = (width // 256) * (height // 256)
    payloads = [hostile.zstd(np.full(tile // 2, n, np.uint16).tobytes()) for n in range(cells)]
    blob = b"".join(payloads)
    starts = np.concatenate(([0], np.cumsum([len(p) for p in payloads])))
    tiles = [(hostile.RAW, 1, int(starts[n]), len(payloads[n]), tile) for n in range(len(payloads))]
    return hostile.container(width, height, 256, tiles, blob, channels=channels, bit_depth=bit_depth)


def test_a_large_file_without_levels_is_refused_in_one_line(tmp_path):
    # 32,768 x 32,768 at 16 bits: every zoomed-out tile would decode the whole 2 GiB plane.
    path = tmp_path / "flat.qor2"
    path.write_bytes(unlevelled(32768, 32768, channels=16))
    with qorv.open(path) as image, pytest.raises(qorv.ResourceLimitError, match="qorv levels add") as refused:
        _view.TileSource(image, name=str(path))
    assert "\n" not in str(refused.value)
    process = run_view(str(path))
    out, err = process.communicate(timeout=30)
    assert process.returncode == 2 and out == "" and err.count("\n") == 1 and f"qorv levels add {path}" in err


def test_a_file_whose_smallest_level_is_too_large_is_refused_naming_more_levels(tmp_path, monkeypatch):
    pixels, _ = images()["gray12"]
    qorv.write(tmp_path / "one.qor2", pixels, levels=1)  # its level: 150 x 260 at 16 bits, 78,000 bytes
    monkeypatch.setattr(_view, "PLANE_BYTES", 78_000 - 1)
    with qorv.open(tmp_path / "one.qor2") as image, pytest.raises(qorv.ResourceLimitError) as refused:
        _view.TileSource(image, name="one.qor2")
    assert "smallest level (260 x 150)" in str(refused.value) and "qorv levels add one.qor2" in str(refused.value)
    monkeypatch.setattr(_view, "PLANE_BYTES", 78_000)
    with qorv.open(tmp_path / "one.qor2") as image:
        assert _view.TileSource(image).describe()["levels"] == [[300, 520], [150, 260]]


def test_the_window_of_a_large_file_without_levels_is_measured_on_a_sample_of_its_tiles(tmp_path, monkeypatch):
    # 12,288 x 12,288 at 16 bits (288 MiB, 2,304 tiles of distinct values 0..2303).
    path = tmp_path / "flat.qor2"
    path.write_bytes(unlevelled(12288, 12288, distinct=True))
    decoded = []
    decode = _view._lazy._decoding._qorv_decode.decode_image

    def counted(buffer, **options):
        decoded.append(int.from_bytes(bytes(memoryview(buffer)[22:26]), "little"))
        return decode(buffer, **options)

    monkeypatch.setattr(_view._lazy._decoding._qorv_decode, "decode_image", counted)
    with qorv.open(path) as image:
        low, high = _view.TileSource(image).describe()["window"]
    # At most RANGE_BYTES of 128 KiB tiles, spread from the first tile to the last.
    assert sum(decoded) * (256 * 256 * 2) <= _view.RANGE_BYTES
    assert (low, high) == (0, 2303)
