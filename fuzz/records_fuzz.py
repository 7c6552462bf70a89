"""Fuzz target of the records reader (``qorv._records``), with atheris.

Each input is read twice, from bytes and from a file object, and must give the same
answer: a state with its records, or DamagedDataError. Nothing else may escape, the
file object may be read at most three times, peak memory (traced) stays within
``MEMORY_PER_BYTE`` bytes per input byte plus ``MEMORY_FLOOR``, and records that were
read write back to a block that reads the same.

The first input byte picks how the rest is used: even, the rest is a whole file; odd,
the rest is a records block, placed after a small container and closed with a trailer
whose checksum matches, so that mutations reach the record parsers behind the CRC.

    PYTHONPATH=build/python:python python fuzz/records_fuzz.py --seeds DIR
    PYTHONPATH=build/python:python python fuzz/records_fuzz.py --smoke
    PYTHONPATH=build/python:python nice -n 19 python fuzz/records_fuzz.py DIR -max_total_time=1800

--smoke runs the costliest block known, the kept inputs of fuzz/regressions/records, then
the seeds and every single-byte change and cut of them, without atheris.
"""

from __future__ import annotations

import io
import os
import sys
import tracemalloc
import zlib
from typing import Any

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

FUZZING = __name__ == "__main__" and not {"--smoke", "--seeds"} & set(sys.argv)
if FUZZING:
    import atheris  # type: ignore[import-untyped]

    with atheris.instrument_imports(include=["qorv._records"]):
        from qorv import _records as r
else:
    from qorv import _records as r
from qorv._format import HEADER  # noqa: E402
from qorv.errors import DamagedDataError  # noqa: E402

MEMORY_PER_BYTE = 32
MEMORY_FLOOR = 64 * 1024
# A 16 x 16 one-channel container: header, one zeroed index entry and 256 payload bytes
# (the records reader reads no entry).
CONTAINER = HEADER.pack(b"QOR2", 2, 1, 8, 1, 16, 16, 16, 0, 1) + bytes(32 + 256)


class CountingFile(io.BytesIO):
    reads = 0

    def readinto(self, buffer: Any) -> int:
        self.reads += 1
        return super().readinto(buffer)


def file_of(data: bytes) -> bytes:
    if not data or data[0] % 2 == 0:
        return data[1:]
    block = data[1:]
    head = bytearray(CONTAINER)
    head[5] |= r.FLAG_RECORDS
    return bytes(head) + block + r.TRAILER.pack(len(block), zlib.crc32(block), r.TRAILER_MAGIC)


def outcome(source: object) -> object:
    try:
        found = r.locate(source)
    except DamagedDataError as error:
        return str(error)
    return found


def check(data: bytes) -> None:
    contents = file_of(data)
    tracemalloc.reset_peak()
    start, _ = tracemalloc.get_traced_memory()
    from_bytes = outcome(contents)
    peak = tracemalloc.get_traced_memory()[1] - start
    budget = MEMORY_PER_BYTE * len(contents) + MEMORY_FLOOR
    assert peak <= budget, f"{peak} bytes traced for {len(contents)} input bytes (budget {budget})"
    file = CountingFile(contents)
    assert outcome(file) == from_bytes, "bytes and file object disagree"
    assert file.reads <= 3, f"{file.reads} reads"
    if isinstance(from_bytes, r.Found) and from_bytes.state == "present":
        rewritten = r.attach(contents, from_bytes.records)
        assert r.load(rewritten, strict=True) == from_bytes.records, "records do not survive a rewrite"
        assert r.strip(rewritten) == r.strip(contents)


def seeds() -> list[bytes]:
    tags = (r.TiffTag.of(33550, 12, [0.5, 0.5, 0.0]), r.TiffTag.of(34737, 2, "WGS 84|"))
    everything = r.Records(
        signed=True,
        resolution=r.Resolution((300, 1), (300, 1), 2),
        axes="YXS",
        imagej=(r.TiffTag.of(50838, 4, [4, 4]), r.TiffTag.of(50839, 1, b"IJIJinfo")),
        geotiff=tags,
        icc=b"profile",
        exif=b"Exif\0\0II*\0",
        text=(("Title", "scan"), ("Comment", "µm")),
        levels=((len(CONTAINER), 300), (len(CONTAINER) + 300, 90)),
        unknown=((0x0123, b"later"),),
    )
    small = (r.Records(axes="YX"), r.Records(text=(("k", "v"),)), r.Records(levels=((1 << 40, 1 << 63),)))
    files = [r.attach(CONTAINER, records) for records in (everything, *small)]
    blocks = [file[len(CONTAINER) : -r.TRAILER.size] for file in files]
    return [b"\0" + file for file in files] + [b"\1" + block for block in blocks] + [b"\0" + CONTAINER]


def many_records() -> bytes:
    """The costliest block per byte known: every free type number, one byte each."""
    numbers = range(16, r.MUST_UNDERSTAND)
    records = b"".join(r.RECORD_HEADER.pack(number, 1) + b"x" for number in numbers)
    return b"\1" + r.BLOCK_HEADER.pack(r.BLOCK_MAGIC, r.BLOCK_VERSION, len(numbers)) + records


REGRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "regressions", "records")


def smoke() -> int:
    check(many_records())
    runs = 1
    for name in sorted(os.listdir(REGRESSIONS)):
        with open(os.path.join(REGRESSIONS, name), "rb") as kept:
            check(kept.read())
        runs += 1
    for seed in seeds():
        for position in range(len(seed)):
            for changed in (seed[:position], seed[:position] + bytes((seed[position] ^ 0xFF,)) + seed[position + 1 :]):
                check(changed)
                runs += 1
    return runs


def main() -> None:
    tracemalloc.start()
    if sys.argv[1:2] == ["--seeds"]:
        os.makedirs(sys.argv[2], exist_ok=True)
        for number, seed in enumerate(seeds()):
            with open(os.path.join(sys.argv[2], f"seed-{number}"), "wb") as out:
                out.write(seed)
        return
    if sys.argv[1:2] == ["--smoke"]:
        print(f"records_fuzz: {smoke()} inputs checked")
        return
    atheris.Setup(sys.argv, check)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
