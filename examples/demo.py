"""Encode a real photo at every preset, lossless and lossy, decode it whole and by a region,
verify, and print size, bits per pixel, speed and the tile modes chosen."""

import time

import numpy as np
import skimage.data

import qorv_v2_cpp as q


def main():
    image = np.ascontiguousarray(skimage.data.astronaut())
    h, w, c = image.shape
    print(f"astronaut photo: {w} x {h} x {c}, 8-bit, {image.nbytes} bytes raw")
    print(f"runtime: {q.runtime_info()}")
    print(f"{'mode':<20}{'bytes':>10}{'bpp':>8}{'enc MB/s':>10}{'dec MB/s':>10}  modes (raw/pred/pal/wav)  check")
    roi = (100, 80, 200, 150)
    for lossless, quality in ((True, 10), (False, 8)):
        for preset in ("Fast", "Balanced", "Extreme"):
            start = time.perf_counter()
            data, stats = q.encode_image(image, w, h, c, 8, quality, lossless, preset, "auto", 128)
            encode_s = time.perf_counter() - start
            start = time.perf_counter()
            out = q.decode_image(data)
            decode_s = time.perf_counter() - start
            decoded = np.frombuffer(out["pixels"], np.uint8).reshape(h, w, c)
            part = q.decode_image(data, roi=roi)
            x, y, rw, rh = roi
            region = np.frombuffer(part["pixels"], np.uint8).reshape(rh, rw, c)
            region_ok = np.array_equal(region, decoded[y:y + rh, x:x + rw])
            if lossless:
                ok = np.array_equal(decoded, image) and region_ok
                check = "exact" if ok else "MISMATCH"
            else:
                mse = q.compare_images(image, decoded, w, h, c, 8)
                ok = region_ok
                check = f"PSNR {mse['psnr']:.1f} dB, max error {mse['maximum_error']}"
            if not ok:
                raise SystemExit(f"verification failed for {preset} lossless={lossless}")
            modes = "/".join(str(stats[k]) for k in ("raw", "predictive", "palette", "wavelet"))
            label = f"{'lossless' if lossless else 'lossy q8'} {preset}"
            print(f"{label:<20}{len(data):>10}{len(data) * 8 / (w * h):>8.2f}{image.nbytes / encode_s / 1e6:>10.1f}"
                  f"{image.nbytes / decode_s / 1e6:>10.1f}  {modes:<25}{check}")
    print(f"region {roi} decoded from {part['stats']} tiles and matches the whole decode")


if __name__ == "__main__":
    main()
