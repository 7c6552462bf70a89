"""What image files carry beside their pixels, through `qorv encode` and `qorv decode`:
kept byte for byte where the output format has a place for it, named in a warning
where it has not."""

import io
import json
import struct
import zlib

import numpy as np
import pytest
import tifffile
from PIL import Image, PngImagePlugin

import qorv
from package_images import grey8, grey16, photo_rgb
from qorv import cli

# A made-up ICC profile and EXIF block: only their bytes matter here.
ICC = b"\0\0\2\x0cqorv" + bytes(range(256)) * 2
EXIF = b"II*\0\x08\0\0\0\x01\0\x0f\x01\x02\0\x05\0\0\0\x1a\0\0\0\0\0\0\0qorv\0"
GEO = [
    (33550, 12, 3, (0.5, 0.5, 0.0)),
    (33922, 12, 6, (0.0, 0.0, 0.0, 440720.0, 3751320.0, 0.0)),
    (34735, 3, 8, (1, 1, 0, 1, 1024, 0, 1, 1)),
    (34736, 12, 2, (6378137.0, 298.257223563)),
    (34737, 2, 10, "WGS 84|\0\0"),
]


def run(capsys, *args):
    """The command line in this process: (status, stdout, stderr)."""
    status = cli.main([str(arg) for arg in args])
    captured = capsys.readouterr()
    return status, captured.out, captured.err


def _imagej(path):
    stack = np.stack([grey16()[:64, :96] >> k for k in range(6)]).reshape(2, 3, 64, 96)
    tifffile.imwrite(
        path, stack, imagej=True, resolution=(2.0, 2.0),
        metadata={"axes": "ZCYX", "unit": "um", "spacing": 0.5, "Labels": [f"c{i}" for i in range(6)],
                  "Ranges": (0.0, 65535.0) * 3},
    )
    return stack


def _ome(path):
    stack = np.stack([grey8()[:100, :90] ^ k for k in range(3)])
    tifffile.imwrite(
        path, stack, ome=True, resolution=(4.0, 4.0), resolutionunit="CENTIMETER",
        metadata={"axes": "CYX", "Channel": {"Name": ["DAPI", "GFP", "RFP"]}, "PhysicalSizeX": 2.5},
    )
    return stack


def _geotiff(path):
    tifffile.imwrite(path, grey16(), metadata=None, extratags=[(*tag, True) for tag in GEO],
                     resolution=((300, 1), (150, 1)), resolutionunit="INCH")
    return grey16()


def _icc(path):
    tifffile.imwrite(path, photo_rgb(), photometric="rgb", metadata=None, iccprofile=ICC,
                     description="scanned at 300 dpi")
    return photo_rgb()


def _png(path):
    info = PngImagePlugin.PngInfo()
    info.add_text("Author", "Ada")
    info.add_itxt("Comment", "deux lignes é\nà garder", zip=True)
    Image.fromarray(photo_rgb()).save(path, pnginfo=info, icc_profile=ICC, exif=EXIF, dpi=(254, 127))
    return photo_rgb()


def _tiff_tags(path):
    """The first page's carried tags as stored, and the series' axes and samples."""
    with tifffile.TiffFile(path) as tiff:
        tags = {tag.code: tag.value for tag in tiff.pages[0].tags
                if tag.code in (270, 282, 283, 296, 34675, 50838, 50839) or 33550 <= tag.code <= 34737}
        return tags, tiff.series[0].axes, tiff.series[0].asarray()


def _png_carried(path):
    with Image.open(path) as png:
        png.load()
        return (png.text, png.info.get("icc_profile"), png.info.get("exif"), png.info.get("dpi"),
                np.asarray(png))


@pytest.mark.parametrize(
    "write, name, read",
    [
        (_imagej, "stack.tif", _tiff_tags),
        (_ome, "stack.ome.tif", _tiff_tags),
        (_geotiff, "map.tif", _tiff_tags),
        (_icc, "scan.tif", _tiff_tags),
        (_png, "photo.png", _png_carried),
    ],
    ids=["imagej", "ome", "geotiff", "icc-description", "png-text-icc-exif-dpi"],
)
def test_what_a_file_carries_comes_back_exactly(tmp_path, capsys, write, name, read):
    source, back = tmp_path / name, tmp_path / f"back{name[name.index('.'):]}"
    pixels = write(source)
    status, out, err = run(capsys, "encode", source, tmp_path / "x.qor2")
    assert (status, err) == (0, "")
    assert "carried:" in out and "metadata: none" not in out
    status, _, err = run(capsys, "decode", tmp_path / "x.qor2", back)
    assert (status, err) == (0, "")
    expected, got = read(source), read(back)
    assert got[0] and str(got[:-1]) == str(expected[:-1])  # every carried value, as stored
    np.testing.assert_array_equal(got[-1], pixels)
    # A second trip through qorv changes nothing.
    run(capsys, "encode", back, tmp_path / "y.qor2")
    assert (tmp_path / "y.qor2").read_bytes() == (tmp_path / "x.qor2").read_bytes()


def test_info_names_what_is_carried(tmp_path, capsys):
    _geotiff(tmp_path / "map.tif")
    run(capsys, "encode", tmp_path / "map.tif", tmp_path / "map.qor2")
    _, out, _ = run(capsys, "info", tmp_path / "map.qor2")
    assert "metadata  none" not in out  # something is carried
    assert "carried   resolution 300 x 150 per inch, GeoTIFF tags 33550, 33922, 34735, 34736, 34737" in out
    _, out, _ = run(capsys, "info", tmp_path / "map.qor2", "--json")
    carried = json.loads(out)["carried"]
    assert carried == {"resolution": {"x": [300, 1], "y": [150, 1], "unit": 2},
                       "geotiff_tags": [33550, 33922, 34735, 34736, 34737]}


def _tiff_with_date(path):
    tifffile.imwrite(path, grey8(), metadata=None, datetime="2024:05:06 07:08:09",
                     extratags=[(315, 2, 0, "Ada", True)])


def _png_with_gamma(path):
    buffer = io.BytesIO()
    Image.fromarray(grey8()).save(buffer, format="PNG")
    data = buffer.getvalue()
    chunk = struct.pack(">I", 45455)
    gamma = struct.pack(">I", 4) + b"gAMA" + chunk + struct.pack(">I", zlib.crc32(b"gAMA" + chunk))
    path.write_bytes(data[:33] + gamma + data[33:])  # after IHDR


@pytest.mark.parametrize(
    "write, name, said",
    [
        (_tiff_with_date, "a.tif", "not carried: TIFF tag DateTime (306), TIFF tag Artist (315)"),
        (_png_with_gamma, "a.png", "not carried: PNG gamma"),
    ],
)
def test_what_is_not_carried_is_named_in_one_line(tmp_path, capsys, write, name, said):
    write(tmp_path / name)
    status, out, err = run(capsys, "encode", tmp_path / name, tmp_path / "a.qor2")
    assert status == 0 and err == f"qorv: warning: {said}\n"
    np.testing.assert_array_equal(qorv.read(tmp_path / "a.qor2"), grey8())
    assert run(capsys, "encode", tmp_path / name, tmp_path / "b.qor2", "-q") == (0, "", "")


@pytest.mark.parametrize(
    "write, output, said",
    [
        (_geotiff, "map.png", "not carried in PNG ({}): GeoTIFF tags"),
        (_png, "photo.tif", "not carried in TIFF ({}): EXIF, text"),
        (_icc, "scan.npy", "not carried in NPY ({}): resolution, ICC profile, metadata"),
    ],
)
def test_a_decode_names_what_its_format_cannot_hold(tmp_path, capsys, write, output, said):
    write(tmp_path / "in.tif" if write is not _png else tmp_path / "in.png")
    source = next(tmp_path.glob("in.*"))
    run(capsys, "encode", source, tmp_path / "x.qor2")
    status, _, err = run(capsys, "decode", tmp_path / "x.qor2", tmp_path / output)
    assert status == 0 and err == f"qorv: warning: {said.format(tmp_path / output)}\n"


def test_records_replace_the_encoders_and_keep_them(tmp_path, capsys):
    """A .qor2 input's records go on to the new container; its metadata rewrite too."""
    _png(tmp_path / "photo.png")
    run(capsys, "encode", tmp_path / "photo.png", tmp_path / "a.qor2")
    run(capsys, "encode", tmp_path / "a.qor2", tmp_path / "b.qor2", "--preset", "fast", "--metadata", "new")
    first, second = (qorv._records.load(tmp_path / name) for name in ("a.qor2", "b.qor2"))
    assert first == second and first.icc == ICC and first.exif == b"Exif\0\0" + EXIF  # as Pillow gives it
    assert qorv.info(tmp_path / "b.qor2").metadata == b"new"


BIG = 2 << 20  # twice what Pillow inflates from one PNG chunk (PngImagePlugin.MAX_TEXT_CHUNK)


@pytest.mark.parametrize(
    "records, kept, said",
    [
        # A profile Pillow would refuse to inflate ("Decompressed data too large"): left out, named.
        (qorv._records.Records(icc=b"i" * BIG), {}, "ICC profile (2,097,152 bytes, more than the 1,048,576"),
        # A long value is written uncompressed, which Pillow reads whole.
        (qorv._records.Records(text=(("scan", "x" * BIG), ("a", "b"))), {"scan": "x" * BIG, "a": "b"}, None),
        # Keywords PNG cannot hold: Pillow raised UnicodeEncodeError writing the first.
        (qorv._records.Records(text=(("ключ", "v"), ("k" * 80, "v"), ("qorv:metadata", "v"), ("ok", "v"))),
         {"ok": "v"}, "text 'ключ' (PNG keywords are 1 to 79 Latin-1 characters), text '" + "k" * 80),
    ],
    ids=["icc-2mib", "text-2mib", "keywords"],
)
def test_a_png_carries_only_what_png_readers_take(tmp_path, capsys, records, kept, said):
    path = tmp_path / "x.qor2"
    path.write_bytes(qorv._records.attach(qorv.encode(grey8()), records))
    status, _, err = run(capsys, "decode", path, tmp_path / "x.png")
    assert status == 0
    assert (said in err) if said else err == ""
    with Image.open(tmp_path / "x.png") as png:
        png.load()  # Pillow refused these files before: nothing it now reads is refused
        assert png.text == kept and png.info.get("icc_profile") is None
        np.testing.assert_array_equal(np.asarray(png), grey8())


def test_an_absurd_resolution_is_a_damaged_record_refused_in_one_line(tmp_path, capsys):
    # 2**32 - 1 pixels per inch: an OverflowError traceback from Pillow (exit 1) before.
    path = tmp_path / "x.qor2"
    resolution = qorv._records.Resolution((2**32 - 1, 1), (300, 1), 2)
    path.write_bytes(qorv._records.attach(qorv.encode(grey8()), qorv._records.Records(resolution=resolution)))
    for output in ("x.png", "x.tif"):
        status, _, err = run(capsys, "decode", path, tmp_path / output)
        assert status == 2 and len(err.splitlines()) == 1, err
        assert "resolution record (4294967295/1 pixels per inch, 1.69e+11 per metre) is damaged" in err
        assert not (tmp_path / output).exists()


@pytest.mark.parametrize("x, said", [((1, 1000), "0.1 x 0.1"), ((50_000_000, 1), "5e+09 x 5e+09")],
                         ids=["0.1-per-metre", "5e9-per-metre"])
def test_a_resolution_beyond_pngs_range_is_left_to_tiff(tmp_path, capsys, x, said):
    # 0.1 pixels per metre was written as 1; 5e9 gave Pillow's OverflowError.
    path = tmp_path / "x.qor2"
    resolution = qorv._records.Resolution(x, x, 3)
    path.write_bytes(qorv._records.attach(qorv.encode(grey8()), qorv._records.Records(resolution=resolution)))
    status, _, err = run(capsys, "decode", path, tmp_path / "x.png")
    assert status == 0 and f"not carried in PNG ({tmp_path / 'x.png'}): resolution ({said} pixels per metre" in err
    with Image.open(tmp_path / "x.png") as png:
        assert "dpi" not in png.info
    assert run(capsys, "decode", path, tmp_path / "x.tif")[0] == 0  # a TIFF keeps it exactly
    with tifffile.TiffFile(tmp_path / "x.tif") as tiff:
        assert tiff.pages[0].tags[282].value == x
