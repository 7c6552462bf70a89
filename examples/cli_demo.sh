#!/usr/bin/env bash
# Walks the qorv command line through a real photo: encode at each preset (and one
# lossy encode), inspect, decode a region, compare, then print a summary.
#
# Usage: examples/cli_demo.sh [WORK_FOLDER]   (run by `make demo`; needs the built
# modules on PYTHONPATH, or qorv installed with `pip install '.[cli]'`)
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

echo "== What a container holds (read from its index; nothing is decoded)"
qorv info photo-balanced.qor2 --tiles

echo "== Decode only a region: the face, 160 x 160 pixels from (180, 60)"
qorv decode photo-balanced.qor2 face.png --roi 180,60,160,160

echo "== Compare with the original"
qorv compare photo.png photo-balanced.qor2
qorv compare photo.png photo-lossy.qor2 || [ $? -eq 1 ]   # 1: they differ, as a lossy encode should

"$PYTHON" - <<'EOF'
import os

import numpy as np
from PIL import Image

import qorv

raw = 512 * 512 * 3
original = np.asarray(Image.open("photo.png"))
face = np.asarray(Image.open("face.png"))
assert np.array_equal(face, original[60:220, 180:340]), "the region does not match the original"

print("== Summary")
print(f"{'file':<22}{'bytes':>10}{'ratio':>8}{'bits/px':>9}  result")
print(f"{'photo.png':<22}{os.path.getsize('photo.png'):>10,}{raw / os.path.getsize('photo.png'):>8.2f}"
      f"{8 * os.path.getsize('photo.png') / 512**2:>9.2f}  PNG, for reference")
for name in ("photo-fast.qor2", "photo-balanced.qor2", "photo-extreme.qor2", "photo-lossy.qor2"):
    size = os.path.getsize(name)
    comparison = qorv.compare(original, qorv.read(name))
    verdict = "exact" if comparison.identical else f"PSNR {comparison.psnr:.1f} dB"
    print(f"{name:<22}{size:>10,}{raw / size:>8.2f}{8 * size / 512**2:>9.2f}  {verdict}")
print("face.png: region decode equals the same crop of the original")
print(f"Files are in {os.getcwd()}")
EOF
