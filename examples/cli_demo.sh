#!/usr/bin/env bash
# Walks the qorv command line through a real photo and a 16-bit CT slice: encode at
# each preset (one lossy encode; the Dense preset lossless and with every sample within
# 2), inspect, decode a region, compare and check the bound, then print a summary.
#
# Usage: examples/cli_demo.sh [WORK_FOLDER]   (run by `make demo`; needs the built
# modules on PYTHONPATH, or qorv installed with `pip install '.[cli]'`, and scikit-image
# and pydicom for their sample images)
set -euo pipefail

PYTHON="${PYTHON:-python3}"
WORK="${1:-demo}"
mkdir -p "$WORK"
cd "$WORK"

# Shows and runs one command; returns its exit status (compare gives 1 when the
# images differ).
qorv() {
    echo "\$ qorv $*"
    local status=0
    "$PYTHON" -m qorv "$@" || status=$?
    echo
    return "$status"
}

echo "== A real photo: the astronaut portrait of scikit-image's sample data, as PNG"
"$PYTHON" - <<'EOF'
from PIL import Image
from skimage import data

Image.fromarray(data.astronaut()).save("photo.png")
EOF
echo "photo.png: 512 x 512 RGB, $(stat -c %s photo.png) bytes as PNG"
echo

echo "== Lossless encodes, one per preset"
for preset in fast balanced extreme; do
    qorv encode photo.png "photo-$preset.qor2" --preset "$preset"
done

echo "== A lossy encode (quality 8 of 10)"
qorv encode photo.png photo-lossy.qor2 --lossy --quality 8

echo "== The Dense preset: lossless, then with every sample within 2 of the original"
qorv encode photo.png photo-dense.qor2 --preset Dense
qorv encode photo.png photo-dense-e2.qor2 --preset Dense --max-error 2

echo "== A 16-bit image: the CT slice of pydicom's test files, as a 16-bit TIFF"
"$PYTHON" - <<'EOF'
import numpy as np
import pydicom
from PIL import Image
from pydicom.data import get_testdata_file

# Stored as int16 in the DICOM file, every sample of it positive: as uint16 it is the
# same image, in the 16-bit grey TIFF (and PNG, for the summary) that Pillow writes.
ct = pydicom.dcmread(get_testdata_file("CT_small.dcm")).pixel_array
assert ct.min() >= 0, "the CT slice holds negative samples"
for name in ("ct.tif", "ct.png"):
    Image.fromarray(ct.astype(np.uint16)).save(name)
EOF
echo "ct.tif: 128 x 128 grey, 16-bit, $(stat -c %s ct.tif) bytes as TIFF, $(stat -c %s ct.png) as PNG"
echo
qorv encode ct.tif ct-balanced.qor2
qorv encode ct.tif ct-dense.qor2 --preset Dense
qorv encode ct.tif ct-dense-e2.qor2 --preset Dense --max-error 2

echo "== What a container holds (read from its index; nothing is decoded)"
qorv info photo-balanced.qor2 --tiles

echo "== Decode only a region: the face, 160 x 160 pixels from (180, 60)"
qorv decode photo-balanced.qor2 face.png --roi 180,60,160,160

echo "== Compare with the original"
qorv compare photo.png photo-balanced.qor2
qorv compare photo.png photo-lossy.qor2 || [ $? -eq 1 ]   # 1: they differ, as a lossy encode should
qorv compare photo.png photo-dense.qor2

echo "== Check the bound: exit status 0 only when no sample differs by more than 2"
qorv compare photo.png photo-dense-e2.qor2 --max-error 2
qorv compare ct.tif ct-dense-e2.qor2 --max-error 2

"$PYTHON" - <<'EOF'
import os

import numpy as np
from PIL import Image

import qorv

photo = np.asarray(Image.open("photo.png"))
face = np.asarray(Image.open("face.png"))
assert np.array_equal(face, photo[60:220, 180:340]), "the region does not match the original"


def table(original, reference, files):
    """One image's files: size, ratio to the raw samples, bits per pixel, and what
    decoding each container gives back."""
    image = np.asarray(Image.open(original))
    height, width = image.shape[:2]
    print(f"{original}: {width} x {height}, {image.dtype.itemsize * 8}-bit, {image.nbytes:,} bytes of samples")
    print(f"{'file':<22}{'bytes':>10}{'ratio':>8}{'bits/px':>9}  result")
    for name, coding in [(reference, None), *files]:
        size = os.path.getsize(name)
        if coding is None:
            result = "PNG, for reference"
        else:
            comparison = qorv.compare(image, qorv.read(name))
            if comparison.identical:
                result = f"{coding}: exact"
            else:
                result = f"{coding}: max error {comparison.maximum_error}, PSNR {comparison.psnr:.1f} dB"
        print(f"{name:<22}{size:>10,}{image.nbytes / size:>8.2f}{8 * size / (width * height):>9.2f}  {result}")
    print()


print("== Summary")
table("photo.png", "photo.png", [
    ("photo-fast.qor2", "Fast"),
    ("photo-balanced.qor2", "Balanced"),
    ("photo-extreme.qor2", "Extreme"),
    ("photo-lossy.qor2", "lossy, quality 8"),
    ("photo-dense.qor2", "Dense"),
    ("photo-dense-e2.qor2", "Dense, --max-error 2"),
])
table("ct.tif", "ct.png", [
    ("ct-balanced.qor2", "Balanced"),
    ("ct-dense.qor2", "Dense"),
    ("ct-dense-e2.qor2", "Dense, --max-error 2"),
])
print("face.png: region decode equals the same crop of the original")
print(f"Files are in {os.getcwd()}")
EOF
