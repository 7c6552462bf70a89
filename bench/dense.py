"""The Dense preset beside the codecs it is meant to beat, in one run on one machine.

Data classes, all available offline:
  16-bit scans     the CT and MR slices pydicom ships with its test files, each shifted to
                   start at 0 (their signed samples stored as unsigned);
  12-bit counts    Poisson noise on real scenes (skimage's camera and moon, scaled to a
                   mean of up to about 4000 counts);
  4-ch 12-bit      a stack of four correlated channels: the immunohistochemistry photo's
                   three colours and their mean, scaled to 12 bits, with Poisson noise;
  8-bit photos     skimage's astronaut, coffee and chelsea (RGB).

Per class and codec: bits per pixel (per pixel of all its channels), encode and decode MB/s
of raw sample bytes, one thread, best processor time of --repeats runs; every round trip is checked before
a figure is kept. Near-lossless: Dense max_error=k beside JPEG-LS level=k on the 12-bit
counts, with the largest error each produced.

    python bench/dense.py [--repeats N] [--smoke]
"""

import argparse
import glob
import os
import time

import imagecodecs
import numcodecs
import numpy as np
import skimage.data

import _qorv_decode
import qorv_v2_cpp


def scans():
    import pydicom

    folder = os.path.join(os.path.dirname(pydicom.__file__), "data", "test_files")
    images = []
    for name in ("CT_small.dcm", "MR_small.dcm", "J2K_pixelrep_mismatch.dcm", "examples_overlay.dcm"):
        path = glob.glob(os.path.join(folder, name))
        if not path:
            continue
        pixels = pydicom.dcmread(path[0]).pixel_array.astype(np.int64)
        images.append((pixels - pixels.min()).astype(np.uint16))
    return images


def counts():
    rng = np.random.default_rng(12)
    out = []
    for scene in (skimage.data.camera(), skimage.data.moon()):
        out.append(rng.poisson(scene.astype(np.float64) * 16).clip(0, 4095).astype(np.uint16))
    return out


def stack():
    rng = np.random.default_rng(13)
    ihc = skimage.data.immunohistochemistry().astype(np.float64)
    channels = np.dstack([ihc, ihc.mean(axis=2, keepdims=True)]) * 16
    return [rng.poisson(channels).clip(0, 4095).astype(np.uint16)]


def photos():
    return [skimage.data.astronaut(), skimage.data.coffee(), skimage.data.chelsea()]


def shape_of(image):
    h, w = image.shape[:2]
    return w, h, 1 if image.ndim == 2 else image.shape[2]


def dense_codec(bit_depth, max_error=0, effort=2):
    def encode(image):
        w, h, c = shape_of(image)
        return _qorv_decode.encode_dense(image, w, h, c, bit_depth, max_error=max_error, threads=1, effort=effort)[0]

    def decode(data):
        return _qorv_decode.decode_image(data, threads=1)["pixels"]

    return encode, decode


def balanced_codec(bit_depth):
    def encode(image):
        w, h, c = shape_of(image)
        return qorv_v2_cpp.encode_image(image, w, h, c, bit_depth, 10, True, "Balanced", "auto", 256, threads=1)[0]

    def decode(data):
        return _qorv_decode.decode_image(data, threads=1)["pixels"]

    return encode, decode


def blosc_codec():
    numcodecs.blosc.set_nthreads(1)
    blosc = numcodecs.Blosc(cname="zstd", clevel=5, shuffle=numcodecs.Blosc.BITSHUFFLE)
    shapes = {}

    def encode(image):
        data = blosc.encode(image)
        shapes[len(data)] = (image.shape, image.dtype)
        return data

    def decode(data):
        shape, dtype = shapes[len(data)]
        return np.frombuffer(blosc.decode(data), dtype).reshape(shape)

    return encode, decode


def peers(bit_depth):
    table = {
        "JPEG-LS": (imagecodecs.jpegls_encode, imagecodecs.jpegls_decode),
        "HTJ2K lossless": (imagecodecs.htj2k_encode, imagecodecs.htj2k_decode),
        "JPEG XL effort 1": (lambda a: imagecodecs.jpegxl_encode(a, lossless=True, effort=1, numthreads=1),
                             lambda d: imagecodecs.jpegxl_decode(d, numthreads=1)),
        "Blosc-zstd bitshuffle": blosc_codec(),
    }
    if bit_depth == 8:
        table["WebP lossless l0 m0"] = (
            lambda a: imagecodecs.webp_encode(a, level=0, method=0, lossless=True, numthreads=1),
            imagecodecs.webp_decode,
        )
    return table


def best_time(call, repeats):
    """The shortest processor time of `repeats` calls (all threads of the process): every
    codec here runs on one thread, where it equals the wall-clock time on an idle machine,
    and on a machine shared with other work it leaves out the time spent waiting for a
    processor."""
    times = []
    for _ in range(repeats):
        start = time.process_time()
        result = call()
        times.append(time.process_time() - start)
    return min(times), result


def measure(encode, decode, images, repeats, max_error=0):
    """bits per pixel, encode MB/s, decode MB/s, largest error over `images`."""
    size = 0
    pixels = 0
    raw = 0
    encode_time = decode_time = 0.0
    worst = 0
    for image in images:
        image = np.ascontiguousarray(image)
        data = encode(image)
        back = np.asarray(decode(data)).reshape(image.shape)
        error = int(np.abs(back.astype(np.int64) - image).max())
        if error > max_error:
            raise AssertionError(f"round trip off by {error} (allowed {max_error})")
        worst = max(worst, error)
        seconds, _ = best_time(lambda: encode(image), repeats)
        encode_time += seconds
        seconds, _ = best_time(lambda: decode(data), repeats)
        decode_time += seconds
        size += len(data)
        pixels += image.shape[0] * image.shape[1]
        raw += image.nbytes
    return 8 * size / pixels, raw / 1e6 / encode_time, raw / 1e6 / decode_time, worst


def classes(smoke=False):
    """The data classes: (name, images, bit depth); 64 x 64 crops with `smoke`."""
    crop = (lambda images: [image[:64, :64] for image in images]) if smoke else (lambda images: images)
    return [("16-bit scans", crop(scans()), 16), ("12-bit counts", crop(counts()), 16),
            ("4-ch 12-bit stack", crop(stack()), 16), ("8-bit photos", crop(photos()), 8)]


def codecs(bit_depth):
    """{name: (encode, decode)}: Dense, Balanced and the peers, one thread each."""
    return {"qorv Dense": dense_codec(bit_depth), "qorv Dense effort 1": dense_codec(bit_depth, effort=1),
            "qorv Dense effort 3": dense_codec(bit_depth, effort=3), "qorv Balanced": balanced_codec(bit_depth),
            **peers(bit_depth)}


def near_lossless_codecs(k):
    return {"qorv Dense max_error": dense_codec(16, k),
            "JPEG-LS level": (lambda a: imagecodecs.jpegls_encode(a, level=k), imagecodecs.jpegls_decode)}


def main(argv=None):
    """Prints the tables; returns {(data class or k, codec): (bits per pixel, encode MB/s, decode MB/s)}."""
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--smoke", action="store_true", help="64 x 64 crops, one run each: checks the script only")
    args = parser.parse_args(argv)
    repeats = 1 if args.smoke else args.repeats
    figures = {}

    print("| data | codec | bits per pixel | encode MB/s | decode MB/s |")
    print("|---|---|---:|---:|---:|")
    for name, images, bit_depth in classes(args.smoke):
        for codec, (encode, decode) in codecs(bit_depth).items():
            try:
                bpp, enc, dec, _ = measure(encode, decode, images, repeats)
            except Exception as error:  # a peer that cannot take this class
                print(f"| {name} | {codec} | failed: {type(error).__name__}: {error} | | |")
                continue
            print(f"| {name} | {codec} | {bpp:.3f} | {enc:.1f} | {dec:.1f} |")
            figures[name, codec] = (bpp, enc, dec)

    print()
    print("| 12-bit counts, max error k | codec | bits per pixel | encode MB/s | decode MB/s | largest error |")
    print("|---|---|---:|---:|---:|---:|")
    images = classes(args.smoke)[1][1]
    for k in (1, 2, 4):
        for codec, (encode, decode) in near_lossless_codecs(k).items():
            bpp, enc, dec, worst = measure(encode, decode, images, repeats, max_error=k)
            print(f"| {k} | {codec} | {bpp:.3f} | {enc:.1f} | {dec:.1f} | {worst} |")
            figures[k, codec] = (bpp, enc, dec)
    return figures


if __name__ == "__main__":
    main()
