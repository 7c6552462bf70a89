"""Fuzz target of the chunk codecs' decode path (qorv.zarr.QorvCodec through a real zarr
array, qorv.numcodecs.Qorv with its dtype and shape in C and in Fortran order, and with a
typed ``out``), run by atheris, for chunks of one container and frames of planes.

Input: byte 0 picks the expected chunk (CHUNKS) and whether the checksums are repaired
before decoding (a frame's head checksum and each container's index), so mutations
reach the plane lengths and the tile decoders; the rest is the stored chunk. Every route
must either give back exactly the expected chunk, the same samples on every route (a
flat uint8 ``out`` is a byte buffer, whose layout cannot be checked), or raise a ``qorv.QorvError``
(DamagedDataError, ResourceLimitError); anything else escaping is a finding. The budget
of docs/robustness.md is checked on every input: the peak resident memory of the call
(the kernel's high-water mark, reset before each input) may grow by at most a few
copies of the expected chunk, plus a small multiple of the input, plus a fixed
allowance for a few tiles and the codecs' own state.

    python fuzz/chunk_codecs_fuzz.py --seeds fuzz/corpus/chunk_codecs   # writes the seeds
    python fuzz/chunk_codecs_fuzz.py -max_total_time=60 -timeout=5 build-fuzz/corpus/chunk_codecs \\
        fuzz/corpus/chunk_codecs fuzz/regressions/chunk_codecs

Needs the package, its built modules on PYTHONPATH (the Makefile sets it), zarr,
numcodecs and atheris (requirements-dev.txt). tests/python/test_chunk_codecs_fuzz.py
replays the seeds and fuzz/regressions/chunk_codecs/ through ``check`` without atheris.
"""

from __future__ import annotations

import sys
import zlib
from pathlib import Path

import numpy as np
import package_harness
from package_harness import peak_reset, status

# Most a call may add to the peak resident memory beyond six chunks (the routes keep
# their results, the Fortran route a copy) and 16 bytes per input byte: a few tiles,
# zstd's contexts and zarr's and numpy's own buffers.
ALLOWANCE = 48 << 20
PER_INPUT_BYTE = 16

# The expected chunks, (shape, dtype, channel_axis): one channel, colour, 16-bit of either
# byte order, a 1-D chunk, and chunks of several planes (a frame, or one container folded
# the way chunks were stored before frames): a stack, a colour stack, channels first; then
# signed samples (their records read on decode), and a frame of signed planes (each
# plane's records checked against plane 0's).
CHUNKS = [
    ((64, 64), "|u1", "auto"),
    ((40, 48, 3), "|u1", "auto"),
    ((2, 24, 40), "<u2", "auto"),
    ((48, 40), ">u2", "auto"),
    ((33, 20, 16), "<u2", "auto"),
    ((300,), "|u1", "auto"),
    ((3, 1, 16, 20, 3), "|u1", "auto"),
    ((4, 18, 22), "<u2", 0),
    ((5, 12, 20), "|u1", None),
    ((48, 40), ">i2", "auto"),
    ((24, 24, 2), "|i1", "auto"),
    ((3, 12, 16), "|i1", "auto"),
]


def _imports():
    import zarr

    import qorv
    import qorv.numcodecs
    import qorv.zarr
    from qorv._index import BufferSource, read_index

    return zarr, qorv, BufferSource, read_index


class Routes:
    """One in-memory zarr array per expected chunk, made once."""

    def __init__(self) -> None:
        self.zarr, self.qorv, self.BufferSource, self.read_index = _imports()
        self.arrays = []
        for shape, dtype, channel_axis in CHUNKS:
            store = self.zarr.storage.MemoryStore()
            codec = self.qorv.zarr.QorvCodec(threads=1, channel_axis=channel_axis)
            array = self.zarr.create_array(store, shape=shape, chunks=shape, dtype=dtype, fill_value=0,
                                           serializer=codec, compressors=None)
            key = "c/" + "/".join("0" * len(shape))
            self.arrays.append((store, array, key))

    def repaired(self, data: bytes) -> bytes:
        """The chunk with a frame's head checksum made to match and every container's index
        entries' checksums made to match their ranges."""
        if data[:4] != b"QORS" or len(data) < 12:
            return self.repaired_container(data)
        count = min(int.from_bytes(data[8:12], "little"), (len(data) - 16) // 4)
        end = 12 + 4 * count
        out = bytearray(data)
        out[end : end + 4] = zlib.crc32(out[:end]).to_bytes(4, "little")
        place = end + 4
        for number in range(count):
            length = int.from_bytes(data[12 + 4 * number : 16 + 4 * number], "little")
            out[place : place + length] = self.repaired_container(bytes(out[place : place + length]))
            place += length
        return bytes(out)

    def repaired_container(self, data: bytes) -> bytes:
        """The container with every index entry's checksum made to match its range."""
        try:
            index = self.read_index(self.BufferSource(data))
        except self.qorv.QorvError:
            return data
        out = bytearray(data)
        start = index.data_start - 32 * len(index.entries)
        for number, entry in enumerate(index.entries.tolist()):
            offset, size = entry[8], entry[9]
            place = start + 32 * number + 28
            out[place : place + 4] = zlib.crc32(out[offset : offset + size]).to_bytes(4, "little")
        return bytes(out)

    def decode(self, choice: int, data: bytes) -> list[object]:
        """What each route gives: the samples, or the QorvError it raised."""
        shape, dtype, channel_axis = CHUNKS[choice]
        store, array, key = self.arrays[choice]
        qorv = self.qorv
        results: list[object] = []

        def attempt(call):
            try:
                value = call()
            except qorv.QorvError as error:
                results.append(type(error))
                return
            kind = (value.dtype.kind, value.dtype.itemsize)
            expected_kind = (np.dtype(dtype).kind, np.dtype(dtype).itemsize)
            assert value.shape == shape and kind == expected_kind, (value.shape, value.dtype)
            results.append(value)

        buffer = self.zarr.core.buffer.default_buffer_prototype().buffer.from_bytes(data)
        self.zarr.core.sync.sync(store.set(key, buffer))
        attempt(lambda: array[...])
        layout = {"shape": shape, "channel_axis": channel_axis}
        attempt(lambda: qorv.numcodecs.Qorv(dtype=dtype, threads=1, **layout).decode(data))
        attempt(lambda: qorv.numcodecs.Qorv(dtype=dtype, order="F", threads=1, **layout).decode(data))
        out = np.empty(shape, dtype)
        plain = {} if channel_axis == "auto" else layout  # the out route without the shape where it can
        attempt(lambda: qorv.numcodecs.Qorv(threads=1, **plain).decode(data, out=out))
        if out.ndim == 1 and out.dtype.itemsize == 1:
            results.pop()  # a flat byte buffer says nothing of the layout: only its size is checked
        return results


_ROUTES: Routes | None = None


def check(data: bytes) -> None:
    """One input: raises AssertionError (or the unexpected error) on a finding."""
    global _ROUTES
    if _ROUTES is None:
        _ROUTES = Routes()
    if not data:
        return
    choice, repair, chunk = (data[0] & 0x7F) % len(CHUNKS), data[0] & 0x80, data[1:]
    if repair:
        chunk = _ROUTES.repaired(chunk)
    shape, dtype, _ = CHUNKS[choice]
    expected_bytes = int(np.prod(shape)) * np.dtype(dtype).itemsize
    before = peak_reset()
    results = _ROUTES.decode(choice, chunk)
    grown = status("VmHWM") - before
    budget = 6 * expected_bytes + PER_INPUT_BYTE * len(chunk) + ALLOWANCE
    assert grown <= budget, f"peak memory grew by {grown:,} bytes for {len(chunk):,} input bytes (budget {budget:,})"
    arrays = [result for result in results if isinstance(result, np.ndarray)]
    if arrays:
        assert len(arrays) == len(results), f"routes disagree: {results}"
        for other in arrays[1:]:
            np.testing.assert_array_equal(other, arrays[0])


def write_seeds(folder: Path) -> None:
    """Valid chunks of every expected shape at every preset and mode, the chunks of
    several planes also folded into one container the way they were stored before frames,
    chunks of the same byte count but another layout, and a 131 KB chunk claiming 1 GiB."""
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
    import hostile
    import qorv
    import qorv.numcodecs
    from qorv._chunks import legacy_image, plane_layout

    folder.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(7)
    seeds = {}
    for choice, (shape, dtype, channel_axis) in enumerate(CHUNKS):
        ramp = np.add.outer(np.arange(int(np.prod(shape[:-1]))), np.arange(shape[-1])).reshape(shape)
        noisy = ramp * 3 + rng.integers(0, 4, shape)
        modulus = 256 if np.dtype(dtype).itemsize == 1 else 4096
        chunk = (noisy % modulus - (modulus // 2 if np.dtype(dtype).kind == "i" else 0)).astype(dtype)
        for preset in ("Fast", "Extreme"):
            for lossless in (True, False):
                codec = qorv.numcodecs.Qorv(preset=preset, lossless=lossless, tile_size=16, dtype=dtype,
                                            shape=shape, channel_axis=channel_axis)
                name = f"{choice}-{preset}-{'lossless' if lossless else 'lossy'}"
                seeds[name] = bytes([choice]) + codec.encode(chunk)
        folded = legacy_image(shape)
        if folded is not None and folded != plane_layout(shape, channel_axis).image:
            seeds[f"{choice}-folded"] = bytes([choice]) + qorv.encode(chunk.reshape(folded[:2]))
        same_bytes = (np.arange(chunk.nbytes) % 200).astype(np.uint8).reshape(2, -1)  # another layout
        seeds[f"{choice}-same-bytes"] = bytes([choice]) + qorv.encode(same_bytes)
    seeds["gibibyte-claim"] = bytes([0x80]) + hostile.side_claim()
    # A frame whose planes disagree in signedness: plane 0 unsigned, the others signed.
    from qorv._chunks import write_frame

    signed_choice = len(CHUNKS) - 1
    plane = (np.arange(12 * 16) % 200 - 100).astype(np.int8).reshape(12, 16)
    mixed = [qorv.encode(plane.view(np.uint8)), qorv.encode(plane), qorv.encode(plane)]
    seeds["mixed-signedness"] = bytes([signed_choice]) + write_frame(mixed)
    for name, data in seeds.items():
        (folder / name).write_bytes(data)


def main() -> None:
    package_harness.main(check, write_seeds, "qorv.numcodecs", "qorv.zarr")


if __name__ == "__main__":
    main()
