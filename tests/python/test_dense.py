"""The Dense mode through Python: the package's private module writes and reads it,
the specified module refuses its files exactly as it refuses any unknown version or
mode, and max_error holds on every sample; the format page's worked examples are the
encoder's bytes."""

import re
from pathlib import Path

import numpy as np
import pytest

import _qorv_decode
import qorv
import qorv_v2_cpp as q

VERSION, FLAGS, MODE_OF_FIRST_ENTRY = 4, 5, 8


def dense(image, bit_depth, **options):
    h, w = image.shape[:2]
    channels = 1 if image.ndim == 2 else image.shape[2]
    return _qorv_decode.encode_dense(np.ascontiguousarray(image), w, h, channels, bit_depth, **options)


@pytest.fixture(scope="module")
def counts():
    """12-bit camera counts: Poisson noise on a smooth scene."""
    y, x = np.mgrid[0:96, 0:80]
    scene = 1500 + 1200 * np.sin(x / 9.0) * np.cos(y / 13.0)
    return np.random.default_rng(4).poisson(scene).astype(np.uint16)


@pytest.fixture(scope="module")
def dense_file(counts):
    data, _ = dense(counts, 16, tile_size=32)
    return data


def entry_mode_offset(data):
    return 26 + int.from_bytes(data[18:22], "little") + MODE_OF_FIRST_ENTRY


def test_round_trip_marks_version_and_counts(counts, dense_file):
    assert dense_file[VERSION] == 3 and dense_file[FLAGS] & 1
    decoded = _qorv_decode.decode_image(dense_file)
    assert np.array_equal(decoded["pixels"], counts)
    assert decoded["stats"]["dense"] == 9 and decoded["stats"]["max_error"] == 0


@pytest.mark.parametrize("max_error", [1, 4, 300])
def test_max_error_bound_and_lossy_flag(counts, max_error):
    data, stats = dense(counts, 16, max_error=max_error, metadata=b"m")
    assert data[FLAGS] & 1 == 0 and stats["max_error"] == max_error
    decoded = _qorv_decode.decode_image(data)
    assert decoded["metadata"] == b"m" and decoded["stats"]["max_error"] == max_error
    assert np.abs(decoded["pixels"].astype(np.int64) - counts).max() <= max_error


@pytest.mark.parametrize(
    "bit_depth, max_error, message",
    [(8, 256, "max_error is too large for the bit depth"), (10, 1024, "max_error is too large for the bit depth")],
)
def test_max_error_beyond_the_bit_depth_is_refused(bit_depth, max_error, message):
    image = np.zeros((16, 16), np.uint8 if bit_depth == 8 else np.uint16)
    with pytest.raises(ValueError, match=f"^{message}$"):
        dense(image, bit_depth, max_error=max_error)


# ---- the specified module ----------------------------------------------------------


def test_specified_module_refuses_version_3_as_any_unknown_version(dense_file):
    unknown_version = bytearray(q.encode_image(bytes(256), 16, 16, 1, 8, 10, True, "Fast", "auto", 16)[0])
    unknown_version[VERSION] = 3
    for data in (dense_file, bytes(unknown_version)):
        with pytest.raises(ValueError, match="^not a supported QOR2 container$"):
            q.decode_image(data)
        with pytest.raises(RuntimeError, match="^not a supported QOR2 container$"):
            q.inspect_container(data)
        with pytest.raises(ValueError, match="^not a supported QOR2 container$"):
            q.rewrite_metadata(data, b"")


def test_mode_4_in_a_version_2_file_is_an_invalid_entry_everywhere(dense_file):
    downgraded = bytearray(dense_file)
    downgraded[VERSION] = 2
    with pytest.raises(ValueError, match="^invalid QOR2 tile entry$"):
        q.decode_image(bytes(downgraded))
    with pytest.raises(RuntimeError, match="^invalid QOR2 tile entry$"):
        q.inspect_container(bytes(downgraded))
    with pytest.raises(ValueError, match="^invalid QOR2 tile entry$"):
        _qorv_decode.decode_image(bytes(downgraded))


def test_specified_module_keeps_its_presets_and_stats(counts):
    with pytest.raises(ValueError, match="^unknown preset$"):
        q.encode_image(counts, 80, 96, 1, 16, 10, True, "Dense", "auto", 32)
    data, stats = q.encode_image(counts, 80, 96, 1, 16, 10, True, "Balanced", "auto", 32)
    assert data[VERSION] == 2
    assert list(stats) == ["raw", "predictive", "palette", "wavelet", "effective_threads"]
    assert list(q.decode_image(data)["stats"]) == list(stats)


# ---- the format page's worked examples, byte for byte ------------------------------------

FORMAT_PAGE = Path(__file__).resolve().parents[2] / "docs" / "format.md"


def worked_examples():
    """The payload bytes of the Dense section's worked examples: per code block, the hex
    bytes that open its lines (each line's comment follows them)."""
    text = FORMAT_PAGE.read_text(encoding="utf-8")
    section = text[text.index("### Dense (mode 4)") : text.index("## What the encoder writes")]
    blocks = re.findall(r"```\n(.*?)```", section[section.index("Worked examples."):], re.S)
    payloads = []
    for block in blocks:
        data = bytearray()
        for line in block.splitlines():
            for word in line.split():
                if not re.fullmatch(r"[0-9A-F]{2}", word):
                    break
                data.append(int(word, 16))
        payloads.append(bytes(data))
    return payloads


EXAMPLES = [
    (np.full((16, 16), 7, np.uint8), {}),
    (np.full((16, 16), 1000, np.uint16), {"max_error": 1}),
    (np.stack([np.full((16, 16), v, np.uint8) for v in (7, 9, 12)], -1), {"effort": 1}),
]


def test_the_format_pages_worked_examples_are_the_encoders_bytes():
    pages = worked_examples()
    assert len(pages) == len(EXAMPLES)
    for (image, options), page in zip(EXAMPLES, pages):
        data = qorv.encode(image, preset="Dense", tile_size=16, **options)
        tile = qorv.info(data).tiles[0]
        assert tile.mode == "dense"
        assert data[tile.offset : tile.offset + tile.stored_size] == page, options
        assert np.abs(qorv.decode(data).astype(int) - image).max() <= options.get("max_error", 0)
