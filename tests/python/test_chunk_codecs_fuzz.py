"""The chunk codecs' fuzz target (fuzz/chunk_codecs_fuzz.py) replayed without atheris:
its seeds — valid chunks of every expected layout, chunks of the same byte count in
another layout, a chunk claiming 1 GiB — and the inputs it once failed on, kept in
fuzz/regressions/chunk_codecs/, each decoded by every route within the budget."""

import sys
from pathlib import Path

import pytest

pytest.importorskip("zarr")
pytest.importorskip("numcodecs")

FUZZ = Path(__file__).resolve().parent.parent.parent / "fuzz"
sys.path.insert(0, str(FUZZ))
import chunk_codecs_fuzz  # noqa: E402


def test_seeds_and_regressions_hold_the_class_and_the_budget(tmp_path):
    chunk_codecs_fuzz.write_seeds(tmp_path)
    inputs = sorted(tmp_path.iterdir()) + sorted((FUZZ / "regressions" / "chunk_codecs").glob("*"))
    assert len(inputs) > 30
    for path in inputs:
        data = path.read_bytes()
        chunk_codecs_fuzz.check(data)
        chunk_codecs_fuzz.check(bytes([data[0] | 0x80]) + data[1:])  # with the checksums repaired
