"""TIFF input of ``qorv encode``: read page by page and band by band (the strips or
tiles under a band of rows), every layout giving exactly the samples tifffile reads for
the whole series; memory bounded by a band, not the series; the pixel limit counted in
samples of the whole series; signed samples and the user's description kept."""

import os
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import qorv
from qorv import cli

tifffile = pytest.importorskip("tifffile")

ENV = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}


def encode(capsys, *args):
    """``qorv encode ARGS`` in this process: (exit status, stderr)."""
    capsys.readouterr()
    try:
        status = cli.main(["encode", *map(str, args)])
    except SystemExit as stop:
        status = stop.code
    return status, capsys.readouterr().err


def series_as_image(path):
    """The whole series as tifffile reads it, Y and X first and the other axes folded
    into channels in the file's order: what qorv encode must store."""
    with tifffile.TiffFile(path) as tiff:
        series = tiff.series[0]
        array, axes = series.asarray(), series.axes
    others = [index for index, axis in enumerate(axes) if axis not in "YX"]
    image = array.transpose([axes.index("Y"), axes.index("X"), *others])
    image = image.reshape(*image.shape[:2], -1).astype(np.uint8 if array.dtype == np.bool_ else array.dtype)
    return image[:, :, 0] if image.shape[2] == 1 else image


def ramp(shape, dtype):
    values = np.arange(np.prod(shape), dtype=np.int64).reshape(shape) * 7919
    if np.dtype(dtype) == np.bool_:
        return values % 3 == 0
    info = np.iinfo(dtype)
    return (values % (int(info.max) - int(info.min) + 1) + int(info.min)).astype(dtype)


# Each layout's strips or tiles meet the 16-row bands of --tile-size 16 in another way.
LAYOUTS = [
    ("strips-of-7", (3, 70, 50), np.uint16, {"compression": "zlib", "rowsperstrip": 7, "photometric": "minisblack"}),
    ("tiles", (70, 90), np.uint8, {"compression": "zlib", "tile": (32, 32)}),
    ("tiles-planar", (3, 64, 80), np.uint8, {"tile": (16, 32), "planarconfig": "separate", "photometric": "rgb"}),
    ("strips-planar", (3, 70, 50), np.uint8, {"rowsperstrip": 5, "planarconfig": "separate", "photometric": "rgb"}),
    ("strips-contig-rgb", (70, 50, 3), np.uint16, {"rowsperstrip": 9, "photometric": "rgb", "predictor": True,
                                                    "compression": "zlib"}),
    ("one-strip", (2, 40, 30), np.uint16, {"compression": "zlib", "rowsperstrip": 40}),
    ("imagej-contiguous", (2, 3, 40, 30), np.uint16, {"imagej": True, "metadata": {"axes": "ZCYX"}}),
    ("big-endian", (2, 40, 30), np.uint16, {"byteorder": ">", "rowsperstrip": 6}),
    ("bilevel", (40, 30), np.bool_, {}),
    ("int16-planes", (3, 40, 30), np.int16, {"compression": "zlib", "rowsperstrip": 11, "photometric": "minisblack"}),
    ("int8", (40, 30), np.int8, {}),
    ("truncated-contiguous", (3, 40, 30), np.uint16, {"truncate": True, "photometric": "minisblack"}),
]


@pytest.mark.parametrize("shape, dtype, kwargs", [case[1:] for case in LAYOUTS], ids=[case[0] for case in LAYOUTS])
def test_every_layout_is_encoded_exactly_band_by_band(tmp_path, capsys, shape, dtype, kwargs):
    source = tmp_path / "in.tif"
    tifffile.imwrite(source, ramp(shape, dtype), **kwargs)
    status, err = encode(capsys, source, tmp_path / "out.qor2", "--tile-size", "16", "-q")
    assert status == 0, err
    expected = series_as_image(source)
    decoded = qorv.read(tmp_path / "out.qor2")
    assert decoded.dtype == expected.dtype  # int8 and int16 too: stored exactly with the signedness record
    np.testing.assert_array_equal(decoded, expected)
    # --levels streams the levels beside the bands: the levels of the whole image, exactly.
    assert encode(capsys, source, tmp_path / "levels.qor2", "--tile-size", "16", "--levels", "2", "-q")[0] == 0
    qorv.write(tmp_path / "whole.qor2", expected, tile_size=16, levels=2)
    streamed, whole = qorv.open(tmp_path / "levels.qor2"), qorv.open(tmp_path / "whole.qor2")
    assert len(streamed.levels) == len(whole.levels) == 3
    for ours, theirs in zip(streamed.levels, whole.levels):
        np.testing.assert_array_equal(ours[...], theirs[...])


def test_signed_samples_come_back_in_their_dtype_through_a_tiff(tmp_path, capsys):
    pixels = ramp((3, 30, 20), np.int16)
    tifffile.imwrite(tmp_path / "a.tif", pixels, photometric="minisblack")
    assert encode(capsys, tmp_path / "a.tif", tmp_path / "a.qor2")[0] == 0
    assert cli.main(["decode", str(tmp_path / "a.qor2"), str(tmp_path / "back.tif"), "-q"]) == 0
    back = tifffile.imread(tmp_path / "back.tif")  # the planes go back to pages, as the axes record says
    assert back.dtype == np.int16 and np.array_equal(back, pixels)


@pytest.mark.parametrize("shape", [(30, 20), (3, 30, 20)], ids=["page", "stack"])
def test_the_users_description_beside_tifffiles_shape_record_is_kept(tmp_path, capsys, shape):
    tifffile.imwrite(tmp_path / "a.tif", ramp(shape, np.uint8), description="scanner 40x", photometric="minisblack")
    status, err = encode(capsys, tmp_path / "a.tif", tmp_path / "a.qor2")
    assert status == 0 and "ImageDescription" not in err
    assert qorv.info(tmp_path / "a.qor2").metadata == b"scanner 40x"


def test_the_pixel_limit_counts_every_sample_of_the_series(tmp_path, capsys):
    # 17 pages of 2300 x 2300 (89,930,000 samples, each page within the limit) in 150 KB.
    plane = np.zeros((2300, 2300), np.uint8)
    tifffile.imwrite(tmp_path / "s.tif", (plane for _ in range(17)), shape=(17, 2300, 2300), dtype=np.uint8,
                     compression="zlib")
    status, err = encode(capsys, tmp_path / "s.tif", tmp_path / "s.qor2")
    assert status == 2 and len(err.splitlines()) == 1
    assert "17 planes of 2300 x 2300 pixels (89,930,000 samples) is more than the 89,478,485" in err
    assert "--max-pixels" in err and not (tmp_path / "s_00.qor2").exists()


def damaged_strip(path):
    tifffile.imwrite(path, ramp((64, 64), np.uint8), compression="zlib", rowsperstrip=16)
    data = bytearray(path.read_bytes())
    with tifffile.TiffFile(path) as tiff:
        offset = tiff.pages[0].dataoffsets[2]
    data[offset : offset + 8] = b"\xff" * 8
    path.write_bytes(bytes(data))


def truncated_series(path):
    # One page's directory for a contiguous series of 4 pages, the last of them cut short.
    tifffile.imwrite(path, ramp((4, 64, 64), np.uint16), truncate=True, photometric="minisblack")
    path.write_bytes(path.read_bytes()[:-9000])


@pytest.mark.parametrize("make, message", [
    (damaged_strip, "page 0 of the TIFF file is not readable"),
    (truncated_series, "past the end of the file"),
], ids=["damaged-strip", "truncated-series"])
def test_damaged_tiffs_are_refused_in_one_line(tmp_path, capsys, make, message):
    make(tmp_path / "bad.tif")
    status, err = encode(capsys, tmp_path / "bad.tif", tmp_path / "bad.qor2")
    assert status == 2 and len(err.splitlines()) == 1 and message in err, err
    assert not (tmp_path / "bad.qor2").exists()


def peak_of_encode(args):
    """Peak resident memory of ``qorv ARGS`` (nothing for none) in a fresh interpreter
    with 4 GiB of address space."""
    script = textwrap.dedent(f"""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
        import numpy, tifffile
        from qorv import cli
        assert not {args!r} or cli.main({args!r}) == 0
        print(next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmHWM")))
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300, env=ENV)
    assert result.returncode == 0, result.stderr
    return int(result.stdout.split()[-1])


@pytest.mark.resident_memory
@pytest.mark.parametrize("pages, height, width, images", [(40, 2048, 2048, 40), (16, 6144, 1536, 1)],
                         ids=["stack-of-40", "16-planes"])
def test_a_tiff_stack_is_encoded_within_a_band_of_memory(tmp_path, pages, height, width, images):
    """40 pages of 2048 x 2048 (320 MiB) split into 40 files once peaked at 442 MB more than the
    interpreter; 16 planes of 1536 x 6144 (288 MiB) as one image at 2.2 times the image. Now
    both stay within a few bands of 256 rows and the encoder's work, far below one image."""
    plane = (np.arange(height * width, dtype=np.uint32).reshape(height, width) % 251).astype(np.uint16)
    source = tmp_path / "stack.tif"
    tifffile.imwrite(source, (plane for _ in range(pages)), shape=(pages, height, width), dtype=np.uint16,
                     compression="zlib", compressionargs={"level": 1})
    args = ["encode", str(source), str(tmp_path / "out.qor2"), "--max-pixels", "0", "--preset", "fast", "-q"]
    grown = peak_of_encode(args) - peak_of_encode([])
    assert grown < 96 << 20, f"peak grew by {grown:,} bytes for a series of {pages * height * width * 2:,}"
    names = sorted(path.name for path in tmp_path.glob("out*.qor2"))
    assert len(names) == images
    last = qorv.read(tmp_path / names[-1])
    np.testing.assert_array_equal(last[..., -1] if images == 1 else last, plane)


def overlapping_directories(count=1000, tags=400):
    """``count`` directories of ``tags`` tags each, every one starting 12 bytes after the one
    before and sharing its entries (each entry's value holds the next directory's tag
    count, and the entry where a directory's next-offset falls points at the next one)."""
    entries = []
    for number in range(count + tags):
        at = 10 + 12 * number
        head = at - 2 - 12 * tags + 12 if number >= tags else 256 | 3 << 16  # next offset, or a tag
        entries.append(struct.pack("<III", head, 1, tags << 16))
    return struct.pack("<2sHIH", b"II", 42, 8, tags) + b"".join(entries)


def test_directories_that_overlap_are_refused_before_tifffile_reads_them(tmp_path, capsys):
    # 1,000 directories of 400 tags in 17 KB: tifffile would parse 400,000 tags.
    (tmp_path / "overlap.tif").write_bytes(overlapping_directories())
    status, err = encode(capsys, tmp_path / "overlap.tif", tmp_path / "overlap.qor2")
    assert status == 2 and "directories take more than" in err and len(err.splitlines()) == 1, err
