"""qorv_v2_cpp.crc32 over every kind of byte buffer, against zlib."""

import array
import zlib

import numpy as np
import pytest

import qorv_v2_cpp as q


@pytest.mark.parametrize(
    "make",
    [bytes, bytearray, lambda b: memoryview(bytes(b)), lambda b: np.frombuffer(bytes(b), dtype=np.uint8)],
    ids=["bytes", "bytearray", "memoryview", "numpy"],
)
def test_crc32_of_byte_buffers(make):
    assert q.crc32(make(b"123456789")) == 0xCBF43926 == 3421780262
    assert q.crc32(make(b"")) == 0
    data = bytes(range(256)) * 3
    assert q.crc32(make(data)) == zlib.crc32(data)


def test_crc32_covers_every_byte_of_wide_items():
    values = np.arange(1000, dtype=np.uint16)
    assert q.crc32(values) == zlib.crc32(values.tobytes())
    assert q.crc32(array.array("I", [1, 2, 3])) == zlib.crc32(array.array("I", [1, 2, 3]).tobytes())


def test_crc32_refuses_non_contiguous():
    strided = np.arange(20, dtype=np.uint8)[::2]
    with pytest.raises(ValueError, match="contiguous"):
        q.crc32(strided)


def test_crc32_is_positional_only():
    with pytest.raises(TypeError):
        q.crc32(data=b"abc")
    with pytest.raises(TypeError):
        q.crc32("text")
