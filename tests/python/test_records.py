"""The records block: round trips of every record kind, the hostile-input table, and
compatibility with the native module (which must see the plain container)."""

import io
import struct
import warnings
import zlib

import numpy as np
import pytest

import qorv_v2_cpp as q
from qorv import DamagedDataError
from qorv import _records as r


@pytest.fixture(scope="module")
def image():
    rng = np.random.default_rng(5)
    return rng.integers(0, 256, (40, 50, 3), dtype=np.uint8)


@pytest.fixture(scope="module")
def plain(image):
    return q.encode_image(image.tobytes(), 50, 40, 3, 8, 5, True, "Fast", "auto", 16, metadata=b"user bytes")[0]


EVERYTHING = r.Records(
    signed=True,
    resolution=r.Resolution((72, 1), (300, 2), 3),
    axes="YXS",
    imagej=(r.TiffTag.of(50838, 4, [4, 8]), r.TiffTag.of(50839, 1, b"IJIJinfo" + bytes(4))),
    geotiff=(
        r.TiffTag.of(33550, 12, [0.5, 0.5, 0.0]),
        r.TiffTag.of(33922, 12, [0, 0, 0, 10.0, 20.0, 0]),
        r.TiffTag.of(34735, 3, [1, 1, 0, 1, 1024, 0, 1, 2]),
        r.TiffTag.of(34737, 2, "WGS 84|"),
    ),
    icc=bytes(range(256)) * 2,
    exif=b"Exif\0\0II*\0" + bytes(8),
    text=(("Title", "scan"), ("Comment", "µm, ünïcode"), ("Title", "")),
    unknown=((0x0123, b"later"),),
)
KINDS = {
    "signed": r.Records(signed=True),
    "resolution": r.Records(resolution=EVERYTHING.resolution),
    "axes": r.Records(axes="ZCYX"),
    "imagej": r.Records(imagej=EVERYTHING.imagej),
    "geotiff": r.Records(geotiff=EVERYTHING.geotiff),
    "icc": r.Records(icc=EVERYTHING.icc),
    "exif": r.Records(exif=EVERYTHING.exif),
    "text": r.Records(text=EVERYTHING.text),
    "unknown skippable": r.Records(unknown=EVERYTHING.unknown),
    "levels": r.Records(levels=((4096, 700), (4796, 200))),
    "everything": EVERYTHING,
}


class CountingFile(io.BytesIO):
    reads = 0

    def readinto(self, buffer):
        self.reads += 1
        return super().readinto(buffer)


@pytest.mark.parametrize("records", KINDS.values(), ids=KINDS.keys())
def test_round_trip_keeps_records_and_native_view(records, plain, image, tmp_path):
    data = r.attach(plain, records)
    (tmp_path / "records.qor2").write_bytes(data)
    assert data[:5] == plain[:5] and data[5] == plain[5] | r.FLAG_RECORDS and data[6 : len(plain)] == plain[6:]
    file = CountingFile(data)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert r.load(data) == records
        assert r.load(file) == records
        assert r.load(tmp_path / "records.qor2") == records
    assert file.reads == 3 and file.tell() == 0
    # The native module reads the plain image and its metadata, unchanged.
    decoded = q.decode_image(data)
    assert np.array_equal(np.frombuffer(decoded["pixels"], np.uint8).reshape(image.shape), image)
    assert decoded["metadata"] == b"user bytes"
    seen, expected = q.inspect_container(data), q.inspect_container(plain)
    assert seen.pop("flags") == expected.pop("flags") | r.FLAG_RECORDS and seen == expected
    # Stripping gives back the original bytes; attaching again replaces, never stacks.
    assert r.strip(data) == plain
    assert r.attach(data, records) == data
    assert r.attach(data, r.Records()) == plain


def test_no_records_leaves_the_container_alone(plain):
    file = CountingFile(plain)
    assert r.attach(plain, r.Records()) == plain and r.strip(plain) == plain
    assert r.locate(file).state == "none" and file.reads == 1


def test_tiff_tag_values():
    tags = dict((tag.code, tag.value) for tag in EVERYTHING.geotiff + EVERYTHING.imagej)
    assert tags == {
        33550: (0.5, 0.5, 0.0),
        33922: (0.0, 0.0, 0.0, 10.0, 20.0, 0.0),
        34735: (1, 1, 0, 1, 1024, 0, 1, 2),
        34737: "WGS 84|",
        50838: (4, 8),
        50839: b"IJIJinfo" + bytes(4),
    }
    rational = r.TiffTag.of(33550, 5, [(72, 1), (3, 2)])
    assert (rational.count, rational.value) == (2, (72, 1, 3, 2))


@pytest.mark.parametrize(
    "records, message",
    [
        (r.Records(axes="yx"), "axes must be"),
        (r.Records(resolution=r.Resolution((1 << 32, 1), (1, 1), 2)), "a record field is out of range"),
        (r.Records(resolution=r.Resolution((1, 0), (1, 1), 2)), "invalid resolution"),
        (r.Records(geotiff=(r.TiffTag.of(50839, 1, b"x"),)), "GeoTIFF tags must be"),
        (r.Records(imagej=(r.TiffTag(50838, 4, 2, b"abc"),)), "do not hold 2 values"),
        (r.Records(icc=b""), "empty ICC profile"),
        (r.Records(text=(("", "v"),)), "text keys"),
        (r.Records(unknown=((0x8100, b""),)), "cannot be carried"),
        (r.Records(unknown=((r.TYPE_AXES, b"YX"),)), "cannot be carried"),
    ],
)
def test_writer_refuses_what_it_could_not_read_back(records, message, plain):
    with pytest.raises(ValueError, match=message):
        r.attach(plain, records)


# ---- hostile input ------------------------------------------------------------------


def records_file(container, block, *, flag=True, size=None, crc=None):
    """``container`` followed by ``block`` and a trailer (its fields overridable)."""
    head = bytearray(container[:6])
    head[5] = head[5] | r.FLAG_RECORDS if flag else head[5] & ~r.FLAG_RECORDS
    size = len(block) if size is None else size
    trailer = r.TRAILER.pack(size, zlib.crc32(block) if crc is None else crc, r.TRAILER_MAGIC)
    return bytes(head) + container[6:] + block + trailer


def block_of(*records, count=None, version=r.BLOCK_VERSION):
    """A block of (type, bytes, claimed length or None) records."""
    body = b"".join(
        r.RECORD_HEADER.pack(kind, len(data) if length is None else length) + data for kind, data, length in records
    )
    return r.BLOCK_HEADER.pack(r.BLOCK_MAGIC, version, len(records) if count is None else count) + body


def tags(code, datatype, count):
    return struct.pack("<HHHI", 1, code, datatype, count)


GOOD = (r.TYPE_AXES, b"YX", None)
GONE = "records are gone: header flag bit 2 is set but the file does not end with a records trailer"
# name: (file made from the plain container, state, message)
HOSTILE = {
    "flag set, no block": (lambda c: records_file(c, b"")[: len(c)], "gone", GONE),
    "trailer cut short": (lambda c: records_file(c, block_of(GOOD))[:-3], "gone", GONE),
    "block present, flag clear": (lambda c: records_file(c, block_of(GOOD), flag=False), "none", ""),
    "block length past the index": (
        lambda c: records_file(c, block_of(GOOD), size=len(c)),
        "damaged",
        "its length 6420 does not fit the payload area",
    ),
    "block length above the cap": (
        lambda c: records_file(c, block_of(GOOD), size=0xFFFFFFFF),
        "damaged",
        "its length 4294967295 does not fit the payload area",
    ),
    "checksum mismatch": (lambda c: records_file(c, block_of(GOOD), crc=1), "damaged", "checksum mismatch"),
}
# name: (block behind a matching checksum, message after "records block is damaged: ")
DAMAGED_BLOCKS = {
    "shorter than its header": (b"QREC", "block is shorter than its header"),
    "wrong magic": (b"XXXX" + block_of(GOOD)[4:], "block does not start with its magic"),
    "huge record count": (block_of(GOOD, count=0xFFFF), "block claims 65535 records, more than its 16 bytes can hold"),
    "record length past the block": (
        block_of((3, b"YX", 1 << 31)),
        "record type 0x0003 claims 2147483648 bytes past the block",
    ),
    "fewer records than counted": (block_of((3, b"YXZW", None), count=2) + bytes(3), "record header runs past"),
    "trailing bytes": (block_of(GOOD) + b"!", "trailing bytes after the last record"),
    "repeated type": (block_of(GOOD, GOOD), "record type 0x0003 is zero or repeated"),
    "type zero": (block_of((0, b"", None)), "record type 0x0000 is zero or repeated"),
    "samples for another width": (
        block_of((0x8001, b"\x01\x10", None)),
        "samples record (kind 1, 16 bits) does not fit a 8-bit container",
    ),
    "bad axes": (block_of((3, b"y\0", None)), "axes record is not 1 to 32 letters A-Z"),
    "zero denominator": (
        block_of((2, struct.pack("<IIIIH", 1, 0, 1, 1, 2), None)),
        "resolution record has a zero denominator",
    ),
    "tag count past its record": (
        block_of((5, tags(33550, 12, 1 << 30), None)),
        "GeoTIFF tag 33550 runs past its record",
    ),
    "tag outside its set": (block_of((4, tags(256, 3, 0), None)), "ImageJ record holds tag 256 out of place"),
    "text length past the record": (block_of((8, b"\x01\x00k\xff\xff\xff\x7f", None)), "text record is truncated"),
    "text not UTF-8": (block_of((8, b"\x01\x00\xff\x00\x00\x00\x00", None)), "text record is not UTF-8"),
    "text value not UTF-8": (block_of((8, b"\x01\x00k\x01\x00\x00\x00\xc3", None)), "text record is not UTF-8"),
    "text key past the record": (block_of((8, b"\x09\x00k", None)), "text record is truncated"),
    "text key with a NUL": (
        block_of((8, b"\x02\x00k\x00\x00\x00\x00\x00", None)), "text record has an empty key or a NUL"
    ),
    "text key empty": (block_of((8, b"\x00\x00\x00\x00\x00\x00", None)), "text record has an empty key"),
}
for name, (block, message) in DAMAGED_BLOCKS.items():
    HOSTILE[name] = (lambda c, block=block: records_file(c, block), "damaged", message)


@pytest.mark.parametrize("make, state, message", HOSTILE.values(), ids=HOSTILE.keys())
def test_hostile_records_read_as_the_plain_image(make, state, message, plain):
    data = make(plain)
    found = r.locate(data)
    assert (found.state, found.records) == (state, r.Records())
    prefix = "records block is damaged: " if state == "damaged" else ""
    assert found.message.startswith(prefix + message)
    if state == "none":
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert r.load(data) == r.Records()
        return
    with pytest.warns(r.RecordsWarning, match="reading the plain image") as caught:
        assert r.load(data) == r.Records()
    assert str(caught[0].message) == found.message
    with pytest.raises(DamagedDataError) as error:
        r.load(io.BytesIO(data), strict=True)
    assert str(error.value) == found.message
    # The pixels stay readable by the native decoder whatever the tail holds.
    assert q.decode_image(data)["pixels"] == q.decode_image(plain)["pixels"]


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda c: records_file(c, block_of((0x8123, b"", None))), "record type 0x8123 must be understood"),
        (lambda c: records_file(c, block_of(GOOD, version=2)), "records block version 2 is newer"),
        (lambda c: c[:4] + b"\x04" + c[5:], "not a supported QOR2 container"),
        (lambda c: c[:20], "not a supported QOR2 container"),
    ],
    ids=["unknown must-understand type", "newer block version", "container version 4", "shorter than a header"],
)
def test_refused_whatever_the_strictness(make, message, plain):
    with pytest.raises(DamagedDataError, match=message):
        r.load(make(plain))


def test_version_3_containers_carry_records(plain):
    data = r.attach(plain[:4] + b"\x03" + plain[5:], KINDS["axes"])
    assert r.load(data) == KINDS["axes"]
    with pytest.raises(ValueError, match="not a supported QOR2 container"):
        q.decode_image(data)


def test_native_rewrite_drops_the_records_and_the_reader_says_so(plain):
    data = q.rewrite_metadata(r.attach(plain, EVERYTHING), b"new")
    assert data[5] & r.FLAG_RECORDS
    with pytest.warns(r.RecordsWarning, match="records are gone"):
        assert r.load(data) == r.Records()
    assert q.decode_image(data)["pixels"] == q.decode_image(plain)["pixels"]
    # Attaching the records read before the rewrite carries them over; stripping clears
    # the stale flag instead.
    assert r.load(r.attach(data, EVERYTHING), strict=True) == EVERYTHING
    assert r.locate(r.strip(data)).state == "none"


def test_strip_refuses_a_trailer_whose_block_it_cannot_place(plain):
    with pytest.raises(DamagedDataError, match="its length"):
        r.strip(records_file(plain, block_of(GOOD), size=len(plain)))


# ---- signed samples -----------------------------------------------------------------


@pytest.mark.parametrize(
    "dtype, bit_depth, stored_dtype",
    [("i1", 8, np.uint8), ("<i2", 16, np.uint16), (">i2", 16, np.uint16), ("<i2", 10, np.uint16)],
)
def test_signed_samples_map_reversibly(dtype, bit_depth, stored_dtype):
    half = 1 << (bit_depth - 1)
    values = np.array([-half, -1, 0, 1, half - 1], dtype)
    stored = r.to_stored(values, bit_depth)
    assert stored.dtype == stored_dtype and stored.tolist() == [0, half - 1, half, half + 1, 2 * half - 1]
    back = r.from_stored(stored.astype(stored.dtype.newbyteorder(">")), bit_depth)
    assert back.dtype == np.dtype(dtype).newbyteorder("=") and back.tolist() == values.tolist()
    # What the readers do to freshly decoded samples, in their own memory: the same values.
    in_place = r.signed_in_place(stored, bit_depth)
    assert np.shares_memory(in_place, stored) and in_place.dtype == back.dtype
    assert in_place.tolist() == values.tolist()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: r.to_stored(np.array([512], np.int16), 10), "must lie in -512..511"),
        (lambda: r.to_stored(np.array([1], np.int16), 8), "8-bit samples are held in int8"),
        (lambda: r.to_stored(np.array([1], np.uint8), 8), "expected int8 or int16"),
        (lambda: r.from_stored(np.array([1], np.int8), 8), "expected uint8 or uint16"),
    ],
)
def test_signed_mapping_refuses_mismatches(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_text_read_from_a_block_is_the_tuple_it_was_written_as(plain):
    text = (("k", "v"), ("ключ", "значение " * 100), ("empty", ""))
    read = r.load(r.attach(plain, r.Records(text=text))).text
    assert isinstance(read, r.TextPairs) and read == text and list(read) == list(text) and read[1] == text[1]
    assert r.load(r.attach(plain, r.Records(text=text))) == r.Records(text=text)
    assert hash(r.Records(text=read)) == hash(r.Records(text=text)) and read != text[:2]


def text_block_file(container, pairs):
    """``container`` with a records block of one text record of ``pairs`` one-character
    pairs ("k", "v"), 8 bytes each, built without making the pairs."""
    body = np.tile(np.frombuffer(struct.pack("<H", 1) + b"k" + struct.pack("<I", 1) + b"v", np.uint8), pairs)
    return records_file(container, block_of((r.TYPE_TEXT, body.tobytes(), None)))


@pytest.mark.resident_memory
@pytest.mark.parametrize("json_output", [False, True], ids=["text", "json"])
def test_info_of_millions_of_text_pairs_stays_within_eight_times_the_block(plain, tmp_path, json_output):
    """A 16 MiB block of 2 M one-character pairs: qorv info took 19 and --json 55 bytes per block
    byte (3,605 MB for 64 MiB); now both stay within 8 (the block, and 4 bytes per pair)."""
    import subprocess
    import sys
    import textwrap

    pairs = (16 << 20) // 8
    path = tmp_path / "text.qor2"
    path.write_bytes(text_block_file(plain, pairs))
    script = textwrap.dedent(f"""
        import contextlib, resource, sys
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
        from qorv import cli
        if sys.argv[1] == "run":
            with open("/dev/null", "w") as out, contextlib.redirect_stdout(out):
                assert cli.main(["info", {str(path)!r}] + (["--json"] if {json_output} else [])) == 0
        print(next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmHWM")))
    """)
    peaks = [int(subprocess.run([sys.executable, "-c", script, mode], capture_output=True, text=True, timeout=300,
                                check=True).stdout) for mode in ("base", "run")]
    assert peaks[1] - peaks[0] < 8 * (16 << 20), f"grew by {peaks[1] - peaks[0]:,} bytes"
