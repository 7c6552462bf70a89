"""qorv.dask: lazy reads, strip-parallel writes and many files, on Dask's local
scheduler and on a distributed cluster of worker processes."""

import os
import re

import numpy as np
import pytest

import qorv
import qorv.errors
from package_images import grey8, grey16, photo_rgb
from qorv import cli
from qorv._files import stack_paths

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
qorv_dask = pytest.importorskip("qorv.dask")


def mosaic_rgb() -> np.ndarray:
    """700 x 1000 RGB from a real photograph: with 64-pixel tiles, 176 tiles with
    partial tiles along the right and bottom edges."""
    return np.ascontiguousarray(np.tile(photo_rgb(), (3, 3, 1))[:700, :1000])


@pytest.fixture(scope="module")
def client():
    """Two worker processes of one thread; a worker that dies fails its task at once."""
    with dask.config.set({"distributed.scheduler.allowed-failures": 0}):
        with distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
        ) as cluster, distributed.Client(cluster) as client:
            yield client


# ---- the local scheduler ----


@pytest.mark.parametrize(
    "image, chunks, options, strip_height",
    [
        (mosaic_rgb, (333, 250, 3), {"tile_size": 64, "preset": "Fast", "metadata": b"slide 7"}, 128),
        (mosaic_rgb, (700, 1000, 3), {"tile_size": 64, "preset": "Fast"}, None),
        (grey16, (100, 330), {"tile_size": 32, "lossless": False, "quality": 5}, 96),
    ],
    ids=["rgb-ragged-chunks", "rgb-default-strips", "grey16-lossy"],
)
def test_imwrite_bytes_equal_the_single_call(tmp_path, image, chunks, options, strip_height):
    pixels = image()
    path = tmp_path / "out.qor2"
    size = qorv_dask.imwrite(da.from_array(pixels, chunks=chunks), path, strip_height=strip_height, **options)
    expected = qorv.encode(pixels, **options)
    assert size == len(expected) and path.read_bytes() == expected


def test_imread_is_lazy_and_decodes_only_the_tiles_of_a_region(tmp_path):
    pixels = mosaic_rgb()
    data = bytearray(qorv.encode(pixels, tile_size=64, preset="Fast"))
    last = qorv.info(bytes(data)).tiles[-1]
    data[last.offset + last.stored_size // 2] ^= 0xFF  # damage the bottom-right tile only
    path = tmp_path / "damaged.qor2"
    path.write_bytes(data)

    image = qorv_dask.imread(path, chunks=(128, 192))
    assert image.shape == pixels.shape and image.dtype == np.uint8
    assert image.chunks[:2] == ((128,) * 5 + (60,), (192,) * 5 + (40,))
    region = image[100:300, 150:420]
    assert region.npartitions == 3 * 3  # of 36
    np.testing.assert_array_equal(region.compute(), pixels[100:300, 150:420])
    with pytest.raises(ValueError, match="checksum"):
        image.compute()


def test_imread_stacks_the_files_a_pattern_matches(tmp_path):
    first, second = grey8()[:200, :300], grey8()[100:300, 100:400]
    qorv.write(tmp_path / "b.qor2", second, tile_size=64)
    qorv.write(tmp_path / "a.qor2", first, tile_size=64)
    stack = qorv_dask.imread(tmp_path / "*.qor2")
    assert stack.shape == (2, 200, 300)
    np.testing.assert_array_equal(stack[:, 50:150, 250:].compute(), np.stack([first, second])[:, 50:150, 250:])


@pytest.mark.parametrize(
    "files, pattern, chunks, error, message",
    [
        ({"a.qor2": (10, 10), "b.qor2": (10, 11)}, "*.qor2", None, ValueError, "differs"),
        ({}, "*.qor2", None, FileNotFoundError, "no file matches"),
        ({"a.qor2": (100, 100)}, "a.qor2", (64, 50), ValueError, "multiples of the tile size 32"),
    ],
    ids=["shapes-differ", "no-match", "chunks-off-the-tiles"],
)
def test_imread_refuses(tmp_path, files, pattern, chunks, error, message):
    for name, shape in files.items():
        qorv.write(tmp_path / name, np.zeros(shape, np.uint8), tile_size=32)
    with pytest.raises(error, match=message):
        qorv_dask.imread(tmp_path / pattern, chunks=chunks)


def replace_with(pixels):
    return lambda path: qorv.write(path, pixels, tile_size=64)


def rewrite_in_place(path):
    """One payload byte changed, the size kept, the modification time a second later."""
    stat = os.stat(path)
    with open(path, "r+b") as file:
        file.seek(-10, os.SEEK_END)
        byte = file.read(1)
        file.seek(-10, os.SEEK_END)
        file.write(bytes([byte[0] ^ 1]))
    os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns + 10**9))


# Each once came back as data: uint16 samples in a uint8 array, other pixels, or numpy's
# broadcast error.
CHANGES = {
    "uint16": replace_with(grey16()[:200, :300]),
    "larger": replace_with(grey8()[:300, :400]),
    "three-channels": replace_with(photo_rgb()[:200, :300]),
    "rewritten-in-place": rewrite_in_place,
}


def changed_file_message(path):
    return f"{re.escape(str(path))} changed after its Dask array was made"


@pytest.mark.parametrize("change", CHANGES.values(), ids=CHANGES.keys())
def test_imread_refuses_a_file_changed_after_the_array_was_made(tmp_path, change):
    path = tmp_path / "image.qor2"
    qorv.write(path, grey8()[:200, :300], tile_size=64)
    image = qorv_dask.imread(path, chunks=128)
    np.testing.assert_array_equal(image[:128, :128].compute(), grey8()[:128, :128])  # the file is open now
    change(path)
    with pytest.raises(qorv.errors.DamagedDataError, match=changed_file_message(path)):
        image.compute()


@pytest.mark.parametrize(
    "array, options, error, message",
    [
        (da.zeros((64, 64), dtype=np.float32), {}, TypeError, "scale them to integers"),
        (da.zeros((64, 64), dtype=np.uint8), {"strip_height": 100}, ValueError, "multiple of tile_size 256"),
        (da.zeros((64, 64), dtype=np.uint8), {"token": qorv.OperationToken()}, TypeError, "token"),
    ],
)
def test_imwrite_refuses_before_any_work(tmp_path, array, options, error, message):
    with pytest.raises(error, match=message):
        qorv_dask.imwrite(array, tmp_path / "out.qor2", **options)
    assert os.listdir(tmp_path) == []


# ---- a cluster of worker processes ----


def test_cluster_reads_and_writes_the_same_bytes(tmp_path, client):
    pixels = mosaic_rgb()
    options = {"tile_size": 64, "preset": "Fast"}
    source = tmp_path / "source.qor2"
    qorv.write(source, pixels, **options)
    image = qorv_dask.imread(source, chunks=192)
    np.testing.assert_array_equal(image[600:, 900:].compute(), pixels[600:, 900:])

    copy = tmp_path / "copy.qor2"
    qorv_dask.imwrite(image, copy, strip_height=128, **options)
    assert copy.read_bytes() == source.read_bytes()


def test_cluster_workers_refuse_a_file_changed_after_the_array_was_made(tmp_path, client):
    path = tmp_path / "image.qor2"
    qorv.write(path, grey8()[:200, :300], tile_size=64)
    image = qorv_dask.imread(path, chunks=128)
    CHANGES["uint16"](path)
    with pytest.raises(qorv.errors.DamagedDataError, match=changed_file_message(path)):
        image.compute()


def ten_bit_blocks_with_one_bad_sample():
    image = da.from_array(grey16()[:256] >> 6, chunks=64)
    return da.where((da.arange(256)[:, None] == 200) & (da.arange(330) == 5), 4000, image).astype(np.uint16)


def kill_the_worker_of_the_third_strip(block, block_info=None):
    if block_info[0]["chunk-location"][0] == 2:
        os._exit(1)
    return block


@pytest.mark.parametrize(
    "array, error, message",
    [
        (ten_bit_blocks_with_one_bad_sample, ValueError, "10-bit samples must be at most 1023, got 4000"),
        (
            lambda: da.from_array(grey16()[:256] >> 6, chunks=64).map_blocks(
                kill_the_worker_of_the_third_strip, dtype=np.uint16
            ),
            distributed.KilledWorker,
            "worker",
        ),
    ],
    ids=["bad-sample", "lost-worker"],
)
def test_a_failing_block_raises_one_error_and_leaves_no_file(tmp_path, client, array, error, message):
    path = tmp_path / "out.qor2"
    try:
        with pytest.raises(error, match=message) as raised:
            qorv_dask.imwrite(array(), path, bit_depth=10, tile_size=32, strip_height=64)
    finally:
        if error is distributed.KilledWorker:
            # Every block of the third strip kills its worker, and those not run yet would
            # kill the next test's workers: the cluster starts afresh without them.
            client.restart()
    assert any("while encoding image rows" in note for note in raised.value.__notes__)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "stack, path, names",
    [
        (lambda: np.stack([grey8()[:200, :300], grey8()[50:250, :300], grey8()[:200, 30:330]]), "plane.qor2",
         ["plane_0.qor2", "plane_1.qor2", "plane_2.qor2"]),
        (lambda: np.stack([np.roll(photo_rgb()[:64, :80], n, axis=1) for n in range(11)]), "t{}_rgb.qor2",
         [f"t{n:02d}_rgb.qor2" for n in range(11)]),
        (lambda: (grey16()[None, :40, :12] >> np.arange(2)[:, None, None, None])
         .astype(np.uint16).reshape(2, 40, 12, 1),
         "narrow.qor2", ["narrow_0.qor2", "narrow_1.qor2"]),
    ],
    ids=["zyx", "zyxc-numbered-in-place", "zyx-narrow-as-4d"],
)
def test_cluster_writes_a_stack_as_numbered_files_that_read_back(tmp_path, client, stack, path, names):
    pixels = stack()
    size = qorv_dask.imwrite(da.from_array(pixels, chunks=(1, 32, *pixels.shape[2:])), tmp_path / path,
                             tile_size=32, strip_height=32)
    assert sorted(os.listdir(tmp_path)) == names
    assert size == sum(len(qorv.encode(plane, tile_size=32)) for plane in pixels)
    assert [(tmp_path / name).read_bytes() for name in names] == [qorv.encode(plane, tile_size=32) for plane in pixels]
    pattern = tmp_path / path.replace("{}", "*") if "{}" in path else tmp_path / (path[:-5] + "_*.qor2")
    back = qorv_dask.imread(pattern)
    np.testing.assert_array_equal(back.compute(), pixels.reshape(back.shape))

    # A stack read back writes again (it was once refused: "1 to 16 channels, got 1024").
    (tmp_path / "copy").mkdir()
    qorv_dask.imwrite(back, tmp_path / "copy" / "{}.qor2", tile_size=32, stack=True)
    np.testing.assert_array_equal(qorv_dask.imread(tmp_path / "copy" / "*.qor2").compute(), back.compute())


def test_stack_refusals_come_before_any_plane_is_written(tmp_path):
    for plane in range(3):
        qorv.write(tmp_path / f"plane_{plane}.qor2", grey8()[plane * 10 : plane * 10 + 64, :64], tile_size=32)
    before = sorted(os.listdir(tmp_path))
    stack = qorv_dask.imread(tmp_path / "plane_*.qor2")
    with pytest.raises(ValueError, match="plane_0.qor2: is the same file as the input"):
        qorv_dask.imwrite(stack[::-1], tmp_path / "plane.qor2")
    with pytest.raises(ValueError, match="1 to 16 channels, got 17"):
        qorv_dask.imwrite(da.zeros((2, 8, 8, 17), dtype=np.uint8), tmp_path / "many.qor2")
    with pytest.raises(ValueError, match="at most one {} for the plane number, got 2"):
        qorv_dask.imwrite(stack, tmp_path / "{}_{}.qor2", stack=True)
    with pytest.raises(ValueError, match=r"a stack has the axes .* not the shape \(64, 64\)"):
        qorv_dask.imwrite(stack[0], tmp_path / "one.qor2", stack=True)
    assert sorted(os.listdir(tmp_path)) == before


@pytest.mark.parametrize(
    "path, count, names",
    [
        ("out/scan.qor2", 3, {0: "out/scan_0.qor2", 2: "out/scan_2.qor2"}),
        ("scan.qor2", 1, {0: "scan_0.qor2"}),
        ("z{}.qor2", 101, {0: "z000.qor2", 50: "z050.qor2", 100: "z100.qor2"}),
        ("v1.2/noext", 10, {0: "v1.2/noext_0", 9: "v1.2/noext_9"}),
    ],
)
def test_stack_paths_sort_in_plane_order(path, count, names):
    paths = stack_paths(path, count)
    assert len(paths) == count and sorted(paths) == paths
    assert {number: paths[number] for number in names} == names


def test_encode_files_reports_each_failure_and_encodes_the_rest(tmp_path, client):
    np.save(tmp_path / "grey.npy", grey8())
    np.save(tmp_path / "colour.npy", photo_rgb())
    (tmp_path / "broken.png").write_bytes(b"not a picture")
    sources = [tmp_path / "grey.npy", tmp_path / "broken.png", tmp_path / "missing.tif", tmp_path / "colour.npy"]
    results = qorv_dask.encode_files(sources, tmp_path / "out", preset="Fast")
    assert [result.ok for result in results] == [True, False, False, True]
    assert [result.error for result in results if not result.ok] == [
        "not an image file Pillow can read",
        "No such file or directory",
    ]
    assert sorted(os.listdir(tmp_path / "out")) == ["colour.qor2", "grey.qor2"]
    for result, pixels in zip(results[::3], (grey8(), photo_rgb())):
        assert result.size == os.path.getsize(result.output)
        np.testing.assert_array_equal(qorv.read(result.output), pixels)


def test_command_line_encodes_many_files_on_local_processes(tmp_path, capsys):
    np.save(tmp_path / "one.npy", grey8())
    (tmp_path / "two.png").write_bytes(b"")
    status = cli.main(
        ["encode", "--jobs", "2", str(tmp_path / "one.npy"), str(tmp_path / "two.png"), "-o", str(tmp_path / "out"),
         "--progress", "never"]
    )
    out, err = capsys.readouterr()
    assert status == 2
    assert "1 of 2 files encoded" in out
    assert err.splitlines() == [f"qorv: error: {tmp_path / 'two.png'}: not an image file Pillow can read"]
    np.testing.assert_array_equal(qorv.read(tmp_path / "out" / "one.qor2"), grey8())
