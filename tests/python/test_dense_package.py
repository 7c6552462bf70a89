"""The Dense preset and max_error through every entry of the package: each entry writes
the version 3 container and reads it back within the bound, the bound holds on every
sample of random and adversarial images, the options are refused where they make no
sense, and info, compare and the codecs' configurations carry max_error."""

import json
import zlib

import numpy as np
import pytest
from PIL import Image

import qorv
from qorv import cli
from qorv.errors import DamagedDataError

TILE = 32
FLAGS, LOSSLESS = 5, 1


@pytest.fixture(scope="module")
def scene():
    """8-bit RGB, 70 x 90: a smooth scene with noise, so that the Dense mode wins over
    raw on most tiles; edge tiles are cut short."""
    y, x = np.mgrid[0:70, 0:90]
    base = 120 + 60 * np.sin(x / 11.0)[..., None] * np.cos(y[..., None] / 7.0 + np.arange(3))
    return np.clip(base + np.random.default_rng(7).normal(0, 4, (70, 90, 3)), 0, 255).astype(np.uint8)


@pytest.fixture(scope="module")
def counts():
    """12-bit camera counts, 96 x 80: Poisson noise on a smooth scene."""
    y, x = np.mgrid[0:96, 0:80]
    scene = 1500 + 1200 * np.sin(x / 9.0) * np.cos(y / 13.0)
    return np.random.default_rng(4).poisson(scene).astype(np.uint16)


def largest_difference(first, second):
    return int(np.abs(np.asarray(first).astype(np.int64) - np.asarray(second).astype(np.int64)).max())


# ---- every entry that takes a preset -------------------------------------------------
# Each writes `image` with the Dense preset, max_error k and the effort given (none: the
# default), and returns the container it wrote and the samples it reads back.


def efforts(effort):
    return {} if effort is None else {"effort": effort}


def via_encode(image, tmp_path, k, effort=None):
    data = qorv.encode(image, preset="Dense", max_error=k, tile_size=TILE, **efforts(effort))
    return data, qorv.decode(data)


def via_write(image, tmp_path, k, effort=None):
    path = tmp_path / "write.qor2"
    qorv.write(path, image, preset="dense", max_error=k, tile_size=TILE, **efforts(effort))
    with qorv.open(path) as opened:
        return path.read_bytes(), opened[:, :]


def via_writer(image, tmp_path, k, effort=None):
    path = tmp_path / "strips.qor2"
    options = dict(preset="Dense", max_error=k, tile_size=TILE, **efforts(effort))
    with qorv.Writer(path, image.shape, image.dtype, **options) as writer:
        for strip in np.array_split(image, [5, 40, 41]):
            writer.write(strip)
    data = path.read_bytes()
    assert data == qorv.encode(image, **options)
    return data, qorv.read(path)


def via_dask(image, tmp_path, k, effort=None):
    da = pytest.importorskip("dask.array")
    qorv_dask = pytest.importorskip("qorv.dask")
    path = tmp_path / "dask.qor2"
    qorv_dask.imwrite(da.from_array(image, chunks=(TILE, 45, 3)), path, preset="Dense", max_error=k, tile_size=TILE,
                      **efforts(effort))
    return path.read_bytes(), qorv_dask.imread(path).compute()


def via_numcodecs(image, tmp_path, k, effort=None):
    numcodecs = pytest.importorskip("numcodecs")
    pytest.importorskip("qorv.numcodecs")
    codec = numcodecs.get_codec({"id": "qorv", "preset": "Dense", "max_error": k, "tile_size": TILE, **efforts(effort)})
    data = codec.encode(image)
    return data, codec.decode(data).reshape(image.shape)


def via_zarr(image, tmp_path, k, effort=None):
    zarr = pytest.importorskip("zarr")
    from qorv.zarr import QorvCodec

    codec = QorvCodec(preset="Dense", max_error=k, tile_size=TILE, **efforts(effort))
    array = zarr.create_array(
        tmp_path / "a.zarr", shape=image.shape, chunks=image.shape, dtype=image.dtype, serializer=codec,
        compressors=None,
    )
    array[...] = image
    return (tmp_path / "a.zarr" / "c" / "0" / "0" / "0").read_bytes(), zarr.open_array(tmp_path / "a.zarr")[...]


def via_pillow(image, tmp_path, k, effort=None):
    path = tmp_path / "pillow.qor2"
    Image.fromarray(image).save(path, preset="Dense", max_error=k, tile_size=TILE, **efforts(effort))
    with Image.open(path) as opened:
        assert opened.info["lossless"] == (k == 0)
        return path.read_bytes(), np.asarray(opened)


def via_cli(image, tmp_path, k, effort=None):
    np.save(tmp_path / "in.npy", image)
    out = tmp_path / "cli.qor2"
    arguments = ["encode", tmp_path / "in.npy", out, "--preset", "dense", "--max-error", k, "--tile-size", TILE]
    arguments += [] if effort is None else ["--effort", effort]
    assert cli.main([str(argument) for argument in arguments + ["--quiet"]]) == 0
    return out.read_bytes(), qorv.read(out)


ENTRIES = [via_encode, via_write, via_writer, via_dask, via_numcodecs, via_zarr, via_pillow, via_cli]


@pytest.mark.parametrize("k", [0, 3])
@pytest.mark.parametrize("entry", ENTRIES, ids=lambda entry: entry.__name__[4:])
def test_every_entry_writes_dense_and_reads_it_within_the_bound(entry, k, scene, tmp_path):
    data, decoded = entry(scene, tmp_path, k)
    summary = qorv.info(data)
    assert summary.tiles_per_mode["dense"] > 0
    assert (summary.version, summary.max_error, summary.lossless, summary.effort) == (3, k, k == 0, 2)
    assert bool(data[FLAGS] & LOSSLESS) == (k == 0)
    assert decoded.shape == scene.shape and decoded.dtype == scene.dtype
    assert largest_difference(decoded, scene) == k  # noise this strong uses the whole bound


# The effort reaches every entry: the tiles record it, and the samples come back exact.
@pytest.mark.parametrize("effort", [1, 3])
@pytest.mark.parametrize("entry", ENTRIES, ids=lambda entry: entry.__name__[4:])
def test_every_entry_takes_the_effort(entry, effort, scene, tmp_path):
    data, decoded = entry(scene, tmp_path, 0, effort)
    summary = qorv.info(data)
    assert summary.tiles_per_mode["dense"] > 0 and summary.effort == effort
    assert np.array_equal(decoded, scene)


# ---- the bound, sample by sample -------------------------------------------------------

# (dtype, bit depth option, lowest and highest sample)
DEPTHS = [
    (np.uint8, None, 0, 255),
    (np.uint16, 10, 0, 1023),
    (np.uint16, None, 0, 65535),
    (np.int8, None, -128, 127),
    (np.int16, None, -32768, 32767),
]


def hostile_images(dtype, low, high, channels, rng):
    """Images that push quantised prediction to its limits: noise over the whole range,
    checkerboards and stripes of the extremes (every prediction wrong by the most),
    flat extremes (reconstruction clamped at both ends) and ramps that run into them."""
    shape = (37, 41, channels)
    y, x = np.indices(shape[:2])
    extremes = np.where((x + y) % 2, high, low)
    stripes = np.where(x % 3 == 0, high, low + (y * 7919) % (high - low + 1))
    ramp = np.clip(high - 3 * x + rng.integers(-2, 3, shape[:2]), low, high)
    images = [
        rng.integers(low, high, shape, endpoint=True),
        np.repeat(extremes[..., None], channels, axis=2),
        np.stack([stripes, extremes, ramp][:channels] + [ramp] * (channels - 3), axis=2)
        if channels >= 3
        else np.stack([stripes] * channels, axis=2),
        np.full(shape, high),
        np.full(shape, low),
        np.clip(low - 1 + np.abs(rng.normal(0, 3, shape)).astype(np.int64), low, high),
        np.repeat(ramp[..., None], channels, axis=2),
    ]
    return [np.squeeze(image, axis=2).astype(dtype) if channels == 1 else image.astype(dtype) for image in images]


@pytest.mark.parametrize("channels", [1, 3, 16])
@pytest.mark.parametrize("dtype, bit_depth, low, high", DEPTHS, ids=["u8", "u10", "u16", "i8", "i16"])
def test_bound_holds_on_every_sample(dtype, bit_depth, low, high, channels):
    rng = np.random.default_rng(channels * 31 + high)
    largest_k = 255 if high - low == 255 else (1 << (bit_depth or 16)) - 1
    for image in hostile_images(dtype, low, high, channels, rng):
        for k in (0, 1, 2, 5, largest_k // 2, largest_k):
            data = qorv.encode(image, preset="Dense", max_error=k, tile_size=16, bit_depth=bit_depth)
            decoded = qorv.decode(data)
            assert decoded.dtype == image.dtype
            assert largest_difference(decoded, image) <= k, (k, image[:2, :4])


# ---- refusals ----------------------------------------------------------------------

DENSE_ONLY = "max_error=2 applies to the Dense preset only"
NOT_LOSSY = "the Dense preset is lossless, or bounded by max_error"


@pytest.mark.parametrize(
    "dtype, options, error, message",
    [
        (np.uint8, dict(preset="Balanced", max_error=2), ValueError, DENSE_ONLY),
        (np.uint8, dict(max_error=2), ValueError, DENSE_ONLY),
        (np.uint8, dict(preset="Dense", lossless=False), ValueError, NOT_LOSSY),
        (np.uint8, dict(preset="Dense", lossless=False, quality=6), ValueError, NOT_LOSSY),
        (np.uint8, dict(preset="Dense", quality=6), ValueError, NOT_LOSSY),
        (np.uint8, dict(preset="Dense", codec="palette"), ValueError, "the Dense preset chooses each tile's coding"),
        (np.uint8, dict(preset="Dense", max_error=256), ValueError, "from 0 to 255 for 8-bit samples, got 256"),
        (np.int8, dict(preset="Dense", max_error=256), ValueError, "from 0 to 255 for 8-bit samples, got 256"),
        (np.uint8, dict(preset="Dense", max_error=-1), ValueError, "from 0 to 255 for 8-bit samples, got -1"),
        (np.uint16, dict(preset="Dense", max_error=1024, bit_depth=10), ValueError, "from 0 to 1023 for 10-bit"),
        (np.uint16, dict(preset="Dense", max_error=65536), ValueError, "from 0 to 65535 for 16-bit samples"),
        # a wrong type is a TypeError, as for every option
        (np.uint16, dict(preset="Dense", max_error=1.0), TypeError, "must be an integer from 0 to 65535"),
        (np.uint16, dict(preset="Dense", max_error=True), TypeError, "must be an integer from 0 to 65535"),
        (np.uint8, dict(effort=1), ValueError, "effort=1 applies to the Dense preset only"),
        (np.uint8, dict(preset="Fast", effort=2), ValueError, "effort=2 applies to the Dense preset only"),
        (np.uint8, dict(preset="Dense", effort=0), ValueError, "effort must be an integer from 1 to 3, got 0"),
        (np.uint8, dict(preset="Dense", effort=4), ValueError, "effort must be an integer from 1 to 3, got 4"),
        (np.uint8, dict(preset="Dense", effort=1.0), TypeError, "effort must be an integer from 1 to 3"),
    ],
)
def test_encode_and_writer_refuse_before_any_work(dtype, options, error, message, tmp_path):
    image = np.zeros((16, 16), dtype)
    with pytest.raises(error, match=message):
        qorv.encode(image, **options)
    with pytest.raises(error, match=message):
        qorv.Writer(tmp_path / "never.qor2", image.shape, image.dtype, **options)
    assert not list(tmp_path.iterdir())


def test_codecs_and_pillow_refuse_as_encode_does(scene, tmp_path):
    numcodecs = pytest.importorskip("numcodecs")
    pytest.importorskip("zarr")
    from qorv.zarr import QorvCodec

    for make in (
        lambda **options: numcodecs.get_codec({"id": "qorv", **options}),
        lambda **options: QorvCodec(**options),
        lambda **options: Image.fromarray(scene).save(tmp_path / "p.qor2", **options),
    ):
        with pytest.raises(ValueError, match=DENSE_ONLY):
            make(preset="Fast", max_error=2)
        with pytest.raises(ValueError, match=NOT_LOSSY):
            make(preset="Dense", lossless=False, quality=5)
        with pytest.raises(ValueError, match="effort=1 applies to the Dense preset only"):
            make(preset="Fast", effort=1)
        with pytest.raises(ValueError, match="effort must be an integer from 1 to 3, got 9"):
            make(preset="Dense", effort=9)
    # Codecs that know their samples' range refuse a bound beyond it when made.
    with pytest.raises(ValueError, match="from 0 to 255 for 8-bit samples"):
        numcodecs.get_codec({"id": "qorv", "preset": "Dense", "max_error": 300, "dtype": "|u1"})
    zarr = pytest.importorskip("zarr")
    with pytest.raises(ValueError, match="from 0 to 1023 for 10-bit samples"):
        zarr.create_array(
            tmp_path / "z.zarr", shape=(8, 8), dtype="uint16", compressors=None,
            serializer=QorvCodec(preset="Dense", max_error=2000, bit_depth=10),
        )


# ---- configurations ----------------------------------------------------------------


def test_codec_configurations_round_trip_through_json():
    numcodecs = pytest.importorskip("numcodecs")
    pytest.importorskip("zarr")
    from qorv.zarr import QorvCodec

    codec = numcodecs.get_codec({"id": "qorv", "preset": "dense", "max_error": 7, "bit_depth": 10})
    config = json.loads(json.dumps(codec.get_config()))
    assert config["preset"] == "Dense" and config["max_error"] == 7 and codec.max_error == 7
    assert numcodecs.get_codec(config).get_config() == config

    stored = QorvCodec(preset="dense", max_error=7).to_dict()
    assert stored["configuration"]["max_error"] == 7
    assert QorvCodec.from_dict(json.loads(json.dumps(stored))) == QorvCodec(preset="Dense", max_error=7)
    # The configurations of the other presets stay as they were written before, and so do
    # those of the Dense preset without an effort.
    assert "max_error" not in numcodecs.get_codec({"id": "qorv"}).get_config()
    assert "max_error" not in QorvCodec().to_dict()["configuration"]
    assert "effort" not in codec.get_config() and "effort" not in stored["configuration"]

    codec = numcodecs.get_codec({"id": "qorv", "preset": "Dense", "effort": 1})
    config = json.loads(json.dumps(codec.get_config()))
    assert config["effort"] == 1 == codec.effort and numcodecs.get_codec(config).get_config() == config
    stored = QorvCodec(preset="Dense", effort=3).to_dict()
    assert stored["configuration"]["effort"] == 3
    assert QorvCodec.from_dict(json.loads(json.dumps(stored))) == QorvCodec(preset="Dense", effort=3)


# ---- info, regions and damage ------------------------------------------------------


def test_info_states_version_and_bound(counts, tmp_path):
    cases = [
        (dict(), 2, 0, True),
        (dict(lossless=False, quality=5), 2, None, False),  # wavelet quantisation: no bound
        (dict(preset="Dense"), 3, 0, True),
        (dict(preset="Dense", max_error=4), 3, 4, False),
    ]
    for options, version, bound, lossless in cases:
        data = qorv.encode(counts, tile_size=TILE, **options)
        (tmp_path / "c.qor2").write_bytes(data)
        for source in (data, tmp_path / "c.qor2"):
            summary = qorv.info(source)
            assert (summary.version, summary.max_error, summary.lossless) == (version, bound, lossless), options


def test_info_reports_the_largest_bound_of_the_tiles(counts, tmp_path):
    """Each Dense tile carries its own bound; a file whose tiles differ states the largest."""
    data = bytearray(qorv.encode(counts, preset="Dense", max_error=2, tile_size=TILE))
    tiles = qorv.info(bytes(data)).tiles
    tile = tiles[4]
    assert tile.mode == "dense"
    data[tile.offset : tile.offset + 2] = (9).to_bytes(2, "little")
    entry = 26 + 4 * 32
    checksum = zlib.crc32(data[tile.offset : tile.offset + tile.stored_size])
    data[entry + 28 : entry + 32] = checksum.to_bytes(4, "little")
    (tmp_path / "mixed.qor2").write_bytes(data)
    assert qorv.info(bytes(data)).max_error == 9
    assert qorv.info(tmp_path / "mixed.qor2").max_error == 9
    with qorv.open(tmp_path / "mixed.qor2") as opened:
        assert opened.info.max_error == 9
    # A tile whose bound lies behind a Zstandard frame states none that info could read.
    data[entry + 9] = 1
    assert qorv.info(bytes(data)).max_error is None


@pytest.mark.parametrize("bit_depth, claimed", [(8, 65535), (8, 256), (10, 1024)],
                         ids=["8-bit-65535", "8-bit-256", "10-bit-1024"])
def test_info_states_no_bound_that_decoding_refuses(tmp_path, bit_depth, claimed):
    """qorv.info reported 65535 for an 8-bit Dense tile whose decode is refused."""
    dtype = np.uint8 if bit_depth == 8 else np.uint16
    samples = (np.arange(32 * 32).reshape(32, 32) % (1 << bit_depth)).astype(dtype)
    data = bytearray(qorv.encode(samples, preset="Dense", max_error=1, tile_size=16, bit_depth=bit_depth))
    tile = qorv.info(bytes(data)).tiles[3]
    assert tile.mode == "dense"
    data[tile.offset : tile.offset + 2] = claimed.to_bytes(2, "little")
    entry = 26 + 3 * 32
    data[entry + 28 : entry + 32] = zlib.crc32(data[tile.offset : tile.offset + tile.stored_size]).to_bytes(4, "little")
    (tmp_path / "c.qor2").write_bytes(data)
    for source in (bytes(data), tmp_path / "c.qor2"):
        assert qorv.info(source).max_error is None
    with pytest.raises(qorv.DamagedDataError):
        qorv.decode(bytes(data))
    assert qorv.read(bytes(data), roi=(0, 0, 16, 16)).shape == (16, 16)  # the sound tiles still decode


@pytest.mark.parametrize(
    "version, mode, message",
    [(3, 5, "invalid QOR2 tile entry"), (2, 4, "invalid QOR2 tile entry"), (4, 4, "not a supported QOR2 container")],
)
def test_the_index_reader_takes_mode_4_in_version_3_only(counts, version, mode, message, tmp_path):
    data = bytearray(qorv.encode(counts, preset="Dense", tile_size=TILE))
    data[4], data[26 + 8] = version, mode
    (tmp_path / "c.qor2").write_bytes(data)
    for source in (bytes(data), tmp_path / "c.qor2"):
        with pytest.raises(DamagedDataError, match=message):
            qorv.info(source)
        with pytest.raises(DamagedDataError, match=message):
            qorv.read(source, roi=(TILE, TILE, 8, 8))


def test_regions_read_around_a_damaged_dense_tile(counts, tmp_path):
    data = bytearray(qorv.encode(counts, preset="Dense", max_error=1, tile_size=TILE))
    first = qorv.info(bytes(data)).tiles[0]
    data[first.offset + first.stored_size // 2] ^= 0xFF
    path = tmp_path / "damaged.qor2"
    path.write_bytes(data)
    region = qorv.read(path, roi=(TILE, TILE, 40, 50))
    assert largest_difference(region, counts[TILE : TILE + 50, TILE : TILE + 40]) <= 1
    with qorv.open(path) as opened:
        assert largest_difference(opened[40:, ::3], counts[40:, ::3]) <= 1
        with pytest.raises(DamagedDataError, match=r"tile 0 at x=0, y=0 \(32 x 32 pixels, dense\) is damaged"):
            opened[:10, :10]


# ---- the command line --------------------------------------------------------------


def test_cli_info_and_compare_against_a_bound(counts, tmp_path, capsys):
    np.save(tmp_path / "counts.npy", counts)
    path = tmp_path / "counts.qor2"
    path.write_bytes(qorv.encode(counts, preset="Dense", max_error=3, effort=1, tile_size=TILE))
    assert cli.main(["info", str(path)]) == 0
    text = capsys.readouterr().out
    assert "QOR2 container version 3" in text and "lossy, max error 3, Dense effort 1" in text and "dense 9" in text
    assert cli.main(["info", str(path), "--json"]) == 0
    record = json.loads(capsys.readouterr().out)
    assert (record["version"], record["max_error"], record["effort"], record["tiles_per_mode"]["dense"]) == (3, 3, 1, 9)

    pair = [str(tmp_path / "counts.npy"), str(path)]
    for options, status, verdict in [
        ([], 1, "different (MSE"),
        (["--max-error", "2"], 1, "different, beyond max error 2"),
        (["--max-error", "3"], 0, "different, within max error 3"),
        (["--max-error", "300"], 0, "different, within max error 300"),
    ]:
        assert cli.main(["compare", *pair, *options]) == status
        out = capsys.readouterr().out
        assert verdict in out and "maximum error 3)" in out
    assert cli.main(["compare", *pair, "--max-error", "2", "--json"]) == 1
    record = json.loads(capsys.readouterr().out)
    assert (record["maximum_error"], record["max_error"], record["within_max_error"]) == (3, 2, False)


@pytest.mark.parametrize(
    "options, message",
    [
        (["--max-error", "2"], DENSE_ONLY),
        (["--preset", "dense", "--lossy"], NOT_LOSSY),
        (["--preset", "dense", "--codec", "raw"], "the Dense preset chooses each tile's coding itself"),
        (["--preset", "dense", "--max-error", "256"], "max_error must be an integer from 0 to 255 for 8-bit samples"),
        (["--effort", "1"], "effort=1 applies to the Dense preset only"),
        (["--preset", "dense", "--effort", "4"], "effort must be an integer from 1 to 3, got 4"),
    ],
)
def test_cli_refuses_dense_options(options, message, scene, tmp_path, capsys):
    np.save(tmp_path / "in.npy", scene)
    assert cli.main(["encode", str(tmp_path / "in.npy"), str(tmp_path / "out.qor2"), *options]) == 2
    assert message in capsys.readouterr().err
    assert not (tmp_path / "out.qor2").exists()


def test_cli_bench_takes_dense_when_lossless(scene, tmp_path, capsys):
    np.save(tmp_path / "in.npy", scene)
    assert cli.main(["bench", str(tmp_path / "in.npy"), "--repeat", "1", "--json"]) == 0
    assert [row["method"] for row in json.loads(capsys.readouterr().out)][:4] == list(qorv.PRESETS)
    assert cli.main(["bench", str(tmp_path / "in.npy"), "--repeat", "1", "--lossy", "--json"]) == 0
    assert "Dense" not in {row["method"] for row in json.loads(capsys.readouterr().out)}
    assert cli.main(["bench", str(tmp_path / "in.npy"), "--presets", "fast,dense", "--lossy"]) == 2
    assert NOT_LOSSY in capsys.readouterr().err
