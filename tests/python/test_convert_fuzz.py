"""The converter's fuzz target (fuzz/convert_fuzz.py) replayed without atheris: its
seeds — small TIFF files of each kind ``qorv.convert`` reads — each cut short and with a
byte changed at a few places, and the inputs it once failed on, kept in
fuzz/regressions/convert/, each converted or refused within the budget."""

import sys
from pathlib import Path

import pytest

pytest.importorskip("zarr")
pytest.importorskip("tifffile")
pytest.importorskip("imagecodecs")

FUZZ = Path(__file__).resolve().parent.parent.parent / "fuzz"
sys.path.insert(0, str(FUZZ))
import convert_fuzz  # noqa: E402


def test_seeds_and_regressions_hold_the_class_and_the_budget():
    kept = sorted((FUZZ / "regressions" / "convert").glob("*"))
    assert kept
    for seed in convert_fuzz.seeds() + [path.read_bytes() for path in kept]:
        convert_fuzz.check(seed)
        for place in (8, len(seed) // 3, len(seed) // 2, len(seed) - 9):
            convert_fuzz.check(seed[:place])
            convert_fuzz.check(seed[:place] + bytes([seed[place] ^ 0x5A]) + seed[place + 1 :])
