import ast
import math
import os
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

import qorv
import qorv_v2_cpp
from package_images import grey8, grey16, large_rgb, photo_rgb, six_channels

ROOT = Path(__file__).resolve().parents[2]


# ---- shape and dtype mapping ----


@pytest.mark.parametrize(
    "image, options, shape, dtype, channels, bit_depth",
    [
        (grey8(), {}, (300, 420), np.uint8, 1, 8),
        (grey8()[:, :, None], {}, (300, 420), np.uint8, 1, 8),
        (photo_rgb(), {}, (300, 451, 3), np.uint8, 3, 8),
        (six_channels()[:, :, :2], {}, (200, 270, 2), np.uint8, 2, 8),
        (six_channels(), {}, (200, 270, 6), np.uint8, 6, 8),
        (np.repeat(grey8()[:40, :50, None], 16, axis=2), {}, (40, 50, 16), np.uint8, 16, 8),
        (grey16(), {}, (260, 330), np.uint16, 1, 16),
        (grey16() >> 6, {"bit_depth": 10}, (260, 330), np.uint16, 1, 10),
        (np.stack([grey16()] * 3, axis=2), {}, (260, 330, 3), np.uint16, 3, 16),
    ],
    ids=["grey8", "grey8-one-channel-axis", "rgb8", "two-channel", "six-channel", "sixteen-channel",
         "grey16", "grey10", "rgb16"],
)
def test_shape_and_dtype_mapping(image, options, shape, dtype, channels, bit_depth):
    data = qorv.encode(image, **options)
    summary = qorv.info(data)
    assert (summary.channels, summary.bit_depth, summary.shape, summary.dtype) == (
        channels, bit_depth, shape, np.dtype(dtype))
    decoded = qorv.decode(data)
    assert decoded.shape == shape and decoded.dtype == dtype
    assert decoded.flags.writeable and decoded.flags.c_contiguous
    np.testing.assert_array_equal(decoded, image.reshape(shape))


@pytest.mark.parametrize(
    "view",
    [
        lambda a: a.T.copy().T,                      # Fortran order
        lambda a: np.repeat(a, 2, axis=1)[:, ::2],   # strided columns
        lambda a: a.astype(">u2"),                   # big-endian samples
    ],
    ids=["fortran", "strided", "big-endian"],
)
def test_any_memory_layout_encodes_like_a_contiguous_copy(view):
    image = grey16()[:100, :120]
    arranged = view(image)
    assert not (arranged.flags.c_contiguous and arranged.dtype.isnative)
    assert qorv.encode(arranged) == qorv.encode(image)


@pytest.mark.parametrize(
    "image, options, error, message",
    [
        (grey8().astype(np.float32), {}, TypeError, "dtype must be uint8"),
        (grey8().astype(np.int16), {}, TypeError, "dtype must be uint8"),
        (grey8() > 100, {}, TypeError, "dtype must be uint8"),
        (grey8().astype(np.uint32), {}, TypeError, "dtype must be uint8"),
        (grey8()[None, :, :, None], {}, ValueError, "shape"),
        (grey8()[0], {}, ValueError, "shape"),
        (np.zeros((4, 4, 17), np.uint8), {}, ValueError, "1 to 16 channels"),
        (np.zeros((4, 4, 0), np.uint8), {}, ValueError, "1 to 16 channels"),
        (np.zeros((0, 4), np.uint8), {}, ValueError, "empty"),
        (np.zeros((1, 65536), np.uint8), {}, ValueError, "at most 65535"),
        (grey16(), {"bit_depth": 10}, ValueError, "at most 1023"),
        (grey16(), {"bit_depth": 8}, ValueError, "bit depth 16 or 10"),
        (grey8(), {"bit_depth": 16}, ValueError, "bit depth 8"),
        (grey8(), {"preset": "turbo"}, ValueError, "preset must be one of Fast, Balanced, Extreme"),
        (grey8(), {"codec": "jpeg"}, ValueError, "codec must be one of"),
        (grey8(), {"quality": 0}, ValueError, "quality must be an integer from 1 to 10"),
        (grey8(), {"quality": 7.5}, ValueError, "quality"),
        (grey8(), {"tile_size": 8}, ValueError, "tile_size must be an integer from 16 to 256"),
        (grey8(), {"threads": -1}, ValueError, "threads"),
        (grey8(), {"metadata": "text"}, TypeError, "metadata must be bytes"),
    ],
)
def test_encode_refuses_with_a_message_that_says_what_is_accepted(image, options, error, message):
    with pytest.raises(error, match=message):
        qorv.encode(image, **options)


def test_preset_and_codec_names_ignore_letter_case():
    image = grey8()[:64, :64]
    assert qorv.encode(image, preset="fast", codec="RAW") == qorv.encode(image, preset="Fast", codec="raw")


# ---- round trips on real images ----


@pytest.mark.parametrize("preset", qorv.PRESETS)
@pytest.mark.parametrize("image", [photo_rgb, grey16, six_channels], ids=["rgb8", "grey16", "six"])
def test_lossless_round_trip_per_preset(image, preset):
    pixels = image()
    data = qorv.encode(pixels, preset=preset)
    assert len(data) < pixels.nbytes
    np.testing.assert_array_equal(qorv.decode(data), pixels)


def test_lossy_trades_size_for_distance_by_quality():
    pixels = photo_rgb()
    lossless = qorv.encode(pixels)
    sizes, distances = [], []
    for quality in (10, 5, 1):
        data = qorv.encode(pixels, lossless=False, quality=quality)
        assert not qorv.info(data).lossless
        result = qorv.compare(pixels, qorv.decode(data))
        assert 0 < result.maximum_error and result.psnr > 30
        sizes.append(len(data))
        distances.append(result.mse)
    assert sizes == sorted(sizes, reverse=True) and distances == sorted(distances)
    assert sizes[1] < len(lossless) / 2


@pytest.mark.parametrize(
    "roi",
    [(0, 0, 1, 1), (255, 255, 2, 2), (100, 37, 300, 200), (450, 299, 1, 1), (0, 0, 451, 300)],
    ids=["corner", "across-four-tiles", "inner", "last-pixel", "whole"],
)
def test_roi_decode_equals_the_crop(roi):
    pixels = photo_rgb()
    data = qorv.encode(pixels, tile_size=128)
    x, y, width, height = roi
    np.testing.assert_array_equal(qorv.decode(data, roi=roi), pixels[y : y + height, x : x + width])


@pytest.mark.parametrize(
    "roi, error, message",
    [
        ((0, 0, 10), ValueError, "four non-negative integers"),
        ((0, -1, 10, 10), ValueError, "four non-negative integers"),
        ((0, 0, 1.5, 10), ValueError, "four non-negative integers"),
        (5, ValueError, "four non-negative integers"),
        ((0, 0, 0, 10), ValueError, "ROI is outside image"),
        ((400, 0, 52, 10), ValueError, "ROI is outside image"),
    ],
)
def test_bad_regions_are_refused(roi, error, message):
    data = qorv.encode(photo_rgb()[:, :, 0])
    with pytest.raises(error, match=message):
        qorv.decode(data, roi=roi)


def test_info_describes_the_container():
    pixels = photo_rgb()
    data = qorv.encode(pixels, tile_size=64, metadata=b"camera: test")
    summary = qorv.info(data)
    assert (summary.width, summary.height, summary.channels, summary.bit_depth) == (451, 300, 3, 8)
    assert summary.lossless and summary.color_decorrelated
    assert (summary.tile_size, summary.tile_count) == (64, math.ceil(451 / 64) * math.ceil(300 / 64))
    assert sum(summary.tiles_per_mode.values()) == summary.tile_count
    assert list(summary.tiles_per_mode) == ["raw", "predictive", "palette", "wavelet"]
    assert summary.metadata == b"camera: test" and summary.size == len(data)
    last = summary.tiles[-1]
    assert (last.x, last.y, last.width, last.height) == (448, 256, 3, 44)
    assert sum(tile.stored_size for tile in summary.tiles) < len(data)


def test_containers_from_any_byte_buffer():
    expected = grey8()[:50, :60]
    data = qorv.encode(expected)
    padded = data + b"\0" * (len(data) % 2)  # trailing bytes after the payloads are ignored
    for form in (bytearray(data), memoryview(data), np.frombuffer(data, np.uint8), np.frombuffer(padded, np.uint16)):
        np.testing.assert_array_equal(qorv.decode(form), expected)
    with pytest.raises(TypeError, match="qorv.read"):
        qorv.decode("photo.qor2")


@pytest.mark.parametrize(
    "damage, message",
    [
        (lambda d: d[:20], "not a supported QOR2 container"),
        (lambda d: d[:40], "truncated QOR2 index"),
        (lambda d: b"QOR3" + d[4:], "not a supported QOR2 container"),
        (lambda d: d[:-1], "invalid QOR2 tile entry"),
        (lambda d: d[:-10] + bytes([d[-10] ^ 0x40]) + d[-9:], "checksum mismatch"),
    ],
    ids=["short", "cut-index", "magic", "cut-payload", "flipped-byte"],
)
def test_damaged_containers_raise_value_error(damage, message):
    damaged = damage(qorv.encode(grey8()))
    with pytest.raises(ValueError, match=message):
        qorv.decode(damaged)
    if message != "checksum mismatch":  # the index is still sound when only a payload byte changed
        with pytest.raises(ValueError, match=message):
            qorv.info(damaged)


def test_compare_reports_the_difference():
    pixels = grey16()
    changed = pixels.copy()
    changed[10, 20] += 300
    result = qorv.compare(pixels, changed)
    assert result.maximum_error == 300 and not result.identical
    assert result.difference.shape == pixels.shape and result.difference[10, 20] == 300
    assert result.mse == pytest.approx(300**2 / pixels.size)
    same = qorv.compare(pixels, pixels)
    assert same.identical and same.psnr == math.inf and same.mse == 0
    with pytest.raises(ValueError, match="images differ"):
        qorv.compare(pixels, pixels[:, :-1])


# ---- progress, cancellation, Ctrl-C ----


def test_progress_runs_on_the_calling_thread_and_ends_complete():
    calls = []
    caller = threading.get_ident()

    def progress(stage, completed, total):
        calls.append((threading.get_ident(), stage, completed, total))

    pixels = photo_rgb()
    data = qorv.encode(pixels, tile_size=32, progress=progress)
    assert calls and {ident for ident, *_ in calls} == {caller}
    assert all(0 <= completed <= total for _, _, completed, total in calls)
    tiles = qorv.info(data).tile_count
    assert calls[-1][1:] == ("container", tiles, tiles)

    calls.clear()
    qorv.decode(data, roi=(0, 0, 64, 64), progress=progress)
    assert calls[-1][1:] == ("decode", 4, 4) and {ident for ident, *_ in calls} == {caller}


def test_reused_token_does_not_replay_its_last_report():
    token = qorv.OperationToken()
    pixels = grey8()[:64, :64]
    qorv.encode(pixels, tile_size=16, token=token)
    assert (token.stage, token.completed) == ("container", 16)
    calls = []
    qorv.decode(qorv.encode(pixels, tile_size=16), token=token, progress=lambda *report: calls.append(report))
    assert calls[-1] == ("decode", 16, 16)


def test_cancelled_token_stops_the_call():
    token = qorv.OperationToken()
    token.cancel()
    with pytest.raises(qorv.CancelledError, match="operation cancelled"):
        qorv.encode(grey8(), token=token)
    assert isinstance(qorv.CancelledError("x"), ValueError)


def test_cancel_from_the_progress_callback_stops_a_long_encode():
    token = qorv.OperationToken()
    seen = []

    def progress(stage, completed, total):
        seen.append((stage, completed, total))
        token.cancel()

    with pytest.raises(qorv.CancelledError):
        qorv.encode(large_rgb(), tile_size=16, threads=1, token=token, progress=progress)
    assert seen[0][0] == "encode" and seen[0][1] < seen[0][2]


@pytest.mark.parametrize("raised", [KeyboardInterrupt, RuntimeError])
def test_an_exception_in_the_callback_cancels_the_native_work_and_propagates(raised):
    token = qorv.OperationToken()

    def progress(stage, completed, total):
        raise raised("from the callback")

    with pytest.raises(raised, match="from the callback"):
        qorv.encode(large_rgb(), tile_size=16, threads=1, token=token, progress=progress)
    assert token.cancelled
    assert token.completed < token.total  # stopped early, not run to the end


# ---- files ----


def test_write_and_read(tmp_path):
    path = tmp_path / "photo.qor2"
    size = qorv.write(path, photo_rgb(), preset="Fast", metadata=b"m")
    assert path.stat().st_size == size
    np.testing.assert_array_equal(qorv.read(path), photo_rgb())
    np.testing.assert_array_equal(qorv.read(str(path), roi=(1, 2, 3, 4)), photo_rgb()[2:6, 1:4])
    assert os.listdir(tmp_path) == ["photo.qor2"]


def test_failed_write_keeps_the_old_file_and_leaves_nothing_else(tmp_path):
    path = tmp_path / "photo.qor2"
    qorv.write(path, grey8())
    before = path.read_bytes()
    with pytest.raises(ValueError):
        qorv.write(path, grey8(), quality=99)
    token = qorv.OperationToken()
    token.cancel()
    with pytest.raises(qorv.CancelledError):
        qorv.write(path, grey8(), token=token)
    assert path.read_bytes() == before and os.listdir(tmp_path) == ["photo.qor2"]


# ---- typing stubs ----


def _stub_signatures(source):
    """Public names of a stub, with the parameter names of every function and method."""
    tree = ast.parse(source)
    found = {}

    def arguments(function):
        args = function.args
        return [a.arg for a in args.posonlyargs + args.args + args.kwonlyargs]

    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            found.setdefault(node.name, []).append(arguments(node))
        elif isinstance(node, ast.ClassDef):
            for member in node.body:
                if isinstance(member, ast.FunctionDef):
                    found.setdefault(f"{node.name}.{member.name}", []).append(arguments(member))
    return found


@pytest.mark.parametrize("module", ["qorv_v2_cpp", "qorv_cpp", "_qorv_decode"])
def test_stubs_match_the_built_modules(module, tmp_path):
    pytest.importorskip(module)
    checked_in = ROOT / "python" / f"{module}.pyi"
    subprocess.run(
        [sys.executable, "-m", "pybind11_stubgen", module, "-o", str(tmp_path)],
        check=True, capture_output=True, env={**os.environ},
    )
    generated = (tmp_path / f"{module}.pyi").read_text()
    assert _stub_signatures(checked_in.read_text()) == _stub_signatures(generated), (
        f"{checked_in.name} is out of date: run `make stubs`"
    )
    assert ast.dump(ast.parse(checked_in.read_text())) == ast.dump(ast.parse(generated)), (
        f"{checked_in.name} is out of date: run `make stubs`"
    )
