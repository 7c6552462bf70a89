import collections
import random
import struct
import zlib

import numpy as np
import pytest
from skimage import data as skdata

import qorv_v2_cpp as q

HEADER = 26
ENTRY = 32
PARSER_MESSAGES = {
    "not a supported QOR2 container",
    "invalid QOR2 properties",
    "truncated QOR2 index",
    "QOR2 tile count mismatch",
    "invalid QOR2 tile entry",
}


def raw_tiles(image, tile_size):
    """Tile tuples cutting an (h, w[, c]) uint8 image on the grid, payloads raw."""
    height, width = image.shape[:2]
    tiles = []
    for y in range(0, height, tile_size):
        for x in range(0, width, tile_size):
            payload = np.ascontiguousarray(image[y : y + tile_size, x : x + tile_size]).tobytes()
            h, w = image[y : y + tile_size, x : x + tile_size].shape[:2]
            tiles.append((x, y, w, h, 0, 0, 1, len(payload), payload))
    return tiles


def container_of(image, tile_size, metadata=b""):
    channels = 1 if image.ndim == 2 else image.shape[2]
    height, width = image.shape[:2]
    return q.write_container(1, 8, channels, width, height, tile_size, metadata, raw_tiles(image, tile_size))


@pytest.fixture(scope="module")
def camera_container():
    # 300 x 200 crop: a full tile and a 44-wide edge tile at tile size 256.
    return container_of(skdata.camera()[:200, :300], 256, b"camera crop")


@pytest.fixture(scope="module")
def astronaut_container():
    return container_of(skdata.astronaut()[:100, :120], 32, b"astronaut")


def entry_position(container, index):
    metadata_size = struct.unpack_from("<I", container, 18)[0]
    return HEADER + metadata_size + index * ENTRY


# ---- write_container --------------------------------------------------------


def test_single_tile_as_list_or_tuple():
    payload = bytes(range(256))
    fields = [0, 0, 16, 16, 0, 0, 1, 256, payload]
    from_list = q.write_container(0, 8, 1, 16, 16, 16, b"", [fields])
    from_tuple = q.write_container(0, 8, 1, 16, 16, 16, b"", [tuple(fields)])
    assert from_list == from_tuple
    assert len(from_list) == 26 + 32 + 256
    info = q.inspect_container(from_list)
    assert info["entries"] == [(0, 0, 16, 16, 0, 0, 1, 0, 58, 256, 256, zlib.crc32(payload))]
    with pytest.raises(ValueError, match="^tile tuple must contain nine fields$"):
        q.write_container(0, 8, 1, 16, 16, 16, b"", [fields[:8]])


Point = collections.namedtuple("Point", "x y w h mode entropy layers raw payload")


@pytest.mark.parametrize(
    "make_item",
    [
        tuple,
        list,
        lambda f: iter(f),
        lambda f: (v for v in f),
        lambda f: Point(*f),
        lambda f: f[:8] + [bytearray(f[8])],
        lambda f: f[:8] + [f[8].decode("latin-1").encode("utf-8").decode("utf-8")],
    ],
    ids=["tuple", "list", "iterator", "generator", "namedtuple", "bytearray_payload", "str_payload"],
)
def test_tile_items_accept_any_iterable(make_item):
    fields = [0, 0, 16, 16, 2, 1, 1, 9, b"payload"]
    expected = q.write_container(0, 8, 1, 16, 16, 16, b"", [tuple(fields)])
    assert q.write_container(0, 8, 1, 16, 16, 16, b"", [make_item(fields)]) == expected


def test_str_payload_is_utf8():
    container = q.write_container(0, 8, 1, 16, 16, 16, b"", [(0, 0, 16, 16, 0, 0, 1, 0, "é€")])
    entry = q.inspect_container(container)["entries"][0]
    assert entry[9] == len("é€".encode()) == 5
    assert container[entry[8] :] == "é€".encode()


GOOD = (0, 0, 16, 16, 0, 0, 1, 256, b"x")


@pytest.mark.parametrize(
    "item, error",
    [
        (5, TypeError),  # not iterable
        (None, TypeError),
        (GOOD + (0,), ValueError),
        ((), ValueError),
        ((65536,) + GOOD[1:], RuntimeError),
        (GOOD[:1] + (-1,) + GOOD[2:], RuntimeError),
        (GOOD[:4] + (256,) + GOOD[5:], RuntimeError),
        (GOOD[:6] + (1.0,) + GOOD[7:], RuntimeError),
        (GOOD[:7] + (2**32,) + GOOD[8:], RuntimeError),
        (GOOD[:8] + (17,), RuntimeError),
        (GOOD[:8] + (memoryview(b"x"),), RuntimeError),
    ],
    ids=["int", "none", "ten", "empty", "x_65536", "y_negative", "mode_256", "layers_float", "raw_2_32",
         "payload_int", "payload_memoryview"],
)
def test_bad_tile_items(item, error):
    with pytest.raises(error):
        q.write_container(0, 8, 1, 16, 16, 16, b"", [GOOD, item])


def test_iterator_error_propagates():
    def broken():
        yield 0
        raise KeyError("from the iterable")

    with pytest.raises(KeyError, match="from the iterable"):
        q.write_container(0, 8, 1, 16, 16, 16, b"", [broken()])


def test_tiles_list_changed_during_conversion():
    tiles = []

    class Shrinking:
        def __iter__(self):
            tiles.clear()
            return iter(GOOD)

    tiles.extend([Shrinking(), GOOD, GOOD])
    container = q.write_container(0, 8, 1, 16, 16, 16, b"", tiles)
    # The items present when the call began are written, however the list changed.
    assert struct.unpack_from("<I", container, 22)[0] == 3
    assert tiles == []


@pytest.mark.parametrize(
    "args",
    [
        (0, 8, 1, 0, 16, 16),
        (0, 8, 1, 16, 0, 16),
        (0, 8, 0, 16, 16, 16),
        (0, 8, 17, 16, 16, 16),
        (0, 9, 1, 16, 16, 16),
        (0, 8, 1, 16, 16, 15),
        (0, 8, 1, 16, 16, 257),
    ],
)
def test_writer_refuses_bad_properties(args):
    with pytest.raises(ValueError, match="^invalid QOR2 container$"):
        q.write_container(*args, b"", [GOOD])


def test_writer_refuses_oversized_metadata():
    with pytest.raises(ValueError, match="^invalid QOR2 container$"):
        q.write_container(0, 8, 1, 16, 16, 16, b"m" * (16777216 + 1), [GOOD])


def test_argument_conventions(camera_container):
    with pytest.raises(TypeError):
        q.write_container(0, 8, 1, 16, 16, 16, metadata=b"", tiles=[GOOD])
    with pytest.raises(TypeError):
        q.write_container(0, 8, 1, 16, 16, 16, bytearray(), [GOOD])
    with pytest.raises(TypeError):
        q.write_container(0, 8, 1, 16, 16, 16, b"", (GOOD,))
    with pytest.raises(TypeError):
        q.inspect_container(data=camera_container)
    with pytest.raises(TypeError):
        q.rewrite_metadata(camera_container, bytearray(b"m"))
    assert q.rewrite_metadata(metadata=b"m", data=camera_container) == q.rewrite_metadata(camera_container, b"m")


# ---- inspect_container --------------------------------------------------------


def test_camera_round_trip(camera_container):
    image = skdata.camera()[:200, :300]
    info = q.inspect_container(camera_container)
    assert list(info) == ["flags", "bit_depth", "channels", "width", "height", "tile_size", "metadata", "entries"]
    assert [info[k] for k in list(info)[:7]] == [1, 8, 1, 300, 200, 256, b"camera crop"]
    entries = info["entries"]
    assert [e[:8] for e in entries] == [(0, 0, 256, 200, 0, 0, 1, 0), (256, 0, 44, 200, 0, 0, 1, 0)]
    data_start = 26 + len(b"camera crop") + 2 * 32
    assert entries[0][8] == data_start
    assert entries[1][8] == data_start + 256 * 200
    rebuilt = np.zeros_like(image)
    for x, y, w, h, *_, offset, size, raw_size, checksum in entries:
        payload = camera_container[offset : offset + size]
        assert size == raw_size == w * h
        assert zlib.crc32(payload) == checksum
        rebuilt[y : y + h, x : x + w] = np.frombuffer(payload, np.uint8).reshape(h, w)
    np.testing.assert_array_equal(rebuilt, image)


def test_entries_in_any_order(camera_container):
    image = skdata.camera()[:200, :300]
    reordered = q.write_container(1, 8, 1, 300, 200, 256, b"", raw_tiles(image, 256)[::-1])
    assert [e[:2] for e in q.inspect_container(reordered)["entries"]] == [(256, 0), (0, 0)]


@pytest.mark.parametrize(
    "make",
    [bytes, bytearray, memoryview, lambda b: np.frombuffer(b, np.uint8)],
    ids=["bytes", "bytearray", "memoryview", "numpy"],
)
def test_byte_buffers_accepted(camera_container, make):
    assert q.inspect_container(make(camera_container)) == q.inspect_container(camera_container)
    assert q.rewrite_metadata(make(camera_container), b"") == q.rewrite_metadata(camera_container, b"")


@pytest.mark.parametrize(
    "make",
    [
        lambda b: np.frombuffer(b, np.uint8)[::2],
        lambda b: np.frombuffer(b[: len(b) // 2 * 2], np.uint16),
        lambda b: np.frombuffer(b[: len(b) // 2 * 2], np.uint8).reshape(2, -1),
    ],
    ids=["strided", "uint16", "two_dimensional"],
)
def test_non_byte_buffers_refused(camera_container, make):
    for call in (q.inspect_container, lambda d: q.rewrite_metadata(d, b"")):
        with pytest.raises(ValueError, match="^QOR2 data must be a contiguous byte buffer$"):
            call(make(camera_container))


def damaged(container, kind):
    data = bytearray(container)
    if kind == "four_bytes":
        return b"QOR2"
    if kind == "truncated_index":
        return bytes(data[:40])
    if kind == "count":
        struct.pack_into("<I", data, 22, 3)
        return bytes(data)
    if kind == "layers":
        data[entry_position(container, 1) + 10] = 2
        return bytes(data)
    if kind == "offset_near_2_64":
        struct.pack_into("<Q", data, entry_position(container, 0) + 12, 2**64 - 8)
        return bytes(data)
    raise AssertionError(kind)


@pytest.mark.parametrize(
    "kind, message",
    [
        ("four_bytes", "not a supported QOR2 container"),
        ("truncated_index", "truncated QOR2 index"),
        ("count", "QOR2 tile count mismatch"),
        ("layers", "invalid QOR2 tile entry"),
        ("offset_near_2_64", "invalid QOR2 tile entry"),
    ],
)
def test_two_failure_styles(camera_container, kind, message):
    bad = damaged(camera_container, kind)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        q.inspect_container(bad)
    with pytest.raises(ValueError, match=f"^{message}$"):
        q.rewrite_metadata(bad, b"")


# ---- rewrite_metadata ---------------------------------------------------------


@pytest.mark.parametrize("metadata", [b"", b"new", b"\x00" * 1000])
def test_rewrite_changes_only_metadata(astronaut_container, metadata):
    before = q.inspect_container(astronaut_container)
    rewritten = q.rewrite_metadata(astronaut_container, metadata)
    after = q.inspect_container(rewritten)
    assert after["metadata"] == metadata
    assert len(rewritten) == len(astronaut_container) - len(before["metadata"]) + len(metadata)
    shift = len(metadata) - len(before["metadata"])
    for old, new in zip(before["entries"], after["entries"], strict=True):
        assert new[:8] == old[:8] and new[9:] == old[9:]
        assert new[8] == old[8] + shift
        assert rewritten[new[8] : new[8] + new[9]] == astronaut_container[old[8] : old[8] + old[9]]
    for key in ("flags", "bit_depth", "channels", "width", "height", "tile_size"):
        assert after[key] == before[key]


def test_rewrite_refuses_damaged_payload(astronaut_container):
    data = bytearray(astronaut_container)
    data[-1] ^= 0x01
    with pytest.raises(ValueError, match="^QORV v2 tile checksum mismatch$"):
        q.rewrite_metadata(bytes(data), b"")
    q.inspect_container(bytes(data))  # the parser leaves checksums to the decoder


def test_rewrite_refuses_oversized_metadata(astronaut_container):
    with pytest.raises(ValueError, match="^metadata is too large$"):
        q.rewrite_metadata(astronaut_container, b"m" * (16777216 + 1))


# ---- robustness -----------------------------------------------------------------


def test_damaged_containers_raise_only_the_stated_errors(astronaut_container):
    rng = random.Random(1234)
    original = astronaut_container
    boundary = [0, 1, 255, 2**16 - 1, 2**32 - 1, 2**64 - 1, len(original), len(original) - 1]
    outcomes = collections.Counter()
    for _ in range(3000):
        data = bytearray(original)
        for _ in range(rng.randint(1, 4)):
            where = rng.randrange(len(data))
            choice = rng.random()
            if choice < 0.2:
                del data[where:]
            elif choice < 0.6:
                data[where] = rng.randrange(256)
            else:
                value = rng.choice(boundary).to_bytes(8, "little")
                data[where : where + 8] = value[: len(data) - where]
            if not data:
                break
        data = bytes(data)
        try:
            info = q.inspect_container(data)
            outcomes["parsed"] += 1
            for entry in info["entries"]:
                assert entry[8] + entry[9] <= len(data)
        except RuntimeError as error:
            assert str(error) in PARSER_MESSAGES
            outcomes[str(error)] += 1
        try:
            q.rewrite_metadata(data, b"m")
        except ValueError as error:
            assert str(error) in PARSER_MESSAGES | {"QORV v2 tile checksum mismatch"}
    assert outcomes["parsed"] > 0 and len(outcomes) >= 4
