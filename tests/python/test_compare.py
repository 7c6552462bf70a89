"""qorv_v2_cpp.compare_images: the difference map, mean squared error, largest error
and PSNR of two images, checked against numpy."""

import math

import numpy as np
import pytest
from skimage import data as images

import qorv_v2_cpp as q

MISMATCH = "comparison buffers do not match image properties"


def reference(first, second, peak):
    delta = np.abs(first.astype(np.int64) - second.astype(np.int64))
    mse = float(np.mean(delta.astype(np.float64) ** 2))
    psnr = math.inf if mse == 0 else 10 * math.log10(peak * peak / mse)
    return delta, mse, psnr


def test_identical_images():
    image = images.astronaut()
    h, w, c = image.shape
    result = q.compare_images(image, image.copy(), w, h, c, 8)
    assert list(result) == ["difference", "mse", "maximum_error", "psnr"]
    assert result["difference"] == bytes(image.size)
    assert result["mse"] == 0.0 and result["maximum_error"] == 0
    assert result["psnr"] == math.inf


def test_black_against_white_is_zero_decibels():
    result = q.compare_images(b"\x00", b"\xff", 1, 1, 1, 8)
    assert result == {"difference": b"\xff", "mse": 65025.0, "maximum_error": 255, "psnr": 0.0}


def test_real_image_against_a_degraded_copy():
    camera = images.camera()
    degraded = (camera // 8 * 8 + 3).astype(np.uint8)
    h, w = camera.shape
    result = q.compare_images(camera, degraded, width=w, height=h, channels=1, bit_depth=8)
    delta, mse, psnr = reference(camera, degraded, 255)
    assert result["difference"] == delta.astype(np.uint8).tobytes()
    assert result["maximum_error"] == int(delta.max())
    assert result["mse"] == pytest.approx(mse, rel=1e-12)
    assert result["psnr"] == pytest.approx(psnr, rel=1e-12)
    assert type(result["maximum_error"]) is int and type(result["mse"]) is float


@pytest.mark.parametrize("bit_depth", [10, 16])
def test_two_byte_samples(bit_depth):
    peak = (1 << bit_depth) - 1
    first = (images.coffee().astype(np.uint16) * peak // 255).astype(np.uint16)
    second = np.clip(first.astype(np.int64) + np.arange(first.size).reshape(first.shape) % 7 - 3, 0, peak)
    second = second.astype(np.uint16)
    h, w, c = first.shape
    result = q.compare_images(first, second, w, h, c, bit_depth)
    delta, mse, psnr = reference(first, second, peak)
    assert result["difference"] == delta.astype("<u2").tobytes()
    assert result["mse"] == pytest.approx(mse, rel=1e-12)
    assert result["psnr"] == pytest.approx(psnr, rel=1e-12)


def test_ten_bit_peak_applies_to_samples_above_it():
    first = np.array([2000], dtype="<u2")
    second = np.array([1700], dtype="<u2")
    result = q.compare_images(first, second, 1, 1, 1, 10)
    assert result["difference"] == b"\x2c\x01"
    assert result["maximum_error"] == 300
    assert result["psnr"] == pytest.approx(10 * math.log10(1023 * 1023 / 90000.0))


def test_buffer_kinds_and_zero_dimensional_scalars():
    image = images.camera()[:16, :16].copy()
    same = q.compare_images(bytearray(image.tobytes()), memoryview(image.tobytes()), 16, 16, 1, 8)
    assert same["psnr"] == math.inf
    # Item type does not matter, only C order and the byte count.
    assert q.compare_images(image.view(np.uint16), image, 16, 16, 1, 8)["mse"] == 0.0
    assert q.compare_images(np.uint8(7), np.uint8(9), 1, 1, 1, 8)["maximum_error"] == 2


@pytest.mark.parametrize(
    "first, second",
    [
        (images.camera()[:8, :16:2], images.camera()[:8, :8].copy()),  # stepped slice
        (images.camera()[:8, :8].copy(), images.camera()[:8, :8].T),  # transposed
        (bytes(64), bytes(63)),
        (bytes(65), bytes(64)),
        (bytes(64), bytes(65)),
    ],
    ids=["first-strided", "second-transposed", "second-short", "first-long", "second-long"],
)
def test_mismatched_buffers(first, second):
    with pytest.raises(ValueError, match=MISMATCH):
        q.compare_images(first, second, 8, 8, 1, 8)


def test_sizes_beyond_sixty_four_bits_match_no_buffer():
    # width × height × channels = 2^64 + 4 would wrap to the 4 bytes given.
    with pytest.raises(ValueError, match=MISMATCH):
        q.compare_images(bytes(4), bytes(4), 4294836226, 859019674, 5, 8)


@pytest.mark.parametrize(
    "size, width, height, channels, bit_depth, message",
    [
        (2, 1, 1, 1, 12, "images are not comparable"),
        (4, 1, 1, 1, 16, MISMATCH),  # 16-bit expects two bytes per sample
        (0, 0, 4, 1, 8, "invalid image view"),
        (17, 1, 1, 17, 8, "invalid image view"),
    ],
)
def test_native_refusals(size, width, height, channels, bit_depth, message):
    with pytest.raises(ValueError, match=message):
        q.compare_images(bytes(size), bytes(size), width, height, channels, bit_depth)


def test_argument_conversion():
    with pytest.raises(TypeError):
        q.compare_images(b"\x00", b"\x00", 1, 1, 256, 8)
    with pytest.raises(TypeError):
        q.compare_images(b"\x00", b"\x00", -1, 1, 1, 8)
    with pytest.raises(TypeError):
        q.compare_images("a", "a", 1, 1, 1, 8)
    assert q.compare_images(first=b"\x01", second=b"\x03", width=1, height=1, channels=1, bit_depth=8)[
        "maximum_error"
    ] == 2


def test_input_is_copied_before_the_native_call():
    first = bytearray(images.camera().tobytes())
    second = bytes(first)
    result = q.compare_images(first, second, 512, 512, 1, 8)
    first[0] ^= 0xFF
    assert result["difference"] == bytes(len(second))
