"""The package's exception for each kind of failure the native core reports, on every
entry point that runs native code, the kind the private module gives real failures, and
the one message of a region outside the image."""

import numpy as np
import pytest
from PIL import Image

import _qorv_decode
import qorv
from package_images import grey8
from qorv.numcodecs import Qorv

# Each kind the private module reports, and the package's class for it.
KINDS = [
    ("corrupt_data", qorv.DamagedDataError),
    ("resource_limit", qorv.ResourceLimitError),
    ("system_failure", qorv.ResourceLimitError),
    ("cancelled", qorv.CancelledError),
    ("invalid_argument", ValueError),
    ("internal", RuntimeError),
]


def _image() -> np.ndarray:
    return np.ascontiguousarray(grey8()[:40, :48])


@pytest.fixture(scope="module")
def stored(tmp_path_factory):
    path = tmp_path_factory.mktemp("kinds") / "grey.qor2"
    data = qorv.encode(_image(), tile_size=16)
    path.write_bytes(data)
    return path, data


def _pillow_load(path):
    with Image.open(path) as image:
        image.load()


# Entry points that decode (or check) tiles, each given (path, container bytes).
READERS = {
    "decode": lambda path, data: qorv.decode(data),
    "decode roi": lambda path, data: qorv.decode(data, roi=(16, 16, 8, 8)),
    "read": lambda path, data: qorv.read(path),
    "open window": lambda path, data: qorv.open(path)[3:20, 5:30],
    "chunk codec decode": lambda path, data: Qorv().decode(data),
    "Pillow load": lambda path, data: _pillow_load(path),
}


def _write_with_writer(path):
    image = _image()
    with qorv.Writer(path, image.shape, image.dtype, tile_size=16) as writer:
        writer.write(image)


# Entry points that encode, each given a directory to write in.
WRITERS = {
    "encode": lambda folder: qorv.encode(_image()),
    "write": lambda folder: qorv.write(folder / "out.qor2", _image()),
    "Writer": lambda folder: _write_with_writer(folder / "strips.qor2"),
    "chunk codec encode": lambda folder: Qorv().encode(_image()),
}


def _failing(kind, tile=False):
    """A native function that fails as the core does with ``kind``."""

    def fail(*args, **kwargs):
        error = (_qorv_decode.TileDamageError if tile else _qorv_decode.NativeError)("native message")
        error.kind = kind
        if tile:
            error.tile, error.x, error.y, error.width, error.height, error.mode = 3, 16, 0, 16, 16, 1
        raise error

    return fail


@pytest.mark.parametrize(("kind", "expected"), KINDS)
@pytest.mark.parametrize("entry", READERS)
def test_each_kind_has_its_class_on_every_read(monkeypatch, stored, entry, kind, expected):
    monkeypatch.setattr(_qorv_decode, "decode_image", _failing(kind))
    with pytest.raises(expected) as raised:
        READERS[entry](*stored)
    assert not isinstance(raised.value, _qorv_decode.NativeError)  # never the private class
    if expected is not qorv.ResourceLimitError:  # whose message is the package's own
        assert "native message" in str(raised.value)


@pytest.mark.parametrize(("kind", "expected"), KINDS)
@pytest.mark.parametrize("entry", WRITERS)
def test_each_kind_has_its_class_on_every_write(monkeypatch, tmp_path, entry, kind, expected):
    monkeypatch.setattr(_qorv_decode, "encode", _failing(kind))
    with pytest.raises(expected) as raised:
        WRITERS[entry](tmp_path)
    assert not isinstance(raised.value, _qorv_decode.NativeError)


@pytest.mark.parametrize("entry", READERS)
def test_a_damaged_tile_is_named_on_every_read(monkeypatch, stored, entry):
    monkeypatch.setattr(_qorv_decode, "decode_image", _failing("corrupt_data", tile=True))
    with pytest.raises(qorv.DamagedDataError, match="tile .* is damaged") as raised:
        READERS[entry](*stored)
    assert raised.value.tile is not None


def _damaged(data: bytes) -> bytes:
    """The container with the last byte of its last tile's payload flipped."""
    info = qorv.info(data)
    last = max(info.tiles, key=lambda tile: tile.offset)
    damaged = bytearray(data)
    damaged[last.offset + last.stored_size - 1] ^= 0xFF
    return bytes(damaged)


def test_real_failures_carry_their_kind(stored):
    _, data = stored
    with pytest.raises(_qorv_decode.TileDamageError) as damaged:
        _qorv_decode.decode_image(_damaged(data))
    assert damaged.value.kind == "corrupt_data"
    with pytest.raises(_qorv_decode.NativeError) as truncated:
        _qorv_decode.decode_image(data[:40])
    assert (type(truncated.value), truncated.value.kind) == (_qorv_decode.NativeError, "corrupt_data")
    token = qorv.OperationToken()
    token.cancel()
    with pytest.raises(_qorv_decode.NativeError) as cancelled:
        _qorv_decode.decode_image(data, token=token)
    assert cancelled.value.kind == "cancelled"
    image = _image()
    with pytest.raises(_qorv_decode.NativeError) as refused:
        _qorv_decode.encode(image, 48, 40, 1, 8, tile_size=7)
    assert refused.value.kind == "invalid_argument"


# Each entry point's read of the region (x, y, width, height) of the stored image.
REGION_READS = {
    "decode": lambda path, data, roi: qorv.decode(data, roi=roi),
    "read": lambda path, data, roi: qorv.read(path, roi=roi),
    "open": lambda path, data, roi: qorv.open(path).read(roi),
}


@pytest.mark.parametrize("roi", [(40, 0, 9, 8), (0, 38, 8, 3), (0, 0, 0, 8)])
def test_a_region_outside_the_image_has_one_message_on_every_read(stored, roi):
    messages = set()
    for read in REGION_READS.values():
        with pytest.raises(ValueError, match="does not lie within the 48 x 40 image") as raised:
            read(*stored, roi)
        assert not isinstance(raised.value, qorv.QorvError)
        messages.add(str(raised.value))
    assert len(messages) == 1
