"""Fuzz target of the TIFF input (``qorv._tiff`` through ``qorv.imagefile``), run by atheris.

Each input is a TIFF file, read as ``qorv encode`` reads it (stacks split, lazily), with a
pixel budget of 2**16 samples: it must either be refused with ``ImageFileError`` or give
images whose bands (``TiffImage.bands``: only the strips or tiles under each band
decoded, some kept for the next band) are exactly the image read page by page
(``TiffImage.read``: tifffile decoding each page whole). Anything else escaping is a
finding, and so is a disagreement. The budget of docs/robustness.md is checked on every
input: the peak resident memory of the call (the kernel's high-water mark, reset before
each input) may grow by a few copies of the samples the budget allows, a small multiple
of the input and a fixed allowance for tifffile's and numpy's own state.

    python fuzz/tiff_input_fuzz.py --seeds fuzz/corpus/tiff_input   # writes the seeds
    python fuzz/tiff_input_fuzz.py -max_total_time=60 -timeout=5 build-fuzz/corpus/tiff_input \\
        fuzz/corpus/tiff_input fuzz/regressions/tiff_input

Needs the package, its built modules on PYTHONPATH (the Makefile sets it), tifffile and
atheris (requirements-dev.txt).
"""

from __future__ import annotations

import io
from pathlib import Path

import numpy as np
import package_harness
from package_harness import peak_reset, status

MAX_SAMPLES = 1 << 16
# Most a call may add to the peak resident memory beyond four copies of the samples the
# budget allows (the image, its bands, one page) and 16 bytes per input byte.
ALLOWANCE = 48 << 20
PER_INPUT_BYTE = 16
TILE = 16


def _read(data: bytes) -> None:
    import logging
    import warnings

    from qorv import _tiff, imagefile

    logging.getLogger("tifffile").setLevel(logging.CRITICAL)  # its notes on damaged files

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # tifffile's own complaints about damaged files
        try:
            loaded = imagefile.decode_image_file(data, max_pixels=MAX_SAMPLES, stacks=True, lazy=True)
        except _tiff.TiffInputError:
            return
        images = list(loaded.pixels) if loaded.parts else [loaded.pixels]
        for image in images:
            if not isinstance(image, _tiff.TiffImage):
                return  # not a TIFF after all (the first bytes chose another reader)
            try:
                banded = np.concatenate(list(image.bands(TILE)), axis=0)
            except _tiff.TiffInputError:
                banded = None
            try:
                whole = image.read()
            except _tiff.TiffInputError:
                whole = None
            if banded is not None and whole is not None:
                assert banded.shape == whole.shape == image.shape, (banded.shape, whole.shape, image.shape)
                np.testing.assert_array_equal(banded, whole)


def check(data: bytes) -> None:
    """One input: raises AssertionError (or the unexpected error) on a finding."""
    if data[:4] not in (b"II*\0", b"MM\0*", b"II+\0", b"MM\0+"):
        return  # other formats are Pillow's
    before = peak_reset()
    _read(data)
    grown = status("VmHWM") - before
    budget = 4 * 2 * MAX_SAMPLES + PER_INPUT_BYTE * len(data) + ALLOWANCE
    assert grown <= budget, f"peak memory grew by {grown:,} bytes for {len(data):,} input bytes (budget {budget:,})"


def write_seeds(folder: Path) -> None:
    """Small TIFFs of every layout the band reader follows: strips of odd heights, tiles,
    planar strips and tiles, an ImageJ stack laid out contiguously, big-endian, bilevel,
    signed, BigTIFF, and a stack of more than 16 planes."""
    import tifffile

    folder.mkdir(parents=True, exist_ok=True)
    ramp = np.arange(3 * 40 * 30).reshape(3, 40, 30)
    layouts = {
        "strips": (ramp.astype(np.uint16), {"compression": "zlib", "rowsperstrip": 7, "photometric": "minisblack"}),
        "tiles": (ramp[0].astype(np.uint8), {"tile": (16, 16), "compression": "zlib"}),
        "tiles-planar": (ramp.astype(np.uint8), {"tile": (16, 16), "planarconfig": "separate", "photometric": "rgb"}),
        "strips-planar": (ramp.astype(np.uint8), {"rowsperstrip": 5, "planarconfig": "separate",
                                                  "photometric": "rgb"}),
        "contig-rgb": (ramp.transpose(1, 2, 0).astype(np.uint16), {"rowsperstrip": 9, "photometric": "rgb",
                                                                    "predictor": True, "compression": "zlib"}),
        "imagej": (ramp.reshape(3, 1, 40, 30).astype(np.uint16), {"imagej": True}),
        "big-endian": (ramp.astype(np.uint16), {"byteorder": ">", "photometric": "minisblack"}),
        "bilevel": (ramp[0] % 3 == 0, {}),
        "int16": ((ramp - 1800).astype(np.int16), {"photometric": "minisblack", "rowsperstrip": 11}),
        "bigtiff": (ramp[0].astype(np.uint8), {"bigtiff": True, "rowsperstrip": 13}),
        "stack": (np.zeros((18, 8, 8), np.uint8), {"photometric": "minisblack"}),
        "truncated": (ramp.astype(np.uint16), {"truncate": True, "photometric": "minisblack"}),
    }
    for name, (array, kwargs) in layouts.items():
        buffer = io.BytesIO()
        tifffile.imwrite(buffer, array, **kwargs)
        (folder / name).write_bytes(buffer.getvalue())


def main() -> None:
    package_harness.main(check, write_seeds, "qorv._tiff", "qorv.imagefile")


if __name__ == "__main__":
    main()
