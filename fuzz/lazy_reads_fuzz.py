"""Fuzz target of the lazy reads with steps and channel picks (``qorv.open(data)[key]``,
``qorv._lazy``) and of the viewers' window sample (``qorv._view.channel_ranges``), run
by atheris.

Input: byte 0 picks the slicing key (KEYS), byte 1's low bit whether every index entry's
checksum is repaired before reading (so that mutations reach the tile decoders behind
the checksums); the rest is the container. Only ``qorv.QorvError`` may escape. The
budget of docs/robustness.md is checked on every input:

- tiles decoded: at most one per distinct payload (offset, size, tile size and how it
  is stored) among the entries under the picked samples, counted on the native calls
  (a plain region, every channel with steps of 1, decodes each entry under it once);
- bytes asked of the source: at most the distinct payload ranges of those entries;
- memory (traced): at most the output four times, 16 bytes per input byte and 8 MiB;
- the samples: those of a whole decode of the same container indexed by the same key,
  whenever the whole decode succeeds; the window sample's extremes lie within them.

    python fuzz/lazy_reads_fuzz.py --seeds fuzz/corpus/lazy_reads   # writes the seeds
    python fuzz/lazy_reads_fuzz.py -max_total_time=1800 -timeout=5 build-fuzz/corpus/lazy_reads \\
        fuzz/corpus/lazy_reads fuzz/regressions/lazy_reads

Needs the package and its built modules on PYTHONPATH (the Makefile sets it) and atheris
(requirements-dev.txt). tests/python/test_lazy_reads_fuzz.py replays the seeds and
fuzz/regressions/lazy_reads/ through ``check`` without atheris.
"""

from __future__ import annotations

import struct
import sys
import tracemalloc
import warnings
import zlib
from pathlib import Path
from typing import Any

import numpy as np

HEADER = struct.Struct("<4sBBBBIIHII")
ENTRY_SIZE = 32
# A read's output stays small: the whole decode it is compared with is made only up to this.
MAX_BYTES = 16 << 20
ALLOWANCE = 8 << 20
PER_INPUT_BYTE = 16

KEYS: list[Any] = [
    np.s_[::3, ::5],
    np.s_[1::17, ::-4],
    np.s_[:, :, 0],
    np.s_[5:30:2, 3:, -1],
    np.s_[::16, ::16],
    np.s_[-1, ::7],
    np.s_[::-2, 7],
    np.s_[::2, ::3, 1:],
    np.s_[3:9, 2:40],
]

_COUNTS = {"tiles": 0, "fetched": 0}


def _instrumented_imports() -> None:
    """The package with branch coverage but without comparison tracing (see
    chunk_codecs_fuzz.py: its hook keeps numpy's comparison results alive)."""
    from atheris.import_hook import HookManager

    with HookManager({"qorv"}, set(), enable_loader_override=True, trace_dataflow=False):
        import qorv._lazy  # noqa: F401
        import qorv._view  # noqa: F401


def _count_work() -> None:
    """Counts the tiles of each native decode and the bytes each fetch asks for."""
    from qorv import _decoding, _lazy

    decode, fetch = _decoding._qorv_decode.decode_image, _lazy.fetch

    def counted_decode(buffer: Any, **options: Any) -> Any:
        _COUNTS["tiles"] += HEADER.unpack_from(bytes(memoryview(buffer)[: HEADER.size]))[9]
        return decode(buffer, **options)

    def counted_fetch(source: Any, ranges: Any, **options: Any) -> Any:
        _COUNTS["fetched"] += sum(length for _offset, length in ranges)
        return fetch(source, ranges, **options)

    _decoding._qorv_decode.decode_image = counted_decode
    _lazy.fetch = counted_fetch


def repaired(data: bytes) -> bytes:
    """The container with every entry's checksum made to match its payload."""
    if len(data) < HEADER.size:
        return data
    fields = HEADER.unpack_from(data)
    metadata, count = fields[8], fields[9]
    start = HEADER.size + metadata
    if count > 1 << 16 or start + ENTRY_SIZE * count > len(data):
        return data
    out = bytearray(data)
    for number in range(count):
        at = start + ENTRY_SIZE * number
        offset, size = struct.unpack_from("<QI", data, at + 16)
        if offset + size <= len(data):
            struct.pack_into("<I", out, at + 28, zlib.crc32(data[offset : offset + size]))
    return bytes(out)


def _picked(key: Any, shape: tuple[int, ...]) -> tuple[range, range]:
    """The rows and columns a key picks, as ranges (integers as ranges of one)."""
    parts = []
    for part, length in zip(key[:2], shape[:2]):
        if isinstance(part, slice):
            parts.append(range(*part.indices(length)))
        else:
            index = part % length
            parts.append(range(index, index + 1))
    return parts[0], parts[1]


def _budget(image: Any, rows: range, columns: range, plain: bool) -> tuple[int, int]:
    """The distinct payloads (by what makes two decode alike; every entry for a
    ``plain`` region) and distinct payload bytes under the picked samples."""
    index = image._index
    size = index.tile_size
    tile_rows = sorted({row // size for row in rows})
    tile_columns = sorted({column // size for column in columns})
    entries = index.entries[index.cells[np.ix_(tile_rows, tile_columns)].ravel()]
    fields = ("offset", "size", "width", "height", "mode", "entropy", "layers", "raw_size", "checksum")
    distinct = {tuple(int(entry[name]) for name in fields) for entry in entries}
    ranges = {(int(entry["offset"]), int(entry["size"])) for entry in entries}
    return len(entries) if plain else len(distinct), sum(length for _offset, length in ranges)


def check(data: bytes) -> None:
    import qorv
    from qorv import _view

    if len(data) < 2:
        return
    key, container = KEYS[data[0] % len(KEYS)], data[2:]
    if data[1] & 1:
        container = repaired(container)
    try:
        image = qorv.open(container, max_bytes=MAX_BYTES, threads=1)
    except qorv.QorvError:
        return
    with image:
        key = key if image.ndim == 3 else key[:2]
        rows, columns = _picked(key, image.shape)
        _COUNTS.update(tiles=0, fetched=0)
        tracemalloc.reset_peak()
        start = tracemalloc.get_traced_memory()[0]
        try:
            got: Any = image[key]
        except qorv.QorvError as error:
            got = error
        peak = tracemalloc.get_traced_memory()[1] - start
        if rows and columns:
            plain = abs(rows.step) == abs(columns.step) == 1 and (len(key) < 3 or key[2] == slice(None))
            tiles, stored = _budget(image, rows, columns, plain)
            assert _COUNTS["tiles"] <= tiles, f"{_COUNTS['tiles']} tiles decoded for {tiles} distinct"
            assert _COUNTS["fetched"] <= stored, f"{_COUNTS['fetched']} bytes fetched for {stored} stored"
        output = len(rows) * len(columns) * (image.shape[2] if image.ndim == 3 else 1) * image.dtype.itemsize
        allowed = 4 * output + PER_INPUT_BYTE * len(container) + ALLOWANCE
        assert peak <= allowed, f"{peak} bytes traced (budget {allowed})"
        try:
            whole = qorv.decode(container) if image.nbytes <= MAX_BYTES else None
        except qorv.QorvError:
            whole = None
        if whole is not None:
            assert not isinstance(got, Exception), f"the whole image decodes, the slice raised {got!r}"
            expected = whole[key]
            assert got.shape == expected.shape and got.dtype == expected.dtype
            assert np.array_equal(got, expected), "the slice differs from the whole decode"
        try:
            ranges = _view.channel_ranges(image)
        except qorv.QorvError:
            return
        if whole is not None and whole.size:
            flat = whole.reshape(-1, ranges.shape[0])
            assert (ranges[:, 0] >= flat.min(0)).all() and (ranges[:, 1] <= flat.max(0)).all()


def seeds() -> list[bytes]:
    import qorv

    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
    import hostile

    rng = np.random.default_rng(11)
    ramp = np.add.outer(np.arange(45), np.arange(70))
    images = [
        (rng.integers(0, 256, (45, 70), dtype=np.uint8), {}),
        ((ramp * 97 % 1024).astype(np.uint16), {"bit_depth": 10}),
        (rng.integers(0, 256, (33, 40, 3), dtype=np.uint8), {"lossless": False, "quality": 6}),
        ((ramp[:30, :50, None] * np.arange(1, 6)).astype(np.uint16), {}),
        ((ramp[:20, :36] - 40).astype(np.int16), {}),
    ]
    containers = [qorv.encode(pixels, tile_size=16, **options) for pixels, options in images]
    containers += [hostile.shared_zeros(64, 48, 16, 2), hostile.shared_zeros(50, 40, 16, 3, bit_depth=16)]
    return [bytes([key, repair]) + container for container in containers for key in (0, 2, 5) for repair in (0, 1)]


def write_seeds(folder: Path) -> None:
    folder.mkdir(parents=True, exist_ok=True)
    for number, seed in enumerate(seeds()):
        (folder / f"seed-{number}").write_bytes(seed)


def main() -> None:
    if sys.argv[1:2] == ["--seeds"]:
        write_seeds(Path(sys.argv[2]))
        return
    import atheris

    warnings.simplefilter("ignore")  # damaged records read as the plain image, warned of each time
    _instrumented_imports()
    _count_work()
    tracemalloc.start()
    atheris.Setup(sys.argv, check)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
