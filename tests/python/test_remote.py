"""Reads at URLs and through shared file objects: a real nginx counts the requests and
bytes of each open and window (its access log), fsspec's memory file system stands for
the object stores, and a cluster of worker processes reopens images by URL."""

import argparse
import io
import os
import pickle
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest

import qorv
import qorv.errors
from package_images import photo_rgb
from qorv import _remote, cli

fsspec = pytest.importorskip("fsspec")
pytest.importorskip("aiohttp")

TILE = 64


@pytest.fixture(scope="module")
def mosaic():
    """660 x 900 RGB from a photograph at tile 64: 11 x 15 tiles, edge tiles cut."""
    pixels = np.ascontiguousarray(np.tile(photo_rgb(), (3, 2, 1))[:660, :900])
    return pixels, qorv.encode(pixels, tile_size=TILE)


@pytest.fixture(scope="module")
def signed():
    """A signed image larger than the first read: its container ends with a records
    block."""
    pixels = (np.tile(photo_rgb()[:, :, 0], (2, 2)).astype(np.int16) - 128) * 200 + np.arange(902, dtype=np.int16) % 7
    return pixels, qorv.encode(pixels, tile_size=TILE)


@pytest.fixture
def served(nginx, mosaic, signed):
    """The URLs of both containers, with the access log emptied."""
    for name, (_pixels, data) in (("mosaic.qor2", mosaic), ("signed.qor2", signed)):
        (nginx.folder / name).write_bytes(data)
    nginx.reset()
    return {"mosaic": nginx.url("mosaic.qor2"), "signed": nginx.url("signed.qor2")}


@pytest.fixture
def memory(mosaic):
    fs = fsspec.filesystem("memory")
    fs.pipe("/qorv-tests/mosaic.qor2", mosaic[1])
    yield "memory://qorv-tests/mosaic.qor2"
    fs.rm("/qorv-tests", recursive=True)


def tile_rows(y, height):
    return (y + height - 1) // TILE - y // TILE + 1


def stored_under(info, roi):
    x, y, width, height = roi
    return sum(
        t.stored_size
        for t in info.tiles
        if t.x < x + width and x < t.x + t.width and t.y < y + height and y < t.y + t.height
    )


# ---- requests and bytes over HTTP ----


@pytest.mark.parametrize(
    "name, head_read, requests",
    [
        ("mosaic", _remote.HEAD_READ, 1),  # no records: header, metadata and index in the first read
        ("signed", _remote.HEAD_READ, 2),  # the records at the end: a second request
        ("signed", 4096, 3),  # the index longer than the first read: its rest beside the tail
    ],
)
def test_opening_costs_one_to_three_requests(served, nginx, monkeypatch, name, head_read, requests):
    monkeypatch.setattr(_remote, "HEAD_READ", head_read)
    for open_it in (qorv.info, qorv.open):
        info = open_it(served[name])
        info = getattr(info, "info", info)
        log = nginx.requests()
        assert len(log) == requests, log
        assert all(r.method == "GET" and r.status == 206 and r.range for r in log)
        index_end = 26 + len(info.metadata) + 32 * info.tile_count
        assert sum(r.body_bytes for r in log) <= max(index_end, head_read) + _remote.TAIL_READ
    if name == "signed":
        assert info.records.signed


@pytest.mark.parametrize(
    "window, requests",
    [
        ((slice(100, 612), slice(130, 700)), 9),  # 9 tile rows
        ((slice(70, 90), slice(0, 900)), 1),  # one tile row, every column
        ((slice(0, 660), slice(899, 900)), 11),  # the last column of every row
        ((slice(None), slice(None)), 1),  # whole rows follow each other in the file: one range
    ],
    ids=["window", "row", "column", "whole"],
)
def test_a_window_costs_one_request_per_tile_row(served, nginx, mosaic, window, requests):
    pixels, _data = mosaic
    image = qorv.open(served["mosaic"])
    nginx.reset()
    np.testing.assert_array_equal(image[window], pixels[window])
    rows, columns = window
    y, stop = rows.indices(660)[:2]
    x, right = columns.indices(900)[:2]
    log = nginx.requests()
    assert len(log) == requests <= tile_rows(y, stop - y)
    # The touched tiles' stored bytes exactly: no read-ahead, nothing read twice.
    assert sum(r.body_bytes for r in log) == stored_under(image.info, (x, y, right - x, stop - y))
    if len(log) > 1:  # independent rows go out at once, over several connections
        assert len({r.connection for r in log}) > 1


def test_read_info_and_a_strided_slice_over_http(served, nginx, mosaic, signed):
    pixels, _data = mosaic
    np.testing.assert_array_equal(qorv.read(served["mosaic"], roi=(10, 400, 300, 100)), pixels[400:500, 10:310])
    assert len(nginx.requests()) == 1 + 2  # opening, then two tile rows
    np.testing.assert_array_equal(qorv.read(served["signed"]), signed[0])
    with qorv.open(served["mosaic"]) as image:
        np.testing.assert_array_equal(image[::50, ::-70], pixels[::50, ::-70])
        assert image.shape == pixels.shape and image.info == qorv.info(pixels_bytes := mosaic[1])
    assert qorv.info(served["mosaic"]).size == len(pixels_bytes)


def test_storage_options_reach_the_file_system(served, nginx, mosaic):
    qorv.read(served["mosaic"], roi=(0, 600, 8, 8), storage_options={"headers": {"X-Probe": "qorv"}})
    log = nginx.requests()
    assert len(log) == 2 and {r.probe for r in log} == {"qorv"}


@pytest.mark.parametrize(
    "source, error, message",
    [
        (lambda nginx: nginx.url("missing.qor2"), FileNotFoundError, "missing.qor2"),
        (lambda nginx: nginx.url("mosaic.qor2", ranges=False), OSError, "ignores range requests"),
        (lambda nginx: nginx.url("cut.qor2"), qorv.errors.DamagedDataError, "invalid QOR2 tile entry"),
        (lambda nginx: nginx.url("noise.bin"), qorv.errors.DamagedDataError, "not a supported QOR2 container"),
    ],
    ids=["missing", "no-ranges", "cut", "not-a-container"],
)
def test_remote_faults_are_named(served, nginx, mosaic, source, error, message):
    (nginx.folder / "cut.qor2").write_bytes(mosaic[1][: len(mosaic[1]) // 2])
    (nginx.folder / "noise.bin").write_bytes(os.urandom(1 << 20))
    with pytest.raises(error, match=message):
        qorv.read(source(nginx))


def test_a_false_index_claim_is_refused_before_it_is_fetched(served, nginx, signed):
    data = bytearray(signed[1])
    data[22:26] = (1 << 24).to_bytes(4, "little")  # 16,777,216 tiles: a 512 MiB index
    (nginx.folder / "claims.qor2").write_bytes(data)
    with pytest.raises(qorv.errors.DamagedDataError, match="truncated QOR2 index"):
        qorv.open(nginx.url("claims.qor2"))
    log = nginx.requests()
    assert len(log) == 1 and log[0].body_bytes == _remote.HEAD_READ


# ---- memory:// and fsspec files ----


def test_memory_urls_and_fsspec_files(memory, mosaic):
    pixels, data = mosaic
    assert qorv.info(memory).size == len(data)
    np.testing.assert_array_equal(qorv.read(memory, roi=(5, 6, 100, 70)), pixels[6:76, 5:105])
    with fsspec.open(memory, "rb") as file:
        image = qorv.open(file)
        np.testing.assert_array_equal(image[300:400:3], pixels[300:400:3])
        assert file.tell() == 0  # read by ranges through its file system, not through the file
        np.testing.assert_array_equal(pickle.loads(pickle.dumps(image))[5:9], pixels[5:9])
    np.testing.assert_array_equal(qorv.read(fsspec.open(memory)), pixels)


def test_pickled_images_reopen_by_url_and_refuse_a_changed_file(served, nginx, mosaic):
    pixels, data = mosaic
    image = qorv.open(served["mosaic"], max_bytes=1 << 30)
    shipped = pickle.dumps(image)
    assert data[:4096] not in shipped  # the URL travels, not the bytes
    nginx.reset()
    again = pickle.loads(shipped)
    assert len(nginx.requests()) == 1 and again.max_bytes == 1 << 30
    np.testing.assert_array_equal(again[200:300, 200:300], pixels[200:300, 200:300])
    (nginx.folder / "mosaic.qor2").write_bytes(data + b"\0")
    with pytest.raises(qorv.errors.DamagedDataError, match="changed since it was opened"):
        pickle.loads(shipped)


def test_plain_paths_need_no_fsspec_and_urls_say_what_they_need(tmp_path, mosaic):
    path = tmp_path / "mosaic.qor2"
    path.write_bytes(mosaic[1])
    code = (
        "import sys; sys.modules['fsspec'] = None\n"
        "import qorv\n"
        f"assert qorv.read({str(path)!r}, roi=(0, 0, 4, 4)).shape == (4, 4, 3)\n"
        "try:\n    qorv.info('https://example.invalid/a.qor2')\n"
        "except ImportError as error:\n    print(error)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert "pip install 'qorv[remote]'" in result.stdout
    imported = subprocess.run(
        [sys.executable, "-c", "import sys, qorv; print('fsspec' in sys.modules)"], capture_output=True, text=True
    )
    assert imported.stdout.strip() == "False"
    with pytest.raises(ValueError, match="storage_options apply only to URLs"):
        qorv.open(path, storage_options={"anon": True})


# ---- one file object shared ----


@pytest.mark.parametrize("kind", ["bytesio", "file"])
def test_a_shared_file_object_serves_every_image_and_call(tmp_path, mosaic, kind):
    pixels, data = mosaic
    path = tmp_path / "mosaic.qor2"
    path.write_bytes(b"lead" + data)
    file = io.BytesIO(b"lead" + data) if kind == "bytesio" else open(path, "rb")
    with file:
        file.seek(4)  # the container starts where the file stands
        first = qorv.open(file)
        np.testing.assert_array_equal(first[100:300, 50:700], pixels[100:300, 50:700])
        assert file.tell() == 4  # the position is put back after every read
        np.testing.assert_array_equal(qorv.read(file, roi=(1, 2, 30, 40)), pixels[2:42, 1:31])
        second = qorv.open(file)
        assert qorv.info(file).size == len(data) and file.tell() == 4
        windows = [
            (slice(top, top + 97), slice(left, left + 211)) for top in range(0, 560, 70) for left in (0, 301, 689)
        ]

        def read(job):
            image, window = job
            return image[window]

        with ThreadPoolExecutor(4) as pool:
            jobs = [(image, window) for window in windows for image in (first, second)]
            for (_image, window), block in zip(jobs, pool.map(read, jobs)):
                np.testing.assert_array_equal(block, pixels[window])
        assert file.tell() == 4


# ---- Dask ----


@pytest.fixture(scope="module")
def cluster_client():
    dask = pytest.importorskip("dask")
    distributed = pytest.importorskip("distributed")
    with dask.config.set({"distributed.scheduler.allowed-failures": 0}), distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
    ) as cluster, distributed.Client(cluster) as client:
        yield client


def test_dask_imread_of_urls_and_fsspec_files_on_worker_processes(served, nginx, memory, mosaic, cluster_client):
    qorv_dask = pytest.importorskip("qorv.dask")
    pixels, _data = mosaic
    array = qorv_dask.imread(served["mosaic"], chunks=(256, 320))
    assert array.shape == pixels.shape and array.chunksize == (256, 320, 3)
    np.testing.assert_array_equal(array[100:500, 200:800].compute(), pixels[100:500, 200:800])
    log = nginx.requests()
    # Each chunk costs a request per tile row; the openings are per process, not per
    # task: this one's (the array, and the graph the client ships) and one per worker.
    chunk_rows = sum(tile_rows(max(100, top), min(500, top + 256) - max(100, top)) * 3 for top in (0, 256))
    openings = [r for r in log if r.range.startswith("bytes=0-")]
    assert len(log) - len(openings) == chunk_rows and len(openings) <= 2 + 2
    with fsspec.open(memory, "rb") as file:  # memory:// lives in this process: its threads read it
        np.testing.assert_array_equal(qorv_dask.imread(file).compute(scheduler="threads"), pixels)
    np.testing.assert_array_equal(
        qorv_dask.imread(served["mosaic"], storage_options={"headers": {"X-Probe": "dask"}})[::7, ::5].compute(),
        pixels[::7, ::5],
    )
    assert {r.probe for r in nginx.requests()} == {"dask"}
    with pytest.raises(TypeError, match="a path, a URL or an fsspec file"):
        qorv_dask.imread(io.BytesIO(mosaic[1]))


# ---- the command line ----


def test_cli_info_and_decode_of_a_url(served, nginx, mosaic, tmp_path, capsys):
    pixels, _data = mosaic
    out = tmp_path / "window.npy"
    assert cli.main(["decode", served["mosaic"], str(out), "--roi", "64,128,200,64",
                     "--storage-option", "headers={\"X-Probe\": \"cli\"}"]) == 0
    np.testing.assert_array_equal(np.load(out), pixels[128:192, 64:264])
    log = nginx.requests()
    assert len(log) == 2 and {r.probe for r in log} == {"cli"}
    assert cli.main(["info", served["signed"]]) == 0
    assert "signed" in capsys.readouterr().out
    assert len(nginx.requests()) == 2
    with pytest.raises(SystemExit):
        cli.main(["info", served["signed"], "--storage-option", "novalue"])


# ---- the benchmark ----


def test_the_remote_window_benchmark_runs_and_its_formats_agree(nginx, tmp_path):
    pytest.importorskip("tifffile")
    pytest.importorskip("zarr")
    sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
    import remote_window

    args = argparse.Namespace(side=1300, window=512, kinds=["qor2", "tiff", "zarr"], delays=[0.02], dir=str(tmp_path))
    results = remote_window.run(args)
    assert len({r["checksum"] for r in results}) == 1  # the same window from every format
    qor2 = results[0]
    x = 1300 // 2 - 512 // 2
    # The opening, then one request per tile row of 256 under the window.
    assert qor2["kind"] == "qor2" and qor2["requests"] == 1 + (x + 511) // 256 - x // 256 + 1
    assert qor2["heads"] == 0
