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

import hostile
import qorv
import qorv.errors

numcodecs = pytest.importorskip("numcodecs")
zarr = pytest.importorskip("zarr")

from package_images import grey8, grey16, photo_rgb, six_channels  # noqa: E402
from qorv._chunks import read_frame  # noqa: E402
from qorv.numcodecs import Qorv  # noqa: E402
from qorv.zarr import QorvCodec  # noqa: E402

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


def peak_resident_bytes(code):
    """Peak resident memory of a fresh interpreter that runs ``code``, and what it printed."""
    script = f"import sys\nsys.path.insert(0, 'tests/python')\n{code}\n" + (
        "print(next(int(line.split()[1]) * 1024 for line in open('/proc/self/status') if line.startswith('VmHWM')))")
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, check=True)
    *printed, peak = result.stdout.split()
    return int(peak), printed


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
    "chunk, images",
    [
        (photo_rgb()[:, :, 0], [(300, 451)]),
        (photo_rgb(), [(300, 451, 3)]),
        (np.repeat(six_channels(), 3, axis=2)[:60, :70, :16], [(60, 70, 16)]),
        (stack16(), [(200, 240)] * 3),
        (np.repeat(six_channels()[:40, :30], 3, axis=2), [(30, 18)] * 40),
        (stack16()[:2].reshape(2, 1, 200, 240), [(200, 240)] * 2),
        (grey16()[0], [(1, 330)]),
    ],
    ids=["yx", "yxc", "sixteen-channels", "zyx-planes", "many-channels-planes", "4d-planes", "1d"],
)
def test_chunks_round_trip_exactly_in_every_layout(chunk, images):
    """``images``: the image shape of each container (several: one frame of planes)."""
    codec = Qorv(preset="Fast")
    stored = codec.encode(chunk)
    assert [qorv.info(bytes(plane)).shape for plane in read_frame(stored)] == images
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
        (np.zeros((10, 10), np.float32), {}, TypeError, r"not floating-point ones \(float32\): scale them"),
        (np.zeros((10, 10), np.int32), {}, TypeError, "uint8 or int8 .* got int32"),
        (np.zeros((300, 300, 20), np.uint8), {"channel_axis": -1}, ValueError, "20 samples on their channel axis"),
        (np.zeros((70000, 4), np.uint8), {}, ValueError, "choose smaller chunks"),
        (grey16(), {"bit_depth": 10}, ValueError, "10-bit samples must be at most 1023"),
        (photo_rgb(), {"bit_depth": 16}, ValueError, "bit_depth 16 does not match chunks of uint8"),
    ],
    ids=["float", "int32", "too-many-channels", "too-tall", "10-bit-range", "depth-mismatch"],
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
    with pytest.raises(TypeError, match=r"not floating-point ones \(float32\): scale them"):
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


# ---- byte order ----
# A container holds sample values; every codec takes chunks of either byte order and
# gives back the caller's dtype with the same values.

BYTE_ORDERS = ["<u2", ">u2", "=u2", "|u1"]


def ordered(dtype):
    """A 40 x 50 chunk from a real photograph in ``dtype``, values kept."""
    samples = grey16()[:40, :50] if np.dtype(dtype).itemsize == 2 else grey8()[:40, :50]
    return samples.astype(dtype)


def zarr_array(tmp_path, zarr_format, dtype, shape=(3,), chunks=(3,), codec=None):
    if zarr_format == 3:
        codecs = dict(serializer=codec or QorvCodec(), compressors=None)
    else:
        codecs = dict(compressors=codec or Qorv(dtype=dtype, shape=chunks), filters=None)
    return zarr.create_array(str(tmp_path / "a.zarr"), shape=shape, chunks=chunks, dtype=dtype,
                             zarr_format=zarr_format, **codecs)


@pytest.mark.parametrize("zarr_format", [3, 2])
@pytest.mark.parametrize("dtype", BYTE_ORDERS)
def test_zarr_arrays_of_either_byte_order_read_back_as_written(tmp_path, zarr_format, dtype):
    # The regression of the silent corruption: [1, 2, 3] came back as [256, 512, 768].
    tiny = zarr_array(tmp_path / "tiny", zarr_format, dtype)
    tiny[:] = [1, 2, 3]
    assert zarr.open_array(str(tmp_path / "tiny" / "a.zarr"), mode="r")[:].tolist() == [1, 2, 3]

    image = ordered(dtype)
    array = zarr_array(tmp_path, zarr_format, dtype, image.shape, (16, 25))
    array[:] = image
    assert array[:].dtype == np.dtype(dtype)
    # Reopened, a 3-format array has the byte order zarr gives it (its data types have none).
    for handle in (array, zarr.open_array(str(tmp_path / "a.zarr"), mode="r")):
        read = handle[:]
        assert read.dtype == handle.dtype
        np.testing.assert_array_equal(read, image)


def test_zarr2_arrays_of_fortran_order_read_back_as_written(tmp_path):
    # zarr lays the returned samples out in the array's memory order: they came back moved.
    image = np.asfortranarray(np.dstack([ordered(">u2")] * 3))
    codec = Qorv(dtype=">u2", shape=(16, 25, 3), order="F")
    assert Qorv.from_config(json.loads(json.dumps(codec.get_config()))) == codec
    array = zarr.create_array(str(tmp_path / "f.zarr"), shape=image.shape, chunks=(16, 25, 3), dtype=">u2",
                              zarr_format=2, order="F", compressors=codec, filters=None)
    array[:] = image
    np.testing.assert_array_equal(zarr.open_array(str(tmp_path / "f.zarr"), mode="r")[:], image)


@pytest.mark.parametrize("dtype", BYTE_ORDERS)
def test_numcodecs_returns_the_values_in_the_dtype_asked_for(dtype):
    chunk = ordered(dtype)
    stored = Qorv(dtype=dtype).encode(chunk)
    assert stored == qorv.encode(chunk.astype(chunk.dtype.newbyteorder("<")))  # a plain container
    decoded = Qorv(dtype=dtype).decode(stored)
    assert decoded.dtype == np.dtype(dtype) and decoded.tobytes() == chunk.tobytes()
    for out_dtype in BYTE_ORDERS:  # a typed out is filled by value, whatever its byte order
        if np.dtype(out_dtype).itemsize == chunk.itemsize:
            out = np.empty(chunk.shape, out_dtype)
            assert Qorv().decode(stored, out=out) is out
            np.testing.assert_array_equal(out, chunk)
    raw = bytearray(chunk.nbytes)  # raw bytes come in the codec's byte order
    Qorv(dtype=dtype).decode(stored, out=raw)
    assert bytes(raw) == chunk.tobytes()


@pytest.mark.parametrize(
    "codec, chunk, message",
    [
        (Qorv(), ordered(">u2"), "returns <u2 samples, so a chunk of >u2.*Qorv\\(dtype='>u2'\\)"),
        (Qorv(dtype=">u2"), ordered("<u2"), "returns >u2 samples, so a chunk of <u2"),
        (Qorv(dtype="<u2"), ordered("|u1"), "returns <u2 samples, so a chunk of \\|u1"),
        (Qorv(shape=(40, 40)), ordered("<u2"), "stores chunks of shape \\(40, 40\\), not \\(40, 50\\)"),
        (Qorv(), np.asfortranarray(ordered("<u2")),
         "returns chunks in C order.*Qorv\\(order='F', shape=\\(40, 50\\)\\)"),
        (Qorv(order="F", shape=(40, 50)), ordered("<u2"), "returns chunks in F order"),
    ],
    ids=["big-endian-unnamed", "other-byte-order", "other-size", "other-shape", "fortran-unnamed", "fortran-named"],
)
def test_numcodecs_refuses_chunks_it_could_not_give_back(codec, chunk, message):
    # zarr's 2-format arrays read the returned bytes as the array's dtype: a chunk the
    # codec would return in another dtype is refused when written, never misread later.
    with pytest.raises((TypeError, ValueError), match=message):
        codec.encode(chunk)


def test_package_writers_take_big_endian_samples(tmp_path):
    """Not the chunk codecs: qorv.encode, qorv.Writer and qorv.dask.imwrite (kept by the
    package's other modules) checked here for big-endian input."""
    da = pytest.importorskip("dask.array")
    import qorv.dask

    image = ordered(">u2")
    expected = qorv.encode(image.astype("<u2"))
    assert qorv.encode(image) == expected
    with qorv.Writer(tmp_path / "writer.qor2", shape=image.shape, dtype=image.dtype) as writer:
        writer.write(image)
    qorv.dask.imwrite(da.from_array(image, chunks=16), tmp_path / "dask.qor2")
    assert (tmp_path / "writer.qor2").read_bytes() == expected == (tmp_path / "dask.qor2").read_bytes()


# ---- chunks whose container claims something else ----


# Each of these holds as many bytes as a 64 x 64 uint8 chunk and came back as one.
SAME_SIZE = {
    "uint16-32x64": lambda: np.arange(32 * 64, dtype=np.uint16).reshape(32, 64),
    "uint8-32x128": lambda: (np.arange(32 * 128) % 251).astype(np.uint8).reshape(32, 128),
    "uint8-64x32x2": lambda: (np.arange(64 * 64) % 253).astype(np.uint8).reshape(64, 32, 2),
}
CLAIMS = [
    (lambda: qorv.encode(SAME_SIZE["uint16-32x64"]()), "32 x 64 image with 1 channel\\(s\\) of 16-bit samples"),
    (lambda: qorv.encode(SAME_SIZE["uint8-32x128"]()), "32 x 128 image with 1 channel"),
    (lambda: qorv.encode(SAME_SIZE["uint8-64x32x2"]()), "64 x 32 image with 2 channel"),
    (hostile.side_claim, "16384 x 16384 image with 4 channel\\(s\\) of 8-bit samples \\(1,073,741,824 bytes\\)"),
]
CLAIM_IDS = [*SAME_SIZE, "1-GiB-claim"]


def zarr_with_chunk(tmp_path, zarr_format, stored):
    """A 64 x 128 uint8 array of two 64 x 64 chunks whose second chunk is ``stored``."""
    array = zarr_array(tmp_path, zarr_format, "|u1", (64, 128), (64, 64))
    array[:] = grey8()[:64, :128]
    chunk = tmp_path / "a.zarr" / ("c/0/1" if zarr_format == 3 else "0.1")
    chunk.write_bytes(stored)
    return zarr.open_array(str(tmp_path / "a.zarr"), mode="r")


@pytest.mark.parametrize("stored, claim", CLAIMS, ids=CLAIM_IDS)
@pytest.mark.parametrize("route", ["zarr3", "zarr2", "numcodecs-out", "numcodecs-configured"])
def test_a_chunk_whose_container_claims_another_chunk_is_refused_before_decoding(tmp_path, route, stored, claim):
    data = stored()
    message = f"stored chunk holds a {claim}.*not the expected chunk of"
    with pytest.raises(qorv.errors.DamagedDataError, match=message):
        if route.startswith("zarr"):
            array = zarr_with_chunk(tmp_path, int(route[-1]), data)
            np.testing.assert_array_equal(array[:, :64], grey8()[:64, :64])  # the intact chunk reads
            array[:]
        elif route == "numcodecs-out":
            Qorv().decode(data, out=np.empty((64, 64), np.uint8))
        else:
            Qorv(dtype="u1", shape=(64, 64)).decode(data)


@pytest.mark.parametrize(
    "codec, out, stored, error, message",
    [
        (Qorv(), bytearray(100), qorv.encode(grey8()[:8, :8]), qorv.errors.DamagedDataError,
         "8 x 8 image.*\\(64 bytes\\).*100 bytes"),
        (Qorv(), np.empty(64, np.uint16), qorv.encode(grey8()[:8, :8]), qorv.errors.DamagedDataError,
         "8-bit samples.*dtype uint16"),
        (Qorv(dtype="u1"), None, qorv.encode(grey16()[:8, :8]), qorv.errors.DamagedDataError,
         "16-bit samples.*dtype uint8"),
        (Qorv(dtype="u1", shape=(16384, 16384, 5)), None, hostile.side_claim(channels=5),
         qorv.errors.ResourceLimitError, "1,342,177,280 bytes of samples, above the limit of 1,073,741,824 bytes"),
    ],
    ids=["bytes-out-size", "flat-typed-out", "configured-dtype", "chunk-above-the-limit"],
)
def test_numcodecs_checks_what_it_knows_of_the_chunk(codec, out, stored, error, message):
    with pytest.raises(error, match=message):
        codec.decode(stored, out=out)


def test_a_chunk_claiming_a_gibibyte_costs_what_its_chunk_costs(tmp_path):
    # Eight 131 KB chunks claiming 1 GiB each, read by zarr for 32 KB of samples: once
    # 16.8 s and 3.8 GB ending in numpy's "cannot reshape".
    array = zarr_array(tmp_path, 3, "|u1", (64, 512), (64, 64))
    array[:] = np.tile(grey8()[:64, :128], (1, 4))
    data = hostile.side_claim()
    for column in range(8):
        (tmp_path / "a.zarr" / "c" / "0" / str(column)).write_bytes(data)
    setup = "import numpy, zarr, qorv.zarr, qorv.errors\n"
    baseline, _ = peak_resident_bytes(setup + f"array = zarr.open_array({str(tmp_path / 'a.zarr')!r}, mode='r')")
    peak, printed = peak_resident_bytes(setup + textwrap.dedent(f"""
        array = zarr.open_array({str(tmp_path / 'a.zarr')!r}, mode="r")
        try:
            array[:]
        except qorv.errors.DamagedDataError:
            print("refused")
    """))
    assert printed == ["refused"]
    assert peak - baseline < 32 * 2**20
