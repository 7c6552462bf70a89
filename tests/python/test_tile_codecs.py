import numpy as np
import pytest
import skimage.color
import skimage.data

import qorv_v2_cpp as q

PREDICTIVE, PALETTE, WAVELET = 1, 2, 3


def astronaut_16bit():
    """A real 16-bit plane: the astronaut's luminance at full 16-bit precision."""
    grey = skimage.color.rgb2gray(skimage.data.astronaut())
    return np.round(grey * 65535).astype(np.uint16)


# name -> C-contiguous array of shape (height, width[, channels]) and its bytes per sample
IMAGES = {
    "camera_grey": lambda: skimage.data.camera()[200:264, 230:293],
    "astronaut_rgb_256": lambda: skimage.data.astronaut()[100:356, 120:376],
    "chelsea_rgb_odd": lambda: skimage.data.chelsea()[90:127, 200:253],
    "coffee_rgb_wide": lambda: skimage.data.coffee()[150:153, 0:600],
    "logo_rgba": lambda: skimage.data.logo()[180:230, 200:260],
    "astronaut_16bit": lambda: astronaut_16bit()[150:230, 170:237],
    "astronaut_posterised": lambda: skimage.data.astronaut()[0:96, 0:96] // 64 * 64,
}


def shape_of(pixels):
    height, width = pixels.shape[:2]
    channels = pixels.shape[2] if pixels.ndim == 3 else 1
    return width, height, channels, pixels.itemsize


@pytest.fixture(params=sorted(IMAGES), scope="module")
def image(request):
    pixels = np.ascontiguousarray(IMAGES[request.param]())
    return pixels, shape_of(pixels)


def test_predictive_round_trip(image):
    pixels, (width, height, channels, bps) = image
    payload = q.encode_predictive(pixels, width, height, channels, bps)
    assert len(payload) == channels * height * (1 + width * bps)
    assert q.decode_predictive(payload, width, height, channels, bps) == pixels.tobytes()


def test_palette_round_trip_or_too_many_colours(image):
    pixels, (width, height, channels, bps) = image
    payload = q.encode_palette(pixels, width, height, channels, bps)
    colours = np.unique(pixels.reshape(height * width, -1), axis=0)
    if len(colours) > 256:
        assert payload == b""
        return
    pixel_bytes = channels * bps
    assert len(payload) == 2 + len(colours) * pixel_bytes + width * height
    assert int.from_bytes(payload[:2], "little") == len(colours)
    # Entries in order of first appearance.
    assert payload[2 : 2 + pixel_bytes] == pixels.reshape(-1)[:channels].tobytes()
    assert q.decode_palette(payload, width, height, channels, bps) == pixels.tobytes()


def test_every_real_grey_tile_fits_a_palette():
    pixels = np.ascontiguousarray(IMAGES["camera_grey"]())
    assert q.encode_palette(pixels, *shape_of(pixels)) != b""
    assert q.classify(pixels, *shape_of(pixels)) == PALETTE


def test_busy_photo_tiles_are_never_palette_or_raw():
    for name in ("astronaut_rgb_256", "chelsea_rgb_odd", "astronaut_16bit"):
        pixels = np.ascontiguousarray(IMAGES[name]())
        assert q.classify(pixels, *shape_of(pixels)) in (PREDICTIVE, WAVELET)


@pytest.mark.parametrize(
    "make",
    [bytes, bytearray, memoryview, lambda b: np.frombuffer(b, dtype=np.uint8).reshape(4, -1)],
    ids=["bytes", "bytearray", "memoryview", "numpy_2d"],
)
@pytest.mark.parametrize("function", [q.encode_predictive, q.encode_palette, q.classify])
def test_pixel_buffers_of_any_exporter(make, function):
    pixels = bytes(range(0, 240, 5)) * 2  # 8 x 4 RGB
    assert function(make(pixels), 8, 4, 3, 1) == function(pixels, 8, 4, 3, 1)


def test_longer_buffer_is_read_only_up_to_the_view():
    pixels = np.ascontiguousarray(IMAGES["chelsea_rgb_odd"]())
    width, height, channels, bps = shape_of(pixels)
    longer = pixels.tobytes() + b"\xff" * 100
    for function in (q.encode_predictive, q.encode_palette, q.classify):
        assert function(longer, width, height, channels, bps) == function(pixels, width, height, channels, bps)


@pytest.mark.parametrize("function", [q.encode_predictive, q.encode_palette, q.classify])
def test_buffer_refusals(function):
    grey = np.ascontiguousarray(IMAGES["camera_grey"]())
    height, width = grey.shape
    with pytest.raises(ValueError, match="^pixels buffer is too short$"):
        function(grey.tobytes()[:-1], width, height, 1, 1)
    with pytest.raises(ValueError, match="^pixels buffer is too short$"):
        function(grey, width, height, 2, 1)
    with pytest.raises(ValueError, match="^pixels must be a C-contiguous buffer$"):
        function(np.asfortranarray(grey), width, height, 1, 1)
    with pytest.raises(ValueError, match="^pixels must be a C-contiguous buffer$"):
        function(grey[:, ::2], width // 2, height, 1, 1)
    # A huge view refused as too short rather than wrapping around.
    with pytest.raises(ValueError, match="^pixels buffer is too short$"):
        function(grey, 2**32 - 1, 2**32 - 1, 16, 2)
    # Arguments that cannot form a view are reported first, whatever the buffer.
    for shape in [(0, 4, 1, 1), (4, 0, 1, 1), (4, 4, 0, 1), (4, 4, 17, 1), (4, 4, 1, 3), (4, 4, 1, 0)]:
        with pytest.raises(ValueError, match="^invalid image view$"):
            function(b"", *shape)


def test_sixteen_bit_numpy_plane_is_read_as_little_endian_bytes():
    plane = np.ascontiguousarray(IMAGES["astronaut_16bit"]())
    height, width = plane.shape
    payload = q.encode_predictive(plane, width, height, 1, 2)
    assert payload == q.encode_predictive(plane.astype("<u2").tobytes(), width, height, 1, 2)
    decoded = np.frombuffer(q.decode_predictive(payload, width, height, 1, 2), dtype="<u2")
    assert np.array_equal(decoded.reshape(height, width), plane)


# ---- decoders --------------------------------------------------------------------


def predictive_payload():
    return q.encode_predictive(bytes(range(24)), 4, 2, 3, 1)  # 3 channels x 2 rows x 5 bytes


@pytest.mark.parametrize(
    "payload, shape, message",
    [
        (predictive_payload()[:-1], (4, 2, 3, 1), "invalid predictive payload"),
        (predictive_payload() + b"\0", (4, 2, 3, 1), "invalid predictive payload"),
        (predictive_payload()[:25] + b"\x04" + predictive_payload()[26:], (4, 2, 3, 1), "invalid predictor"),
        (bytes(30), (4, 2, 3, 3), "invalid predictive payload"),
        (bytes(6), (1, 2, 3, 0), "invalid predictive payload"),
        (bytes([0, 4]), (0, 2, 1, 1), "invalid predictor"),
        (b"\x01", (1, 1, 1, 1), "truncated palette"),
        (b"\x00\x00" + bytes(4), (2, 2, 1, 1), "invalid palette"),
        (b"\x01\x01" + bytes(257 + 4), (2, 2, 1, 1), "invalid palette"),
        (b"\x02\x00" + bytes(2 * 3 + 3), (2, 2, 3, 1), "invalid palette payload"),
        (b"\x02\x00" + bytes(2 * 3) + bytes([0, 1, 2, 0]), (2, 2, 3, 1), "palette index out of range"),
    ],
)
def test_decoder_messages(payload, shape, message):
    decoder = q.decode_palette if "palette" in message else q.decode_predictive
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        decoder(payload, *shape)


def test_decoders_on_empty_shapes():
    assert q.decode_predictive(bytes([0, 3]), 0, 2, 1, 1) == b""
    assert q.decode_predictive(b"", 7, 0, 3, 2) == b""
    assert q.decode_palette(b"\x02\x00" + bytes([1, 0, 1]), 3, 1, 0, 1) == b""


def test_decoders_take_bytes_positionally_only():
    payload = predictive_payload()
    with pytest.raises(TypeError):
        q.decode_predictive(bytearray(payload), 4, 2, 3, 1)
    with pytest.raises(TypeError):
        q.decode_palette(memoryview(b"\x01\x00\x07\x00"), 1, 1, 1, 1)
    with pytest.raises(TypeError):
        q.decode_predictive(payload, 4, 2, 3, bps=1)
    with pytest.raises(TypeError):
        q.classify(pixels=b"\0", width=1, height=1, channels=1, bytes_per_sample=1)
    with pytest.raises(TypeError):
        q.encode_palette(b"\0", 1, 1, 256, 1)
    with pytest.raises(TypeError):
        q.encode_predictive(b"\0", 1.0, 1, 1, 1)


# ---- classification --------------------------------------------------------------


def rgb_noise(size, seed=1):
    return np.random.default_rng(seed).integers(0, 256, size=(size, size, 3), dtype=np.uint8)


def stepped_grey_tile(step_d, step_between_halves, base=10, size=64):
    """RGB tile whose grey value alternates by `step_d` along rows and jumps by
    `step_between_halves` from the top half to the bottom half. The channels are shuffled
    around that grey (sum kept) to give 324 colours; every grey value is exact."""
    y, x = np.mgrid[0:size, 0:size]
    grey = base + (x % 2) * step_d + (y >= size // 2) * step_between_halves
    k = (x // 2) % 9 - 4
    j = y % 9 - 4
    return np.stack([grey + k, grey + j, grey - k - j], axis=-1).astype(np.uint8)


def classify_array(pixels):
    return q.classify(np.ascontiguousarray(pixels), *shape_of(pixels))


def test_classification_cases():
    assert classify_array(np.full((40, 30, 3), 77, np.uint8)) == PALETTE
    assert classify_array(np.array([[[1, 2, 3, 4]]], np.uint8)) == PALETTE
    assert q.classify(bytes([0, 255] * 32), 8, 8, 1, 1) == PALETTE
    # A 16-bit ramp with thousands of values and small steps: smooth, channel 0 against itself.
    y, x = np.mgrid[0:64, 0:64]
    assert classify_array((x * 64 + y).astype(np.uint16)) == WAVELET
    assert classify_array(rgb_noise(64)) == PREDICTIVE


def test_alternating_alpha_forces_predictive():
    smooth = stepped_grey_tile(27, 155)
    assert classify_array(smooth) == WAVELET
    alpha = np.where(np.indices((64, 64)).sum(axis=0) % 2 == 0, 0, 255).astype(np.uint8)
    assert classify_array(np.dstack([smooth, alpha])) == PREDICTIVE


def test_gradient_threshold_is_strict():
    # Gradients are exact here: (63 * d + jump) / 64, with a variance above 5200.
    assert classify_array(stepped_grey_tile(27, 155)) == WAVELET  # gradient 29
    assert classify_array(stepped_grey_tile(28, 156)) == PREDICTIVE  # gradient 30


def test_sampling_step_starts_at_128_pixels():
    # Pixels at even coordinates share one colour; all others are noise.
    for size, expected in [(127, PREDICTIVE), (128, PALETTE)]:
        tile = rgb_noise(size, seed=size)
        tile[::2, ::2] = (12, 34, 56)
        assert classify_array(tile) == expected
