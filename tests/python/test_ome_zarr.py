"""OME-Zarr images written with the qorv codec, read back through ome-zarr-py's own reader
and checked against the OME-Zarr 0.5 metadata models that come with it."""

import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import qorv
from package_images import grey8, grey16, photo_rgb, six_channels

zarr = pytest.importorskip("zarr")
pytest.importorskip("ome_zarr")
from ome_zarr.io import parse_url  # noqa: E402
from ome_zarr.reader import Reader  # noqa: E402

with warnings.catch_warnings():  # the models' pydantic settings are deprecated in pydantic 2
    warnings.simplefilter("ignore", DeprecationWarning)
    from ome_zarr_models.v05 import Image as OmeImage  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore::pydantic.warnings.PydanticDeprecatedSince20")

from qorv._pyramid import halve  # noqa: E402
from qorv.zarr import write_ome_zarr  # noqa: E402


def expected_levels(stored, count):
    """Level 0 and ``count`` levels below it, each plane of the (..., Y, X) image halved on
    its own, the whole plane at once."""
    levels = [stored]
    for _ in range(count):
        above = levels[-1]
        planes = above.reshape(-1, *above.shape[-2:])
        below = np.stack([halve(plane) for plane in planes])
        levels.append(below.reshape(*above.shape[:-2], *below.shape[-2:]))
    return levels


def read_with_ome_zarr(path):
    """Every level's pixels and the image node's metadata, as ome-zarr-py reads them."""
    nodes = list(Reader(parse_url(str(path)))())
    image = nodes[0]
    return [np.asarray(level) for level in image.data], image.metadata


def int16_volume():
    """Signed samples in t, c, z, y, x with odd sides: (2, 2, 3, 37, 53)."""
    base = grey16()[:37, :53].astype(np.int32) - 32768
    planes = [np.roll(base, 3 * i, axis=1) // (i + 1) for i in range(12)]
    return np.stack(planes).astype(np.int16).reshape(2, 2, 3, 37, 53)


def twenty_channels():
    """20 channels of 16-bit samples, more than a qorv image holds: (20, 60, 75)."""
    return np.stack([np.roll(grey16()[:60, :75], i, axis=i % 2) for i in range(20)])


def as_dask(image):
    return pytest.importorskip("dask.array").from_array(image, chunks=(7, 40, 50))


def as_lazy(tmp_path, image):
    path = tmp_path / "source.qor2"
    qorv.write(path, image)
    return qorv.open(path)


# (image maker, how it is handed over, axes, chunks, levels, the stored layout of the image)
CASES = {
    "grey-2d-auto": (grey8, None, None, 64, "auto", lambda a: a),
    "rgb-lazy-yxc": (photo_rgb, as_lazy, None, (100, 128, 3), 2, lambda a: np.moveaxis(a, -1, 0)),
    "six-channels-cyx-odd-rows": (lambda: np.moveaxis(six_channels(), -1, 0), None, "cyx", {"y": 15, "x": 40}, 3,
                                  lambda a: a),
    "signed-tczyx": (int16_volume, None, "tczyx", 16, "auto", lambda a: a),
    "twenty-channels-dask": (twenty_channels, "dask", "cyx", None, 2, lambda a: a),
    "zyx-one-row-chunks": (lambda: np.stack([grey8()[:33, :41], grey8()[40:73, 1:42]]), None, "zyx", (1, 1, 41), 3,
                           lambda a: a),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_ome_zarr_py_reads_every_level_exactly(tmp_path, case):
    make, handover, axes, chunks, levels, stored_layout = case
    image = make()
    given = as_lazy(tmp_path, image) if handover is as_lazy else as_dask(image) if handover == "dask" else image
    path = tmp_path / "image.ome.zarr"
    group = write_ome_zarr(str(path), given, axes=axes, chunks=chunks, levels=levels, preset="Fast")

    read, metadata = read_with_ome_zarr(path)
    stored = stored_layout(image)
    expected = expected_levels(stored, len(read) - 1)
    assert [level.shape for level in read] == [level.shape for level in expected]
    for number, (got, want) in enumerate(zip(read, expected)):
        assert got.dtype == image.dtype
        np.testing.assert_array_equal(got, want, err_msg=f"level {number}")
    if levels == "auto":  # levels until one fits in a chunk, and no more
        side = chunks
        assert max(read[-1].shape[-2:]) <= side < max(read[-2].shape[-2:])
    else:
        assert len(read) == levels + 1
    # The metadata as ome-zarr-py and the OME-Zarr 0.5 models see it: Y and X scales double.
    scales = [transforms[0]["scale"] for transforms in metadata["coordinateTransformations"]]
    assert [scale[-2:] for scale in scales] == [[2.0**k, 2.0**k] for k in range(len(read))]
    assert all(scale[:-2] == [1.0] * (stored.ndim - 2) for scale in scales)
    OmeImage.from_zarr(group)


def test_axes_units_scales_and_codec_options_reach_the_metadata(tmp_path):
    volume = np.stack([grey16()[:64, :80], grey16()[1:65, 2:82]])
    axes = [{"name": "z", "unit": "micrometer"}, {"name": "y", "unit": "micrometer"}, "x"]
    group = write_ome_zarr(str(tmp_path / "v.zarr"), volume, axes=axes, chunks=32, levels=1, name="stack",
                           scale={"z": 2.0, "y": 0.25, "x": 0.5}, preset="Fast", lossless=False, quality=9)
    multiscale = OmeImage.from_zarr(group).attributes.ome.multiscales[0]
    assert multiscale.name == "stack"
    assert [(axis.name, axis.type, axis.unit) for axis in multiscale.axes] == [
        ("z", "space", "micrometer"), ("y", "space", "micrometer"), ("x", "space", None)]
    full, half = (dataset.coordinateTransformations for dataset in multiscale.datasets)
    assert full[0].scale == [2.0, 0.25, 0.5] and len(full) == 1
    # The level-1 pixel (0, 0) averages full pixels 0 and 1: its centre lies half a full pixel in.
    assert half[0].scale == [2.0, 0.5, 1.0] and half[1].translation == [0.0, 0.125, 0.25]
    for level in ("0", "1"):
        array = group[level]
        assert array.metadata.dimension_names == ("z", "y", "x")
        codec = array.metadata.codecs[0].to_dict()
        assert codec["name"] == "qorv"
        assert codec["configuration"] | {"channel_axis": None} == codec["configuration"]  # no channels here
        assert (codec["configuration"]["lossless"], codec["configuration"]["quality"]) == (False, 9)
    error = np.abs(group["0"][:].astype(np.int32) - volume).max()
    assert 0 < error < 2000


def test_channel_axis_follows_the_stored_channels(tmp_path):
    # Channels interleave in each chunk while there are at most 16 of them; more are planes.
    few = write_ome_zarr(zarr.storage.MemoryStore(), np.moveaxis(photo_rgb(), -1, 0), axes="cyx", levels=0)
    many = write_ome_zarr(zarr.storage.MemoryStore(), twenty_channels(), axes="cyx", levels=0)
    split = write_ome_zarr(zarr.storage.MemoryStore(), twenty_channels(), axes="cyx", levels=0, chunks={"c": 20})
    assert few["0"].metadata.codecs[0].channel_axis == 0 and few["0"].chunks[0] == 3
    assert many["0"].metadata.codecs[0].channel_axis == 0 and many["0"].chunks[0] == 1
    assert split["0"].metadata.codecs[0].channel_axis is None and split["0"].chunks[0] == 20
    np.testing.assert_array_equal(split["0"][:], twenty_channels())


def test_channel_names_colours_and_shards_reach_readers(tmp_path):
    # ome-zarr-py's reader takes the names, colours and windows of the omero block; each
    # level is sharded (a shard of 2 x 2 chunks, cut to a level smaller than it).
    stack = np.stack([grey16()[:100, :120], grey16()[1:101, 3:123]])
    group = write_ome_zarr(str(tmp_path / "c.zarr"), stack, axes="cyx", chunks=32, shards={"y": 64, "x": 64},
                           channel_names=["DAPI", "GFP"], colors=["#0000ff", (0, 255, 0)], preset="Fast")
    read, metadata = read_with_ome_zarr(tmp_path / "c.zarr")
    assert metadata["channel_names"] == ["DAPI", "GFP"]
    assert metadata["colormap"] == [[[0, 0, 0], [0.0, 0.0, 1.0]], [[0, 0, 0], [0.0, 1.0, 0.0]]]
    assert metadata["contrast_limits"] == [[0, 65535], [0, 65535]]
    assert [group[str(k)].shards for k in range(3)] == [(2, 64, 64), (2, 64, 64), (2, 25, 30)]
    for level, expected in zip(read, expected_levels(stack, 2), strict=True):
        np.testing.assert_array_equal(level, expected)
    OmeImage.from_zarr(group)
    # An omero block given whole is written as given.
    block = {"channels": [{"label": "only", "color": "FF00FF", "window": {"start": 10, "end": 900, "min": 0,
                                                                          "max": 65535}}], "rdefs": {}}
    one = write_ome_zarr(zarr.storage.MemoryStore(), stack[:1], axes="cyx", omero=block, levels=0)
    assert one.attrs["ome"]["omero"] == block


REFUSALS = {
    "float samples": (np.zeros((8, 8), np.float32), {}, TypeError, "floating-point"),
    "3-d without axes": (np.zeros((3, 8, 8), np.uint8), {}, ValueError, "say which axes"),
    "axes of another rank": (np.zeros((8, 8), np.uint8), {"axes": "cyx"}, ValueError, "has 2 axes"),
    "two channel axes": (np.zeros((2, 2, 8, 8), np.uint8), {"axes": ["c", {"name": "w", "type": "channel"}, "y", "x"]},
                         ValueError, "at most one channel"),
    "one space axis": (np.zeros((2, 8), np.uint8), {"axes": "cx"}, ValueError, "2 or 3 space axes"),
    "repeated names": (np.zeros((8, 8), np.uint8), {"axes": "xx"}, ValueError, "must differ"),
    "unknown axis key": (np.zeros((8, 8), np.uint8), {"axes": [{"name": "y", "units": "m"}, "x"]}, ValueError,
                         "other than name, type and unit"),
    "levels word": (np.zeros((8, 8), np.uint8), {"levels": "all"}, ValueError, "levels must be"),
    "levels below one pixel": (np.zeros((8, 5), np.uint8), {"levels": 4}, ValueError, "at most 3 levels"),
    "chunk of zero": (np.zeros((8, 8), np.uint8), {"chunks": (0, 4)}, ValueError, "positive integer"),
    "chunks of an unknown axis": (np.zeros((8, 8), np.uint8), {"chunks": {"z": 2}}, ValueError, "does not have"),
    "negative scale": (np.zeros((8, 8), np.uint8), {"scale": (1, -1)}, ValueError, "positive number"),
    "channel axis given": (np.zeros((8, 8), np.uint8), {"channel_axis": 0}, TypeError, "sets the codec"),
    "bad codec option": (np.zeros((8, 8), np.uint8), {"preset": "Slowest"}, ValueError, "preset"),
    "chunk side too large": (np.zeros((1, 70000), np.uint8), {"chunks": 70000}, ValueError, "smaller chunks"),
    "shards not whole chunks": (np.zeros((64, 64), np.uint8), {"chunks": 16, "shards": 24}, ValueError,
                                "multiple of its chunk size 16"),
    "names without channels": (np.zeros((8, 8), np.uint8), {"channel_names": ["a"]}, ValueError,
                               "need a channel axis: name it in axes="),
    "names of another count": (np.zeros((2, 8, 8), np.uint8), {"axes": "cyx", "channel_names": ["a"]}, ValueError,
                               "channel_names has 1 entries, but the image's channel axis has 2"),
    "a colour not in hex": (np.zeros((2, 8, 8), np.uint8), {"axes": "cyx", "colors": ["red", "00FF00"]}, ValueError,
                            r"colors\[0\] must be 'RRGGBB'"),
    "omero and names": (np.zeros((2, 8, 8), np.uint8), {"axes": "cyx", "channel_names": ["a", "b"],
                        "omero": {"channels": [{}, {}]}}, TypeError, "either omero= or channel_names="),
    "omero of another count": (np.zeros((2, 8, 8), np.uint8), {"axes": "cyx", "omero": {"channels": [{}]}},
                               ValueError, "omero has 1 channels"),
}


@pytest.mark.parametrize("image, options, error, message", REFUSALS.values(), ids=REFUSALS.keys())
def test_refusals_come_before_anything_is_written(image, options, error, message):
    store = zarr.storage.MemoryStore()
    with pytest.raises(error, match=message):
        write_ome_zarr(store, image, **options)
    assert not store._store_dict  # nothing was written


@pytest.mark.parametrize("location", ["path", "url"])
def test_an_existing_image_is_kept_unless_overwritten(tmp_path, location):
    path = str(tmp_path / "kept.zarr") if location == "path" else f"memory://{tmp_path.name}/kept.zarr"
    write_ome_zarr(path, grey8(), levels=0)
    with pytest.raises(Exception, match="exists|contains"):
        write_ome_zarr(path, grey8()[::2], levels=0)
    np.testing.assert_array_equal(zarr.open_group(path, mode="r")["0"][:], grey8())
    write_ome_zarr(path, grey8()[::2], levels=0, overwrite=True)
    np.testing.assert_array_equal(zarr.open_group(path, mode="r")["0"][:], grey8()[::2])


@pytest.mark.resident_memory
def test_writing_holds_a_few_chunk_rows_not_the_image(tmp_path):
    # Images of 16,384 columns, 1,024 and 4,096 rows (16 and 64 MB), opened lazily from qorv
    # files and written with their levels in chunks of 256: what writing holds grows with
    # the width (a band of chunk rows per level), never with the height.
    rng = np.random.default_rng(5)
    grown = {}
    for height in (1024, 4096):
        image = np.repeat(rng.integers(0, 256, (height, 2048), dtype=np.uint8), 8, axis=1)
        source = tmp_path / f"{height}.qor2"
        qorv.write(source, image, preset="Fast")
        code = textwrap.dedent(f"""
            import qorv
            from qorv.zarr import write_ome_zarr
            image = qorv.open({str(source)!r})
            def peak():
                lines = open('/proc/self/status')
                return next(int(line.split()[1]) * 1024 for line in lines if line.startswith('VmHWM'))
            with open('/proc/self/clear_refs', 'w') as refs:
                refs.write('5')  # the high-water mark starts again from here
            before = peak()
            write_ome_zarr({str(tmp_path / f"{height}.zarr")!r}, image, chunks=256, preset="Fast")
            print(peak() - before)
        """)
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        grown[height] = int(done.stdout.split()[-1])
    assert grown[4096] < image.nbytes * 0.7, grown
    assert grown[4096] - grown[1024] < 8 * 2**20, grown  # 48 MB more of image, at most 8 MB more held
    read, _ = read_with_ome_zarr(tmp_path / "4096.zarr")
    assert len(read) == 7
    np.testing.assert_array_equal(read[0], image)
    np.testing.assert_array_equal(read[3], expected_levels(image, 3)[3])


def test_images_wider_than_one_qorv_image_are_written_in_chunks():
    # An array may exceed what one chunk can hold: 70,001 columns, 20 channels interleaved by
    # 4 per chunk; only the chunks must fit a qorv image.
    strip = np.stack([np.tile(grey8()[:3, :250], (1, 281))[:, :70001] // (i + 1) for i in range(20)])
    group = write_ome_zarr(zarr.storage.MemoryStore(), strip, axes="cyx", chunks={"c": 4, "x": 4096}, levels=1)
    assert group["0"].metadata.codecs[0].channel_axis == 0
    np.testing.assert_array_equal(group["0"][:], strip)
    np.testing.assert_array_equal(group["1"][:], expected_levels(strip, 1)[1])
