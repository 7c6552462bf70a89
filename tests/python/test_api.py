"""The package's functions over the native codec: qorv.encode, decode, info, compare,
read and write, with their argument checks, progress and cancellation."""

import itertools
import math
import os
import sys
import threading
import time

import numpy as np
import pytest

import hostile
import qorv
from package_images import grey8, grey16, large_rgb, photo_rgb, six_channels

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
        (grey8().astype(np.float32), {}, TypeError, "scale them to integers"),
        (grey8().astype(np.int32), {}, TypeError, "dtype must be uint8 or int8"),
        (grey8() > 100, {}, TypeError, "dtype must be uint8"),
        (grey8().astype(np.uint32), {}, TypeError, "dtype must be uint8"),
        (grey8()[None, :, :, None], {}, ValueError, "shape"),
        (grey8()[0], {}, ValueError, "shape"),
        (np.zeros((4, 4, 17), np.uint8), {}, ValueError, "1 to 16 channels"),
        (np.zeros((4, 4, 0), np.uint8), {}, ValueError, "1 to 16 channels"),
        (np.zeros((3, 40, 1024), np.uint8), {}, ValueError, r"got 1024 \(the last axis; .*np.moveaxis\(image, 0, -1\)"),
        (np.zeros((0, 4), np.uint8), {}, ValueError, "empty"),
        (np.broadcast_to(np.uint8(0), (1, 16777217)), {}, ValueError, "at most 16777216"),
        (np.broadcast_to(np.uint8(0), (70001, 70001)), {"tile_size": 16}, ValueError, "choose tile_size=32 or larger"),
        (grey16(), {"bit_depth": 10}, ValueError, "at most 1023"),
        (grey16(), {"bit_depth": 8}, ValueError, "bit depth 16 or 10"),
        (grey8(), {"bit_depth": 16}, ValueError, "bit depth 8"),
        (grey8(), {"preset": "turbo"}, ValueError, "preset must be one of Fast, Balanced, Extreme"),
        (grey8(), {"codec": "jpeg"}, ValueError, "codec must be one of"),
        (grey8(), {"quality": 0, "lossless": False}, ValueError, "quality must be an integer from 1 to 10"),
        (grey8(), {"quality": 7.5, "lossless": False}, TypeError, "quality"),
        (grey8(), {"quality": 1}, ValueError, "applies to lossy encodes only"),
        (grey8(), {"quality": 10, "lossless": True}, ValueError, "applies to lossy encodes only"),
        (grey8(), {"lossless": "no"}, TypeError, "lossless must be True or False"),
        (grey16(), {"bit_depth": 10.0}, TypeError, "bit_depth must be an integer"),
        (grey8(), {"token": object()}, TypeError, "token must be a qorv.OperationToken"),
        (grey8(), {"progress": "bar"}, TypeError, "progress must be a callable"),
        (grey8(), {"tile_size": 8}, ValueError, "tile_size must be an integer from 16 to 256"),
        (grey8(), {"threads": -1}, ValueError, "threads"),
        (grey8(), {"metadata": "text"}, TypeError, "metadata must be bytes"),
    ],
)
def test_encode_refuses_with_a_message_that_says_what_is_accepted(image, options, error, message):
    with pytest.raises(error, match=message):
        qorv.encode(image, **options)


def _pillow_save(tmp_path, image, **options):
    from PIL import Image

    Image.fromarray(image).save(tmp_path / "out.qor2", **options)


def _dask_imwrite(tmp_path, image, **options):
    dask_array = pytest.importorskip("dask.array")
    qorv_dask = pytest.importorskip("qorv.dask")
    qorv_dask.imwrite(dask_array.from_array(image), tmp_path / "out.qor2", **options)


def _chunk_codec(tmp_path, image, **options):
    pytest.importorskip("numcodecs")
    from qorv.numcodecs import Qorv

    Qorv(**options).encode(image)


def _zarr_array(tmp_path, image, **options):
    zarr = pytest.importorskip("zarr")
    from qorv.zarr import QorvCodec

    array = zarr.create_array(
        zarr.storage.MemoryStore(), shape=image.shape, dtype=image.dtype, serializer=QorvCodec(**options),
        compressors=None,
    )
    array[...] = image


# Every front end that encodes, given a folder to write in, an image and encode options.
ENCODERS = {
    "encode": lambda tmp_path, image, **options: qorv.encode(image, **options),
    "write": lambda tmp_path, image, **options: qorv.write(tmp_path / "out.qor2", image, **options),
    "Writer": lambda tmp_path, image, **options: qorv.Writer(tmp_path / "w.qor2", image.shape, image.dtype, **options),
    "dask.imwrite": _dask_imwrite,
    "numcodecs": _chunk_codec,
    "zarr": _zarr_array,
    "Pillow": _pillow_save,
}


@pytest.mark.parametrize(
    "options, error, message",
    [
        ({"quality": 2.5, "lossless": False}, TypeError, "quality must be an integer from 1 to 10, got 2.5"),
        ({"tile_size": 64.0}, TypeError, "tile_size must be an integer from 16 to 256, got 64.0"),
        ({"threads": "2"}, TypeError, "threads must be an integer from 0 to 4294967295, got '2'"),
        ({"preset": 3}, TypeError, "preset must be one of Fast, Balanced, Extreme, Dense; got 3"),
        ({"lossless": 1}, TypeError, "lossless must be True or False, got 1"),
        ({"bit_depth": 10.0}, TypeError, r"bit_depth must be an integer \(8, 10 or 16\) or None, got 10.0"),
        ({"tile_size": 8}, ValueError, "tile_size must be an integer from 16 to 256, got 8"),
        ({"quality": 11, "lossless": False}, ValueError, "quality must be an integer from 1 to 10, got 11"),
        ({"bit_depth": 12}, ValueError, "bit_depth must be 8, 10, 16 or None, got 12"),
        ({"preset": "Dense", "max_error": 300}, ValueError, "max_error must be an integer from 0 to 255 for 8-bit"),
    ],
)
@pytest.mark.parametrize("encoder", ENCODERS)
def test_every_encoder_refuses_options_with_one_class_and_message(tmp_path, encoder, options, error, message):
    image = grey8()[:32, :32]
    with pytest.raises(error, match=message):
        ENCODERS[encoder](tmp_path, image, **options)
    assert list(tmp_path.iterdir()) == []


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
        ((0, 0, 2**32, 1), ValueError, "below 2\\*\\*32"),
        ((2**40, 0, 1, 1), ValueError, "below 2\\*\\*32"),
        (5, ValueError, "four non-negative integers"),
        ((0, 0, 0, 10), ValueError, "ROI is outside image.* the 451 x 300 image"),
        ((400, 0, 52, 10), ValueError, "ROI is outside image: region x=400, y=0, 52 x 10 .* 451 x 300 image"),
        ((0, 299, 10, 2), ValueError, "451 x 300 image"),
        ((2**32 - 1, 2**32 - 1, 2**32 - 1, 2**32 - 1), ValueError, "451 x 300 image"),
    ],
)
def test_bad_regions_are_refused(roi, error, message):
    data = qorv.encode(photo_rgb()[:, :, 0])
    with pytest.raises(error, match=message):
        qorv.decode(data, roi=roi)
    with pytest.raises(error, match=message):
        qorv.decode(data, roi=roi, token=qorv.OperationToken())


def test_an_output_above_the_limit_of_one_decode_is_refused_before_the_native_call():
    # A sound 131 KB container of 16384 x 16384 x 8 samples (2 GiB): refused from the
    # header, before anything of that size is allocated.
    data = hostile.shared_zeros(16384, 16384, 256, 8)
    with pytest.raises(qorv.ResourceLimitError, match="above the limit of 1,073,741,824 bytes"):
        qorv.decode(data)
    assert not issubclass(qorv.ResourceLimitError, ValueError)


def test_info_describes_the_container():
    pixels = photo_rgb()
    data = qorv.encode(pixels, tile_size=64, metadata=b"camera: test")
    summary = qorv.info(data)
    assert (summary.width, summary.height, summary.channels, summary.bit_depth) == (451, 300, 3, 8)
    assert summary.lossless and summary.color_decorrelated
    assert (summary.tile_size, summary.tile_count) == (64, math.ceil(451 / 64) * math.ceil(300 / 64))
    assert sum(summary.tiles_per_mode.values()) == summary.tile_count
    assert list(summary.tiles_per_mode) == ["raw", "predictive", "palette", "wavelet", "dense"]
    assert summary.metadata == b"camera: test" and summary.size == len(data)
    last = summary.tiles[-1]
    assert (last.x, last.y, last.width, last.height) == (448, 256, 3, 44)
    assert sum(tile.stored_size for tile in summary.tiles) < len(data)
    # The index array names each field as TileInfo does (the stored size was once `size` there).
    for tiles in (summary.tiles, summary.tiles[3:9]):
        assert set(tiles.array.dtype.names) >= set(qorv.TileInfo.__dataclass_fields__) - {"mode"}
        for name in ("stored_size", "raw_size", "offset"):
            assert tiles.array[name].tolist() == [getattr(tile, name) for tile in tiles]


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
def test_damaged_containers_raise_damaged_data_error(damage, message):
    damaged = damage(qorv.encode(grey8()))
    with pytest.raises(qorv.DamagedDataError, match=message) as raised:
        qorv.decode(damaged)
    assert isinstance(raised.value, ValueError) and isinstance(raised.value, qorv.QorvError)
    if message != "checksum mismatch":  # the index is still sound when only a payload byte changed
        with pytest.raises(qorv.DamagedDataError, match=message):
            qorv.info(damaged)


@pytest.mark.parametrize(
    "roi, named",
    [(None, "tile 5 at x=128, y=128"), ((200, 100, 100, 100), "tile 5 at x=128, y=128"), ((0, 0, 10, 10), None)],
    ids=["whole", "region-over-it", "region-elsewhere"],
)
def test_a_damage_message_names_the_tile_and_its_place(roi, named):
    data = qorv.encode(grey8(), tile_size=128)  # 4 x 3 tiles; tile 5 is column 1 of row 1
    tile = qorv.info(data).tiles[5]
    damaged = bytearray(data)
    damaged[tile.offset + tile.stored_size // 2] ^= 0x01
    if named is None:
        np.testing.assert_array_equal(qorv.decode(bytes(damaged), roi=roi), grey8()[:10, :10])
        return
    with pytest.raises(qorv.DamagedDataError, match=f"checksum mismatch: {named} \\(128 x 128 pixels"):
        qorv.decode(bytes(damaged), roi=roi)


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

@pytest.mark.parametrize(
    "first, second, message",
    [
        (grey16(), grey16()[:, :-1], "images differ in shape: \\(260, 330\\) against \\(260, 329\\)"),
        (grey8(), grey8().astype(np.uint16), "images differ in dtype: uint8 against uint16"),
        (grey8(), np.dstack([grey8()] * 2), "images differ in shape"),
    ],
)
def test_compare_says_how_images_differ(first, second, message):
    with pytest.raises(ValueError, match=message):
        qorv.compare(first, second)


def test_compare_takes_one_channel_axis_and_any_bit_depth():
    pixels = grey16() >> 4  # a 12-bit scan in uint16
    changed = pixels.copy()
    changed[:, ::2] ^= 1
    flat = qorv.compare(pixels, changed[:, :, None])
    assert flat.difference.shape == pixels.shape and flat.mse == pytest.approx(0.5, rel=0.01)
    twelve = qorv.compare(pixels[:, :, None], changed, bit_depth=12)
    assert twelve.mse == flat.mse and twelve.difference.shape == (260, 330, 1)
    assert twelve.psnr == pytest.approx(10 * math.log10(4095**2 / flat.mse))
    assert flat.psnr - twelve.psnr == pytest.approx(20 * math.log10(65535 / 4095))  # the inflation, 24 dB
    ten = qorv.compare(pixels >> 2, (pixels >> 2) ^ 1, bit_depth=10)  # the native comparison's own depth
    assert ten.psnr == pytest.approx(10 * math.log10(1023**2 / ten.mse))
    with pytest.raises(ValueError, match="12-bit samples must be at most 4095, got 4096"):
        qorv.compare(pixels, np.maximum(changed, 4096), bit_depth=12)
    with pytest.raises(ValueError, match="bit_depth must be an integer from 1 to 8"):
        qorv.compare(grey8(), grey8(), bit_depth=10)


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
    assert not isinstance(qorv.CancelledError("x"), ValueError)  # `except ValueError` must not swallow it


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


def _interrupted_at(point, call, frame_of):
    """Runs ``call`` with a KeyboardInterrupt raised at the ``point``-th place of this
    thread where a Ctrl-C can take effect while it waits: the start of a function of the
    threading module, or a line of the code of ``frame_of``. Returns whether it was
    raised."""
    passed = 0

    def trace(frame, event, arg):
        nonlocal passed
        if (event == "call" and frame.f_code.co_filename == threading.__file__) or (
            event == "line" and frame.f_code is frame_of
        ):
            passed += 1
            if passed == point:
                raise KeyboardInterrupt(f"at point {point}")
        return trace

    sys.settrace(trace)
    try:
        call()
    except KeyboardInterrupt:
        return True
    finally:
        sys.settrace(None)
    assert passed < point
    return False


def test_ctrl_c_anywhere_in_the_wait_is_raised_only_after_the_native_work_stopped():
    # Native work that outlives its caller aborts the interpreter at exit (SIGABRT after
    # a Ctrl-C). Each place where the calling thread can take a Ctrl-C takes its turn.
    work = []

    def native(token):
        work.append("begun")
        try:
            for _ in range(10):
                if token.cancelled:
                    raise qorv.CancelledError("operation cancelled")
                time.sleep(0.003)
        finally:
            work.append("ended")

    def call():
        qorv._run.run_native(native, None, lambda *report: None)

    call()
    for point in itertools.count(1):
        while not qorv._run._helpers._idle:  # the helper is back: no thread starts in the call
            time.sleep(0.001)
        work.clear()
        if not _interrupted_at(point, call, qorv._run.run_native.__code__):
            break
        assert work in ([], ["begun", "ended"]), f"Ctrl-C at point {point}: the work went on ({work})"
    assert point > 10 and work == ["begun", "ended"]


def _native_helpers():
    return [thread for thread in threading.enumerate() if thread.name == "qorv-native"]


def test_native_calls_run_on_kept_helper_threads_and_a_forked_child_starts_its_own():
    data = qorv.encode(grey8()[:64, :64])
    expected = qorv.decode(data)
    qorv.decode(data)
    before = _native_helpers()
    for _ in range(10):
        qorv.decode(data)
    # One after another, calls reuse an idle helper instead of starting new ones.
    assert before and _native_helpers() == before

    threads = [threading.Thread(target=lambda: [qorv.decode(data) for _ in range(5)]) for _ in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert 1 <= len(_native_helpers()) <= max(len(before), qorv._run.MAX_IDLE_HELPERS)

    # The parent's idle helpers do not exist in a forked child: it must start its own
    # instead of handing its call to one of them and waiting forever.
    child = os.fork()
    if child == 0:
        try:
            os._exit(0 if np.array_equal(qorv.decode(data), expected) else 1)
        finally:
            os._exit(2)
    for _ in range(600):
        pid, status = os.waitpid(child, os.WNOHANG)
        if pid:
            break
        threading.Event().wait(0.05)
    else:
        os.kill(child, 9)
        os.waitpid(child, 0)
        pytest.fail("the forked child's decode did not finish")
    assert os.waitstatus_to_exitcode(status) == 0


# Automatic threads: one worker per core the calling thread may run on (its affinity
# mask, not the machine's processor count, and not capped at 8), at most one per tile.
@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="no affinity masks here")
@pytest.mark.parametrize("cores, tiles", [(1, 4), (2, 4), (2, 1)])
def test_automatic_threads_follow_the_cores_the_caller_may_use(monkeypatch, cores, tiles):
    import _qorv_decode

    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < cores:
        pytest.skip(f"needs {cores} cores")
    used = {}

    def watched(name, result_stats):
        real = getattr(_qorv_decode, name)

        def call(*args, **kwargs):
            result = real(*args, **kwargs)
            used[name] = result_stats(result)["effective_threads"]
            return result

        monkeypatch.setattr(_qorv_decode, name, call)

    watched("encode", lambda result: result[1])
    watched("decode_image", lambda result: result["stats"])
    image = grey8()[:16, : 16 * tiles]
    os.sched_setaffinity(0, allowed[:cores])
    try:
        np.testing.assert_array_equal(qorv.decode(qorv.encode(image, tile_size=16)), image)
    finally:
        os.sched_setaffinity(0, allowed)
    assert used == {"encode": min(cores, tiles), "decode_image": min(cores, tiles)}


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


@pytest.mark.parametrize(
    "make_target, error, message",
    [
        (lambda folder: folder / "photo.png", ValueError, "under the image suffix .png"),
        (lambda folder: folder / "scan.TIFF", ValueError, "under the image suffix .tiff"),
        (lambda folder: folder, IsADirectoryError, "is a folder"),
        (lambda folder: (os.mkfifo(folder / "pipe.qor2"), folder / "pipe.qor2")[1], OSError, "is a FIFO"),
        (lambda folder: folder / "missing" / "photo.qor2", FileNotFoundError, "No such file or directory"),
        (lambda folder: folder / ("n" * 256 + ".qor2"), OSError, "File name too long"),
    ],
    ids=["png", "tiff", "folder", "fifo", "no-folder", "long-name"],
)
def test_write_refuses_a_bad_target_before_encoding(tmp_path, make_target, error, message):
    target = make_target(tmp_path)
    before = sorted(os.listdir(tmp_path))
    calls = []
    with pytest.raises(error, match=message):
        qorv.write(target, grey8(), progress=lambda *report: calls.append(report))
    assert calls == []  # refused before the encode began
    assert sorted(os.listdir(tmp_path)) == before


def test_write_forced_under_an_image_suffix_and_through_a_symlink(tmp_path):
    forced = tmp_path / "photo.png"
    qorv.write(forced, grey8(), force=True)
    np.testing.assert_array_equal(qorv.read(forced), grey8())
    target, link = tmp_path / "real.qor2", tmp_path / "link.qor2"
    target.write_bytes(b"old")
    target.chmod(0o640)
    link.symlink_to(target.name)
    qorv.write(link, grey8())
    assert link.is_symlink() and os.readlink(link) == target.name
    assert (target.stat().st_mode & 0o777) == 0o640
    np.testing.assert_array_equal(qorv.read(target), grey8())


def test_the_longest_name_the_folder_takes_is_writable(tmp_path):
    longest = os.pathconf(tmp_path, "PC_NAME_MAX")
    path = tmp_path / ("n" * (longest - 5) + ".qor2")
    qorv.write(path, grey8()[:16, :16])
    assert os.listdir(tmp_path) == [path.name]


def test_read_refuses_what_is_not_a_regular_file(tmp_path):
    os.mkfifo(tmp_path / "pipe.qor2")
    with pytest.raises(OSError, match="is a FIFO"):  # returns at once: no writer is waited for
        qorv.read(tmp_path / "pipe.qor2")
    with pytest.raises(OSError, match="is a character device"):
        qorv.read("/dev/zero")
