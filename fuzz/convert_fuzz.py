"""Fuzz target of ``qorv.convert`` on TIFF files (OME, ImageJ, tiled, pyramidal), run by
atheris.

Each input is a whole TIFF file, converted into an OME-Zarr image with a small sample
limit (``MAX_SAMPLES``), so that a file claiming a large image is refused before anything
is written. The conversion must either succeed, with level 0 of the shape its result
names, or raise ValueError or OSError (what the command line turns into its one-line
error); anything else escaping is a finding. The budget of docs/robustness.md is checked
on every input: the peak resident memory of the call (the kernel's high-water mark, reset
before each input) may grow by at most a few copies of the largest image the limit
admits, plus a small multiple of the input, plus a fixed allowance.

    python fuzz/convert_fuzz.py --seeds fuzz/corpus/convert   # writes the seeds
    python fuzz/convert_fuzz.py -max_total_time=60 -timeout=5 build-fuzz/corpus/convert \\
        fuzz/corpus/convert fuzz/regressions/convert

Needs the package, its built modules on PYTHONPATH (the Makefile sets it), zarr,
tifffile, imagecodecs and atheris (requirements-dev.txt). tests/python/test_convert.py
replays the seeds and fuzz/regressions/convert/ through ``check`` without atheris.
"""

from __future__ import annotations

import atexit
import io
import os
import shutil
import sys
import tempfile
import warnings
from pathlib import Path

import numpy as np
from package_harness import peak_reset, status

# The largest source converted: 2^18 samples (512 KiB of 16-bit samples).
MAX_SAMPLES = 1 << 18
# Most a call may add to the peak resident memory beyond 8 copies of the largest image
# and 16 bytes per input byte: tifffile's parsed pages, zarr's and numpy's own buffers,
# a few tiles of the encoder.
ALLOWANCE = 48 << 20
PER_INPUT_BYTE = 16

_FOLDER: Path | None = None


def _folder() -> Path:
    """A temporary folder for the input file and the output, removed at exit."""
    global _FOLDER
    if _FOLDER is None:
        _FOLDER = Path(tempfile.mkdtemp(prefix="qorv-convert-fuzz-"))
        atexit.register(shutil.rmtree, _FOLDER, True)
    return _FOLDER


def check(data: bytes) -> None:
    """One input: raises AssertionError (or the unexpected error) on a finding."""
    import zarr

    import qorv

    source, target = _folder() / "source.tif", _folder() / "out.zarr"
    source.write_bytes(data)
    shutil.rmtree(target, ignore_errors=True)
    before = peak_reset()
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            result = qorv.convert(source, target, chunks=32, levels=1, max_samples=MAX_SAMPLES, preset="Fast")
    except (ValueError, OSError):
        return
    finally:
        grown = status("VmHWM") - before
        budget = 8 * 2 * MAX_SAMPLES + PER_INPUT_BYTE * len(data) + ALLOWANCE
        assert grown <= budget, f"peak memory grew by {grown:,} bytes for {len(data):,} input bytes (budget {budget:,})"
    stored = zarr.open_array(target, path="0", mode="r")
    assert tuple(stored.shape) == result.shape, f"level 0 is {stored.shape}, the result says {result.shape}"


def seeds() -> list[bytes]:
    """Small files of each kind convert reads: an OME z-stack with named channels, an
    ImageJ hyperstack, a tiled pyramid (JPEG and zlib), an RGB strip image, a BigTIFF."""
    import tifffile

    rng = np.random.default_rng(3)
    stack = rng.integers(0, 4096, (3, 2, 24, 40), dtype=np.uint16)
    files = []

    def written(write) -> bytes:
        out = io.BytesIO()
        write(out)
        return out.getvalue()

    files.append(written(lambda out: tifffile.imwrite(out, stack, ome=True, compression="zlib", rowsperstrip=8,
                                                      metadata={"axes": "ZCYX", "PhysicalSizeX": 0.5,
                                                                "Channel": {"Name": ["a", "b"]}})))
    files.append(written(lambda out: tifffile.imwrite(out, stack[None].repeat(2, 0), imagej=True,
                                                      metadata={"axes": "TZCYX", "spacing": 2.0, "unit": "um",
                                                                "finterval": 1.5, "Ranges": (0.0, 9.0, 1.0, 8.0)})))
    rgb = rng.integers(0, 256, (64, 80, 3), dtype=np.uint8)

    def pyramid(out, compression):
        with tifffile.TiffWriter(out) as tiff:
            tiff.write(rgb, tile=(16, 16), compression=compression, photometric="rgb", subifds=1,
                       resolution=(100, 100), resolutionunit="CENTIMETER")
            tiff.write(rgb[::2, ::2], tile=(16, 16), compression=compression, photometric="rgb", subfiletype=1)

    files.append(written(lambda out: pyramid(out, "jpeg")))
    files.append(written(lambda out: pyramid(out, "zlib")))
    files.append(written(lambda out: tifffile.imwrite(out, rgb, photometric="rgb", rowsperstrip=5)))
    files.append(written(lambda out: tifffile.imwrite(out, stack[0, 0], bigtiff=True, compression="lzw")))
    return files


def write_seeds(folder: Path) -> None:
    folder.mkdir(parents=True, exist_ok=True)
    for number, seed in enumerate(seeds()):
        (folder / f"seed-{number}").write_bytes(seed)


def _instrumented_imports() -> None:
    """The package with branch coverage for the fuzzer, without comparison tracing (see
    chunk_codecs_fuzz.py: its hook keeps numpy's comparison results alive)."""
    from atheris.import_hook import HookManager

    with HookManager({"qorv"}, set(), enable_loader_override=True, trace_dataflow=False):
        import qorv._convert  # noqa: F401
        import qorv._sources  # noqa: F401
        import qorv.zarr  # noqa: F401


def main() -> None:
    if sys.argv[1:2] == ["--seeds"]:
        write_seeds(Path(sys.argv[2]))
        return
    import atheris

    _instrumented_imports()
    atheris.Setup(sys.argv, check)
    atheris.Fuzz()


if __name__ == "__main__":
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
    main()
