"""The bytes of the format's extensions stay exactly the same: SHA-256 digests of files
that the package writes through its public entries, recorded once and compared on every
run. test_encode_golden.py pins the native encoder's containers; this file pins what the
package adds around them (docs/format.md, "Versions and extensions"):

- the wide index: images with a side above 65,535, container version 3, flag bit 3
  (``qorv.write``, ``qorv.Writer``);
- the records block: signed int16 (16- and 10-bit) and int8 samples (``qorv.write``);
  carried TIFF tags, axes, resolution and an ICC profile (``qorv encode`` of a TIFF);
  an ICC profile, EXIF and text (the Pillow plugin's ``save``);
- overview levels, with record 9: several tile sizes, odd sides, lossless and lossy,
  with signed samples and with carried records (``qorv.write(..., levels=)``,
  ``qorv.Writer``, ``qorv encode --levels``);
- multi-plane chunk frames (``QORS``) of both chunk codecs: ``qorv.numcodecs.Qorv``'s
  ``encode`` and ``qorv.zarr.QorvCodec`` as a zarr 3 array's serializer.

Every case is checked with the encoder's automatic thread count and with one thread,
where the entry takes ``threads``; the files that ``qorv.Writer`` can also write are
checked to come out of it with the same digest.
- the Dense preset (``qorv.write(..., preset="Dense")``, ``qorv.Writer``): 8-, 10- and
  16-bit samples, 1, 3, 4 and 16 channels, reference channels and shared tables,
  tiles up to 256 wide, max_error 0, 1 and 7, at every effort.

The containers inside these files are the encoder's own bytes, which the native digests
pin; around them, these bytes change only with a new record type, mode number or
container version. Regenerate the digests only for such a deliberate format change:

    PYTHONPATH=build/python:python python tests/python/test_extension_golden.py --write
"""

import hashlib
import json
import pathlib
import sys
import tempfile

import numpy as np
import pytest
import skimage.data
import tifffile
import zarr
import zarr.storage
from PIL import Image

import qorv
from qorv import cli
from qorv.numcodecs import Qorv
from qorv.zarr import QorvCodec

DIGESTS = pathlib.Path(__file__).with_name("data") / "extension_digests.json"

# ---- images: crops of scikit-image's sample photographs and seeded noise, integers only


def noise(seed, shape, low, high, dtype):
    return np.random.default_rng(seed).integers(low, high, shape, endpoint=True).astype(dtype)


def camera(rows, columns):
    return np.ascontiguousarray(skimage.data.camera()[rows, columns])


def wide_gray8():
    """2 x 70,000: a ramp along x with noise, different in every tile."""
    ramp = (np.arange(70_000) // 5 % 256).astype(np.int16)
    return ((ramp + noise(1, (2, 70_000), 0, 6, np.int16)) % 256).astype(np.uint8)


def tall_rgb16():
    """70,001 x 2 x 3, 16-bit: the image's height takes the wide index's rows."""
    ramp = (np.arange(70_001, dtype=np.int64) * 37 % 65536)[:, None, None]
    return ((ramp + noise(2, (70_001, 2, 3), 0, 300, np.int64)) % 65536).astype(np.uint16)


def int16_camera():
    """99 x 141 signed 16-bit: the photograph spread over -32,640..32,385, with noise."""
    base = (camera(slice(100, 199), slice(150, 291)).astype(np.int32) - 128) * 255
    return (base + noise(3, base.shape, -40, 40, np.int32)).clip(-32768, 32767).astype(np.int16)


def int10_camera():
    """97 x 83 signed 10-bit samples (-512..511) in int16."""
    return (camera(slice(220, 317), slice(240, 323)).astype(np.int16) * 4 - 512).astype(np.int16)


def int8_camera():
    """75 x 101 int8."""
    return (camera(slice(300, 375), slice(200, 301)).astype(np.int16) - 128).astype(np.int8)


def rgb8_astronaut():
    """101 x 75 RGB (odd sides)."""
    return np.ascontiguousarray(skimage.data.astronaut()[40:141, 180:255])


def gray16_camera():
    """141 x 99, 16-bit: the photograph scaled to 16 bits with noise in the low byte."""
    base = camera(slice(50, 191), slice(300, 399)).astype(np.uint16) << 8
    return base | noise(4, base.shape, 0, 255, np.uint16)


def rgba8_coffee():
    """77 x 93 RGBA."""
    rgb = skimage.data.coffee()[120:197, 300:393]
    alpha = (camera(slice(200, 277), slice(200, 293)) // 2 + 100).astype(np.uint8)
    return np.ascontiguousarray(np.dstack([rgb, alpha]))


def rgb8_wide():
    """70 x 260 RGB: a whole 256-pixel tile and one 4 wide."""
    return np.ascontiguousarray(skimage.data.astronaut()[200:270, 100:360])


def gray8_camera():
    """70 x 90 8-bit."""
    return camera(slice(120, 190), slice(180, 270))


def counts10():
    """60 x 70 10-bit camera counts: Poisson noise on the photograph."""
    scene = camera(slice(260, 320), slice(100, 170)).astype(np.float64) * 3 + 100
    return np.random.default_rng(5).poisson(scene).clip(0, 1023).astype(np.uint16)


def stack16():
    """40 x 45 x 16, 16-bit: sixteen shifted planes of the photograph with their own noise."""
    planes = [np.roll(camera(slice(0, 40), slice(0, 45)), 3 * k, axis=1).astype(np.int32) * (200 + 10 * k) for k in
              range(16)]
    return (np.stack(planes, -1) + noise(6, (40, 45, 16), 0, 400, np.int32)).clip(0, 65535).astype(np.uint16)


# ---- files that qorv.write writes (and qorv.Writer too): name -> (image, options)

FILES = {
    "wide/gray8-2x70000/t64-fast": (wide_gray8, {"tile_size": 64, "preset": "Fast"}),
    "wide/gray8-2x70000/t16-lossy-q7": (wide_gray8, {"tile_size": 16, "lossless": False, "quality": 7}),
    "wide/rgb16-70001x2/t16-balanced": (tall_rgb16, {"tile_size": 16}),
    "records/int16-99x141/t32-balanced": (int16_camera, {"tile_size": 32}),
    "records/int16-99x141/t64-lossy-q5": (int16_camera, {"tile_size": 64, "lossless": False, "quality": 5}),
    "records/int10-97x83/t32-extreme": (int10_camera, {"tile_size": 32, "bit_depth": 10, "preset": "Extreme"}),
    "records/int8-75x101/t48-fast": (int8_camera, {"tile_size": 48, "preset": "Fast"}),
    "levels/rgb8-101x75/t16-auto": (rgb8_astronaut, {"tile_size": 16, "levels": "auto"}),
    "levels/gray16-141x99/t32-levels2": (gray16_camera, {"tile_size": 32, "levels": 2}),
    "levels/rgba8-77x93/t48-lossy-q6-auto": (
        rgba8_coffee, {"tile_size": 48, "levels": "auto", "lossless": False, "quality": 6}
    ),
    "levels/int8-75x101/t16-fast-levels4": (int8_camera, {"tile_size": 16, "levels": 4, "preset": "Fast"}),
    "levels/gray8-2x70000/t256-auto": (wide_gray8, {"tile_size": 256, "levels": "auto"}),
    "dense/gray8-70x90/t32-e1": (gray8_camera, {"tile_size": 32, "preset": "Dense", "effort": 1}),
    "dense/gray8-70x90/t32": (gray8_camera, {"tile_size": 32, "preset": "Dense"}),
    "dense/gray8-70x90/t32-e3-k7": (gray8_camera, {"tile_size": 32, "preset": "Dense", "effort": 3, "max_error": 7}),
    "dense/counts10-60x70/t32-e1-k1": (
        counts10, {"tile_size": 32, "preset": "Dense", "effort": 1, "max_error": 1, "bit_depth": 10}
    ),
    "dense/counts10-60x70/t64-e3": (counts10, {"tile_size": 64, "preset": "Dense", "effort": 3, "bit_depth": 10}),
    "dense/int16-99x141/t48": (int16_camera, {"tile_size": 48, "preset": "Dense"}),
    "dense/gray16-141x99/t64-k7": (gray16_camera, {"tile_size": 64, "preset": "Dense", "max_error": 7}),
    "dense/gray16-141x99/t32-e1-k1": (gray16_camera, {"tile_size": 32, "preset": "Dense", "effort": 1, "max_error": 1}),
    "dense/rgb8-101x75/t32-e1": (rgb8_astronaut, {"tile_size": 32, "preset": "Dense", "effort": 1}),
    "dense/rgb8-101x75/t64-k1": (rgb8_astronaut, {"tile_size": 64, "preset": "Dense", "max_error": 1}),
    "dense/rgb8-101x75/t48-e3": (rgb8_astronaut, {"tile_size": 48, "preset": "Dense", "effort": 3}),
    "dense/rgba8-77x93/t48-e3-k7": (rgba8_coffee, {"tile_size": 48, "preset": "Dense", "effort": 3, "max_error": 7}),
    "dense/rgba8-77x93/t32-e1": (rgba8_coffee, {"tile_size": 32, "preset": "Dense", "effort": 1}),
    "dense/rgb8-70x260/t256": (rgb8_wide, {"tile_size": 256, "preset": "Dense"}),
    "dense/rgb8-70x260/t256-e1-k1": (rgb8_wide, {"tile_size": 256, "preset": "Dense", "effort": 1, "max_error": 1}),
    "dense/gray16-141x99/t256-e3": (gray16_camera, {"tile_size": 256, "preset": "Dense", "effort": 3}),
    "dense/stack16-40x45x16/t32": (stack16, {"tile_size": 32, "preset": "Dense"}),
    "dense/stack16-40x45x16/t16-e1-k7": (stack16, {"tile_size": 16, "preset": "Dense", "effort": 1, "max_error": 7}),
    "dense/stack16-40x45x16/t32-e3-k1": (stack16, {"tile_size": 32, "preset": "Dense", "effort": 3, "max_error": 1}),
}


def written(folder, name, threads):
    make, options = FILES[name]
    path = folder / "image.qor2"
    qorv.write(path, make(), threads=threads, **options)
    return path.read_bytes()


def streamed(folder, name, threads, rows=37):
    """The file qorv.Writer writes from strips of ``rows`` rows (an odd number, so the
    levels' halving meets strips that end on an odd row)."""
    make, options = FILES[name]
    image = make()
    path = folder / "streamed.qor2"
    with qorv.Writer(path, image.shape, image.dtype, threads=threads, **options) as writer:
        for top in range(0, image.shape[0], rows):
            writer.write(image[top : top + rows])
    return path.read_bytes()


# ---- files whose records carry another file's metadata


ICC = b"\0\0\2\x0cqorv" + bytes(range(256)) * 2  # made up: only its bytes matter
EXIF = b"II*\0\x08\0\0\0\x01\0\x0f\x01\x02\0\x05\0\0\0\x1a\0\0\0\0\0\0\0qorv\0"
GEOTIFF = [
    (33550, 12, 3, (0.5, 0.5, 0.0)),
    (33922, 12, 6, (0.0, 0.0, 0.0, 440720.0, 3751320.0, 0.0)),
    (34735, 3, 8, (1, 1, 0, 1, 1024, 0, 1, 1)),
    (34736, 12, 2, (6378137.0, 298.257223563)),
    (34737, 2, 10, "WGS 84|\0\0"),
]
# ImageJ's IJMetadataByteCounts and IJMetadata for channel labels "red", "green", "blue"
# and the display range 0..1000, little-endian, spelled out so that no writer's version
# changes them.
IMAGEJ = [
    (50838, 4, 5, (20, 6, 10, 8, 16)),
    (
        50839, 1, 60,
        b"JIJIlbal\3\0\0\0gnar\1\0\0\0" + "redgreenblue".encode("utf-16-le") + np.array([0.0, 1000.0], "<f8").tobytes(),
    ),
]


def tiff_source(folder):
    """A 3 x 90 x 110 16-bit TIFF (axes CYX) with GeoTIFF and ImageJ tags, a resolution
    and an ICC profile: every TIFF field the records carry."""
    planes = np.stack([gray16_camera()[:90, :99].repeat(2, axis=1)[:, :110] >> shift for shift in (0, 2, 4)])
    path = folder / "map.tif"
    tifffile.imwrite(
        path, planes, photometric="minisblack", metadata={"axes": "CYX"}, resolution=((300, 1), (150, 1)),
        resolutionunit="INCH", iccprofile=ICC, extratags=[(*tag, True) for tag in GEOTIFF + IMAGEJ],
    )
    return path


def encoded_tiff(folder, threads, *options):
    """``qorv encode map.tif map.qor2`` with ``options``, in this process."""
    output = folder / "map.qor2"
    status = cli.main(["encode", str(tiff_source(folder)), str(output), "--quiet", "--threads", str(threads),
                       *options])
    assert status == 0
    return output.read_bytes()


def saved_by_pillow(folder, threads, **options):
    """An RGBA photograph saved by the Pillow plugin with an ICC profile, EXIF and text."""
    path = folder / "photo.qor2"
    text = {"Title": "coffee", "Comment": "µm, ünïcode\nline two", "Software": ""}
    Image.fromarray(rgba8_coffee()).save(path, icc_profile=ICC, exif=EXIF, text=text, threads=threads, **options)
    return path.read_bytes()


CARRIED = {
    "records/tiff-cyx16-90x110/cli-t32": lambda folder, threads: encoded_tiff(folder, threads, "--tile-size", "32"),
    "levels/tiff-cyx16-90x110/cli-t16-fast-levels-auto": lambda folder, threads: encoded_tiff(
        folder, threads, "--tile-size", "16", "--preset", "fast", "--levels", "auto"
    ),
    "records/pillow-rgba8-77x93/icc-exif-text-t32": lambda folder, threads: saved_by_pillow(
        folder, threads, tile_size=32
    ),
    "records/pillow-rgba8-77x93/icc-exif-text-t16-lossy-q8": lambda folder, threads: saved_by_pillow(
        folder, threads, tile_size=16, lossless=False, quality=8
    ),
}

# ---- chunk frames of both codecs


def chunk_stack(shape, dtype, seed, scale=1, offset=0):
    """Planes of the camera photograph, each shifted and with its own noise, as
    ``scale`` x sample + ``offset``."""
    count = int(np.prod(shape[:-2]))
    height, width = shape[-2:]
    planes = [np.roll(camera(slice(0, height), slice(0, width)), 7 * k, axis=1) for k in range(count)]
    stack = np.stack(planes).reshape(shape).astype(np.int32) + noise(seed, shape, 0, 3, np.int32)
    return (stack.clip(0, 255) * scale + offset).astype(dtype)


def numcodecs_chunk(chunk_shape, samples, **options):
    """The chunk ``samples`` (arguments of ``chunk_stack``) as ``Qorv.encode`` stores it."""
    return lambda folder, threads: Qorv(threads=threads, **options).encode(chunk_stack(chunk_shape, *samples))


def zarr_chunk(shape, samples, **options):
    """The first stored chunk of a zarr 3 array of two chunks along its first axis (of
    ``samples``, as in ``chunk_stack``), whose serializer is the qorv codec."""
    dtype, seed, *scaling = samples

    def make(folder, threads):
        store = zarr.storage.LocalStore(folder / "a.zarr")
        array = zarr.create_array(
            store, shape=(2 * shape[0], *shape[1:]), chunks=shape, dtype=dtype,
            serializer=QorvCodec(threads=threads, **options), compressors=None, fill_value=0,
        )
        array[:] = np.concatenate([chunk_stack(shape, dtype, seed + k, *scaling) for k in range(2)])
        return (folder / "a.zarr" / "c" / "/".join("0" * len(shape))).read_bytes()

    return make


CHUNKS = {
    "chunks/numcodecs/uint16-3x37x45/t16": numcodecs_chunk((3, 37, 45), ("uint16", 10, 257), tile_size=16),
    "chunks/numcodecs/uint8-2x33x41x3/t32-fast": numcodecs_chunk(
        (2, 33, 41, 3), ("uint8", 11), tile_size=32, preset="Fast"
    ),
    "chunks/numcodecs/int8-4x25x30/t16-lossy-q6": numcodecs_chunk(
        (4, 25, 30), ("int8", 12, 1, -128), tile_size=16, lossless=False, quality=6
    ),
    "chunks/numcodecs/uint8-2x3x40x35-axis1/t16": numcodecs_chunk(
        (2, 3, 40, 35), ("uint8", 13), tile_size=16, channel_axis=1, shape=(2, 3, 40, 35)
    ),
    "chunks/zarr/int16-3x40x50/t32": zarr_chunk((3, 40, 50), ("int16", 20, 250, -32000), tile_size=32),
    "chunks/zarr/uint16-2x2x36x44/t16-extreme-10bit": zarr_chunk(
        (2, 2, 36, 44), ("uint16", 21, 4), tile_size=16, preset="Extreme", bit_depth=10
    ),
    "chunks/zarr/uint8-3x36x44x3/t16-lossy-q4": zarr_chunk(
        (3, 36, 44, 3), ("uint8", 22), tile_size=16, lossless=False, quality=4
    ),
}


def make_case(name, folder, threads):
    if name in FILES:
        return written(folder, name, threads)
    return {**CARRIED, **CHUNKS}[name](folder, threads)


NAMES = [*FILES, *CARRIED, *CHUNKS]


def digest(name, folder, threads=0):
    return hashlib.sha256(make_case(name, folder, threads)).hexdigest()


@pytest.fixture(scope="module")
def recorded():
    return json.loads(DIGESTS.read_text())


def test_every_case_is_recorded(recorded):
    assert sorted(recorded) == sorted(NAMES)


@pytest.mark.parametrize("threads", [0, 1], ids=["threads-auto", "threads-1"])
@pytest.mark.parametrize("name", NAMES)
def test_extension_bytes_match_recorded_digests(name, threads, recorded, tmp_path):
    assert digest(name, tmp_path, threads) == recorded[name]


@pytest.mark.parametrize("name", FILES)
def test_writer_writes_the_recorded_bytes(name, recorded, tmp_path):
    assert hashlib.sha256(streamed(tmp_path, name, threads=0)).hexdigest() == recorded[name]


@pytest.mark.parametrize("name", NAMES)
def test_each_case_holds_the_extension_it_pins(name, tmp_path):
    """A case's digest pins the extension it is named for, never a file that lost it."""
    data = make_case(name, tmp_path, 0)
    group = name.split("/")[0]
    if group == "chunks":
        assert data[:4] == b"QORS" and int.from_bytes(data[8:12], "little") >= 2
        return
    info = qorv.info(data)
    if group == "dense":
        options = FILES[name][1]
        assert data[4] == 3 and info.tiles_per_mode["dense"] > 0
        assert (info.effort, info.max_error) == (options.get("effort", 2), options.get("max_error", 0))
        return
    wide = max(info.width, info.height) > 65535
    assert (data[4], data[5] & 0x08) == ((3, 0x08) if wide else (2, 0))
    assert wide or group != "wide"
    assert len(info.levels) > 1 or group != "levels"
    assert (info.records and data[5] & 0x04) or group != "records"


if __name__ == "__main__" and sys.argv[1:] == ["--write"]:
    with tempfile.TemporaryDirectory() as folder:
        digests = {}
        for case in NAMES:
            case_folder = pathlib.Path(folder) / str(len(digests))
            case_folder.mkdir()
            digests[case] = digest(case, case_folder)
    DIGESTS.parent.mkdir(exist_ok=True)
    DIGESTS.write_text(json.dumps(digests, indent=1, sort_keys=True) + "\n")
    print(f"wrote {DIGESTS}")
