"""qorv.Writer: the streaming writer's bytes, its failures and its memory."""

import fcntl
import os
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import skimage.data

import qorv
from package_images import grey16, photo_rgb
from qorv._pyramid import halve


def mosaic_rgb() -> np.ndarray:
    """A real photograph repeated into 700 x 1000 pixels: with 64-pixel tiles, 176
    tiles with partial tiles along the right and bottom edges."""
    return np.ascontiguousarray(np.tile(photo_rgb(), (3, 3, 1))[:700, :1000])


def ten_bit() -> np.ndarray:
    return grey16() >> 6


# (image, options, strip heights): every case ends with partial edge tiles.
WRITES = [
    (mosaic_rgb, {"tile_size": 64, "preset": "Fast", "metadata": b"camera 3"}, [1, 63, 200, 5, 431]),
    (mosaic_rgb, {"tile_size": 64, "preset": "Fast"}, [700]),
    (grey16, {"tile_size": 48, "lossless": False, "quality": 6}, [48] * 5 + [20]),
    (ten_bit, {"tile_size": 32, "bit_depth": 10, "codec": "wavelet"}, [100, 100, 60]),
]


@pytest.mark.parametrize("image, options, strips", WRITES, ids=["rgb-ragged", "rgb-one", "grey16-lossy", "10bit"])
def test_writer_bytes_equal_the_single_call(tmp_path, image, options, strips):
    pixels = image()
    assert sum(strips) == len(pixels)
    path = tmp_path / "out.qor2"
    with qorv.Writer(path, pixels.shape, pixels.dtype, **options) as writer:
        top = 0
        for height in strips:
            writer.write(pixels[top : top + height])
            top += height
    assert path.read_bytes() == qorv.encode(pixels, **options)
    assert writer.closed and os.listdir(tmp_path) == ["out.qor2"]


def out_of_range_sample(writer, pixels):
    bad = pixels[64:].copy()
    bad[50, 7] = 1024
    writer.write(pixels[:64])
    writer.write(bad)


def raise_in_block(writer, pixels):
    writer.write(pixels[:100])
    raise KeyError("the caller's own failure")


def too_many_rows(writer, pixels):
    writer.write(pixels)
    writer.write(pixels[:1])


@pytest.mark.parametrize(
    "work, error, message",
    [
        (out_of_range_sample, ValueError, "10-bit samples must be at most 1023"),
        (lambda writer, pixels: writer.write(pixels[:-1]), ValueError, "259 of 260 rows written"),
        (raise_in_block, KeyError, "own failure"),
        (too_many_rows, ValueError, "past the image's 260 rows"),
        (lambda writer, pixels: writer.write(pixels.astype(np.uint8)), TypeError, "strip dtype must be uint16"),
        (lambda writer, pixels: writer.write(pixels[:, :-1]), ValueError, r"shape \(rows, 330\)"),
    ],
    ids=["bad-sample", "missing-rows", "error-in-block", "too-many-rows", "dtype", "width"],
)
def test_a_failed_write_leaves_no_file_and_the_old_one_untouched(tmp_path, work, error, message):
    pixels = ten_bit()
    path = tmp_path / "out.qor2"
    path.write_bytes(b"earlier file")
    with pytest.raises(error, match=message):
        with qorv.Writer(path, pixels.shape, pixels.dtype, bit_depth=10, tile_size=64) as writer:
            work(writer, pixels)
    assert os.listdir(tmp_path) == ["out.qor2"] and path.read_bytes() == b"earlier file"
    with pytest.raises(ValueError, match="abandoned"):
        writer.write(pixels)


@pytest.mark.parametrize(
    "shape, dtype, options, error, message",
    [
        ((100, 16777217), np.uint8, {}, ValueError, "at most 16777216"),
        ((100,), np.uint8, {}, ValueError, "shape"),
        ((0, 10, 3), np.uint8, {}, ValueError, "empty"),
        ((10, 10, 3), np.float32, {}, TypeError, "scale them to integers"),
        ((10, 10), np.uint8, {"bit_depth": 10}, ValueError, "bit depth 8"),
        ((10, 10), np.uint8, {"tile_size": 300}, ValueError, "tile_size"),
        ((10, 10), np.uint8, {"progress": print}, TypeError, "progress"),
    ],
)
def test_writer_refuses_bad_arguments_before_creating_a_file(tmp_path, shape, dtype, options, error, message):
    with pytest.raises(error, match=message):
        qorv.Writer(tmp_path / "out.qor2", shape, dtype, **options)
    assert os.listdir(tmp_path) == []


def test_a_writer_dropped_unfinished_removes_its_temporary_file(tmp_path):
    writer = qorv.Writer(tmp_path / "out.qor2", (300, 40), np.uint8)
    writer.write(np.zeros((10, 40), np.uint8))
    assert len(os.listdir(tmp_path)) == 1
    del writer
    assert os.listdir(tmp_path) == []


@pytest.mark.resident_memory
@pytest.mark.parametrize(("levels", "budget"), [(None, 12), ("auto", 16)])
def test_writer_memory_stays_within_a_tenth_of_the_image(tmp_path, levels, budget):
    # A 120 MiB image (80 rows of 2048 x 256 RGB tiles) written under a budget of
    # 12 MiB of peak memory, eight rows of tiles: the row being filled, the encoder's
    # copy of it and its output, the caller's strip, and what the allocator keeps.
    # Overview levels down to one tile add about two tile rows each, each level half
    # as wide as the one above.
    script = textwrap.dedent(
        """
        import sys
        import numpy as np, qorv, skimage.data

        def status(field):  # in bytes
            with open("/proc/self/status") as lines:
                return next(int(line.split()[1]) * 1024 for line in lines if line.startswith(field))

        photo = skimage.data.astronaut()
        source = np.tile(photo, (1, 4, 1))
        height, width = 80 * 256, source.shape[1]
        qorv.encode(source[:64, :512], preset="Fast", threads=2)  # loads the codec's own state
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")  # the peak starts again from here
        before = status("VmRSS:")
        levels = None if sys.argv[2] == "None" else sys.argv[2]
        with qorv.Writer(sys.argv[1], (height, width, 3), np.uint8, preset="Fast", threads=2, levels=levels) as writer:
            for top in range(0, height, 100):
                writer.write(source[np.arange(top, min(top + 100, height)) % 512])
        print(status("VmHWM:") - before, height * width * 3)
        """
    )
    path = tmp_path / "big.qor2"
    result = subprocess.run(
        [sys.executable, "-c", script, str(path), str(levels)], capture_output=True, text=True, check=True
    )
    grown, image_bytes = map(int, result.stdout.split())
    assert image_bytes >= 10 * 12 * 2**20
    assert grown < budget * 2**20, f"peak memory grew by {grown / 2**20:.1f} MiB"
    info = qorv.info(path.read_bytes())
    assert (info.width, info.height, info.tile_count) == (2048, 20480, 8 * 80)
    source = np.tile(skimage.data.astronaut(), (1, 4, 1))
    expected = source[np.arange(20300, 20480) % 512, 1900:2048]
    np.testing.assert_array_equal(qorv.read(path, roi=(1900, 20300, 148, 180)), expected)
    if levels:
        assert [(level.width, level.height) for level in qorv.info(path).levels] == [
            (2048 >> k, 20480 >> k) for k in range(8)
        ]
        level = qorv.read(path, level=2, roi=(0, 512, 512, 128))
        np.testing.assert_array_equal(level, halve(halve(source[np.arange(2048, 2560) % 512]))[:128])


# ---- the target check every writer shares ----


def write_whole(path, image, **options):
    qorv.write(path, image, **options)


def write_streaming(path, image, **options):
    with qorv.Writer(path, image.shape, image.dtype, **options) as writer:
        writer.write(image[:100])
        writer.write(image[100:])


def write_dask(path, image, **options):
    dask_array = pytest.importorskip("dask.array")
    qorv_dask = pytest.importorskip("qorv.dask")
    qorv_dask.imwrite(dask_array.from_array(image, chunks=(64, 64)), path, tile_size=64, **options)


WRITERS = [write_whole, write_streaming, write_dask]


@pytest.mark.parametrize("writer", WRITERS, ids=["write", "Writer", "dask.imwrite"])
@pytest.mark.parametrize("name, link", [("photo.png", None), ("scan.TIF", None), ("shot.jpg", None),
                                        ("photo.png", "photo.qor2")], ids=["png", "tif", "jpg", "link-to-png"])
def test_every_writer_refuses_an_image_suffix_unless_forced(tmp_path, writer, name, link):
    image = grey16()
    (tmp_path / name).write_bytes(b"the user's image")
    target = tmp_path / name
    if link is not None:
        (tmp_path / link).symlink_to(name)
        target = tmp_path / link
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(ValueError, match="refusing to write a QOR2 container under the image suffix"):
        writer(target, image)
    with pytest.raises(TypeError, match="force must be True or False"):
        writer(target, image, force="yes")
    assert (tmp_path / name).read_bytes() == b"the user's image" and sorted(os.listdir(tmp_path)) == before
    writer(target, image, force=True)
    np.testing.assert_array_equal(qorv.read(tmp_path / name), image)
    assert sorted(os.listdir(tmp_path)) == before and (link is None or (tmp_path / link).is_symlink())


def test_dask_imwrite_never_replaces_a_file_it_reads(tmp_path):
    qorv_dask = pytest.importorskip("qorv.dask")
    path = tmp_path / "wall.qor2"
    qorv.write(path, grey16(), tile_size=64)
    before = path.read_bytes()
    with pytest.raises(ValueError, match="is the same file as the input"):
        qorv_dask.imwrite(qorv_dask.imread(path)[:, ::-1], path, tile_size=64)
    assert path.read_bytes() == before and os.listdir(tmp_path) == ["wall.qor2"]


# ---- temporary files ----


@pytest.mark.parametrize(
    "existing, umask, while_written, final",
    [
        (0o600, 0o022, 0o600, 0o600),  # a private file is never world-readable, not even while written
        (0o640, 0o077, 0o600, 0o640),  # the umask narrows the temporary file; the final mode is the old one
        (0o444, 0o022, 0o644, 0o444),
        (None, 0o022, 0o644, 0o644),  # new files get 0666 less the umask from the start
        (None, 0o077, 0o600, 0o600),
    ],
)
def test_the_temporary_file_never_has_more_readers_than_the_target(tmp_path, existing, umask, while_written, final):
    path = tmp_path / "out.qor2"
    if existing is not None:
        path.write_bytes(b"earlier file")
        path.chmod(existing)
    saved = os.umask(umask)
    try:
        with qorv.Writer(path, (64, 40), np.uint8) as writer:
            writer.write(np.zeros((10, 40), np.uint8))
            (temporary,) = set(os.listdir(tmp_path)) - {"out.qor2"}
            assert os.stat(tmp_path / temporary).st_mode & 0o7777 == while_written
            writer.write(np.zeros((54, 40), np.uint8))
    finally:
        os.umask(saved)
    assert os.listdir(tmp_path) == ["out.qor2"] and path.stat().st_mode & 0o7777 == final


LEFT_BEHIND = """
import os, signal, sys
import numpy as np, qorv
writer = qorv.Writer(sys.argv[1], (300, 40), np.uint8)
writer.write(np.zeros((10, 40), np.uint8))
print(flush=True)
if sys.argv[2] == "kill":
    os.kill(os.getpid(), signal.SIGKILL)
sys.stdin.read()  # a live writer: waits until the test lets it go
"""


def start_writer(path, how):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    process = subprocess.Popen([sys.executable, "-c", LEFT_BEHIND, str(path), how], env=env,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    process.stdout.readline()
    return process


@pytest.mark.parametrize("name", ["out.qor2", "l" * 245 + ".qor2"], ids=["short", "longest"])
def test_the_next_write_removes_what_killed_writers_left_and_nothing_else(tmp_path, name):
    path = tmp_path / name
    live = start_writer(path, "live")
    killed, other = start_writer(path, "kill"), start_writer(tmp_path / "other.qor2", "kill")
    for process in (killed, other):
        process.communicate(timeout=60)
        assert process.returncode == -signal.SIGKILL
    left = set(os.listdir(tmp_path))
    (killed_file,) = [entry for entry in left if f".qorv-{killed.pid}-" in entry]
    (live_file,) = [entry for entry in left if f".qorv-{live.pid}-" in entry]
    # A dead process's name, but locked: a writer on another machine that shares the folder.
    remote_file = killed_file[: -len("01234567.tmp")] + "0123abcd.tmp"
    remote = os.open(tmp_path / remote_file, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        fcntl.flock(remote, fcntl.LOCK_EX)
        qorv.write(path, grey16())
        assert set(os.listdir(tmp_path)) == left - {killed_file} | {name, remote_file}
    finally:
        os.close(remote)
        live.communicate(b"", timeout=60)  # it ends without finishing: it removes its own file
    # Unlocked now: the next write takes it.
    qorv.write(path, grey16())
    assert set(os.listdir(tmp_path)) == {name} | {entry for entry in left if ".qorv-" + str(other.pid) in entry}
    np.testing.assert_array_equal(qorv.read(path), grey16())
