"""Encoded bytes stay exactly the same: SHA-256 digests of containers for real images
over every preset, codec and lossless/lossy choice, recorded once and compared on every
run. Speed work may change how the bytes are made, never which bytes.

Regenerate the digests only for a deliberate format change:

    PYTHONPATH=build/python python tests/python/test_encode_golden.py --write
"""

import hashlib
import json
import pathlib
import sys

import numpy as np
import pytest
import skimage.data
import skimage.filters

import qorv_v2_cpp as q

DIGESTS = pathlib.Path(__file__).with_name("data") / "golden_digests.json"
PRESETS = ("Fast", "Balanced", "Extreme")
CODECS = ("auto", "raw", "predictive", "palette", "wavelet")


def smooth16():
    # A smooth 16-bit grey plane with real structure: a blurred photo spread over 16 bits.
    blurred = skimage.filters.gaussian(skimage.data.moon()[100:190, 200:300].astype(float) / 255, sigma=1.5)
    return np.round(blurred * 65535).astype(np.uint16)


def rgba8():
    rgb = skimage.data.coffee()[120:190, 300:377]
    alpha = (skimage.data.camera()[200:270, 200:277] // 2 + 100).astype(np.uint8)
    return np.dstack([rgb, alpha])


def posterised_wheel():
    return (skimage.data.colorwheel()[150:230, 150:250] // 64 * 64).astype(np.uint8)


# name -> (image maker, bit depth, tile sizes)
IMAGES = {
    "gray8_camera": (lambda: skimage.data.camera()[100:190, 150:247], 8, (32,)),
    "rgb8_astronaut": (lambda: skimage.data.astronaut()[30:100, 200:290], 8, (16, 64)),
    "rgba8_coffee": (rgba8, 8, (48,)),
    "rgba8_logo": (lambda: skimage.data.logo()[150:230, 100:190], 8, (32,)),
    "rgb8_wheel": (posterised_wheel, 8, (256,)),
    "gray8_text": (lambda: skimage.data.text()[40:120, 100:220], 8, (64,)),
    "gray16_moon": (smooth16, 16, (32,)),
    "gray10_moon": (lambda: smooth16() >> 6, 10, (40,)),
}


def cases():
    for name, (_, depth, tile_sizes) in IMAGES.items():
        for tile_size in tile_sizes:
            for preset in PRESETS:
                for codec in CODECS:
                    for lossless, quality in ((True, 10), (False, 3), (False, 9)):
                        yield name, depth, tile_size, preset, codec, lossless, quality


def key(name, tile_size, preset, codec, lossless, quality):
    return f"{name}/t{tile_size}/{preset}/{codec}/{'lossless' if lossless else f'q{quality}'}"


def digest(image, depth, tile_size, preset, codec, lossless, quality, threads=0):
    image = np.ascontiguousarray(image)
    channels = 1 if image.ndim == 2 else image.shape[2]
    data, _ = q.encode_image(image, image.shape[1], image.shape[0], channels, depth, quality=quality,
                             lossless=lossless, preset=preset, codec=codec, tile_size=tile_size,
                             threads=threads)
    return hashlib.sha256(data).hexdigest()


def all_digests(threads=0):
    images = {name: make() for name, (make, _, _) in IMAGES.items()}
    return {key(name, t, p, c, lossless, qual): digest(images[name], d, t, p, c, lossless, qual, threads)
            for name, d, t, p, c, lossless, qual in cases()}


def test_encoded_bytes_match_recorded_digests():
    recorded = json.loads(DIGESTS.read_text())
    assert all_digests() == recorded


@pytest.mark.parametrize("name", ["rgb8_astronaut", "gray16_moon"])
def test_one_thread_gives_the_recorded_bytes(name):
    recorded = json.loads(DIGESTS.read_text())
    make, depth, tile_sizes = IMAGES[name]
    image = make()
    for preset in PRESETS:
        for lossless, quality in ((True, 10), (False, 3)):
            got = digest(image, depth, tile_sizes[0], preset, "auto", lossless, quality, threads=1)
            assert got == recorded[key(name, tile_sizes[0], preset, "auto", lossless, quality)]


if __name__ == "__main__" and sys.argv[1:] == ["--write"]:
    DIGESTS.parent.mkdir(exist_ok=True)
    DIGESTS.write_text(json.dumps(all_digests(), indent=1, sort_keys=True) + "\n")
    print(f"wrote {DIGESTS}")
