"""``qorv convert`` and ``qorv.convert``: stacks, hyperstacks, slides, planes and .qor2
files converted into OME-Zarr images that ome-zarr-py reads back with the source's
pixels, axes, channels and physical sizes; in this process and on Dask workers."""

import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import qorv
from package_images import grey8, grey16, photo_rgb

tifffile = pytest.importorskip("tifffile")
zarr = pytest.importorskip("zarr")
pytest.importorskip("ome_zarr")
pytest.importorskip("imagecodecs")
from ome_zarr.io import parse_url  # noqa: E402
from ome_zarr.reader import Reader  # noqa: E402

from test_cli import run as cli_run  # noqa: E402, F401  (the fixture, as cli_run)
from test_ome_zarr import expected_levels  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore::pydantic.warnings.PydanticDeprecatedSince20")


def read_with_ome_zarr(path):
    image = list(Reader(parse_url(str(path)))())[0]
    return [np.asarray(level) for level in image.data], image.metadata


def volume(shape):
    """16-bit samples of ``shape`` (..., Y, X), each plane a different cut of a CT slice."""
    planes = int(np.prod(shape[:-2]))
    base = grey16()
    cuts = [np.roll(base, 17 * i, axis=i % 2)[: shape[-2], : shape[-1]] // (i % 3 + 1) for i in range(planes)]
    return np.stack(cuts).reshape(shape)


def ome_zstack(path):
    """An OME-TIFF z-stack (Z, C, Y, X) = (6, 3, 150, 190) with 3 named, coloured channels."""
    stack = volume((6, 3, 150, 190))
    tifffile.imwrite(path, stack, ome=True, compression="zlib", rowsperstrip=16, metadata={
        "axes": "ZCYX", "PhysicalSizeX": 0.325, "PhysicalSizeY": 0.325, "PhysicalSizeZ": 2.0,
        "PhysicalSizeXUnit": "µm", "PhysicalSizeYUnit": "µm", "PhysicalSizeZUnit": "µm",
        "Channel": {"Name": ["DAPI", "GFP", "mCherry"], "Color": [0x0000FFFF, 0x00FF00FF, -16776961]},
    })
    return stack.transpose(1, 0, 2, 3), [stack.transpose(1, 0, 2, 3)]


def imagej_hyperstack(path):
    """An ImageJ hyperstack (T, Z, C, Y, X) = (3, 4, 2, 70, 90) with spacing, frame interval and LUTs."""
    stack = volume((3, 4, 2, 70, 90))
    red, green = np.zeros((3, 256), np.uint8), np.zeros((3, 256), np.uint8)
    red[0], green[1] = np.arange(256), np.arange(256)
    tifffile.imwrite(path, stack, imagej=True, resolution=(1 / 0.5, 1 / 0.5), metadata={
        "axes": "TZCYX", "spacing": 1.5, "unit": "um", "finterval": 30.0, "Labels": ["nuclei", "actin"] * 12,
        "LUTs": [red, green], "Ranges": (100.0, 4000.0, 0.0, 2000.0), "Info": "microscope notes",
    })
    return stack.transpose(0, 2, 1, 3, 4), [stack.transpose(0, 2, 1, 3, 4)]


def pyramidal_slide(path):
    """A tiled JPEG RGB whole-slide TIFF (600 x 800) with two SubIFD levels, 40,000 pixels per cm."""
    image = np.tile(photo_rgb(), (3, 3, 1))[:600, :800]
    levels = [image, image[::2, ::2].copy(), image[::4, ::4].copy()]
    with tifffile.TiffWriter(path) as tiff:
        options = {"tile": (128, 128), "compression": "jpeg", "photometric": "rgb"}
        tiff.write(image, subifds=2, resolution=(40000, 40000), resolutionunit="CENTIMETER", **options)
        for level in levels[1:]:
            tiff.write(level, subfiletype=1, **options)
    with tifffile.TiffFile(path) as tiff:  # JPEG: what tifffile decodes is the truth
        stored = [np.moveaxis(level.asarray(), -1, 0) for level in tiff.series[0].levels]
    return stored[0], stored


CASES = {
    "OME-TIFF z-stack": (
        ome_zstack, "czyx", ["DAPI", "GFP", "mCherry"], ["0000FF", "00FF00", "FF0000"],
        [1.0, 2.0, 0.325, 0.325], ["micrometer"] * 3, 3,
    ),
    "ImageJ hyperstack": (
        imagej_hyperstack, "tczyx", ["nuclei", "actin"], ["FF0000", "00FF00"], [30.0, 1.0, 1.5, 0.5, 0.5],
        ["second"] + ["micrometer"] * 3, 1,  # 70 x 90: no levels for an image of so few chunks
    ),
    "pyramidal slide": (
        pyramidal_slide, "cyx", ["red", "green", "blue"], ["FF0000", "00FF00", "0000FF"], [1.0, 0.25, 0.25],
        ["micrometer"] * 2, 3,
    ),
}


@pytest.mark.parametrize("case", CASES)
def test_one_command_converts_each_kind_with_its_structure(cli_run, tmp_path, case):  # noqa: F811
    make, axes, names, colours, scale, units, count = CASES[case]
    source = tmp_path / "source.tif"
    image, source_levels = make(source)
    result = cli_run("convert", source, "out.ome.zarr", "--chunks", "64", cwd=tmp_path)
    assert f"axes {axes}" in result.stdout
    levels, metadata = read_with_ome_zarr(tmp_path / "out.ome.zarr")
    np.testing.assert_array_equal(levels[0], image)
    assert len(levels) == count
    multiscale = metadata["coordinateTransformations"]
    assert [axis["name"] for axis in metadata["axes"]] == list(axes)
    assert [axis.get("unit") for axis in metadata["axes"] if axis.get("unit")] == units
    assert multiscale[0][0]["scale"] == pytest.approx(scale)
    assert metadata["channel_names"] == names
    assert metadata["colormap"] == [[[0, 0, 0], [int(c[i : i + 2], 16) / 255 for i in (0, 2, 4)]] for c in colours]
    if len(source_levels) > 1:  # the slide's own pyramid, as stored, with each level's scale
        for level, expected in zip(levels, source_levels, strict=True):
            np.testing.assert_array_equal(level, expected)
        assert multiscale[2][0]["scale"] == pytest.approx([1.0, 1.0, 1.0])
    else:  # levels built by halving, until one fits in a chunk
        for level, want in zip(levels, expected_levels(image, count - 1), strict=True):
            np.testing.assert_array_equal(level, want)
    if case == "ImageJ hyperstack":  # display ranges, and what has no OME-Zarr field
        assert metadata["contrast_limits"] == [[100.0, 4000.0], [0.0, 2000.0]]
        assert result.stderr.count("warning") == 1 and "ImageJ Info" in result.stderr


def test_workers_write_the_same_arrays_as_one_process(tmp_path):
    # A 2-D image cut into bands (levels 0-2 in the first pass, the rest from level 2),
    # with shards: every block must land once, each level the halving of the one above.
    image = np.tile(grey16(), (6, 4))[:1500, :1100]
    source = tmp_path / "slide.tif"
    tifffile.imwrite(source, image, tile=(128, 128), compression="zlib")
    here = qorv.convert(source, tmp_path / "here.zarr", chunks=64, shards=128)
    there = qorv.convert(source, tmp_path / "there.zarr", chunks=64, shards=128, jobs=2)
    assert here.levels == there.levels and len(here.levels) == 6
    expected = expected_levels(image, 5)
    for number in range(6):
        stored = zarr.open_array(tmp_path / "there.zarr", path=str(number), mode="r")
        assert stored.shards is not None
        np.testing.assert_array_equal(stored[:], expected[number])
        np.testing.assert_array_equal(zarr.open_array(tmp_path / "here.zarr", path=str(number), mode="r")[:],
                                      expected[number])


@pytest.mark.parametrize("form", ["folder", "glob", "list"])
def test_planes_stack_on_one_axis(tmp_path, form):
    planes = volume((4, 60, 80))
    folder = tmp_path / "planes"
    folder.mkdir()
    for index, plane in enumerate(planes):  # three file kinds in one stack
        path = folder / f"p{index}.{('tif', 'png', 'qor2', 'tif')[index]}"
        if path.suffix == ".qor2":
            qorv.write(path, plane)
        else:
            tifffile.imwrite(path, plane) if path.suffix == ".tif" else __import__("PIL.Image").Image.fromarray(
                plane).save(path)
    source = {"folder": folder, "glob": str(folder / "p*"), "list": sorted(folder.iterdir())}[form]
    result = qorv.convert(source, tmp_path / "out.zarr", plane_axis="t")
    assert result.axes == "tyx"
    levels, _ = read_with_ome_zarr(tmp_path / "out.zarr")
    np.testing.assert_array_equal(levels[0], planes)


def test_qor2_files_in_and_out(tmp_path):
    photo = photo_rgb()
    qorv.write(tmp_path / "photo.qor2", photo, levels=1)
    result = qorv.convert(tmp_path / "photo.qor2", tmp_path / "photo.zarr")
    assert result.axes == "cyx" and len(result.levels) == 2  # the file's own level kept
    levels, _ = read_with_ome_zarr(tmp_path / "photo.zarr")
    np.testing.assert_array_equal(levels[0], np.moveaxis(photo, -1, 0))
    np.testing.assert_array_equal(levels[1], np.moveaxis(qorv.open(tmp_path / "photo.qor2").levels[1][:], -1, 0))
    # A 2-D TIFF into one .qor2 file: the same pixels, read back by qorv.
    tifffile.imwrite(tmp_path / "grey.tif", grey8(), compression="zlib")
    written = qorv.convert(tmp_path / "grey.tif", tmp_path / "grey.qor2")
    assert written.kind == "qor2"
    np.testing.assert_array_equal(qorv.read(tmp_path / "grey.qor2"), grey8())


def test_refusals_name_what_to_do(tmp_path, monkeypatch):
    stack = tmp_path / "stack.tif"
    image, _ = ome_zstack(stack)
    cases = [
        (dict(destination=tmp_path / "stack.qor2"), ValueError, "OME-Zarr folder instead"),
        (dict(max_samples=image.size - 1), ValueError, "pass a larger max_samples"),
        (dict(shards=100, chunks=64), ValueError, "multiple of its chunk size 64"),
        (dict(plane_axis="c"), ValueError, "plane_axis must be 'z' or 't'"),
        (dict(series=1), ValueError, "holds 1 image series"),
    ]
    for options, error, message in cases:
        target = options.pop("destination", tmp_path / "out.zarr")
        with pytest.raises(error, match=message):
            qorv.convert(stack, target, **options)
        assert not target.exists()  # refused before anything was written
    (tmp_path / "taken.zarr").mkdir()
    with pytest.raises(FileExistsError, match="overwrite=True"):
        qorv.convert(stack, tmp_path / "taken.zarr")
    planes = tmp_path / "planes"
    planes.mkdir()
    tifffile.imwrite(planes / "a.tif", grey8()[:50, :60])
    tifffile.imwrite(planes / "b.tif", grey8()[:50, :61])
    with pytest.raises(ValueError, match=r"b\.tif: a plane of shape \(50, 61\)"):
        qorv.convert(planes, tmp_path / "planes.zarr")
    (tmp_path / "junk.tif").write_bytes(b"II*\x00" + bytes(range(60)))
    with pytest.raises(ValueError, match="not a readable TIFF file"):
        qorv.convert(tmp_path / "junk.tif", tmp_path / "junk.zarr")
    with pytest.raises(FileNotFoundError, match="no file matches this pattern"):
        qorv.convert(str(tmp_path / "nothing" / "*.tif"), tmp_path / "none.zarr")
    # A strip is decoded whole, so one larger than the bound is refused (here 1 MiB, for a strip of 2 MiB).
    monkeypatch.setattr(qorv._sources, "MAX_SOURCE_CHUNK", 1 << 20)
    tifffile.imwrite(tmp_path / "strip.tif", np.zeros((1024, 1024), np.uint16), compression="zlib", rowsperstrip=1024)
    with pytest.raises(ValueError, match="strips or tiles of 2,097,152 bytes"):
        qorv.convert(tmp_path / "strip.tif", tmp_path / "strip.zarr")
    assert not (tmp_path / "strip.zarr").exists()


@pytest.mark.parametrize("samples, stored", [
    (grey8() > 100, (grey8() > 100).astype(np.uint8)),  # bilevel: 0 and 1, as qorv encode reads them
    (grey16().astype(np.int16), grey16().astype(np.int16)),
    (grey8().astype(np.float32), None),  # refused: qorv stores integers of 8 or 16 bits
])
def test_sample_types(tmp_path, samples, stored):
    tifffile.imwrite(tmp_path / "s.tif", samples)
    if stored is None:
        with pytest.raises(ValueError, match="float32 samples; qorv stores uint8, uint16, int8 or int16"):
            qorv.convert(tmp_path / "s.tif", tmp_path / "s.zarr")
        assert not (tmp_path / "s.zarr").exists()
        return
    qorv.convert(tmp_path / "s.tif", tmp_path / "s.zarr")
    level = zarr.open_array(tmp_path / "s.zarr", path="0", mode="r")
    assert level.dtype == stored.dtype
    np.testing.assert_array_equal(level[:], stored)


def test_encode_of_a_stack_points_to_convert(cli_run, tmp_path):  # noqa: F811
    ome_zstack(tmp_path / "cells.ome.tif")
    done = cli_run("encode", "cells.ome.tif", "cells.qor2", cwd=tmp_path)
    assert "qorv convert cells.ome.tif cells.ome.zarr keeps the stack" in done.stdout
    tifffile.imwrite(tmp_path / "hyper.tif", volume((2, 10, 2, 20, 30)), imagej=True, metadata={"axes": "TZCYX"})
    refused = cli_run("encode", "hyper.tif", "hyper.qor2", cwd=tmp_path, status=2)
    assert "qorv convert hyper.tif hyper.ome.zarr keeps the stack" in refused.stderr


@pytest.mark.resident_memory
def test_conversion_holds_a_few_chunk_rows_not_the_series(tmp_path):
    # 48 zlib planes of 1024 x 1024 16-bit samples (96 MB): the converter's peak grows by
    # a few chunk rows of a plane, not by the series.
    source = tmp_path / "stack.tif"
    plane = np.tile(grey16(), (4, 4))[:1024, :1024]
    with tifffile.TiffWriter(source) as tiff:
        tiff.write((plane + i for i in range(48)),
                   shape=(48, 1024, 1024), dtype=np.uint16, compression="zlib", rowsperstrip=64)
    code = textwrap.dedent(f"""
        import qorv, zarr, tifffile
        def peak():
            return next(int(line.split()[1]) * 1024 for line in open('/proc/self/status') if line.startswith('VmHWM'))
        with open('/proc/self/clear_refs', 'w') as refs:
            refs.write('5')
        before = peak()
        qorv.convert({str(source)!r}, {str(tmp_path / "out.zarr")!r}, preset="Fast")
        print(peak() - before)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout.split()[-1]) < 40 * 2**20  # the series is 96 MB
    stored = zarr.open_array(tmp_path / "out.zarr", path="0", mode="r")
    assert stored.shape == (48, 1024, 1024)
    np.testing.assert_array_equal(stored[47], plane + 47)


def test_one_warning_names_what_is_not_carried(tmp_path):
    source = tmp_path / "two.ome.tif"
    with tifffile.TiffWriter(source, ome=True) as tiff:
        tiff.write(grey8()[:64, :64], metadata={"axes": "YX"})
        tiff.write(grey8()[:32, :32], metadata={"axes": "YX"})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        qorv.convert(source, tmp_path / "out.zarr")
    assert len(caught) == 1 and "series 1" in str(caught[0].message)

