"""The package's read entries on hostile and damaged containers: qorv.decode, qorv.info,
qorv.read, qorv.open and its slices, and the Pillow plugin. One table per fault found
in them: the damaged tile named by the decode itself at its place in the file, one
error class per damage whatever the entry, and memory that follows the output (peaks
measured in a fresh interpreter)."""

import io
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from PIL import Image

import _qorv_decode
import hostile
import qorv
import qorv_v2_cpp
from qorv import _index, _lazy
from qorv.pillow import DamagedFileError
from test_memory import peak_resident_bytes

MiB = 1 << 20


def noise(height, width, seed=5):
    return np.random.default_rng(seed).integers(0, 256, (height, width), dtype=np.uint8)


def flip_payload_byte(data, tile):
    entry = qorv.info(data).tiles[tile]
    damaged = bytearray(data)
    damaged[entry.offset + entry.stored_size // 2] ^= 0x20
    return bytes(damaged)


def write(tmp_path, data, name="image.qor2"):
    path = tmp_path / name
    path.write_bytes(data)
    return path


# ---- the damaged tile, named by the decode at its place in the file ----------------------

# 512 x 512 in 64-pixel tiles: tile 63 is the last, at (448, 448). A region over the
# last four tiles decodes them from a small container in which tile 63 is tile 3 at
# (64, 64); the error must still name the file's tile.
def sliced(source, key):
    with qorv.open(source) as image:
        return image[key]


def with_pillow(path, call):
    with Image.open(path) as image:
        return call(image)


ENTRIES = {
    "decode": lambda path, data: qorv.decode(data),
    "decode-region": lambda path, data: qorv.decode(data, roi=(400, 400, 100, 100)),
    "read": lambda path, data: qorv.read(path),
    "read-region": lambda path, data: qorv.read(path, roi=(400, 400, 100, 100)),
    "slice": lambda path, data: sliced(path, np.s_[400:, 400:]),
    "strided-slice": lambda path, data: sliced(data, np.s_[::100, ::71]),
    "pillow-load": lambda path, data: with_pillow(path, lambda image: image.load()),
    "pillow-crop": lambda path, data: with_pillow(path, lambda image: image.crop((400, 400, 500, 500))),
    "pillow-verify": lambda path, data: with_pillow(path, lambda image: image.verify()),
}

def frames_container():
    """Four 256 x 256 tiles sharing one zstd frame of 65,536 bytes; the last entry claims
    another raw size."""
    frame = hostile.zstd(bytes(65536))
    tiles = [(hostile.RAW, 1, 0, len(frame), 65536)] * 3 + [(hostile.RAW, 1, 0, len(frame), 60000)]
    return hostile.container(512, 512, 256, tiles, frame)


CONTAINERS = {
    # A payload byte changed: the tile's checksum fails.
    "payload": (lambda: flip_payload_byte(qorv.encode(noise(512, 512), tile_size=64, preset="Fast"), 63), 63,
                (448, 448), "QORV v2 tile checksum mismatch"),
    # Every entry shares one payload and one entry's checksum is wrong.
    "shared": (lambda: hostile.damaged(hostile.checksum_bomb(512, 5000), 1023), 1023, (496, 496),
               "QORV v2 tile checksum mismatch"),
    # A frame that declares another raw size than its entry: found before any decoding.
    "frames": (lambda: frames_container(), 3, (256, 256), "invalid zstd tile payload"),
}


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("container", CONTAINERS)
def test_a_damaged_tile_is_named_at_its_place_in_the_file(tmp_path, container, entry):
    make, tile, (x, y), reason = CONTAINERS[container]
    data = make()
    with pytest.raises(qorv.DamagedDataError) as raised:
        ENTRIES[entry](write(tmp_path, data), data)
    error = raised.value
    assert str(error).startswith(f"{reason}: tile {tile} at x={x}, y={y} (")
    assert (error.tile, error.x, error.y) == (tile, x, y)
    if entry.startswith("pillow"):
        assert isinstance(error, DamagedFileError) and isinstance(error, OSError)
    # The specified module's message is the bare one, as it always was.
    with pytest.raises(ValueError, match=f"^{reason}$"):
        qorv_v2_cpp.decode_image(data)


def test_verify_passes_shared_payloads_and_checks_what_a_decode_checks(tmp_path):
    # 65,536 entries sharing one 100 KB payload: each distinct range is checked once.
    sound = hostile.checksum_bomb(4096, 100_000)
    with_pillow(write(tmp_path, sound), lambda image: image.verify())
    # Stored bytes that pass their checksum but not the decode's frame checks.
    _, _, _, reason = CONTAINERS["frames"]
    with pytest.raises(DamagedFileError, match=f"^{reason}: tile 3 at x=256, y=256"):
        with_pillow(write(tmp_path, CONTAINERS["frames"][0]()), lambda image: image.verify())


# ---- a damaged header: one class and one message in every entry --------------------------

def set_header(data, **fields):
    names = ("magic", "version", "flags", "bit_depth", "channels", "width", "height", "tile_size", "metadata_size",
             "tile_count")
    values = dict(zip(names, hostile.HEADER.unpack_from(data)))
    values.update(fields)
    return hostile.HEADER.pack(*values.values()) + data[hostile.HEADER.size:]


@pytest.mark.parametrize("fields, message", [
    (dict(width=2**32 - 1), "QOR2 tile count mismatch"),          # would claim a huge output
    (dict(height=2**32 - 1, width=2**32 - 1), "QOR2 tile count mismatch"),
    (dict(channels=0), "invalid QOR2 properties"),
    (dict(tile_size=8), "invalid QOR2 properties"),
    (dict(tile_count=10**6), "truncated QOR2 index"),
    (dict(metadata_size=2**24 + 1), "invalid QOR2 properties"),
], ids=["width", "both-sides", "channels", "tile-size", "tile-count", "metadata"])
def test_a_damaged_header_is_damaged_data_in_every_entry(tmp_path, fields, message):
    data = set_header(hostile.shared_zeros(64, 64, 16, 1), **fields)
    path = write(tmp_path, data)
    with pytest.raises(ValueError, match=f"^{message}$"):
        qorv_v2_cpp.decode_image(data)
    for call in (lambda: qorv.decode(data), lambda: qorv.decode(data, roi=(0, 0, 8, 8)), lambda: qorv.info(data),
                 lambda: qorv.info(path), lambda: qorv.read(path), lambda: qorv.read(data, roi=(0, 0, 8, 8)),
                 lambda: sliced(path, 0)):
        with pytest.raises(qorv.DamagedDataError, match=f"^{message}$"):
            call()


# ---- claims refused before allocation; memory that follows the output --------------------

# 65535 x 65535 x 16 samples of 16 bits (128 GiB) claimed by 2 MB of sound container.
HUGE = "hostile.shared_zeros(65535, 65535, 256, 16, bit_depth=16)"


@pytest.mark.resident_memory
@pytest.mark.parametrize("call, message", [
    ("qorv.read(data)", "would give 137,434,759,200 bytes, above the limit of 17,179,869,184 bytes"),
    ("numpy.asarray(qorv.open(data))", "above the limit of 17,179,869,184 bytes"),
    ("qorv.open(data)[:, ::2]", "reading 32768 x 65535 x 16 at 16 bits"),
    ("qorv.open(data).read((0, 0, 65535, 16384))", "above the limit"),
    ("qorv.read(data, roi=(0, 0, 256, 256), max_bytes=2 * 256 * 256 * 16 - 1)", "above the limit of 2,097,151 bytes"),
    ("qorv.open(data, max_bytes=1000)[:100, :100]", "above the limit of 1,000 bytes"),
    ("qorv.decode(data)", "above the limit of 1,073,741,824 bytes"),
], ids=["read", "asarray", "strided", "open-read", "read-max-bytes", "open-max-bytes", "decode"])
def test_claims_above_the_limit_are_refused_before_allocation(call, message):
    # With 1 GiB of address space: nothing of the claimed size may even be tried.
    code = textwrap.dedent(f"""
        import resource, numpy, hostile, qorv
        data = {HUGE}
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        try:
            {call}
        except qorv.ResourceLimitError as error:
            print("refused:", error)
    """)
    result = subprocess.run([sys.executable, "-c", "import sys; sys.path.insert(0, 'tests/python')\n" + code],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("refused:") and message in result.stdout


@pytest.mark.resident_memory
def test_memory_that_is_not_there_is_a_resource_limit():
    # Within max_bytes, but more than the process may map: numpy's MemoryError becomes
    # the package's class.
    code = textwrap.dedent(f"""
        import sys, resource, hostile, qorv
        data = {HUGE}
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        try:
            qorv.read(data, roi=(0, 0, 65535, 1024), max_bytes=1 << 40)
        except qorv.ResourceLimitError as error:
            print("refused:", error)
    """)
    result = subprocess.run([sys.executable, "-c", "import sys; sys.path.insert(0, 'tests/python')\n" + code],
                            capture_output=True, text=True, timeout=120)
    assert result.stdout.startswith("refused: not enough memory for 2,147,450,880 bytes"), result.stderr


@pytest.fixture(scope="module")
def claimed_2gib(tmp_path_factory):
    """131 KB of sound container claiming 16384 x 16384 x 8 samples (2 GiB)."""
    return write(tmp_path_factory.mktemp("claim"), hostile.shared_zeros(16384, 16384, 256, 8))


SETUP = "import numpy, PIL.Image, qorv\nfrom qorv import _lazy\npath = {path!r}\n"


@pytest.mark.resident_memory
@pytest.mark.parametrize("call, output, slack", [
    # 32 samples picked across the whole image: only the 16 tiles that hold them.
    ("pixels = qorv.open(path)[::4096, ::4096]", 4 * 4 * 8, 48 * MiB),
    ("pixels = qorv.open(path)[100:16000:4000, 5::3000, 2]", 4 * 6, 48 * MiB),
    # Every tile needed, a quarter of the samples returned: blocks of tiles at a time.
    ("pixels = qorv.open(path)[:4096:2, ::2]", 2048 * 8192 * 8, 48 * MiB),
    # Above the part size of one native call, decoded in bands straight into the result.
    ("_lazy.MAX_PART_BYTES = 64 << 20\npixels = qorv.read(path, roi=(0, 0, 16384, 2048))", 16384 * 2048 * 8,
     24 * MiB),
], ids=["sparse", "sparse-channel", "dense-steps", "bands"])
def test_lazy_reads_hold_about_their_output(claimed_2gib, call, output, slack):
    setup = SETUP.format(path=str(claimed_2gib))
    baseline = peak_resident_bytes(setup)
    check = f"\nassert pixels.nbytes == {output} and not pixels.any()"
    assert peak_resident_bytes(setup + call + check) - baseline < output + slack


@pytest.mark.resident_memory
def test_pillow_load_holds_about_the_image(tmp_path):
    # 8192 x 8192 RGBA (256 MiB) from 28 KB: decoded band by band into Pillow's image.
    path = write(tmp_path, hostile.shared_zeros(8192, 8192, 256, 4))
    setup = SETUP.format(path=str(path)) + "image = PIL.Image.open(path)\n"
    baseline = peak_resident_bytes(setup)
    output = 8192 * 8192 * 4
    grown = peak_resident_bytes(setup + "image.load()\nassert image.getpixel((8191, 8191)) == (0, 0, 0, 0)") - baseline
    assert grown < output * 1.15


# ---- slices: the right samples, whatever the steps and blocks ----------------------------

@pytest.fixture(scope="module")
def shuffled():
    """A 700 x 500 image in 64-pixel tiles (cut at the right and bottom) whose index lists
    the tiles in a shuffled order."""
    pixels = np.dstack([noise(500, 700, seed) for seed in range(3)])
    data = bytearray(qorv.encode(pixels, tile_size=64, preset="Fast"))
    fields = hostile.HEADER.unpack_from(data)
    start = hostile.HEADER.size + fields[8]
    count = fields[9]
    entries = np.frombuffer(bytes(data[start:start + 32 * count]), "V32")
    data[start:start + 32 * count] = entries[np.random.default_rng(1).permutation(count)].tobytes()
    return pixels, bytes(data)


@pytest.mark.parametrize("key", [
    np.s_[::64, ::64], np.s_[63::64, 1::65], np.s_[::-130, 3::170], np.s_[499:0:-7, ::-1],
    np.s_[10:20:3, 699], np.s_[::2, ::3, ::-1], np.s_[-1, ::97, 0], np.s_[5:6, 5:5],
])
@pytest.mark.parametrize("block_bytes", [_lazy.STRIDED_BLOCK_BYTES, 1])
def test_slices_with_steps_return_numpy_samples(shuffled, key, block_bytes, monkeypatch):
    monkeypatch.setattr(_lazy, "STRIDED_BLOCK_BYTES", block_bytes)  # 1: one tile at a time
    pixels, data = shuffled
    np.testing.assert_array_equal(sliced(data, key), pixels[key])


def test_region_lookup_by_grid_cell_finds_the_tiles_a_region_overlaps(shuffled):
    _, data = shuffled
    index = _index.read_index(_index.BufferSource(data))
    entries = index.entries
    rng = np.random.default_rng(2)
    for _ in range(200):
        x, y = int(rng.integers(0, 700)), int(rng.integers(0, 500))
        width, height = int(rng.integers(1, 701 - x)), int(rng.integers(1, 501 - y))
        expected = np.flatnonzero((entries["x"] < x + width) & (entries["x"] + entries["width"] > x)
                                  & (entries["y"] < y + height) & (entries["y"] + entries["height"] > y))
        assert sorted(_index.touched(index, x, y, width, height).tolist()) == expected.tolist()


# ---- Pillow: one class for one damage, whichever call meets it ---------------------------

@pytest.mark.parametrize("damage, message", [
    (lambda data: flip_payload_byte(data, 3), "^QORV v2 tile checksum mismatch: tile 3 at x=192, y=0"),
    (lambda data: data[:200], "^truncated QOR2 index$"),
    (lambda data: data[:-1], "^invalid QOR2 tile entry$"),
], ids=["payload", "cut-index", "cut-payload"])
def test_pillow_raises_one_class_for_one_damage(damage, message):
    damaged = damage(qorv.encode(noise(128, 256), tile_size=64, preset="Fast"))
    for call in (lambda image: image.load(), lambda image: image.crop((0, 0, 200, 100)),
                 lambda image: image.verify()):
        with pytest.raises(DamagedFileError, match=message) as raised:
            with_pillow(io.BytesIO(damaged), call)
        assert isinstance(raised.value, OSError) and isinstance(raised.value, qorv.DamagedDataError)


# ---- the private decoder writes only into an array of exactly the planned layout ---------

@pytest.mark.parametrize("out", [
    np.empty((64, 63), np.uint8),
    np.empty((64, 64, 1), np.uint8),
    np.empty((64, 64), np.uint16),
    np.empty((64, 64), np.int8),
    np.empty((64, 128), np.uint8)[:, ::2],
    np.empty((64, 64), np.uint8)[::-1],
    np.frombuffer(bytes(4096), np.uint8).reshape(64, 64),   # read-only
], ids=["narrow", "channel-axis", "wider-samples", "signed", "strided", "reversed", "read-only"])
def test_decoding_into_an_array_refuses_any_other_layout(out):
    data = qorv.encode(noise(64, 64), tile_size=16)
    with pytest.raises(ValueError, match=r"^out must be a writable C-contiguous uint8 array of shape \(64, 64\)$"):
        _qorv_decode.decode_image(data, out=out)
    fitting = np.empty((64, 64), np.dtype("=u1"))
    assert _qorv_decode.decode_image(data, out=fitting)["pixels"] is fitting
    np.testing.assert_array_equal(fitting, noise(64, 64))
