"""docs/zarr-codec.md against the codec itself: every configuration the codecs write
satisfies its JSON schema, the document's examples build codecs, what the schema rejects the
codec refuses too, and a stored chunk reads back by the documented layout alone."""

import json
import re
import struct
import zlib
from pathlib import Path

import numpy as np
import pytest

import qorv

jsonschema = pytest.importorskip("jsonschema")
zarr = pytest.importorskip("zarr")
from qorv.numcodecs import Qorv  # noqa: E402
from qorv.zarr import QorvCodec  # noqa: E402

DOC = (Path(__file__).resolve().parents[2] / "docs" / "zarr-codec.md").read_text()
BLOCKS = [json.loads(block) for block in re.findall(r"```json\n(.*?)```", DOC, re.S)]
SCHEMA = next(block for block in BLOCKS if "$schema" in block)
EXAMPLES = [block for block in BLOCKS if block.get("name") == "qorv"]
VALIDATOR = jsonschema.Draft202012Validator(SCHEMA)


def dense_supported():
    try:
        QorvCodec(preset="Dense", max_error=1)
    except (TypeError, ValueError):
        return False
    return True


needs_dense = pytest.mark.skipif(not dense_supported(), reason="this codec has no Dense preset yet")

WRITTEN = {
    "defaults": {},
    "lossy": {"preset": "fast", "lossless": False, "quality": 7, "tile_size": 64, "threads": 2},
    "ten-bit": {"preset": "Extreme", "bit_depth": 10, "tile_size": 16},
    "channels-first": {"channel_axis": 0},
    "no-channels": {"channel_axis": None, "bit_depth": 8},
    "last-axis": {"channel_axis": -1},
    "dense-lossless": pytest.param({"preset": "Dense"}, marks=needs_dense),
    "dense-bounded": pytest.param({"preset": "dense", "max_error": 3, "bit_depth": 10}, marks=needs_dense),
    "dense-fastest": pytest.param({"preset": "Dense", "effort": 1}, marks=needs_dense),
}


def test_the_schema_is_a_valid_draft_2020_12_schema_and_the_examples_satisfy_it():
    jsonschema.Draft202012Validator.check_schema(SCHEMA)
    assert len(EXAMPLES) >= 3
    for example in EXAMPLES:
        VALIDATOR.validate(example)
        if example["configuration"].get("preset") != "Dense" or dense_supported():
            assert QorvCodec.from_dict(example).to_dict()["configuration"].items() >= {
                (key, value) for key, value in example["configuration"].items() if key != "preset"}


@pytest.mark.parametrize("options", WRITTEN.values(), ids=WRITTEN.keys())
def test_every_configuration_the_codecs_write_satisfies_the_schema(options):
    written = QorvCodec(**options).to_dict()
    VALIDATOR.validate(written)
    assert QorvCodec.from_dict(json.loads(json.dumps(written))) == QorvCodec(**options)
    # The numcodecs codec writes the same members, plus its own three.
    dtype = "u1" if options.get("bit_depth") == 8 else "<u2"
    config = Qorv(**options, dtype=dtype, shape=(3, 64, 3)).get_config()
    own = {key: config.pop(key) for key in ("id", "dtype", "shape", "order") if key in config}
    assert own["id"] == "qorv"
    VALIDATOR.validate({"name": "qorv", "configuration": config})


REJECTED = {
    "unknown preset": {"preset": "Slowest"},
    "preset in another case": {"preset": "fast"},
    "quality 0": {"lossless": False, "quality": 0},
    "quality 11": {"lossless": False, "quality": 11},
    "quality with lossless": {"lossless": True, "quality": 5},
    "quality with lossless by default": {"quality": 5},
    "lossless as a string": {"lossless": "yes"},
    "tile size 8": {"tile_size": 8},
    "tile size 512": {"tile_size": 512},
    "tile size true": {"tile_size": True},
    "negative threads": {"threads": -1},
    "bit depth 12": {"bit_depth": 12},
    "channel axis word": {"channel_axis": "last"},
    "channel axis fraction": {"channel_axis": 1.5},
    "unknown member": {"level": 3},
    "max_error without Dense": {"max_error": 2},
    "max_error with Fast": {"preset": "Fast", "max_error": 1},
    "negative max_error": {"preset": "Dense", "max_error": -1},
    "max_error above 8 bits": {"preset": "Dense", "max_error": 256, "bit_depth": 8},
    "max_error above 10 bits": {"preset": "Dense", "max_error": 1024, "bit_depth": 10},
    "Dense lossy": {"preset": "Dense", "lossless": False},
    "Dense with quality": {"preset": "Dense", "lossless": False, "quality": 9},
    "effort without Dense": {"effort": 1},
    "effort with Extreme": {"preset": "Extreme", "effort": 3},
    "effort 0": {"preset": "Dense", "effort": 0},
    "effort 4": {"preset": "Dense", "effort": 4},
    "effort as a string": {"preset": "Dense", "effort": "1"},
}


@pytest.mark.parametrize("configuration", REJECTED.values(), ids=REJECTED.keys())
def test_what_the_schema_rejects_the_codec_refuses(configuration):
    data = {"name": "qorv", "configuration": configuration}
    assert not VALIDATOR.is_valid(data)
    if configuration == {"preset": "fast"}:
        return  # read in any case, written in one: the schema states what writers write
    with pytest.raises((TypeError, ValueError)):
        QorvCodec.from_dict(data)


def test_the_schema_rejects_another_name_or_extra_members():
    assert not VALIDATOR.is_valid({"name": "qorv2"})
    assert not VALIDATOR.is_valid({"name": "qorv", "configuration": {}, "extra": 1})
    assert VALIDATOR.is_valid({"name": "qorv"})


LAYOUTS = {
    "tczyx-channels-at-1": ((2, 3, 2, 20, 30), 1, "int16"),
    "cyx-channels-first": ((4, 25, 18), 0, "uint8"),
    "zyx-no-channels": ((3, 17, 9), None, "uint16"),
    "yxc-auto": ((21, 13, 5), "auto", "uint8"),
}


@pytest.mark.parametrize("shape, channel_axis, dtype", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_a_chunk_reads_back_by_the_documented_layout_alone(tmp_path, shape, channel_axis, dtype):
    # Written through a real zarr 3 array; read with nothing but the frame's table, qorv.decode
    # of each container, and the axis order the document gives.
    rng = np.random.default_rng(3)
    info = np.iinfo(dtype)
    chunk = rng.integers(info.min, info.max, shape, endpoint=True).astype(dtype)
    array = zarr.create_array(str(tmp_path / "a.zarr"), shape=shape, chunks=shape, dtype=dtype,
                              serializer=QorvCodec(channel_axis=channel_axis), compressors=None)
    array[...] = chunk
    stored = (tmp_path / "a.zarr" / "c" / "/".join(["0"] * len(shape))).read_bytes()

    rank = len(shape)
    channel = (rank - 1 if rank >= 3 and shape[-1] <= 16 else None) if channel_axis == "auto" else channel_axis
    others = [axis for axis in range(rank) if axis != channel]
    order = [*others, *([] if channel is None else [channel])]  # plane axes..., Y, X, channel
    planes = int(np.prod([shape[axis] for axis in others[:-2]]))
    if stored[:4] == b"QORS":
        magic, version, flags, reserved, count = struct.unpack_from("<4sBBHI", stored)
        lengths = struct.unpack_from(f"<{count}I", stored, 12)
        head_end = 12 + 4 * count
        assert (version, flags, reserved, count) == (1, 0, 0, planes)
        assert struct.unpack_from("<I", stored, head_end)[0] == zlib.crc32(stored[:head_end])
        starts = np.cumsum([head_end + 4, *lengths])
        containers = [stored[start:end] for start, end in zip(starts[:-1], starts[1:])]
        assert starts[-1] == len(stored)
    else:
        assert planes == 1
        containers = [stored]
    images = np.stack([qorv.decode(container) for container in containers])
    moved = images.reshape([shape[axis] for axis in order])
    np.testing.assert_array_equal(moved.transpose(np.argsort(order)), chunk)
