"""Images wider or taller than 65,535 pixels: every package entry writes them as version 3
containers with a wide index (grid columns and rows in the entries) and reads them back
whole and by windows across x = 65,535; images that need no wide index keep their
version 2 bytes; the module qorv_v2_cpp refuses to write or read the wide form exactly
as it refuses any other unsupported input."""

import io
import json
import struct
import subprocess
import sys

import numpy as np
import pytest

import qorv
import qorv_v2_cpp
from qorv import _format
from test_cli import ENV

WIDTH = 70001  # past 65,535 and no multiple of any tile size
VERSION, FLAGS = 4, 5


def strip(dtype=np.uint8, channels=3, height=3, width=WIDTH):
    """A short strip that is different in every tile: a ramp along x with some noise."""
    shape = (height, width) if channels == 1 else (height, width, channels)
    ramp = np.arange(int(np.prod(shape)), dtype=np.int64).reshape(shape) // 7
    noise = np.random.default_rng(width + channels).integers(0, 5, shape)
    info = np.iinfo(dtype)
    return ((ramp + noise) % (int(info.max) - int(info.min) + 1) + int(info.min)).astype(dtype)


@pytest.fixture(scope="module", params=[(16, np.uint8, 3), (256, np.int16, 1)], ids=["tile16-rgb", "tile256-int16"])
def wide(request, tmp_path_factory):
    """(image, tile size, path of its file written by qorv.write)."""
    tile_size, dtype, channels = request.param
    image = strip(dtype, channels)
    path = tmp_path_factory.mktemp("wide") / "wide.qor2"
    qorv.write(path, image, tile_size=tile_size, preset="Fast")
    return image, tile_size, path


def test_write_read_and_info(wide):
    image, tile_size, path = wide
    data = path.read_bytes()
    assert data[VERSION] == 3 and data[FLAGS] & _format.FLAG_WIDE_INDEX
    # The stored x of the last entry is its column number, not its pixel position.
    metadata_size, tile_count = struct.unpack_from("<I", data, 18)[0], struct.unpack_from("<I", data, 22)[0]
    last = _format.HEADER.size + metadata_size + 32 * (tile_count - 1)
    assert struct.unpack_from("<HH", data, last) == (WIDTH // tile_size, 0)

    assert np.array_equal(qorv.read(path), image)
    assert np.array_equal(qorv.decode(data), image)
    info = qorv.info(path)
    assert (info.width, info.height, info.tile_size) == (WIDTH, 3, tile_size)
    assert len(info.tiles) == -(-WIDTH // tile_size)
    assert (info.tiles[-1].x, info.tiles[-1].width) == (WIDTH // tile_size * tile_size, WIDTH % tile_size)


@pytest.mark.parametrize("source", ["path", "bytes", "file"])
def test_windows_across_x_65535(wide, source):
    image, _tile_size, path = wide
    opened = {"path": path, "bytes": path.read_bytes(), "file": io.BytesIO(path.read_bytes())}[source]
    assert np.array_equal(qorv.read(opened, roi=(65530, 1, 20, 2)), image[1:3, 65530:65550])
    lazy = qorv.open(opened)
    assert lazy.shape[:2] == (3, WIDTH)
    assert np.array_equal(lazy[:, 65500:65600], image[:, 65500:65600])
    assert np.array_equal(lazy[::2, 1000::997], image[::2, 1000::997])
    assert np.array_equal(lazy.read((WIDTH - 5, 0, 5, 3)), image[:, WIDTH - 5 :])
    assert np.array_equal(np.asarray(lazy), image)


def test_writer_and_dask_write_the_bytes_of_one_write(wide, tmp_path):
    image, tile_size, path = wide
    with qorv.Writer(tmp_path / "strips.qor2", image.shape, image.dtype, tile_size=tile_size, preset="Fast") as writer:
        for row in range(len(image)):
            writer.write(image[row : row + 1])
    assert (tmp_path / "strips.qor2").read_bytes() == path.read_bytes()

    dask = pytest.importorskip("qorv.dask")
    dask_array = pytest.importorskip("dask.array")
    dask.imwrite(dask_array.from_array(image, chunks=(2, 30000) + image.shape[2:]), tmp_path / "dask.qor2",
                 tile_size=tile_size, preset="Fast")
    assert (tmp_path / "dask.qor2").read_bytes() == path.read_bytes()
    assert np.array_equal(dask.imread(path)[:, 65000:66000].compute(), image[:, 65000:66000])


def test_tall_image_round_trips(tmp_path):
    image = strip(np.uint16, 1, height=WIDTH, width=2)
    data = qorv.encode(image, tile_size=64, preset="Fast")
    assert data[VERSION] == 3
    assert np.array_equal(qorv.decode(data, roi=(0, 65530, 2, 20)), image[65530:65550])
    assert np.array_equal(qorv.open(data)[65000:66000:3], image[65000:66000:3])
    # The Writer's strips are short, version 2: the file still takes the wide index.
    with qorv.Writer(tmp_path / "tall.qor2", image.shape, image.dtype, tile_size=64, preset="Fast") as writer:
        writer.write(image[:40000])
        writer.write(image[40000:])
    assert (tmp_path / "tall.qor2").read_bytes() == data


def test_sides_up_to_65535_keep_version_2_bytes():
    image = strip(np.uint8, 1, height=2, width=65535)
    data = qorv.encode(image, tile_size=64, preset="Fast")
    assert data[VERSION] == 2 and not data[FLAGS] & _format.FLAG_WIDE_INDEX
    assert data == qorv_v2_cpp.encode_image(image.tobytes(), 65535, 2, 1, 8, 10, True, "Fast", "auto", 64)[0]


def test_qorv_v2_cpp_neither_writes_nor_reads_the_wide_form(wide):
    image, tile_size, path = wide
    data = path.read_bytes()
    with pytest.raises(ValueError, match="^invalid encode options$"):
        qorv_v2_cpp.encode_image(bytes(WIDTH), WIDTH, 1, 1, 8, 10, True, "Fast", "auto", 256)
    with pytest.raises(ValueError, match="^not a supported QOR2 container$"):
        qorv_v2_cpp.decode_image(data)
    with pytest.raises(ValueError, match="^not a supported QOR2 container$"):
        qorv_v2_cpp.decode_image(data, roi=(0, 0, 16, 1))
    with pytest.raises(RuntimeError, match="^not a supported QOR2 container$"):
        qorv_v2_cpp.inspect_container(data)
    with pytest.raises(ValueError, match="^not a supported QOR2 container$"):
        qorv_v2_cpp.rewrite_metadata(data, b"")


def entry(data, number):
    """The offset of entry ``number`` (negative: from the end) of a container without metadata."""
    return _format.HEADER.size + 32 * (number % struct.unpack_from("<I", data, 22)[0])


@pytest.mark.parametrize(
    "damage, message",
    [
        (lambda d: struct.pack_into("<H", d, entry(d, -1), WIDTH // 16 + 1), "invalid QOR2 tile entry"),
        (lambda d: d.__setitem__(slice(entry(d, 1), entry(d, 1) + 4), d[entry(d, 0) : entry(d, 0) + 4]),
         "invalid QOR2 tile entry"),
        (lambda d: d.__setitem__(VERSION, 2), "invalid QOR2 tile entry"),
        (lambda d: d.__setitem__(FLAGS, d[FLAGS] & ~_format.FLAG_WIDE_INDEX), "invalid QOR2 tile entry"),
        (lambda d: struct.pack_into("<I", d, 8, 16 * 65536 + 1), "invalid QOR2 properties"),
    ],
    ids=["column-past-grid", "two-entries-on-one-cell", "version-2", "flag-cleared", "65537-columns"],
)
def test_damaged_wide_index_is_refused(damage, message):
    data = bytearray(qorv.encode(strip(np.uint8, 1, height=1), tile_size=16, preset="Fast"))
    damage(data)
    for call in (qorv.info, qorv.decode, qorv.open):
        with pytest.raises(qorv.DamagedDataError, match=message):
            call(bytes(data))


def test_too_many_tiles_are_refused_naming_a_tile_size_that_fits(tmp_path):
    # 100,000 x 100,000 at tile size 16 is 39,062,500 tiles; at 32 it is 9,765,625.
    with pytest.raises(ValueError, match=r"6,250 x 6,250 tiles.*choose tile_size=32 or larger"):
        qorv.Writer(tmp_path / "huge.qor2", (100000, 100000, 3), np.uint8, tile_size=16)
    assert not list(tmp_path.iterdir())
    with pytest.raises(ValueError, match="choose tile_size=32 or larger"):
        qorv.encode(np.broadcast_to(np.uint8(0), (100000, 100000)), tile_size=16)
    with pytest.raises(ValueError, match="no tile size fits"):
        qorv.Writer(tmp_path / "huge.qor2", (2**24, 2**24), np.uint8)  # 2^32 tiles at tile size 256


def test_cli_info_and_window_decode(wide, tmp_path):
    image, _tile_size, path = wide

    def cli(*args):
        result = subprocess.run([sys.executable, "-m", "qorv", *map(str, args)], env=ENV, capture_output=True,
                                text=True, timeout=300)
        assert result.returncode == 0, result.stderr
        return result.stdout

    assert json.loads(cli("info", path, "--json"))["width"] == WIDTH
    cli("decode", path, tmp_path / "window.npy", "--roi", "65530,0,20,3")
    assert np.array_equal(np.load(tmp_path / "window.npy"), image[:, 65530:65550])


def test_pillow_opens_and_saves_wide_images(wide, tmp_path):
    image, _tile_size, path = wide
    if image.dtype != np.uint8:
        pytest.skip("Pillow holds these channels at 8 bits only")
    from PIL import Image

    import qorv.pillow  # noqa: F401  (registers the plugin)

    with Image.open(path) as opened:
        assert opened.size == (WIDTH, 3)
        assert np.array_equal(np.asarray(opened.crop((65530, 0, 65550, 3))), image[:, 65530:65550])
    Image.fromarray(image).save(tmp_path / "saved.qor2")
    assert np.array_equal(qorv.read(tmp_path / "saved.qor2"), image)
