"""The command line's reads of large files follow what they return: `decode --roi`
reads only the tiles under the region, `compare` reads containers a band of tile rows
at a time. Peak resident memory is measured in a fresh interpreter."""

import subprocess
import sys

import numpy as np
import pytest

import qorv

# Peak resident memory: left out of the ASan run, whose quarantine of freed memory would fail it.
pytestmark = pytest.mark.resident_memory

SIDE = 8000  # 64 MB of 8-bit grey samples


@pytest.fixture(scope="module")
def big(tmp_path_factory):
    """An 8000 x 8000 grey image of smooth gradients and noise, about 39 MB stored."""
    folder = tmp_path_factory.mktemp("big")
    rows = np.arange(SIDE, dtype=np.uint16)[:, None]
    columns = np.arange(SIDE, dtype=np.uint16)[None, :]
    noise = np.random.default_rng(7).integers(0, 24, (SIDE, SIDE), dtype=np.uint8)
    pixels = ((rows + columns) // 64 % 200).astype(np.uint8) + noise
    path = folder / "big.qor2"
    qorv.write(path, pixels, preset="Fast", tile_size=256)
    return path, pixels


def peak_growth(argv):
    """Peak resident bytes of `qorv ARGV` in a fresh interpreter, above the same
    interpreter's peak once the command line and its image libraries are imported."""
    code = (
        "import sys\n"
        "from qorv import cli\n"
        "import PIL.Image, tifffile\n"
        "def peak():\n"
        "    return next(int(l.split()[1]) * 1024 for l in open('/proc/self/status') if l.startswith('VmHWM'))\n"
        "before = peak()\n"
        f"status = cli.main({argv!r})\n"
        "print(status, peak() - before)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300, check=True)
    status, grown = result.stdout.split()[-2:]
    return int(status), int(grown)


def test_decode_of_a_region_reads_only_its_tiles(big, tmp_path):
    path, pixels = big
    window = tmp_path / "window.npy"
    status, grown = peak_growth(["decode", str(path), str(window), "--roi", "4000,3000,1024,1024", "-q"])
    np.testing.assert_array_equal(np.load(window), pixels[3000:4024, 4000:5024])
    # The region's 1 MB, the index and the tiles under it, not the file nor the image.
    assert status == 0 and grown < 16 << 20, grown
    status, whole = peak_growth(["decode", str(path), str(tmp_path / "whole.npy"), "-q"])
    assert status == 0 and whole > SIDE * SIDE  # the measure tells the two apart


def test_compare_reads_containers_in_bands(big, tmp_path):
    path, pixels = big
    changed = pixels.copy()
    changed[7990, 10] ^= 1
    other = tmp_path / "changed.qor2"
    qorv.write(other, changed, preset="Fast", tile_size=256)
    status, grown = peak_growth(["compare", str(path), str(other), "--json"])
    assert status == 1  # one sample differs, in the last band
    # A band of 4 MB of each image and the copies its comparison makes, not the two
    # 64 MB images and their difference.
    assert grown < 64 << 20, grown
