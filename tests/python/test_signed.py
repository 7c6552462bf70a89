"""Signed samples and the records through the package's public entries: every entry
gives back the caller's values and dtype, writes the bytes ``qorv.encode`` writes, and
reads a container whose records are gone as the plain image with a warning."""

import io
import warnings
import zlib

import numpy as np
import pytest

import qorv
import qorv_v2_cpp
from qorv import _records

numcodecs = pytest.importorskip("numcodecs")
zarr = pytest.importorskip("zarr")
da = pytest.importorskip("dask.array")
qorv_dask = pytest.importorskip("qorv.dask")

from qorv.numcodecs import Qorv  # noqa: E402
from qorv.zarr import QorvCodec  # noqa: E402

TILE = 64
DTYPES = ["uint8", "uint16", "int8", "int16", ">i2", "<i2"]


def image_of(dtype):
    """130 x 70 samples over the dtype's whole range, both extremes included; three
    tile rows and two tile columns at TILE."""
    dtype = np.dtype(dtype)
    limits = np.iinfo(dtype)
    values = np.random.default_rng(25).integers(limits.min, limits.max, (130, 70), endpoint=True)
    values[0, :4] = [limits.min, limits.max, 0, -1 if dtype.kind == "i" else 1]
    return values.astype(dtype)


# Each entry stores ``image`` and reads it back: (what it read, what it should have
# read, the bytes it stored for the whole image or None).


def through_encode(image, tmp_path):
    data = qorv.encode(image, tile_size=TILE)
    return qorv.decode(data), image, data


def through_write_read(image, tmp_path):
    path = tmp_path / "image.qor2"
    qorv.write(path, image, tile_size=TILE)
    return qorv.read(path), image, path.read_bytes()


def through_open_slice(image, tmp_path):
    data = qorv.encode(image, tile_size=TILE)
    with qorv.open(io.BytesIO(data)) as opened:
        assert opened.dtype == image.dtype.newbyteorder("=")
        return opened[5:129:3, 69:0:-2], image[5:129:3, 69:0:-2], None


def through_writer(image, tmp_path):
    path = tmp_path / "image.qor2"
    with qorv.Writer(path, image.shape, image.dtype, tile_size=TILE) as writer:
        writer.write(image[:50])
        writer.write(image[50:])
    return qorv.read(path), image, path.read_bytes()


def through_numcodecs(image, tmp_path):
    codec = numcodecs.get_codec({"id": "qorv", "tile_size": TILE, "dtype": image.dtype.str})
    data = codec.encode(image)
    decoded = codec.decode(data)
    assert decoded.dtype == image.dtype
    return decoded, image, data


def through_zarr(zarr_format):
    def entry(image, tmp_path):
        path = tmp_path / "image.zarr"
        if zarr_format == 3:
            codecs = dict(serializer=QorvCodec(tile_size=TILE), compressors=None)
        else:
            codecs = dict(compressors=Qorv(tile_size=TILE, dtype=image.dtype.str), filters=None)
        array = zarr.create_array(
            str(path), shape=image.shape, chunks=image.shape, dtype=image.dtype, zarr_format=zarr_format, **codecs
        )
        array[:] = image
        reopened = zarr.open_array(str(path), mode="r")
        decoded = reopened[:]
        assert decoded.dtype == reopened.dtype  # zarr 3 keeps the values, in native order
        chunk = path / ("c/0/0" if zarr_format == 3 else "0.0")
        return decoded, image, chunk.read_bytes()

    return entry


def through_dask(image, tmp_path):
    path = tmp_path / "image.qor2"
    qorv_dask.imwrite(da.from_array(image, chunks=(40, 70)), path, tile_size=TILE, strip_height=TILE)
    return qorv_dask.imread(path, chunks=(TILE, TILE)).compute(), image, path.read_bytes()


ENTRIES = {
    "encode/decode": through_encode,
    "write/read": through_write_read,
    "open slice": through_open_slice,
    "Writer": through_writer,
    "numcodecs": through_numcodecs,
    "zarr 2": through_zarr(2),
    "zarr 3": through_zarr(3),
    "dask": through_dask,
}


@pytest.mark.parametrize("entry", ENTRIES.values(), ids=ENTRIES.keys())
@pytest.mark.parametrize("dtype", DTYPES)
def test_every_entry_gives_back_the_values_and_dtype_and_writes_what_encode_writes(entry, dtype, tmp_path):
    image = image_of(dtype)
    with warnings.catch_warnings():
        warnings.simplefilter("error", qorv.RecordsWarning)
        decoded, expected, stored = entry(image, tmp_path)
    assert (decoded.dtype.kind, decoded.dtype.itemsize) == (image.dtype.kind, image.dtype.itemsize)
    np.testing.assert_array_equal(decoded, expected)
    if stored is not None:
        assert stored == qorv.encode(image, tile_size=TILE)


@pytest.mark.parametrize("dtype", DTYPES)
def test_only_signed_containers_carry_records(dtype):
    image = image_of(dtype)
    data = qorv.encode(image)
    info = qorv.info(data)
    signed = image.dtype.kind == "i"
    assert bool(data[5] & _records.FLAG_RECORDS) == signed
    assert data.endswith(_records.TRAILER_MAGIC) == signed
    assert info.records == qorv.Records(signed=signed)
    assert (info.signed, info.dtype) == (signed, image.dtype.newbyteorder("="))
    # The specified decoder reads the stored (offset) samples of the same image.
    stored = qorv_v2_cpp.decode_image(data)["pixels"]
    unsigned = _records.to_stored(image, 8 * image.dtype.itemsize) if signed else image.astype(info.dtype)
    assert stored == unsigned.astype(unsigned.dtype.newbyteorder("<")).tobytes()


def test_signed_10_bit_samples_and_lossy_encodes_keep_their_sign():
    image = np.array([[-512, 511, 0, -1] * 8] * 20, np.int16)
    data = qorv.encode(image, bit_depth=10)
    assert qorv.info(data).bit_depth == 10
    np.testing.assert_array_equal(qorv.decode(data), image)
    with pytest.raises(ValueError, match="-512..511"):
        qorv.encode(image * 2, bit_depth=10)
    ramp = np.linspace(-30000, 30000, 64 * 64).reshape(64, 64).astype(np.int16)
    lossy = qorv.decode(qorv.encode(ramp, lossless=False, quality=8))
    assert lossy.dtype == np.int16
    assert qorv.compare(ramp, lossy).maximum_error < 300


FLOAT_REFUSALS = {
    "encode": lambda image, tmp_path: qorv.encode(image),
    "Writer": lambda image, tmp_path: qorv.Writer(tmp_path / "f.qor2", image.shape, image.dtype),
    "numcodecs": lambda image, tmp_path: Qorv().encode(image),
    "zarr 3": lambda image, tmp_path: zarr.create_array(
        str(tmp_path / "f.zarr"), shape=image.shape, dtype=image.dtype, serializer=QorvCodec(), compressors=None
    ),
    "dask": lambda image, tmp_path: qorv_dask.imwrite(da.from_array(image), tmp_path / "f.qor2"),
}


@pytest.mark.parametrize("refuse", FLOAT_REFUSALS.values(), ids=FLOAT_REFUSALS.keys())
@pytest.mark.parametrize("dtype", ["float16", "float32", "float64"])
def test_floats_are_refused_with_what_to_do(refuse, dtype, tmp_path):
    with pytest.raises(TypeError, match=rf"not floating-point ones \({dtype}\): scale them to integers .* or store"):
        refuse(np.zeros((8, 8), dtype), tmp_path)
    assert not [path for path in tmp_path.rglob("*") if path.is_file()]  # nothing written


def records_gone(data):
    return qorv_v2_cpp.rewrite_metadata(data, b"")  # the specified rewrite keeps no bytes past the payloads


def records_damaged(data):
    damaged = bytearray(data)
    damaged[-_records.TRAILER.size - 3] ^= 0xFF  # inside the block: its checksum fails
    return bytes(damaged)


READERS = {
    "decode": lambda data: qorv.decode(data),
    "read": lambda data: qorv.read(io.BytesIO(data)),
    "open": lambda data: qorv.open(data)[:, :],
    "numcodecs": lambda data: Qorv().decode(data),
}


@pytest.mark.parametrize("read", READERS.values(), ids=READERS.keys())
@pytest.mark.parametrize("harm, message", [(records_gone, "records are gone"), (records_damaged, "checksum mismatch")])
def test_records_gone_or_damaged_read_as_the_plain_image_with_a_warning(read, harm, message):
    image = image_of("int16")
    data = harm(qorv.encode(image))
    with pytest.warns(qorv.RecordsWarning, match=message):
        pixels = read(data)
    np.testing.assert_array_equal(pixels, _records.to_stored(image, 16))
    with pytest.warns(qorv.RecordsWarning, match=message):
        assert qorv.info(data).records == qorv.Records()
    # A codec that expects signed chunks refuses them rather than reinterpreting.
    with pytest.warns(qorv.RecordsWarning), pytest.raises(qorv.DamagedDataError, match="unsigned samples"):
        Qorv(dtype="int16").decode(data)


def test_a_record_that_must_be_understood_is_refused_by_every_entry():
    plain = qorv.encode(image_of("uint8"))
    block = _records.BLOCK_HEADER.pack(_records.BLOCK_MAGIC, 1, 1) + _records.RECORD_HEADER.pack(0x8123, 0)
    trailer = _records.TRAILER.pack(len(block), zlib.crc32(block), _records.TRAILER_MAGIC)
    data = plain[:5] + bytes([plain[5] | _records.FLAG_RECORDS]) + plain[6:] + block + trailer
    for read in (*READERS.values(), qorv.info):
        with pytest.raises(qorv.DamagedDataError, match="0x8123 must be understood"):
            read(data)


class CountingFile(io.BytesIO):
    """Records the (offset, length) of every read."""

    def __init__(self, data):
        super().__init__(data)
        self.reads = []

    def readinto(self, buffer):
        self.reads.append((self.tell(), len(buffer)))
        return super().readinto(buffer)


def test_the_records_cost_two_reads_once_and_lazy_reads_never_return_to_them():
    image = image_of("int16")
    data = qorv.encode(image, tile_size=TILE)
    block_start = _records.locate(data).container_size
    file = CountingFile(data)
    with qorv.open(file) as opened:
        at_open = [read for read in file.reads if read[0] >= block_start]
        assert at_open == [(len(data) - 16, 16), (block_start, len(data) - 16 - block_start)]
        file.reads.clear()
        np.testing.assert_array_equal(opened[100:, 10:20], image[100:, 10:20])
        np.testing.assert_array_equal(opened.read(), image)
        assert file.reads and all(offset + length <= block_start for offset, length in file.reads)
    file.reads.clear()
    qorv.info(file)
    assert sum(offset >= block_start for offset, _length in file.reads) == 2
