"""The overview filter: exact means of 2 x 2 boxes, rounded half up, at every edge."""

import numpy as np
import pytest

from qorv._pyramid import halve, level_shapes


def reference(image):
    """Pixel by pixel, with fractions: the rule as the format page states it."""
    height, width = image.shape[:2]
    out = np.zeros(((height + 1) // 2, (width + 1) // 2) + image.shape[2:], dtype=image.dtype)
    for y in range(out.shape[0]):
        for x in range(out.shape[1]):
            box = image[2 * y : 2 * y + 2, 2 * x : 2 * x + 2].astype(np.int64)
            n = box.shape[0] * box.shape[1]
            out[y, x] = np.floor(box.sum(axis=(0, 1)) / n + 0.5)
    return out


@pytest.mark.parametrize(
    "shape, dtype",
    [((5, 7), np.uint8), ((4, 6, 3), np.uint16), ((1, 1), np.uint8), ((3, 1, 2), np.int16), ((6, 5), np.int8)],
)
def test_halve_matches_the_stated_rule(shape, dtype):
    info = np.iinfo(dtype)
    image = np.random.default_rng(7).integers(info.min, info.max, shape, endpoint=True).astype(dtype)
    np.testing.assert_array_equal(halve(image), reference(image))


def test_halves_round_up_and_extremes_stay_in_range():
    image = np.array([[1, 2, 255], [2, 2, 255]], dtype=np.uint8)
    np.testing.assert_array_equal(halve(image), [[2, 255]])  # 7/4 -> 2 (1.75), 510/2 -> 255
    signed = np.array([[-3, -2]], dtype=np.int16)
    np.testing.assert_array_equal(halve(signed), [[-2]])  # -2.5 rounds half up to -2
    assert level_shapes(40000, 39999, 3) == [(20000, 20000), (10000, 10000), (5000, 5000)]


def test_bands_of_even_rows_halve_alone():
    image = np.random.default_rng(3).integers(0, 65535, (10, 9, 2), endpoint=True).astype(np.uint16)
    bands = np.concatenate([halve(image[:4]), halve(image[4:8]), halve(image[8:])])
    np.testing.assert_array_equal(bands, halve(image))
