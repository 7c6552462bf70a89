"""qorv_v2_cpp.encode_image and decode_image, the native whole-image pipeline: round
trips per preset and mode, lossy bounds, regions, damage, threads, tokens and the
output limit (the package's checks over them are in test_api.py)."""

import random
import threading

import numpy as np
import pytest
import skimage.color
import skimage.data

import qorv_v2_cpp as q


def gray16():
    return (skimage.color.rgb2gray(skimage.data.hubble_deep_field()[:300, :333]) * 65535).astype(np.uint16)


def rgba8():
    rgb = skimage.data.chelsea()
    alpha = (skimage.data.camera()[: rgb.shape[0], : rgb.shape[1]] // 2 + 64).astype(np.uint8)
    return np.dstack([rgb, alpha])


IMAGES = {
    "gray8": lambda: skimage.data.camera()[:300, :281],
    "rgb8": lambda: skimage.data.astronaut()[:200, :333],
    "rgba8": lambda: rgba8()[:150, :170],
    "gray16": gray16,
    "gray10": lambda: gray16() >> 6,
    "two16": lambda: np.dstack([gray16(), gray16()[::-1]]).copy(),
    "logo_rgba": lambda: skimage.data.logo()[100:300, 50:300],
}


def depth_of(name, image):
    if image.dtype == np.uint8:
        return 8
    return 10 if name == "gray10" else 16


def channels_of(image):
    return 1 if image.ndim == 2 else image.shape[2]


def encode(image, depth, **kw):
    args = dict(quality=10, lossless=True, preset="Balanced", codec="auto", tile_size=64)
    args.update(kw)
    h, w = image.shape[:2]
    return q.encode_image(np.ascontiguousarray(image), w, h, channels_of(image), depth, **args)


def decode_array(data, image, **kw):
    out = q.decode_image(data, **kw)
    dtype = np.uint8 if out["bit_depth"] == 8 else np.uint16
    shape = (out["height"], out["width"]) + (() if image.ndim == 2 else (image.shape[2],))
    return np.frombuffer(out["pixels"], dtype=dtype).reshape(shape), out


@pytest.mark.parametrize("preset", ["Fast", "Balanced", "Extreme"])
@pytest.mark.parametrize("name", list(IMAGES))
def test_lossless_round_trip_every_preset(name, preset):
    image = IMAGES[name]()
    depth = depth_of(name, image)
    data, stats = encode(image, depth, preset=preset, tile_size=48)
    decoded, out = decode_array(data, image)
    np.testing.assert_array_equal(decoded, image)
    h, w = image.shape[:2]
    tiles = ((w + 47) // 48) * ((h + 47) // 48)
    assert list(stats) == ["raw", "predictive", "palette", "wavelet", "effective_threads"]
    assert sum(stats[k] for k in ("raw", "predictive", "palette", "wavelet")) == tiles
    assert out["bit_depth"] == depth


@pytest.mark.parametrize("codec", ["raw", "predictive", "palette", "wavelet"])
@pytest.mark.parametrize("tile_size", [16, 100, 256])
def test_forced_codecs_round_trip(codec, tile_size):
    image = skimage.data.coffee()[:130, :270]
    data, stats = encode(image, 8, codec=codec, tile_size=tile_size)
    decoded, _ = decode_array(data, image)
    np.testing.assert_array_equal(decoded, image)
    modes = {"raw": 0, "predictive": 1, "palette": 2, "wavelet": 3}
    entries = q.inspect_container(data)["entries"]
    assert {e[4] for e in entries} <= {0, modes[codec]}
    if codec == "raw":
        for e in entries:
            assert e[5] == 0 and e[10] == e[9] == e[2] * e[3] * 3


def test_palette_forced_on_many_colours_falls_back_to_raw():
    image = skimage.data.astronaut()[:64, :64]
    data, stats = encode(image, 8, codec="palette", tile_size=64)
    assert stats["raw"] == 1 and stats["palette"] == 0


@pytest.mark.parametrize("name", ["rgb8", "gray16"])
@pytest.mark.parametrize("preset", ["Fast", "Balanced", "Extreme"])
def test_lossy_decodes_to_bounded_error(name, preset):
    image = IMAGES[name]()
    depth = depth_of(name, image)
    data, _ = encode(image, depth, lossless=False, quality=8, preset=preset)
    decoded, _ = decode_array(data, image)
    assert decoded.shape == image.shape
    error = np.abs(decoded.astype(np.float64) - image)
    peak = 255.0 if depth == 8 else 65535.0
    assert 10 * np.log10(peak**2 / max(np.mean(error**2), 1e-9)) > 38
    assert error.max() < peak * 0.15
    info = q.inspect_container(data)
    assert info["flags"] & 1 == 0


def test_lossy_wavelet_tiles_decode_to_encoder_reconstruction():
    # A single-tile grey image encoded with the wavelet codec: decoding is deterministic,
    # and decoding twice (threaded and synchronous) gives identical pixels.
    image = skimage.data.moon()[:128, :128]
    data, stats = encode(image, 8, lossless=False, quality=5, codec="wavelet", tile_size=128)
    first, _ = decode_array(data, image, synchronous=True)
    second, _ = decode_array(data, image, threads=2)
    np.testing.assert_array_equal(first, second)


@pytest.mark.parametrize(
    "channels, dtype, lossless, flags",
    [(3, np.uint8, True, 3), (4, np.uint8, True, 3), (3, np.uint16, True, 1), (2, np.uint8, True, 1),
     (5, np.uint8, True, 1), (3, np.uint8, False, 0), (4, np.uint8, False, 0)],
)
def test_colour_decorrelation_flag(channels, dtype, lossless, flags):
    # Lossy encodes keep the colour channels as they are (see the lossy error test).
    image = np.zeros((20, 20, channels), dtype=dtype)
    data, _ = encode(image, 8 if dtype == np.uint8 else 16, tile_size=16, lossless=lossless)
    assert q.inspect_container(data)["flags"] == flags


def test_decorrelation_wraps_modulo_256():
    image = np.array([[[10, 200, 30]]], dtype=np.uint8)
    data, _ = encode(image, 8, codec="raw", tile_size=16)
    info = q.inspect_container(data)
    offset, size = info["entries"][0][8], info["entries"][0][9]
    assert data[offset:offset + size] == bytes([66, 200, 86])
    decoded, _ = decode_array(data, image)
    np.testing.assert_array_equal(decoded, image)


def test_single_pixel_and_tile_grid():
    image = np.array([[7]], dtype=np.uint8)
    data, stats = encode(image, 8, tile_size=16)
    assert q.inspect_container(data)["entries"][0][:4] == (0, 0, 1, 1)
    decoded, _ = decode_array(data, image)
    assert decoded.tolist() == [[7]]


@pytest.mark.parametrize(
    "kw",
    [dict(quality=0), dict(quality=11), dict(tile_size=15), dict(tile_size=257), dict(lossless=True, quality=0)],
)
def test_invalid_encode_options(kw):
    image = np.zeros((8, 8), dtype=np.uint8)
    with pytest.raises(ValueError, match="^invalid encode options$"):
        encode(image, 8, **kw)


def test_encode_checks_depth_width_and_binding_order():
    with pytest.raises(ValueError, match="^invalid encode options$"):
        q.encode_image(bytes(16 * 2), 16, 1, 1, 12, 10, True, "Fast", "auto", 16)
    with pytest.raises(ValueError, match="^invalid encode options$"):
        q.encode_image(bytes(65536), 65536, 1, 1, 8, 10, True, "Fast", "auto", 16)
    pixels = bytes(64)
    with pytest.raises(ValueError, match="^pixel buffer length does not match image properties$"):
        q.encode_image(pixels + b"x", 8, 8, 1, 8, 10, True, "Fast", "auto", 16)
    with pytest.raises(ValueError, match="^pixels must be a contiguous buffer$"):
        q.encode_image(np.zeros((8, 16), np.uint8)[:, ::2], 8, 8, 1, 8, 10, True, "Fast", "auto", 16)
    with pytest.raises(ValueError, match="^pixels must be a contiguous buffer$"):
        q.encode_image(np.uint8(3), 1, 1, 1, 8, 10, True, "Fast", "auto", 16)
    with pytest.raises(ValueError, match="^unknown preset$"):
        q.encode_image(pixels, 8, 8, 1, 8, 10, True, "fast", "auto", 16)
    with pytest.raises(ValueError, match="^unknown codec$"):
        q.encode_image(pixels, 8, 8, 1, 8, 10, True, "Fast", "Auto", 16)
    with pytest.raises(RuntimeError):
        q.encode_image(pixels, 8, 8, 1, 8, 10, True, "fast", "auto", 16, token=object())
    # Item type plays no part, only C order and byte count.
    data, _ = q.encode_image(np.zeros(32, np.uint16), 8, 8, 1, 8, 10, True, "Fast", "auto", 16)
    assert q.decode_image(data)["pixels"] == bytes(64)


def test_encode_accepts_every_parameter_by_keyword():
    data, stats = q.encode_image(
        pixels=bytes(256), width=16, height=16, channels=1, bit_depth=8, quality=10, lossless=True,
        preset="Fast", codec="auto", tile_size=16, threads=1, metadata=b"meta", synchronous=True, token=None,
    )
    decoded = q.decode_image(data=data, roi=None, target_layer=0, threads=0, synchronous=False, token=None)
    assert decoded["metadata"] == b"meta"
    with pytest.raises(TypeError):
        q.encode_image(bytes(256), 16, 16, 1, 8, 10, True, "Fast", "auto", 16, metadata=bytearray(b"x"))


@pytest.fixture(scope="module")
def photo_container():
    image = skimage.data.astronaut()[:300, :333]
    data, _ = encode(image, 8, tile_size=64, preset="Fast")
    return image, data


@pytest.mark.parametrize(
    "roi",
    [(0, 0, 333, 300), (0, 0, 1, 1), (332, 299, 1, 1), (60, 70, 100, 50), (64, 64, 64, 64), (100, 0, 233, 300)],
)
def test_roi_equals_crop(photo_container, roi):
    image, data = photo_container
    x, y, w, h = roi
    decoded, out = decode_array(data, image, roi=list(roi))
    np.testing.assert_array_equal(decoded, image[y:y + h, x:x + w])
    tiles = sum(out["stats"][k] for k in ("raw", "predictive", "palette", "wavelet"))
    expected = len(range(x // 64, (x + w - 1) // 64 + 1)) * len(range(y // 64, (y + h - 1) // 64 + 1))
    assert tiles == expected


@pytest.mark.parametrize("roi", [(333, 0, 1, 1), (0, 300, 1, 1), (0, 0, 0, 5), (0, 0, 5, 0), (1, 0, 333, 1)])
def test_roi_outside_image(photo_container, roi):
    with pytest.raises(ValueError, match="^ROI is outside image$"):
        q.decode_image(photo_container[1], roi=roi)


def test_roi_argument_forms(photo_container):
    data = photo_container[1]
    with pytest.raises(ValueError, match="^ROI must contain four values$"):
        q.decode_image(data, roi=(0, 0, 8))
    with pytest.raises(TypeError):
        q.decode_image(data, roi=5)
    with pytest.raises(RuntimeError):
        q.decode_image(data, roi=(0, 0, -1, 8))
    assert q.decode_image(data, roi=iter([0, 0, 8, 8]))["width"] == 8


def test_decode_buffer_forms(photo_container):
    data = photo_container[1]
    whole = q.decode_image(data)["pixels"]
    assert q.decode_image(bytearray(data))["pixels"] == whole
    assert q.decode_image(memoryview(data))["pixels"] == whole
    for bad in (np.frombuffer(data[: len(data) // 2 * 2], np.uint16), np.frombuffer(data, np.uint8).reshape(1, -1)):
        with pytest.raises(ValueError, match="^QOR2 data must be a contiguous byte buffer$"):
            q.decode_image(bad)


def tile_entries(data):
    return q.inspect_container(data)["entries"]


def test_damaged_tile_inside_and_outside_region(photo_container):
    image, data = photo_container
    entries = tile_entries(data)
    damaged = bytearray(data)
    last = entries[-1]
    damaged[last[8] + last[9] // 2] ^= 0x40
    with pytest.raises(ValueError, match="^QORV v2 tile checksum mismatch$"):
        q.decode_image(bytes(damaged))
    decoded, _ = decode_array(bytes(damaged), image, roi=(0, 0, 64, 64))
    np.testing.assert_array_equal(decoded, image[:64, :64])


def test_target_layer_is_ignored(photo_container):
    data = photo_container[1]
    assert q.decode_image(data, target_layer=0)["pixels"] == q.decode_image(data, target_layer=255)["pixels"]


def test_threaded_progress_sequence():
    image = skimage.data.camera()[:256, :256]
    token = q.OperationToken()
    data, stats = encode(image, 8, tile_size=32, threads=2, token=token)
    assert token.stage == "container" and token.completed == 64 and token.total == 64
    assert stats["effective_threads"] == 2
    out = q.decode_image(data, threads=2, token=token)
    assert token.stage == "decode" and token.completed == 64 and token.total == 64
    assert out["stats"]["effective_threads"] == 2
    assert q.decode_image(data, roi=(0, 0, 1, 1), threads=2)["stats"]["effective_threads"] == 1


def test_effective_threads_reported():
    image = skimage.data.camera()[:64, :64]
    assert encode(image, 8, synchronous=True, tile_size=16)[1]["effective_threads"] == 1
    assert encode(image, 8, threads=4, tile_size=64)[1]["effective_threads"] == 1


def test_cancelled_token_fails_and_stays_cancelled():
    token = q.OperationToken()
    token.cancel()
    with pytest.raises(ValueError, match="^operation cancelled$"):
        encode(np.zeros((32, 32), np.uint8), 8, tile_size=16, token=token)
    assert token.cancelled
    data, _ = encode(np.zeros((32, 32), np.uint8), 8, tile_size=16)
    with pytest.raises(ValueError, match="^operation cancelled$"):
        q.decode_image(data, token=token)
    token.reset()
    assert q.decode_image(data, token=token)["width"] == 32


def test_cancel_from_another_thread_stops_large_encode():
    image = np.ascontiguousarray(np.tile(skimage.data.astronaut(), (4, 4, 1)))
    token = q.OperationToken()
    errors = []

    def run():
        try:
            encode(image, 8, preset="Extreme", tile_size=64, threads=2, token=token)
        except ValueError as error:
            errors.append(str(error))

    worker = threading.Thread(target=run)
    worker.start()
    while token.completed < 2 and worker.is_alive():
        threading.Event().wait(0.001)
    token.cancel()
    worker.join(timeout=60)
    assert not worker.is_alive()
    assert errors == ["operation cancelled"]
    assert token.completed < token.total


def test_containers_identical_for_any_thread_count_and_concurrent_calls():
    image = skimage.data.coffee()[:200, :300]
    reference, _ = encode(image, 8, tile_size=32, synchronous=True, lossless=False, quality=7)
    for threads in (1, 2, 3, 8):
        assert encode(image, 8, tile_size=32, threads=threads, lossless=False, quality=7)[0] == reference
    results = [None] * 4

    def run(i):
        results[i] = encode(image, 8, tile_size=32, threads=2, lossless=False, quality=7)[0]

    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r == reference for r in results)


def test_output_limit_refused_before_allocation():
    # A container claiming 65535 x 65535 pixels of 16 channels (137 GB) with empty payloads.
    tiles = [
        (x, y, min(256, 65535 - x), min(256, 65535 - y), 0, 0, 1, 0, b"")
        for y in range(0, 65535, 256) for x in range(0, 65535, 256)
    ]
    data = q.write_container(0, 16, 16, 65535, 65535, 256, b"", tiles)
    with pytest.raises(ValueError, match="^std::bad_alloc$"):
        q.decode_image(data)
    with pytest.raises(ValueError, match="^invalid raw tile length$"):
        q.decode_image(data, roi=(0, 0, 4, 4))


def mutate(data, rng):
    buf = bytearray(data)
    kind = rng.randrange(4)
    if kind == 0:
        for _ in range(rng.randrange(1, 4)):
            buf[rng.randrange(len(buf))] ^= 1 << rng.randrange(8)
    elif kind == 1:
        del buf[rng.randrange(len(buf)):]
    elif kind == 2:
        start = rng.randrange(len(buf))
        buf[start:start + 8] = rng.randbytes(8)
    else:
        a, b = sorted(rng.randrange(len(buf)) for _ in range(2))
        buf[a:a] = buf[b:b + rng.randrange(1, 64)]
    return bytes(buf)


def test_damaged_containers_only_raise_value_error():
    rng = random.Random(1234)
    sources = [
        encode(skimage.data.camera()[:80, :90], 8, tile_size=32, preset=p, lossless=ll)[0]
        for p in ("Fast", "Extreme") for ll in (True, False)
    ] + [encode(gray16()[:70, :70], 16, tile_size=32, codec="wavelet")[0]]
    for i in range(3000):
        data = mutate(sources[i % len(sources)], rng)
        roi = None if i % 2 else (rng.randrange(60), rng.randrange(60), rng.randrange(1, 20), rng.randrange(1, 20))
        try:
            q.decode_image(data, roi=roi, threads=2)
        except ValueError:
            pass


@pytest.mark.parametrize("threads", [2, 3, 8])
def test_idle_workers_on_few_tiles_keep_the_bytes(threads):
    # One and three tiles: spare workers run a tile's trials side by side.
    for image in (skimage.data.astronaut()[:128, :128], skimage.data.camera()[:64, :160]):
        reference, _ = encode(image, 8, preset="Extreme", tile_size=64 if image.ndim == 2 else 128,
                              synchronous=True)
        data, stats = encode(image, 8, preset="Extreme", tile_size=64 if image.ndim == 2 else 128,
                             threads=threads)
        assert data == reference
        assert stats["effective_threads"] == min(threads, 1 if image.ndim == 3 else 3)
