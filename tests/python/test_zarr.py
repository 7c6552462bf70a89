"""The numcodecs codec and the zarr 3 codec on real images, with real numcodecs and zarr;
entry points and zarr arrays are read back in fresh interpreters."""

import json
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor
from importlib.metadata import entry_points

import numpy as np
import pytest
import skimage.data

import qorv
import qorv.errors

numcodecs = pytest.importorskip("numcodecs")
zarr = pytest.importorskip("zarr")

from qorv.numcodecs import Qorv  # noqa: E402
from qorv.zarr import QorvCodec  # noqa: E402
from package_images import grey16, photo_rgb, six_channels  # noqa: E402

INSTALLED = "qorv" in entry_points(group="numcodecs.codecs").names and "qorv" in entry_points(group="zarr.codecs").names
needs_install = pytest.mark.skipif(
    not INSTALLED, reason="entry points exist only for an installed qorv (pip install -e '.[zarr]')"
)


def fresh_python(code, *args):
    """Runs ``code`` in a new interpreter that has imported nothing of qorv."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], capture_output=True,
                          text=True, env={**os.environ, "PYTHONWARNINGS": "error"})
    assert done.returncode == 0, done.stderr
    return done.stdout


def stack16():
    """Three 16-bit planes cut from a real photograph, (3, 200, 240)."""
    return np.ascontiguousarray(np.stack([grey16()[:200, :240], grey16()[60:, 90:], grey16()[30:230, 45:285]]))


# ---- numcodecs ----


def test_config_round_trips_through_the_registry():
    codec = Qorv(preset="fast", lossless=False, quality=7, tile_size=64, threads=2, bit_depth=10)
    config = codec.get_config()
    assert config == {"id": "qorv", "preset": "Fast", "lossless": False, "quality": 7, "tile_size": 64,
                      "threads": 2, "bit_depth": 10}
    assert numcodecs.get_codec(dict(config)) == codec == Qorv.from_config(config)
    assert json.loads(json.dumps(config)) == config
    assert numcodecs.get_codec({"id": "qorv"}) == Qorv()
    assert codec.preset == "Fast" and codec.tile_size == 64


@pytest.mark.parametrize(
    "options, error, message",
    [
        ({"preset": "slow"}, ValueError, "preset must be one of"),
        ({"quality": 0}, ValueError, "quality must be an integer from 1 to 10"),
        ({"tile_size": 512}, ValueError, "tile_size must be an integer from 16 to 256"),
        ({"bit_depth": 12}, ValueError, "bit_depth must be 8, 10, 16 or None"),
        ({"lossless": "yes"}, TypeError, "lossless must be True or False"),
    ],
)
def test_bad_options_are_refused_when_the_codec_is_made(options, error, message):
    with pytest.raises(error, match=message):
        Qorv(**options)
    with pytest.raises(error, match=message):
        QorvCodec(**options)


@pytest.mark.parametrize(
    "chunk, stored_shape",
    [
        (photo_rgb()[:, :, 0], (300, 451)),
        (photo_rgb(), (300, 451, 3)),
        (np.repeat(six_channels(), 3, axis=2)[:60, :70, :16], (60, 70, 16)),
        (stack16(), (600, 240)),
        (np.repeat(six_channels()[:40, :30], 3, axis=2), (1200, 18)),
        (stack16()[:2].reshape(2, 1, 200, 240), (400, 240)),
        (grey16()[0], (1, 330)),
    ],
    ids=["yx", "yxc", "sixteen-channels", "zyx-folded", "many-channels-folded", "4d-folded", "1d"],
)
def test_chunks_round_trip_exactly_in_every_layout(chunk, stored_shape):
    codec = Qorv(preset="Fast")
    stored = codec.encode(chunk)
    assert qorv.info(stored).shape == stored_shape
    decoded = codec.decode(stored)
    np.testing.assert_array_equal(decoded.reshape(chunk.shape), chunk)
    np.testing.assert_array_equal(Qorv(threads=1).decode(stored), decoded)  # any thread count
    out = np.empty_like(chunk)
    assert codec.decode(stored, out=out) is out
    np.testing.assert_array_equal(out, chunk)
    raw = bytearray(chunk.nbytes)
    codec.decode(stored, out=raw)
    assert bytes(raw) == chunk.tobytes()


@pytest.mark.parametrize(
    "chunk, options, error, message",
    [
        (np.zeros((10, 10), np.float32), {}, TypeError, "uint8 and uint16 samples, not float32"),
        (np.zeros((10, 10), np.int16), {}, TypeError, "uint8 and uint16 samples, not int16"),
        (np.zeros((300, 300, 20), np.uint8), {}, ValueError, "90000 x 20 image.*choose smaller chunks"),
        (np.zeros((70000, 4), np.uint8), {}, ValueError, "choose smaller chunks"),
        (grey16(), {"bit_depth": 10}, ValueError, "10-bit samples must be at most 1023"),
        (photo_rgb(), {"bit_depth": 16}, ValueError, "bit_depth 16 does not match chunks of uint8"),
    ],
    ids=["float", "signed", "folded-too-tall", "too-tall", "10-bit-range", "depth-mismatch"],
)
def test_unsupported_chunks_are_refused_clearly(chunk, options, error, message):
    with pytest.raises(error, match=message):
        Qorv(**options).encode(chunk)


def test_a_damaged_chunk_raises_the_damaged_data_error():
    stored = bytearray(Qorv().encode(photo_rgb()))
    stored[-100] ^= 1
    with pytest.raises(qorv.errors.DamagedDataError, match="checksum mismatch"):
        Qorv().decode(bytes(stored))
    with pytest.raises(qorv.errors.DamagedDataError, match="not a supported QOR2 container"):
        Qorv().decode(b"\x89PNG\r\n\x1a\n" + bytes(100))


# ---- zarr ----


def test_zarr3_array_round_trips_with_concurrent_chunks(tmp_path):
    image = skimage.data.astronaut()
    array = zarr.create_array(str(tmp_path / "photo.zarr"), shape=image.shape, chunks=(128, 160, 3), dtype="uint8",
                              serializer=QorvCodec(preset="Fast", tile_size=64), compressors=None)
    array[:] = image
    reopened = zarr.open_array(str(tmp_path / "photo.zarr"), mode="r")
    np.testing.assert_array_equal(reopened[:], image)
    # Many readers at once on zarr's own thread pool and ours.
    windows = [(y, x) for y in range(0, 400, 37) for x in range(0, 400, 53)]
    with ThreadPoolExecutor(8) as pool:
        reads = list(pool.map(lambda p: reopened[p[0] : p[0] + 100, p[1] : p[1] + 90], windows))
    for (y, x), window in zip(windows, reads):
        np.testing.assert_array_equal(window, image[y : y + 100, x : x + 90])
    stored = sum(entry.stat().st_size for entry in (tmp_path / "photo.zarr" / "c").rglob("*") if entry.is_file())
    assert stored < image.nbytes * 0.9


def test_zarr_refuses_arrays_it_cannot_store(tmp_path):
    with pytest.raises(TypeError, match="uint8 and uint16 samples, not float32"):
        zarr.create_array(str(tmp_path / "a.zarr"), shape=(10, 10), chunks=(5, 5), dtype="float32",
                          serializer=QorvCodec(), compressors=None)
    with pytest.raises(ValueError, match="choose smaller chunks"):
        zarr.create_array(str(tmp_path / "b.zarr"), shape=(70000, 10), chunks=(70000, 10), dtype="uint16",
                          serializer=QorvCodec(), compressors=None)


def test_zarr_passes_on_a_damaged_chunk(tmp_path):
    image = grey16()
    array = zarr.create_array(str(tmp_path / "g.zarr"), shape=image.shape, chunks=(130, 165), dtype="uint16",
                              serializer=QorvCodec(), compressors=None)
    array[:] = image
    chunk = tmp_path / "g.zarr" / "c" / "1" / "0"
    damaged = bytearray(chunk.read_bytes())
    damaged[-50] ^= 4
    chunk.write_bytes(bytes(damaged))
    reopened = zarr.open_array(str(tmp_path / "g.zarr"), mode="r")
    np.testing.assert_array_equal(reopened[:130], image[:130])
    with pytest.raises(qorv.errors.DamagedDataError, match="checksum mismatch"):
        reopened[:]


def test_zarr2_arrays_take_the_numcodecs_codec_as_compressor(tmp_path):
    volume = stack16()
    array = zarr.create_array(str(tmp_path / "v2.zarr"), shape=volume.shape, chunks=(2, 100, 120), dtype="uint16",
                              compressors=Qorv(preset="Fast"), filters=None, zarr_format=2)
    array[:] = volume
    np.testing.assert_array_equal(zarr.open_array(str(tmp_path / "v2.zarr"), mode="r")[:], volume)


# ---- installed entry points, fresh interpreters ----


@needs_install
def test_entry_points_find_the_codecs_in_a_fresh_interpreter():
    out = fresh_python(
        """
        import sys
        import numcodecs, zarr.registry
        codec = numcodecs.get_codec({"id": "qorv", "preset": "Fast", "tile_size": 64})
        cls = zarr.registry.get_codec_class("qorv")
        print(type(codec).__module__, codec.tile_size, cls.__module__, cls.__name__)
        """
    )
    assert out.split() == ["qorv.numcodecs", "64", "qorv.zarr", "QorvCodec"]


@needs_install
@pytest.mark.parametrize("zarr_format", [3, 2])
def test_an_array_written_here_reads_in_another_process_with_only_zarr(tmp_path, zarr_format):
    volume = stack16()
    options = dict(shape=volume.shape, chunks=(1, 128, 128), dtype="uint16", zarr_format=zarr_format)
    if zarr_format == 3:
        options.update(serializer=QorvCodec(preset="Fast"), compressors=None)
    else:
        options.update(compressors=Qorv(preset="Fast"), filters=None)
    array = zarr.create_array(str(tmp_path / "stack.zarr"), **options)
    array[:] = volume
    np.save(tmp_path / "expected.npy", volume)
    out = fresh_python(
        """
        import sys
        import numpy as np
        import zarr
        array = zarr.open_array(sys.argv[1], mode="r")
        print(bool(np.array_equal(array[:], np.load(sys.argv[2]))), array.dtype)
        """,
        tmp_path / "stack.zarr",
        tmp_path / "expected.npy",
    )
    assert out.split() == ["True", "uint16"]


@needs_install
def test_an_array_written_in_another_process_reads_here(tmp_path):
    fresh_python(
        """
        import sys
        import skimage.data
        import zarr
        from qorv.zarr import QorvCodec
        image = skimage.data.coffee()
        array = zarr.create_array(sys.argv[1], shape=image.shape, chunks=(200, 200, 3), dtype="uint8",
                                  serializer=QorvCodec(tile_size=128), compressors=None)
        array[:] = image
        """,
        tmp_path / "coffee.zarr",
    )
    np.testing.assert_array_equal(zarr.open_array(str(tmp_path / "coffee.zarr"), mode="r")[:], skimage.data.coffee())
