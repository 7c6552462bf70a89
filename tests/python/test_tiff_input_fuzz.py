"""The TIFF input's fuzz target (fuzz/tiff_input_fuzz.py) replayed without atheris: every
layout of its seeds, each cut short at a few places, and the inputs it once failed on, kept in
fuzz/regressions/tiff_input/ (a compression field tifffile read as a tuple: TypeError; tags
whose values overlapped thousands of times: minutes of parsing), each within the class and
the budget."""

import sys
from pathlib import Path

import pytest

pytest.importorskip("tifffile")

FUZZ = Path(__file__).resolve().parent.parent.parent / "fuzz"
sys.path.insert(0, str(FUZZ))
import tiff_input_fuzz  # noqa: E402


def test_seeds_and_regressions_hold_the_class_and_the_budget(tmp_path):
    tiff_input_fuzz.write_seeds(tmp_path)
    seeds = sorted(tmp_path.iterdir())
    regressions = sorted((FUZZ / "regressions" / "tiff_input").iterdir())
    assert len(seeds) >= 10 and len(regressions) >= 2
    for path in seeds + regressions:
        data = path.read_bytes()
        for cut in (len(data), len(data) * 3 // 4, len(data) // 2, 200):
            tiff_input_fuzz.check(data[:cut])
