"""The lazy reads' fuzz target (fuzz/lazy_reads_fuzz.py) replayed without atheris: its
seeds — images of one, three and five channels, 8 to 16 bits, signed, lossy, edge
tiles, tiles sharing one payload — under several slicing keys, with and without the
checksums repaired, and the inputs it once failed on (fuzz/regressions/lazy_reads/),
each within the budget and equal to the whole decode."""

import sys
import tracemalloc
from pathlib import Path

FUZZ = Path(__file__).resolve().parent.parent.parent / "fuzz"
sys.path.insert(0, str(FUZZ))
import lazy_reads_fuzz  # noqa: E402


def test_seeds_and_regressions_hold_the_budget_and_the_samples(tmp_path):
    lazy_reads_fuzz.write_seeds(tmp_path)
    inputs = sorted(tmp_path.iterdir()) + sorted((FUZZ / "regressions" / "lazy_reads").glob("*"))
    assert len(inputs) >= 42
    lazy_reads_fuzz._count_work()
    tracemalloc.start()
    try:
        for path in inputs:
            data = path.read_bytes()
            for key in range(len(lazy_reads_fuzz.KEYS)):
                lazy_reads_fuzz.check(bytes([key]) + data[1:])
    finally:
        tracemalloc.stop()
