import numpy as np
import pytest
import skimage.data

import qorv_v2_cpp as q

INT64_MAX = np.iinfo(np.int64).max


def _gray(name):
    image = getattr(skimage.data, name)()
    return image if image.ndim == 2 else image[..., 1]


IMAGES = {name: _gray(name) for name in ("camera", "coins", "astronaut", "grass", "moon")}


def plane(name, width, height, bps, offset=37):
    """A width × height crop of a real photograph; 16-bit planes take their low byte from a second image."""
    crop = IMAGES[name][offset : offset + height, offset : offset + width]
    assert crop.shape == (height, width)
    if bps == 1:
        return np.ascontiguousarray(crop)
    low = IMAGES["grass"][:height, :width]
    return (crop.astype(np.uint16) << 8) | low


def inverse(coefficients, width, height, bps, reversible, levels, quantizer):
    data = q.wavelet_inverse(coefficients, width, height, bps, reversible, levels, quantizer)
    dtype = np.uint8 if bps == 1 else np.dtype("<u2")
    return np.frombuffer(data, dtype=dtype).reshape(height, width)


SIZES = [
    (1, 1), (1, 2), (2, 1), (2, 2), (3, 7), (7, 3), (1, 256), (256, 1), (5, 5), (16, 16),
    (17, 31), (64, 64), (63, 65), (100, 37), (128, 256), (255, 255), (256, 256),
]


@pytest.mark.parametrize("bps", [1, 2])
@pytest.mark.parametrize("width,height", SIZES)
def test_reversible_round_trip_is_exact(width, height, bps):
    name = list(IMAGES)[(width + height) % 4]
    samples = plane(name, width, height, bps)
    for levels in range(9):
        coefficients = q.wavelet_forward(samples, width, height, bps, True, levels, 1.0)
        assert np.array_equal(inverse(coefficients, width, height, bps, True, levels, 1.0), samples), levels


@pytest.mark.parametrize("name", ["camera", "coins", "astronaut", "moon"])
@pytest.mark.parametrize("width,height", [(256, 256), (131, 77)])
def test_irreversible_reconstruction_is_close(name, width, height):
    samples = plane(name, width, height, 1, offset=0)
    for levels in (1, 3, 8):
        coefficients = q.wavelet_forward(samples, width, height, 1, False, levels, 1.0)
        error = inverse(coefficients, width, height, 1, False, levels, 1.0).astype(int) - samples
        assert np.abs(error).max() <= 1
        # A coarser quantizer costs detail, but the picture stays.
        coefficients = q.wavelet_forward(samples, width, height, 1, False, levels, 8.0)
        error = inverse(coefficients, width, height, 1, False, levels, 8.0).astype(float) - samples
        assert 10 * np.log10(255**2 / max(np.mean(error**2), 1e-9)) > 30


def test_worked_example_and_result_type():
    coefficients = q.wavelet_forward(bytes([10, 20, 30, 40]), 2, 2, 1, True, 1, 1.0)
    assert isinstance(coefficients, np.ndarray)
    assert coefficients.dtype == np.int64 and coefficients.ndim == 1
    assert coefficients.tolist() == [25, 10, 20, 0]
    assert q.wavelet_forward(bytes([10, 20, 30, 40]), 2, 2, 1, False, 1, 1.0).tolist() == [50, 10, 20, 0]
    assert q.wavelet_inverse(coefficients, 2, 2, 1, True, 1, 1.0) == bytes([10, 20, 30, 40])
    assert q.wavelet_forward(bytes([1, 2, 3, 4, 5]), 5, 1, 1, True, 1, 1.0).tolist() == [1, 3, 5, 0, 0]
    # A negative quantizer negates.
    assert q.wavelet_forward(bytes([4, 9]), 2, 1, 1, True, 0, -1.0).tolist() == [-4, -9]


@pytest.mark.parametrize(
    "make",
    [
        lambda c: c.tolist(),
        lambda c: c.astype(np.float64),
        lambda c: c.reshape(2, -1),
        lambda c: np.repeat(c, 2)[::2],
        lambda c: c.astype(np.int32),
    ],
    ids=["list", "float", "two-dimensional", "strided", "int32"],
)
def test_inverse_accepts_array_likes(make):
    samples = plane("camera", 16, 8, 1)
    coefficients = q.wavelet_forward(samples, 16, 8, 1, True, 2, 1.0)
    assert q.wavelet_inverse(make(coefficients), 16, 8, 1, True, 2, 1.0) == samples.tobytes()


def test_inverse_clamps_to_the_sample_range():
    coefficients = np.zeros(16, dtype=np.int64)
    coefficients[0] = INT64_MAX
    for reversible in (True, False):
        assert q.wavelet_inverse(coefficients, 4, 4, 1, reversible, 2, 1.0) == b"\xff" * 16
        assert q.wavelet_inverse(coefficients, 4, 4, 2, reversible, 2, 1.0) == b"\xff" * 32
        assert q.wavelet_inverse(-coefficients, 4, 4, 2, reversible, 2, 1.0) == b"\x00" * 32
    assert q.wavelet_inverse([300, -5], 2, 1, 1, True, 0, 1.0) == bytes([255, 0])
    assert q.wavelet_inverse([70000, 258], 2, 1, 2, True, 0, 1.0) == bytes([0xFF, 0xFF, 0x02, 0x01])


@pytest.mark.parametrize(
    "args",
    [
        (4, 4, 1, True, 9, 1.0),
        (4, 4, 1, True, 1, 0.0),
        (4, 4, 1, True, 1, -0.0),
        (4, 4, 1, False, 1, float("nan")),
        (4, 4, 1, False, 1, float("inf")),
        (0, 4, 1, True, 1, 1.0),
        (4, 0, 1, True, 1, 1.0),
    ],
    ids=["levels-9", "q-zero", "q-negative-zero", "q-nan", "q-inf", "width-0", "height-0"],
)
def test_forward_refuses_invalid_input(args):
    with pytest.raises(ValueError, match="^invalid wavelet input$"):
        q.wavelet_forward(bytes(16), *args)


def test_inverse_refusals():
    with pytest.raises(ValueError, match="^invalid coefficient count$"):
        q.wavelet_inverse(np.zeros(15, dtype=np.int64), 4, 4, 1, True, 1, 1.0)
    with pytest.raises(ValueError, match="^invalid coefficient count$"):
        q.wavelet_inverse([], 1, 1, 1, True, 0, 1.0)
    with pytest.raises(ValueError, match="^invalid wavelet input$"):
        q.wavelet_inverse(np.zeros(16, dtype=np.int64), 4, 4, 1, True, 9, 1.0)
    with pytest.raises(TypeError):
        q.wavelet_inverse(["a", "b"], 2, 1, 1, True, 0, 1.0)


@pytest.mark.parametrize(
    "data,bps",
    [
        (bytes(15), 1),
        (bytes(31), 2),
        (np.zeros((4, 8), dtype=np.uint8)[:, ::2], 1),
        (np.zeros((8, 4), dtype=np.uint16)[::2], 2),
    ],
    ids=["short-8-bit", "short-16-bit", "strided-columns", "strided-rows"],
)
def test_forward_refuses_short_or_non_contiguous_planes(data, bps):
    with pytest.raises(ValueError, match="^plane (must be a C-contiguous buffer|buffer is too short)$"):
        q.wavelet_forward(data, 4, 4, bps, True, 1, 1.0)


def test_forward_refuses_sizes_beyond_64_bits():
    with pytest.raises(ValueError, match="^plane buffer is too short$"):
        q.wavelet_forward(bytes(8), 2**32 - 1, 2**32 - 1, 2, True, 0, 1.0)


def test_forward_reads_any_contiguous_buffer():
    samples = plane("coins", 8, 4, 2)
    expected = q.wavelet_forward(samples.tobytes(), 8, 4, 2, True, 2, 1.0)
    for data in (samples, bytearray(samples.tobytes()), memoryview(samples.tobytes()), samples.tobytes() + b"xx"):
        assert np.array_equal(q.wavelet_forward(data, 8, 4, 2, True, 2, 1.0), expected)


def test_positional_only_and_native_widths():
    with pytest.raises(TypeError):
        q.wavelet_forward(plane=bytes(4), width=2, height=2, bps=1, reversible=True, levels=1, quantizer=1.0)
    with pytest.raises(TypeError):
        q.wavelet_inverse([0] * 4, 2, 2, 1, True, 1, quantizer=1.0)
    with pytest.raises(TypeError):
        q.wavelet_forward(bytes(4), 2, 2, 256, True, 1, 1.0)
    with pytest.raises(TypeError):
        q.wavelet_forward(bytes(4), 2, 2, 1, True, -1, 1.0)

