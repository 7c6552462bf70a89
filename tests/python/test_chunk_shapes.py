"""Chunks of any number of axes in the chunk codecs: leading axes of one plane dropped,
several planes stored as one frame of containers, the channel axis chosen by
``channel_axis``, chunks folded the way they were stored before frames still read, shapes
that cannot be stored refused when the array is made, and hostile frames refused before
anything is decoded."""

import struct
import zlib

import numpy as np
import pytest

numcodecs = pytest.importorskip("numcodecs")
zarr = pytest.importorskip("zarr")

import hostile  # noqa: E402
import qorv  # noqa: E402
from qorv._chunks import legacy_image, read_frame  # noqa: E402
from qorv._records import Records, attach  # noqa: E402
from qorv.errors import DamagedDataError, ResourceLimitError  # noqa: E402
from qorv.numcodecs import Qorv  # noqa: E402
from qorv.zarr import QorvCodec  # noqa: E402


def samples(shape, dtype="uint16"):
    """Distinct values that show any sample moved to another place."""
    values = np.arange(int(np.prod(shape)), dtype=np.int64) * 2654435761 % (256 if dtype == "uint8" else 65536)
    return values.astype(dtype).reshape(shape)


def make_array(tmp_path, kind, shape, dtype, channel_axis):
    """A one-chunk array of ``kind``: "zarr3" (QorvCodec) or "zarr2" (Qorv as compressor)."""
    options = dict(shape=shape, chunks=shape, dtype=dtype, fill_value=0)
    if kind == "zarr3":
        return zarr.create_array(str(tmp_path / "a.zarr"), serializer=QorvCodec(channel_axis=channel_axis),
                                 compressors=None, **options)
    codec = Qorv(channel_axis=channel_axis, shape=shape if channel_axis not in ("auto", None) else None)
    return zarr.create_array(str(tmp_path / "a.zarr"), compressors=codec, filters=None, zarr_format=2, **options)


def chunk_key(kind, ndim):
    """Where the first chunk of an array of ``kind`` is stored in its folder."""
    return "c/" + "/".join(["0"] * ndim) if kind == "zarr3" else ".".join(["0"] * ndim)


SHAPES = [
    # shape, dtype, channel_axis, the images stored (one container each)
    ((1, 512, 512, 3), "uint8", "auto", [(512, 512, 3)]),
    ((64, 64, 64), "uint16", "auto", [(64, 64)] * 64),
    ((2, 3, 32, 32), "uint16", 1, [(32, 32, 3)] * 2),
    ((3, 32, 32), "uint8", 0, [(32, 32, 3)]),
    ((32, 32, 3), "uint16", "auto", [(32, 32, 3)]),
    ((32, 32, 20), "uint8", "auto", [(32, 20)] * 32),
    ((32, 32, 3), "uint8", None, [(32, 3)] * 32),
    ((1, 1, 40, 24), "uint16", "auto", [(40, 24)]),
    ((2, 1, 3, 8, 12), "uint8", "auto", [(3, 8, 12)] * 2),
]
SHAPE_IDS = ["zyxc-one-plane", "zyx", "tcyx", "cyx", "yxc", "yx-wide-last", "yxc-as-planes", "two-ones", "5d"]


@pytest.mark.parametrize("shape, dtype, channel_axis, images", SHAPES, ids=SHAPE_IDS)
def test_every_chunk_shape_round_trips_in_every_codec(tmp_path, shape, dtype, channel_axis, images):
    chunk = samples(shape, dtype)
    for kind in ("zarr3", "zarr2"):
        array = make_array(tmp_path / kind, kind, shape, dtype, channel_axis)
        array[...] = chunk
        np.testing.assert_array_equal(zarr.open_array(str(tmp_path / kind / "a.zarr"), mode="r")[...], chunk)
        stored = (tmp_path / kind / "a.zarr" / chunk_key(kind, len(shape))).read_bytes()
        assert [qorv.info(bytes(plane)).shape for plane in read_frame(stored)] == images
    codec = Qorv(channel_axis=channel_axis, shape=shape)
    stored = codec.encode(chunk)
    np.testing.assert_array_equal(codec.decode(stored), chunk)
    out = np.empty_like(chunk)
    np.testing.assert_array_equal(codec.decode(stored, out=out), chunk)
    if channel_axis in ("auto", None):  # planes in C order: no shape needed to give the samples back
        np.testing.assert_array_equal(Qorv(channel_axis=channel_axis).decode(stored).reshape(shape), chunk)


def test_each_plane_is_the_file_qorv_encode_writes():
    chunk = samples((3, 2, 40, 24, 3), "uint8")
    planes = read_frame(Qorv(preset="Fast", tile_size=16).encode(chunk))
    assert [bytes(plane) for plane in planes] == [qorv.encode(p, preset="Fast", tile_size=16)
                                                   for p in chunk.reshape(6, 40, 24, 3)]
    # Channels first (T, C, Y, X): each plane is the (Y, X, C) image of its channels.
    chunk = samples((2, 3, 40, 24), "uint8")
    planes = read_frame(Qorv(channel_axis=1, shape=chunk.shape).encode(chunk))
    assert [bytes(plane) for plane in planes] == [qorv.encode(p.transpose(1, 2, 0)) for p in chunk]


@pytest.mark.parametrize("shape, channel_axis", [((4, 30, 20), "auto"), ((2, 3, 10, 12), 1), ((3, 20, 20), 0),
                                                 ((30, 20, 3), None), ((300,), "auto")])
def test_chunks_folded_before_frames_still_read(tmp_path, shape, channel_axis):
    """One container of (product of the leading axes, last axis), as the codecs wrote
    every chunk other than (Y, X) and (Y, X, C <= 16) before frames."""
    chunk = samples(shape)
    height, width, channels = legacy_image(shape)
    folded = qorv.encode(chunk.reshape((height, width, channels) if channels > 1 else (height, width)))
    np.testing.assert_array_equal(Qorv(channel_axis=channel_axis, shape=shape).decode(folded), chunk)
    for kind in ("zarr3", "zarr2"):
        make_array(tmp_path / kind, kind, shape, "uint16", channel_axis)
        path = tmp_path / kind / "a.zarr" / chunk_key(kind, len(shape))
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(folded)
        path = tmp_path / kind / "a.zarr"
        np.testing.assert_array_equal(zarr.open_array(str(path), mode="r")[...], chunk)


@pytest.mark.parametrize("channel_axis", [None, 0, -2, "auto"])
def test_channel_axis_round_trips_through_the_codec_configuration(tmp_path, channel_axis):
    """The default is left out, so arrays of the default layout keep the metadata they had."""
    config = Qorv(channel_axis=channel_axis, shape=(3, 8, 8)).get_config()
    assert numcodecs.get_codec(config).channel_axis == channel_axis
    description = QorvCodec(channel_axis=channel_axis).to_dict()
    assert QorvCodec.from_dict(description).channel_axis == channel_axis
    assert ("channel_axis" in config) == ("channel_axis" in description["configuration"]) == (channel_axis != "auto")
    array = make_array(tmp_path, "zarr3", (3, 8, 8), "uint8", channel_axis)
    chunk = samples((3, 8, 8), "uint8")
    array[...] = chunk
    reopened = zarr.open_array(str(tmp_path / "a.zarr"), mode="r")
    assert reopened.serializer.channel_axis == channel_axis
    np.testing.assert_array_equal(reopened[...], chunk)


@pytest.mark.parametrize(
    "shape, channel_axis, message",
    [
        ((300, 300, 20), -1, r"\(300, 300, 20\) have 20 samples on their channel axis 2.*channel_axis=None"),
        ((4, 70000, 8), None, r"\(4, 70000, 8\) is stored as images of 70000 x 8 pixels.*choose smaller chunks"),
        ((17, 64, 64), 0, r"17 samples on their channel axis 0.*at most 16 channels"),
        ((64, 64), 2, r"channel_axis 2 is not an axis of chunks of shape \(64, 64\)"),
    ],
    ids=["too-many-channels", "side", "channels-first", "no-such-axis"],
)
def test_shapes_that_cannot_be_stored_are_refused_early(tmp_path, shape, channel_axis, message):
    """When the zarr 3 array is made (its inner chunks too, when sharded); at the first
    write of a zarr 2 array; when a numcodecs codec with the chunks' shape is made."""
    with pytest.raises(ValueError, match=message):
        zarr.create_array(str(tmp_path / "a.zarr"), shape=shape, chunks=shape, dtype="uint8",
                          serializer=QorvCodec(channel_axis=channel_axis), compressors=None)
    assert not (tmp_path / "a.zarr" / "zarr.json").exists()
    with pytest.raises(ValueError, match=message):  # the inner chunks of a sharded array
        zarr.create_array(str(tmp_path / "s.zarr"), shape=(2 * shape[0], *shape[1:]), chunks=shape,
                          shards=(2 * shape[0], *shape[1:]), dtype="uint8",
                          serializer=QorvCodec(channel_axis=channel_axis), compressors=None)
    with pytest.raises(ValueError, match=message):
        Qorv(channel_axis=channel_axis, shape=shape)
    array = zarr.create_array(str(tmp_path / "b.zarr"), shape=shape, chunks=shape, dtype="uint8",
                              compressors=Qorv(channel_axis=-1 if channel_axis == -1 else None), filters=None,
                              zarr_format=2)
    if channel_axis in (-1, None):
        with pytest.raises(ValueError, match=message):
            array[(0,) * len(shape)] = 1


@pytest.mark.parametrize(
    "value, message",
    [("last", "channel_axis must be 'auto', None or an axis number"), (1.0, "channel_axis must be"),
     (True, "channel_axis must be")],
)
def test_bad_channel_axis_values_are_refused(value, message):
    with pytest.raises(ValueError, match=message):
        QorvCodec(channel_axis=value)
    with pytest.raises(ValueError, match=message):
        Qorv(channel_axis=value)


def test_an_axis_that_must_be_put_back_needs_the_shape():
    with pytest.raises(ValueError, match=r"channel_axis=0 needs the chunks' shape.*Qorv\(channel_axis=0, shape=...\)"):
        Qorv(channel_axis=0)


# Hostile frames: a valid frame of three 8 x 20 planes, then altered.
SHAPE = (3, 8, 20)
HEAD = struct.Struct("<4sBBHI")


def frame(containers, *, count=None, lengths=None, version=1, flags=0, reserved=0, checksum=None):
    head = HEAD.pack(b"QORS", version, flags, reserved, len(containers) if count is None else count)
    head += b"".join(struct.pack("<I", n) for n in (lengths or [len(c) for c in containers]))
    crc = zlib.crc32(head) if checksum is None else checksum
    return head + struct.pack("<I", crc) + b"".join(containers)


def planes(shape=(8, 20), n=3):
    return [qorv.encode(samples(shape, "uint8") + i) for i in range(n)]


def signed_plane():
    return qorv.encode(np.resize(np.array([52, -57, 23, -125], np.int8), (8, 20)))


HOSTILE = [
    ("truncated-head", b"QORS\x01\x00", DamagedDataError, "frame is truncated"),
    ("version", frame(planes(), version=2), DamagedDataError, "version 2"),
    ("flags", frame(planes(), flags=1), DamagedDataError, "sets flags 1"),
    ("checksum", frame(planes(), checksum=0), DamagedDataError, "checksum does not match"),
    ("count-zero", frame([], count=0), DamagedDataError, "claims 0 planes"),
    ("count-one", frame(planes(n=1)), DamagedDataError, "claims 1 planes"),
    ("count-huge", frame(planes(), count=2**32 - 1, lengths=[1, 2, 3]), DamagedDataError, "claims 4,294,967,295"),
    ("count-not-expected", frame(planes(n=2)), DamagedDataError, "holds 2 planes, not the expected chunk's 3"),
    ("lengths-short", frame(planes(), lengths=[10, 10, 10]), DamagedDataError, "not the 30 its lengths add up to"),
    ("lengths-long", frame(planes(), lengths=[2**32 - 1] * 3), DamagedDataError, "add up to"),
    ("lengths-shifted", frame(planes(), lengths=[len(planes()[0]) - 5, len(planes()[1]) + 5, len(planes()[2])]),
     DamagedDataError, "plane 1 of the stored chunk's frame does not hold"),
    ("plane-not-container", frame([b"X" * 40, *planes(n=2)]), DamagedDataError, "plane 0 .* is not a qorv container"),
    ("planes-differ", frame([*planes(n=2), qorv.encode(samples((20, 8), "uint8"))]), DamagedDataError,
     "plane 2 .* does not hold a 8 x 20 image"),
    ("plane-shape", frame(planes((20, 8))), DamagedDataError, r"3 planes of a 20 x 8 image.*not the expected chunk"),
    ("plane-damaged", frame([*planes(n=2), planes()[2][:-3]]), DamagedDataError, "QOR2"),
    ("gibibyte", frame([hostile.side_claim()] * 2), ResourceLimitError, "above the limit of 1,073,741,824 bytes"),
    # Planes that disagree with plane 0 in their records: a signed plane among unsigned ones
    # came back as uint8, reinterpreted ([52, -57] as [52, 199]); plane 0 signed in a uint8 chunk.
    ("plane-signed", frame([*planes(n=2), signed_plane()]), DamagedDataError,
     r"plane 2 .* carries records of signed samples, unlike plane 0 \(no records"),
    ("plane-0-signed", frame([signed_plane(), *planes(n=2)]), DamagedDataError,
     r"plane 1 .* carries no records \(unsigned samples\), unlike plane 0 \(records of signed"),
    ("plane-records-gone", frame([*planes(n=2), signed_plane()[:-16]]), DamagedDataError,
     "plane 2 .* carries gone records"),
    ("plane-carries-more", frame([*planes(n=2), attach(planes()[2], Records(text=(("k", "v"),)))]),
     DamagedDataError, "plane 2 .* unlike plane 0"),
]


@pytest.mark.parametrize("data, error, message", [case[1:] for case in HOSTILE], ids=[case[0] for case in HOSTILE])
def test_hostile_frames_are_refused_before_decoding(tmp_path, data, error, message):
    expected = SHAPE
    if error is ResourceLimitError:  # two planes claiming 16384 x 16384 x 4 each, with no expected shape
        expected = None
    with pytest.raises(error, match=message):
        Qorv(shape=expected).decode(data)
    if expected is not None:
        make_array(tmp_path, "zarr3", SHAPE, "uint8", "auto")
        path = tmp_path / "a.zarr" / chunk_key("zarr3", 3)
        path.parent.mkdir(parents=True)
        path.write_bytes(data)
        with pytest.raises(error, match=message):
            zarr.open_array(str(tmp_path / "a.zarr"), mode="r")[...]
