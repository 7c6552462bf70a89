"""The package's own index reader and the lazy reads built on it: qorv.info, qorv.read
and qorv.open on paths, buffers, memory maps and file objects (strided reads and picks
of channels counted in tiles decoded, source reads and peak memory), the Pillow crop and
the streaming `qorv info`."""

import io
import json
import mmap
import os
import pickle
import struct
import subprocess
import sys
import textwrap
import threading
import tracemalloc
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import hostile
import qorv
import qorv_v2_cpp
from package_images import grey8, grey16, large_rgb, photo_rgb
from qorv import _format, _lazy
from qorv.errors import DamagedDataError

ROOT = Path(__file__).resolve().parents[2]

# The container layout, written out here so the tests do not lean on the reader's own.
HEADER = struct.Struct("<4sBBBBIIHII")
ENTRY = np.dtype([("x", "<u2"), ("y", "<u2"), ("width", "<u2"), ("height", "<u2"), ("mode", "u1"),
                  ("entropy", "u1"), ("layers", "u1"), ("reserved", "u1"), ("offset", "<u8"), ("size", "<u4"),
                  ("raw_size", "<u4"), ("checksum", "<u4")])


class CountingFile(io.RawIOBase):
    """A seekable binary file that counts the bytes read from it."""

    def __init__(self, data):
        self._inner = io.BytesIO(data)
        self.bytes_read = 0

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, offset, whence=os.SEEK_SET):
        return self._inner.seek(offset, whence)

    def tell(self):
        return self._inner.tell()

    def readinto(self, buffer):
        count = self._inner.readinto(buffer)
        self.bytes_read += count
        return count


def split(data):
    """A container's header fields, its metadata, its index and the whole bytes."""
    fields = list(HEADER.unpack_from(data))
    metadata_size, count = fields[8], fields[9]
    index = np.frombuffer(data, ENTRY, count, HEADER.size + metadata_size).copy()
    return fields, data[HEADER.size : HEADER.size + metadata_size], index


def join(fields, metadata, index, payloads):
    return HEADER.pack(*fields) + metadata + index.tobytes() + payloads


def overlaps(tile, roi):
    x, y, width, height = roi
    return tile.x < x + width and x < tile.x + tile.width and tile.y < y + height and y < tile.y + tile.height


@pytest.fixture(scope="module")
def mosaic():
    """A 1536 x 1536 RGB photograph mosaic in 64-pixel tiles (576 tiles), with metadata."""
    pixels = np.ascontiguousarray(large_rgb()[:1536, :1536])
    return pixels, qorv.encode(pixels, tile_size=64, preset="Fast", metadata=b"scan 7")


# ---- the index reader ----


def test_index_reader_matches_the_native_inspection_from_every_source(mosaic, tmp_path):
    _, data = mosaic
    native = qorv_v2_cpp.inspect_container(data)
    path = tmp_path / "mosaic.qor2"
    path.write_bytes(b"prefix" + data)
    with open(path, "rb") as file, mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
        file.seek(6)  # a file object is read from its position on
        from_file = qorv.info(file)
        from_map = qorv.info(memoryview(mapped)[6:])
    path.write_bytes(data)
    infos = [qorv.info(data), qorv.info(bytearray(data)), qorv.info(path), qorv.info(str(path)), from_file, from_map]
    assert all(info == infos[0] and hash(info) == hash(infos[0]) for info in infos)
    assert len({infos[0], *infos}) == 1

    info = infos[0]
    assert (info.width, info.height, info.channels, info.bit_depth, info.tile_size) == (1536, 1536, 3, 8, 64)
    assert info.metadata == b"scan 7" and info.size == len(data) and info.tile_count == 576
    assert [tuple(row) for row in info.tiles.array.tolist()] == [tuple(e) for e in native["entries"]]
    modes = _format.ALL_TILE_MODES
    assert list(info.tiles[5:8]) == [
        qorv.TileInfo(x, y, w, h, modes[m], size, raw, offset, crc)
        for (x, y, w, h, m, _e, _l, _r, offset, size, raw, crc) in native["entries"][5:8]
    ]
    assert info.tiles[-1] == info.tiles[575] and len(info.tiles[::2]) == 288
    assert dict(info.tiles_per_mode) == {name: sum(t.mode == name for t in info.tiles) for name in modes}
    with pytest.raises(IndexError):
        info.tiles[576]
    other = qorv.info(qorv.encode(grey8(), tile_size=64))
    assert other != info and hash(other) != hash(info)


def _mutate_header(field, value):
    def mutate(fields, metadata, index, payloads):
        fields[field] = value
        return fields, metadata, index, payloads
    return mutate


def _mutate_entry(position, **values):
    def mutate(fields, metadata, index, payloads):
        for name, value in values.items():
            index[name][position] = value(index) if callable(value) else value
        return fields, metadata, index, payloads
    return mutate


def _data_start(index):
    return HEADER.size + 32 * len(index)


@pytest.mark.parametrize(
    "mutate",
    [
        _mutate_header(0, b"QOR3"),
        _mutate_header(1, 4),           # a version neither reads (the package reads 3 too)
        _mutate_header(3, 12),          # bit depth
        _mutate_header(4, 17),          # channels
        _mutate_header(5, 0),           # width
        _mutate_header(7, 8),           # tile size
        _mutate_header(8, 16777217),    # metadata size beyond the limit
        _mutate_header(8, 16777216),    # metadata the data does not hold
        _mutate_header(9, 16777216),    # an index the data does not hold
        _mutate_header(9, 34),          # one entry short of the grid
        _mutate_entry(3, x=lambda i: i["x"][3] + 1),
        _mutate_entry(3, width=17),
        _mutate_entry(0, mode=4),
        _mutate_entry(0, entropy=2),
        _mutate_entry(0, layers=0),
        _mutate_entry(1, x=lambda i: i["x"][0], y=lambda i: i["y"][0]),  # one cell twice, one missing
        _mutate_entry(2, offset=lambda i: _data_start(i) - 1),
        _mutate_entry(2, offset=10**12),
        _mutate_entry(34, size=lambda i: i["size"][34] + 1),  # the last payload runs past the end
        _mutate_entry(2, raw_size=1048577),
        # Accepted: another entry order, shared payload bytes, a reserved byte, a gap.
        lambda f, m, i, p: (f, m, i[::-1].copy(), p),
        _mutate_entry(1, offset=lambda i: i["offset"][0], size=lambda i: i["size"][0]),
        _mutate_entry(4, reserved=9),
        lambda f, m, i, p: (f, m, _shifted(i, 5), b"\0" * 5 + p),
    ],
)
def test_index_reader_accepts_and_refuses_what_the_native_parser_does(mutate):
    data = qorv.encode(grey8(), tile_size=64)  # 7 x 5 tiles
    fields, metadata, index = split(data)
    damaged = join(*mutate(fields, metadata, index, data[HEADER.size + 32 * len(index) :]))
    try:
        native = qorv_v2_cpp.inspect_container(damaged)
    except RuntimeError as error:
        with pytest.raises(DamagedDataError, match=str(error)):
            qorv.info(damaged)
        with pytest.raises(DamagedDataError, match=str(error)):
            qorv.read(CountingFile(damaged), roi=(0, 0, 8, 8))
        return
    info = qorv.info(io.BytesIO(damaged))
    assert [tuple(row)[:7] + tuple(row)[8:] for row in info.tiles.array.tolist()] == [
        tuple(e)[:7] + tuple(e)[8:] for e in native["entries"]
    ]


def _shifted(index, by):
    index["offset"] += by
    return index


def test_claimed_sizes_are_checked_before_anything_is_allocated():
    # 26 bytes claim 16 MiB of metadata and 16,777,216 entries of 32 bytes.
    claim = HEADER.pack(b"QOR2", 2, 1, 8, 1, 65536, 65536, 16, 16777216, 16777216)
    tracemalloc.start()
    try:
        for source in (claim, io.BytesIO(claim)):
            with pytest.raises(DamagedDataError, match="truncated QOR2 index"):
                qorv.info(source)
            with pytest.raises(DamagedDataError, match="truncated QOR2 index"):
                qorv.open(source)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 1 << 20


def million_tiles(tmp_path):
    """A 16,000 x 16,000 grey container of 1,000,000 tiles of 16 pixels whose payloads
    are all one shared raw tile (the index is what matters here)."""
    columns = rows = 1000
    index = np.zeros(columns * rows, ENTRY)
    index["x"] = np.tile(np.arange(columns) * 16, rows)
    index["y"] = np.repeat(np.arange(rows) * 16, columns)
    index["width"] = index["height"] = 16
    index["layers"] = 1
    payload = bytes(range(256))
    index["offset"] = HEADER.size + 32 * len(index)
    index["size"] = index["raw_size"] = len(payload)
    index["checksum"] = qorv_v2_cpp.crc32(payload)
    path = tmp_path / "million.qor2"
    path.write_bytes(join([b"QOR2", 2, 1, 8, 1, 16000, 16000, 16, 0, len(index)], b"", index, payload))
    return path, payload


def test_a_million_tiles_cost_tens_of_megabytes(tmp_path):
    path, payload = million_tiles(tmp_path)
    tracemalloc.start()
    try:
        info = qorv.info(path)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert info.tile_count == 1_000_000 and info.tiles_per_mode["raw"] == 1_000_000
    assert info.tiles[-1] == qorv.TileInfo(15984, 15984, 16, 16, "raw", 256, 256, info.tiles[0].offset,
                                           qorv_v2_cpp.crc32(payload))
    assert peak < 48 << 20, f"qorv.info of a million tiles peaked at {peak / 2**20:.0f} MiB"
    # Every tile shares one payload: a region reads it once.
    counting = CountingFile(path.read_bytes())
    region = qorv.read(counting, roi=(8, 8, 40, 24))
    tile = np.frombuffer(payload, np.uint8).reshape(16, 16)
    np.testing.assert_array_equal(region, np.tile(tile, (3, 4))[8:32, 8:48])
    assert counting.bytes_read <= 26 + 32 * 1_000_000 + len(payload) + 4096


@pytest.mark.resident_memory
def test_info_json_tiles_streams_a_million_tiles(tmp_path):
    path, _ = million_tiles(tmp_path)
    # VmHWM: this process's peak resident memory (ru_maxrss would count the parent's
    # memory at the time of the exec).
    script = (
        "import sys, qorv.cli\n"
        "status = qorv.cli.main(['info', sys.argv[1], '--json', '--tiles'])\n"
        "sys.stdout.flush()\n"
        "peak = [line for line in open('/proc/self/status') if line.startswith('VmHWM')][0]\n"
        "print(peak.split()[1], file=sys.stderr)\n"
        "sys.exit(status)\n"
    )
    out = tmp_path / "tiles.json"
    with open(out, "wb") as stdout:
        done = subprocess.run([sys.executable, "-c", script, str(path)], stdout=stdout, stderr=subprocess.PIPE,
                              env=os.environ.copy(), check=True)
    peak_kib = int(done.stderr.split()[-1])
    assert out.stat().st_size > 200 << 20  # the text is far larger than the process ever was
    assert peak_kib < 200 << 10, f"qorv info --json --tiles peaked at {peak_kib >> 10} MiB"
    with open(out) as text:
        listed = json.load(text)
    assert listed["tile_count"] == len(listed["tiles"]) == 1_000_000
    assert listed["tiles"][1001] == {"x": 16, "y": 16, "width": 16, "height": 16, "mode": "raw", "stored_size": 256,
                                     "raw_size": 256, "offset": listed["tiles"][0]["offset"],
                                     "checksum": listed["tiles"][0]["checksum"]}


def test_info_json_tiles_is_the_json_of_the_tile_records(tmp_path):
    path = tmp_path / "grey.qor2"
    qorv.write(path, grey16(), tile_size=64)
    done = subprocess.run([sys.executable, "-m", "qorv", "info", str(path), "--json", "--tiles"],
                          capture_output=True, text=True, check=True)
    info = qorv.info(path)
    listed = json.loads(done.stdout)
    assert listed["tiles"] == [tile.__dict__ for tile in info.tiles]
    assert done.stdout == json.dumps(listed, indent=2) + "\n"


# ---- lazy reads ----


@pytest.mark.parametrize(
    "roi",
    [(0, 0, 10, 10), (100, 70, 10, 10), (60, 60, 8, 8), (1500, 1400, 36, 136), (0, 700, 1536, 3), (0, 0, 1536, 1536)],
    ids=["corner", "inner", "across-four-tiles", "edge", "full-width-band", "whole"],
)
def test_a_region_reads_only_its_tiles(mosaic, roi):
    pixels, data = mosaic
    info = qorv.info(data)
    counting = CountingFile(data)
    region = qorv.read(counting, roi=roi)
    x, y, width, height = roi
    np.testing.assert_array_equal(region, pixels[y : y + height, x : x + width])
    stored = sum(tile.stored_size for tile in info.tiles if overlaps(tile, roi))
    assert counting.bytes_read <= 26 + len(info.metadata) + 32 * info.tile_count + stored + 4096

    counting = CountingFile(data)
    assert qorv.info(counting) == info
    assert counting.bytes_read <= 26 + len(info.metadata) + 32 * info.tile_count + 4096


def test_read_takes_paths_buffers_maps_and_files(mosaic, tmp_path):
    pixels, data = mosaic
    path = tmp_path / "mosaic.qor2"
    path.write_bytes(data)
    roi = (130, 250, 300, 77)
    expected = pixels[250:327, 130:430]
    with open(path, "rb") as file, mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
        sources = [path, str(path), data, bytearray(data), np.frombuffer(data, np.uint8), file, mapped]
        for source in sources:
            np.testing.assert_array_equal(qorv.read(source, roi=roi), expected)
    np.testing.assert_array_equal(qorv.read(path), pixels)
    with pytest.raises(TypeError, match="path, a URL, a bytes-like object or a binary file object"):
        qorv.read(12)
    with pytest.raises(FileNotFoundError):
        qorv.read(tmp_path / "missing.qor2")


def test_a_damaged_tile_outside_the_region_does_not_stop_the_read(mosaic):
    pixels, data = mosaic
    info = qorv.info(data)
    victim = next(t for t in info.tiles if (t.x, t.y) == (640, 640))
    damaged = bytearray(data)
    damaged[victim.offset + victim.stored_size // 2] ^= 0x10
    damaged = bytes(damaged)
    np.testing.assert_array_equal(qorv.read(damaged, roi=(0, 0, 640, 1536)), pixels[:, :640])
    with qorv.open(damaged) as image:
        np.testing.assert_array_equal(image[:640], pixels[:640])
        with pytest.raises(DamagedDataError, match="checksum mismatch"):
            image[650:660, 650:660]
    with pytest.raises(DamagedDataError, match="checksum mismatch"):
        qorv.read(damaged)


def test_regions_above_the_output_limit_are_decoded_in_bands(mosaic, monkeypatch):
    pixels, data = mosaic
    monkeypatch.setattr(_lazy, "MAX_PART_BYTES", 200 * 1536 * 3)  # bands of 192 rows (three tile rows)
    calls = []
    with qorv.open(data) as image:
        band = image[37:1500, 5:1536:2]
        image.read(progress=lambda stage, completed, total: calls.append((stage, completed, total)))
    np.testing.assert_array_equal(band, pixels[37:1500, 5:1536:2])
    assert [call for call in calls if call[1] == call[2]] == [("decode", 72, 72)] * 8


# ---- qorv.open ----


@pytest.mark.parametrize(
    "key",
    [
        np.s_[100:400, 200:260],
        np.s_[5],
        np.s_[-1, -3],
        np.s_[::97, 3::211, 1],
        np.s_[400:100:-3, ::-50],
        np.s_[..., 2],
        np.s_[7:9, ..., :2],
        np.s_[10:10],
        np.s_[:, 1535:2000],
        np.s_[-300:-290, 5:6, ::-1],
        # Channels picked while the tiles are decoded.
        np.s_[:, :, 1],
        np.s_[30:1000:3, ::-7, -1],
        np.s_[::50, 60:70, [2, 0]],
        np.s_[::64, ::64, 1:],
        np.s_[:, :, []],
    ],
)
def test_slicing_decodes_what_numpy_would_return(mosaic, key):
    pixels, data = mosaic
    with qorv.open(data) as image:
        result = image[key]
    expected = pixels[key]
    assert result.shape == expected.shape and result.dtype == expected.dtype
    np.testing.assert_array_equal(result, expected)


class DecodeSpy:
    """Counts the native decodes of the lazy reads and the tiles in their containers,
    and the source reads asked for; the real decoder and sources still do the work."""

    def __init__(self, monkeypatch):
        from qorv import _decoding, _index

        self.calls = self.tiles = self.batches = 0
        decode, read_ranges = _decoding._qorv_decode.decode_image, _index.PathSource.read_ranges

        def counted_decode(buffer, **options):
            self.calls += 1
            self.tiles += HEADER.unpack_from(bytes(memoryview(buffer)[: HEADER.size]))[9]
            return decode(buffer, **options)

        def counted_ranges(source, ranges):
            self.batches += 1
            return read_ranges(source, ranges)

        monkeypatch.setattr(_decoding._qorv_decode, "decode_image", counted_decode)
        monkeypatch.setattr(_index.PathSource, "read_ranges", counted_ranges)


@pytest.mark.parametrize(
    ("key", "shape"),
    [
        (np.s_[::512, ::512], (64, 64, 16)),  # a sample in each of 4,096 tiles
        (np.s_[1000:3000, 500:2600, 3], (2000, 2100)),
        (np.s_[::7, 100:30000:3, 3], (4682, 9967)),
        (np.s_[-1, ::-1000, 15], (33,)),
    ],
)
def test_entries_sharing_one_payload_are_decoded_once_per_call(tmp_path, monkeypatch, key, shape):
    # 16,384 entries of 32,768 x 32,768 x 16 channels at 16 bits, one shared payload.
    path = tmp_path / "shared.qor2"
    path.write_bytes(hostile.shared_zeros(32768, 32768, 256, 16, bit_depth=16))
    spy = DecodeSpy(monkeypatch)
    with qorv.open(path) as image:
        result = image[key]
    assert result.shape == shape and not result.any()
    # One tile decoded, its payload read in one batch, however many samples are picked.
    assert (spy.calls, spy.tiles, spy.batches) == (1, 1, 1)


def test_a_strided_read_over_http_asks_for_a_shared_payload_once(nginx):
    # 64 x 64 samples of 16,384 entries sharing one payload: once 4,096 requests.
    (nginx.folder / "shared.qor2").write_bytes(hostile.shared_zeros(32768, 32768, 256, 4, bit_depth=16))
    with qorv.open(nginx.url("shared.qor2")) as image:
        nginx.requests()  # the opening's
        assert not image[::512, ::512].any()
    (request,) = nginx.requests()
    assert request.status == 206 and request.body_bytes < 1024


def test_a_strided_read_decodes_each_tile_once_in_one_fetch(mosaic, tmp_path, monkeypatch):
    pixels, data = mosaic
    path = tmp_path / "mosaic.qor2"
    path.write_bytes(data)
    spy = DecodeSpy(monkeypatch)
    with qorv.open(path) as image:
        # Every other tile column and every tile row: 288 of the 576 tiles.
        result = image[5::64, 3::128, 0]
    np.testing.assert_array_equal(result, pixels[5::64, 3::128, 0])
    assert spy.tiles == 288 and spy.batches == 1


@pytest.mark.resident_memory
def test_one_channel_is_decoded_within_a_few_tiles_of_its_output(tmp_path):
    # 8,192 x 8,192 x 4 channels at 16 bits (512 MiB), one channel of it 128 MiB: the
    # four channels were once decoded whole first (553 MB at peak).
    path = tmp_path / "four.qor2"
    path.write_bytes(hostile.shared_zeros(8192, 8192, 256, 4, bit_depth=16))
    code = textwrap.dedent(f"""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
        import qorv
        def peak():
            return next(int(line.split()[1]) << 10 for line in open('/proc/self/status') if line.startswith('VmHWM'))
        image = qorv.open({str(path)!r})
        before = peak()
        channel = image[:, :, 2]
        assert channel.shape == (8192, 8192) and not channel.any()
        print(peak() - before)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    grown = int(done.stdout.split()[-1])
    assert grown < (128 << 20) + (48 << 20), f"one channel of 128 MiB grew memory by {grown >> 20} MiB"


def test_open_describes_the_image_and_closes(mosaic, tmp_path):
    pixels, data = mosaic
    path = tmp_path / "mosaic.qor2"
    path.write_bytes(data)
    with qorv.open(path) as image:
        assert (image.shape, image.dtype, image.ndim, len(image)) == (pixels.shape, np.uint8, 3, 1536)
        assert image.info == qorv.info(data) and image.nbytes == pixels.nbytes
        np.testing.assert_array_equal(np.asarray(image), pixels)
    assert image.closed
    with pytest.raises(ValueError, match="closed"):
        image[0:5, 0:5]
    with qorv.open(qorv.encode(grey16())) as grey:
        assert (grey.shape, grey.dtype) == (grey16().shape, np.uint16)
        with pytest.raises(IndexError, match="too many indices"):
            grey[1, 2, 3]
        with pytest.raises(IndexError, match="out of bounds"):
            grey[260]
        with pytest.raises(IndexError, match="integers, slices"):
            grey[[1, 2]]


def test_opened_images_pickle_as_what_reopens_them(mosaic, tmp_path):
    pixels, data = mosaic
    path = tmp_path / "mosaic.qor2"
    path.write_bytes(data)
    with qorv.open(path, threads=2) as by_path, qorv.open(data) as by_bytes, open(path, "rb") as file:
        for image in (by_path, by_bytes):
            copy = pickle.loads(pickle.dumps(image))
            assert copy.threads == image.threads and copy.info == image.info
            np.testing.assert_array_equal(copy[300:310, 20:400], pixels[300:310, 20:400])
            copy.close()
        with qorv.open(file) as by_file, pytest.raises(TypeError, match="open it by path"):
            pickle.dumps(by_file)


def test_threads_share_one_opened_file(mosaic, tmp_path):
    pixels, data = mosaic
    path = tmp_path / "mosaic.qor2"
    path.write_bytes(data)
    failures = []
    with open(path, "rb") as file, qorv.open(path) as by_path, qorv.open(file) as by_file:

        def work(image, seed):
            rng = np.random.default_rng(seed)
            for _ in range(12):
                y, x = rng.integers(0, 1400, 2)
                if not np.array_equal(image[y : y + 100, x : x + 120], pixels[y : y + 100, x : x + 120]):
                    failures.append((seed, y, x))

        workers = [threading.Thread(target=work, args=(image, seed))
                   for seed, image in enumerate([by_path, by_file] * 3)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
    assert not failures


# ---- Pillow ----


@pytest.mark.parametrize(
    "image, box",
    [
        (photo_rgb(), (100, 50, 260, 151)),
        (grey16(), (0, 0, 1, 1)),
        (grey8(), (399, 250, 420, 300)),
    ],
    ids=["rgb", "I;16", "edge"],
)
def test_pillow_crop_decodes_only_the_tiles_under_the_box(image, box):
    data = qorv.encode(image, tile_size=64)
    info = qorv.info(data)
    counting = CountingFile(data)
    with Image.open(counting) as opened:
        cropped = opened.crop(box)
        assert opened.tile  # still not loaded
        left, top, right, bottom = box
        np.testing.assert_array_equal(np.asarray(cropped), image[top:bottom, left:right])
        assert cropped.mode == opened.mode and cropped.size == (right - left, bottom - top)
        roi = (left, top, right - left, bottom - top)
        stored = sum(tile.stored_size for tile in info.tiles if overlaps(tile, roi))
        assert counting.bytes_read <= 26 + 32 * info.tile_count + stored + 2 * 4096
        # Boxes reaching outside the image keep Pillow's behaviour (zero fill).
        outside = opened.crop((-5, -5, 20, 20))
        assert outside.size == (25, 25) and not np.asarray(outside)[:5].any()
