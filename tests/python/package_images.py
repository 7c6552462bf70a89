"""Real test images for the package, command-line and Pillow tests, each cut to a
size that is not a multiple of the tile sizes so that edge tiles are exercised."""

import functools

import numpy as np
from skimage import data as skdata
from skimage.filters import gaussian


@functools.cache
def photo_rgb() -> np.ndarray:
    """8-bit RGB photograph, 300 x 451."""
    return skdata.chelsea()


@functools.cache
def grey8() -> np.ndarray:
    """8-bit grey photograph, 300 x 420."""
    return np.ascontiguousarray(skdata.camera()[:300, :420])


@functools.cache
def grey16() -> np.ndarray:
    """16-bit grey: the camera photograph smoothed at full 16-bit precision, 260 x 330."""
    smooth = gaussian(skdata.camera()[:260, :330].astype(np.float64) / 255.0, sigma=1.2)
    return np.round(smooth * 65535).astype(np.uint16)


@functools.cache
def six_channels() -> np.ndarray:
    """Two photographs stacked into six 8-bit channels, 200 x 270."""
    first = skdata.astronaut()[100:300, 120:390]
    second = skdata.immunohistochemistry()[50:250, 60:330]
    return np.ascontiguousarray(np.concatenate([first, second], axis=2))


@functools.cache
def large_rgb() -> np.ndarray:
    """A 3072 x 3072 RGB mosaic of one photograph: seconds of work for the encoder."""
    return np.ascontiguousarray(np.tile(skdata.astronaut(), (6, 6, 1)))
