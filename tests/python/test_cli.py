"""End-to-end runs of the command line on real images: through ``qorv.cli.main`` in this
process, and as processes of their own where signals, pipes and exit statuses are tested."""

import argparse
import io
import json
import math
import os
import re
import select
import signal
import struct
import subprocess
import sys
import time
import tomllib
import zlib
from pathlib import Path

import numpy as np
import pytest
import tifffile
from PIL import Image, features

import qorv
import qorv_v2_cpp
from package_images import grey8, grey16, large_rgb, photo_rgb, six_channels
from qorv import cli

ROOT = Path(__file__).resolve().parents[2]


# The processes (and the Dask workers) import the same qorv and qorv_v2_cpp as this process, from any folder.
ENV = {
    **os.environ,
    "PYTHONPATH": os.pathsep.join(
        str(Path(module.__file__).resolve().parent.parent if module is qorv else Path(module.__file__).resolve().parent)
        for module in (qorv, qorv_v2_cpp)
    ),
}


@pytest.fixture
def run(request, monkeypatch):
    """``run(*args, cwd, check, status, stdin)``: ``qorv ARGS`` through ``cli.main`` in this process, in the
    folder ``cwd``, with the bytes ``stdin`` on standard input. It gives what ``subprocess.run`` would: the exit
    status and the streams, as text, or as bytes when ``stdin`` is given."""
    # The streams are taken at the descriptors, as pipes would take them (the Dask workers' output too), unless
    # the session leaves descriptors alone (--capture=sys, as the sanitizer run does, so its reports are seen).
    fd = request.config.getoption("capture") == "fd"
    capture = request.getfixturevalue("capfdbinary" if fd else "capsysbinary")

    def run(*args, cwd, check=True, status=0, stdin=None):
        capture.readouterr()  # what came before is not the command's
        with monkeypatch.context() as patch:
            patch.chdir(cwd)
            patch.setenv("PYTHONPATH", ENV["PYTHONPATH"])
            if stdin is not None:
                patch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(stdin)))
            try:
                returncode = cli.main([str(arg) for arg in args])
            except SystemExit as stop:  # argparse: --help, --version, a usage error
                returncode = _exit_status(stop.code)
            sys.stdout.flush()
            sys.stderr.flush()
        stdout, stderr = capture.readouterr()
        if stdin is None:
            stdout, stderr = _text(stdout), _text(stderr)
        result = subprocess.CompletedProcess(args, returncode, stdout, stderr)
        if check:
            assert result.returncode == status, result.stderr
        return result

    return run


def _exit_status(code):
    """The status a process would end with on ``SystemExit(code)``."""
    if code is None or isinstance(code, int):
        return code or 0
    print(code, file=sys.stderr)
    return 1


def _text(data):
    """Bytes as ``subprocess.run(text=True)`` reads them: universal newlines."""
    return data.decode().replace("\r\n", "\n").replace("\r", "\n")


def run_process(*args, cwd, **options):
    """Starts ``python -m qorv ARGS`` as a process of its own, its output on pipes: for what only a real
    process shows (a signal's exit status, a closed pipe, a process group)."""
    return subprocess.Popen(
        [sys.executable, "-m", "qorv", *map(str, args)],
        cwd=cwd, env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **options,
    )


def save_pillow(path, array, **options):
    Image.fromarray(array).save(path, **options)


SOURCES = {
    "photo.png": (photo_rgb, save_pillow),
    "grey.png": (grey8, save_pillow),
    "grey16.png": (grey16, save_pillow),
    "six.npy": (six_channels, np.save),
}


@pytest.fixture(scope="module")
def images(tmp_path_factory):
    folder = tmp_path_factory.mktemp("images")
    for name, (make, save) in SOURCES.items():
        save(folder / name, make())
    return folder


def load(path):
    return np.load(path) if path.suffix == ".npy" else np.asarray(Image.open(path))


@pytest.mark.parametrize(
    "source, decoded_as, channels, bit_depth",
    [("photo.png", "png", 3, 8), ("grey.png", "png", 1, 8), ("grey16.png", "tif", 1, 16), ("six.npy", "tiff", 6, 8)],
)
def test_encode_info_decode_compare_is_exact(run, images, tmp_path, source, decoded_as, channels, bit_depth):
    original = images / source
    container = tmp_path / "image.qor2"
    decoded = tmp_path / f"decoded.{decoded_as}"
    encoded = run("encode", original, container, "--metadata", "from the test", cwd=tmp_path)
    assert "lossless" in encoded.stdout

    summary = json.loads(run("info", container, "--json", cwd=tmp_path).stdout)
    pixels = SOURCES[source][0]()
    assert (summary["height"], summary["width"]) == pixels.shape[:2]
    assert (summary["channels"], summary["bit_depth"], summary["lossless"]) == (channels, bit_depth, True)
    assert summary["metadata"] == "from the test" and summary["size"] == container.stat().st_size
    assert sum(summary["tiles_per_mode"].values()) == summary["tile_count"]

    run("decode", container, decoded, cwd=tmp_path)
    for first, second in [(original, decoded), (original, container)]:
        verdict = json.loads(run("compare", first, second, "--json", cwd=tmp_path).stdout)
        assert verdict == {"mse": 0.0, "psnr": None, "maximum_error": 0, "identical": True}
    assert "identical" in run("compare", original, decoded, cwd=tmp_path).stdout
    if decoded_as == "png":
        np.testing.assert_array_equal(load(decoded), pixels)
    assert sorted(os.listdir(tmp_path)) == sorted([container.name, decoded.name])


@pytest.mark.parametrize("source", ["photo.png", "grey16.png", "six.npy"])
def test_roi_decode_equals_the_crop(run, images, tmp_path, source):
    container = tmp_path / "image.qor2"
    run("encode", images / source, container, "--tile-size", "64", "--preset", "fast", cwd=tmp_path)
    run("decode", container, tmp_path / "crop.npy", "--roi", "60,70,101,33", cwd=tmp_path)
    np.testing.assert_array_equal(np.load(tmp_path / "crop.npy"), SOURCES[source][0]()[70:103, 60:161])


@pytest.mark.parametrize(
    "suffix, options",
    [(".jpg", {"quality": 90}), (".webp", {"quality": 80}), (".tif", {})],
)
def test_other_input_formats_encode_exactly_what_was_read(run, images, tmp_path, suffix, options):
    if suffix == ".webp" and not features.check("webp"):
        pytest.skip("Pillow without WebP")
    source = tmp_path / f"photo{suffix}"
    if suffix == ".tif":
        tifffile.imwrite(source, grey16())
    else:
        save_pillow(source, photo_rgb(), **options)
    run("encode", source, tmp_path / "photo.qor2", "--preset", "fast", cwd=tmp_path)
    verdict = json.loads(run("compare", source, tmp_path / "photo.qor2", "--json", cwd=tmp_path).stdout)
    assert verdict["identical"]


def test_lossy_encode_reports_its_distance(run, images, tmp_path):
    container = tmp_path / "lossy.qor2"
    out = run("encode", images / "photo.png", container, "--lossy", "--quality", "6", cwd=tmp_path).stdout
    assert "lossy quality 6" in out
    verdict = json.loads(run("compare", images / "photo.png", container, "--json", cwd=tmp_path, status=1).stdout)
    assert not verdict["identical"] and verdict["psnr"] > 25
    assert "lossy" in run("info", container, cwd=tmp_path).stdout


def test_info_lists_every_tile(run, images, tmp_path):
    container = tmp_path / "grey.qor2"
    run("encode", images / "grey.png", container, "--tile-size", "128", cwd=tmp_path)
    text = run("info", container, "--tiles", cwd=tmp_path).stdout
    assert "300" in text and "420" in text and "1 channel, 8-bit" in text
    rows = [line.split() for line in text.splitlines() if line.split() and line.split()[0].isdigit()]
    assert [int(row[0]) for row in rows] == list(range(12))  # 4 columns x 3 rows of tiles
    assert rows[-1][1:5] == ["384", "256", "36", "44"]


def test_bench_verifies_and_reports_each_preset_against_png(run, images, tmp_path):
    result = run("bench", images / "grey.png", "--repeat", "1", "--presets", "fast,extreme", "--progress", "always",
                 cwd=tmp_path)
    lines = result.stdout.splitlines()
    assert lines[0].split()[:3] == ["file", "method", "bytes"]
    assert [line.split()[1] for line in lines[1:]] == ["Fast", "Extreme", "PNG"]
    assert result.stderr.splitlines() == [
        f"[{step}/3] {images / 'grey.png'}: {name}" for step, name in enumerate(("Fast", "Extreme", "PNG"), 1)
    ]
    rows = json.loads(run("bench", images / "six.npy", "--repeat", "1", "--presets", "Balanced", "--lossy",
                          "--quality", "7", "--json", cwd=tmp_path).stdout)
    assert [row["method"] for row in rows] == ["Balanced"]  # PNG cannot hold six channels
    assert rows[0]["psnr"] > 30 and rows[0]["bytes"] < six_channels().nbytes


def _damaged(tmp_path):
    path = tmp_path / "damaged.qor2"
    data = bytearray(qorv.encode(grey8()))
    data[-10] ^= 0x40
    path.write_bytes(bytes(data))
    return path


@pytest.mark.parametrize(
    "args, message",
    [
        (["encode", "missing.png", "out.qor2"], "missing.png: No such file or directory"),
        (["decode", "missing.qor2", "out.png"], "missing.qor2: No such file or directory"),
        (["info", "missing.qor2"], "missing.qor2: No such file or directory"),
        (["info", "{text}"], "not a supported QOR2 container"),
        (["info", "{cut}"], "truncated QOR2 index"),
        (["decode", "{damaged}", "out.png"], "QORV v2 tile checksum mismatch"),
        (["compare", "{images}/grey.png", "{damaged}"], "checksum mismatch"),
        (["encode", "{text}", "out.qor2"], "not an image file"),
        (["encode", "{floats}", "out.qor2"], "unsupported image: float64"),
        (["encode", "claim.npy", "out.qor2"], "header claims 120,000,000,000 bytes of samples, the file holds 16"),
        (["encode", "page.eps", "out.qor2"], "PostScript is not read: Pillow would run Ghostscript on it"),
        (["encode", "{images}/grey.png", "out.qor2", "--lossy", "--quality", "11"], "from 1 to 10, got 11"),
        (["encode", "{images}/grey.png", "out.qor2", "--quality", "5"], "quality=5 applies to lossy encodes only"),
        (["bench", "{images}/grey.png", "--quality", "5"], "quality=5 applies to lossy encodes only"),
        (["bench", "{images}/grey.png", "--presets", "turbo"], "preset must be one of Fast, Balanced, Extreme"),
        (["bench", "{images}/grey.png", "--presets", ""], "expected comma-separated presets"),
        (["encode", "{images}/grey.png", "out.qor2", "--metadata", "a", "--metadata-file", "notes.txt"],
         "not allowed with argument"),
        (["encode", "{images}/grey.png", "out.png"], "refusing to write a QOR2 container under the image suffix .png"),
        (["encode", "{good}", "{good}", "--preset", "fast"], "is the same file as the input"),
        (["encode", "{good}", "link.qor2"], "is the same file as the input"),
        (["encode", "{images}/grey.png", "pipe.qor2"], "is a FIFO; qorv replaces regular files only"),
        (["encode", "{images}/grey.png", "."], "is a folder"),
        (["decode", "{good}", "pipe.png"], "is a FIFO"),
        (["info", "pipe.qor2"], "is a FIFO; qorv reads regular files only"),
        (["encode", "/dev/zero", "out.qor2"], "is a character device"),
        (["encode", "wide.png", "out.qor2"], "16777217 x 1 pixels is larger than qorv's limit of 16777216 per side"),
        (["encode", "animated.gif", "out.qor2"], "GIF file holds 2 frames"),
        (["compare", "{stack17}", "{stack17}"], "has 17 planes per pixel; qorv holds at most 16 channels"),
        (["encode", "{stack17}", "-"], "qorv encode STACK OUTPUT splits it along its first axis"),
        (["encode", "{images}/grey.png", "part_{{}}.qor2"], "{} names the parts of a split stack"),
        (["encode", "{images}/grey.png", "out.qor2", "--bit-depth", "10"], "bit depth 8"),
        (["decode", "{good}", "out.jpg"], "cannot write .jpg"),
        (["decode", "{good}", "out.png", "--roi", "1,2,3"], "X,Y,WIDTH,HEIGHT"),
        (["decode", "{good}", "out.png", "--roi", "0,0,500,10"], "does not lie within the 420 x 300 image"),
        (["decode", "{good}", "out.npy", "--roi", "0,0,99999999999,1"], "four non-negative integers below 2**32"),
        (["decode", "{good}", "out.npy", "--roi", "-5,0,10,10"], "four non-negative integers"),
        (["decode", "{good}", "-"], "cannot tell the format for standard output"),
        (["decode", "{six}", "out.png"], "write 6-channel uint8 images as .tiff or .npy"),
        (["compare", "{images}/grey.png", "grey16.npy"], "images differ in dtype: uint8 against uint16"),
        (["encode", "{images}/grey.png", "no/such/folder/out.qor2"], "No such file or directory"),
        (["frobnicate"], "invalid choice"),
    ],
)
def test_user_errors_print_one_line_and_exit_2(run, images, tmp_path, args, message):
    (tmp_path / "notes.txt").write_text("not a container\n")
    (tmp_path / "notes.png").write_text("not an image\n")
    np.save(tmp_path / "floats.npy", np.zeros((4, 4)))
    (tmp_path / "page.eps").write_bytes(b"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 8 8\nshowpage\n")
    with open(tmp_path / "claim.npy", "wb") as claim:  # 16 bytes of samples under a header that claims 120 GB
        np.lib.format.write_array_header_1_0(claim, {"descr": "|u1", "fortran_order": False, "shape": (300000, 400000)})
        claim.write(bytes(16))
    good = tmp_path / "good.qor2"
    good.write_bytes(qorv.encode(grey8()))
    (tmp_path / "cut.qor2").write_bytes(good.read_bytes()[:60])
    (tmp_path / "six.qor2").write_bytes(qorv.encode(six_channels()))
    (tmp_path / "link.qor2").symlink_to("good.qor2")
    os.mkfifo(tmp_path / "pipe.qor2")
    os.mkfifo(tmp_path / "pipe.png")
    np.save(tmp_path / "grey16.npy", grey8().astype(np.uint16))
    if "wide.png" in args:  # 16 MB of pixels: made only for the case that reads it
        Image.new("L", (16777217, 1)).save(tmp_path / "wide.png")
    frames = [Image.fromarray(grey8()), Image.fromarray(255 - grey8())]
    frames[0].save(tmp_path / "animated.gif", save_all=True, append_images=frames[1:])
    tifffile.imwrite(tmp_path / "stack17.tif", np.zeros((17, 8, 8), np.uint8))
    names = {
        "text": "notes.txt" if args[0] == "info" else "notes.png",
        "cut": "cut.qor2",
        "damaged": _damaged(tmp_path).name,
        "floats": "floats.npy",
        "good": "good.qor2",
        "six": "six.qor2",
        "stack17": "stack17.tif",
        "images": images,
    }
    before = set(os.listdir(tmp_path))
    result = run(*[arg.format(**names) for arg in args], cwd=tmp_path, check=False)
    assert result.returncode == 2, result.stderr
    assert result.stdout == ""
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and "error: " in lines[0] and message in lines[0], result.stderr
    leads = re.findall(r"(\S+): ", lines[0])
    assert len(leads) == len(set(leads)), lines[0]  # each path named once
    assert set(os.listdir(tmp_path)) == before


URL = "http://127.0.0.1:9/x.qor2"


@pytest.mark.parametrize(
    "hidden, message",
    [("fsspec", "reading URLs needs fsspec and the client of the URL's protocol: pip install 'qorv[remote]'"),
     ("aiohttp", 'requires "requests" and "aiohttp" to be installed: it comes with one of qorv\'s extras')],
)
@pytest.mark.parametrize("args", [["info", URL], ["decode", URL, "o.npy"]], ids=["info", "decode"])
def test_a_missing_extra_is_one_line_and_status_2(run, tmp_path, monkeypatch, hidden, message, args):
    """As in an environment without the remote extra: the import fails, the command says so in one line."""
    monkeypatch.setitem(sys.modules, hidden, None)
    result = run(*args, cwd=tmp_path, status=2)
    assert result.stderr.startswith("qorv: error: ") and result.stderr.count("\n") == 1 and message in result.stderr
    assert result.stdout == "" and os.listdir(tmp_path) == []


def test_a_module_of_qorv_that_fails_to_import_is_not_called_a_missing_extra(run, tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "qorv._remote", None)
    monkeypatch.delattr(qorv, "_remote", raising=False)  # so that the import is tried again
    with pytest.raises(ImportError, match="qorv._remote"):
        run("info", URL, cwd=tmp_path)


def test_many_files_need_no_dask_but_a_scheduler_does(tmp_path):
    """As in an environment without the dask extra (a process of its own, where Dask was never imported)."""
    np.save(tmp_path / "a.npy", grey8())
    without_dask = "import sys; sys.modules['dask'] = None; from qorv.cli import main; sys.exit(main(sys.argv[1:]))"

    def run_without_dask(*args):
        return subprocess.run([sys.executable, "-c", without_dask, *args], cwd=tmp_path, env=ENV, capture_output=True,
                              text=True)

    done = run_without_dask("encode", "a.npy", "-o", "out", "--jobs", "2", "-q")
    assert (done.returncode, done.stderr) == (0, "")
    np.testing.assert_array_equal(qorv.read(tmp_path / "out" / "a.qor2"), grey8())
    refused = run_without_dask("encode", "a.npy", "-o", "out2", "--scheduler", "tcp://127.0.0.1:9")
    assert refused.returncode == 2 and refused.stderr == (
        "qorv: error: --scheduler needs Dask (dask is missing): install the dask extra (see the README)\n"
    )


@pytest.mark.parametrize(
    "number, status, said",
    [(signal.SIGINT, 130, "qorv: cancelled"), (signal.SIGTERM, 143, "qorv: cancelled by SIGTERM"),
     (signal.SIGHUP, 129, "qorv: cancelled by SIGHUP")],
    ids=["ctrl-c", "sigterm", "sighup"],
)
def test_a_signal_cancels_a_large_encode_and_leaves_no_output(tmp_path, number, status, said):
    source = tmp_path / "large.npy"
    np.save(source, large_rgb())
    output = tmp_path / "large.qor2"
    process = run_process("encode", source, output, "--preset", "extreme", "--tile-size", "32", "--threads", "1",
                          "--progress", "always", cwd=tmp_path)
    try:
        # Wait until the progress bar shows the encode stage running, then press Ctrl-C.
        seen = b""
        deadline = time.monotonic() + 120
        while b"encode" not in seen and time.monotonic() < deadline and process.poll() is None:
            ready, _, _ = select.select([process.stderr], [], [], 1.0)
            if ready:
                seen += os.read(process.stderr.fileno(), 4096)
        assert b"encode" in seen and process.poll() is None, seen
        process.send_signal(number)
        stdout, stderr = process.communicate(timeout=60)
    finally:
        process.kill()
    assert process.returncode == status
    assert stderr.decode().rstrip().endswith(said)
    assert stdout == b""
    assert sorted(os.listdir(tmp_path)) == ["large.npy"]



@pytest.mark.parametrize(
    "group, number, status, said",
    [(True, signal.SIGINT, 130, "qorv: cancelled"), (False, signal.SIGTERM, 143, "qorv: cancelled by SIGTERM")],
    ids=["ctrl-c-at-a-terminal", "sigterm-to-qorv-alone"],
)
def test_a_stopped_many_file_encode_prints_one_line_and_keeps_the_finished_files(tmp_path, group, number, status,
                                                                                   said):
    """Ctrl-C at a terminal reaches every process of the group, the workers included; a SIGTERM to qorv alone
    stops its workers too. The files finished stay, complete, as the README says; nothing half-written does."""
    noise = np.random.default_rng(7).integers(0, 256, (1500, 1500, 3), dtype=np.uint8)
    for number_ in range(8):
        np.save(tmp_path / f"in{number_}.npy", noise ^ number_)
    process = run_process("encode", *sorted(tmp_path.glob("in*.npy")), "-o", tmp_path / "out", "--jobs", "2",
                          "--preset", "extreme", "--progress", "never", cwd=tmp_path, start_new_session=True)
    try:
        deadline = time.monotonic() + 120
        while not any((tmp_path / "out").glob("*.qor2")) and time.monotonic() < deadline and process.poll() is None:
            time.sleep(0.2)  # until the first file is finished
        assert process.poll() is None
        if group:
            os.killpg(process.pid, number)
        else:
            os.kill(process.pid, number)
        stdout, stderr = process.communicate(timeout=60)
        time.sleep(0.5)  # any worker left behind would go on writing
    finally:
        process.kill()
    assert process.returncode == status
    assert stderr.decode() == said + "\n" and stdout == b""
    left = sorted(os.listdir(tmp_path / "out"))
    assert 1 <= len(left) < 8 and all(name.startswith("in") and name.endswith(".qor2") for name in left), left
    for name in left:
        np.testing.assert_array_equal(qorv.read(tmp_path / "out" / name), noise ^ int(name[2]))


@pytest.mark.parametrize(
    "files, jobs, threads, expected",
    [(8, 2, None, (2, 1)), (2, 8, None, (2, 4)), (3, 8, 2, (3, 2)), (1, None, None, (1, "all")),
     (500, None, None, ("all", 1))],
    ids=["more-files", "fewer-files", "threads-given", "one-file", "default"],
)
def test_many_files_run_one_per_worker_on_the_processors_given(files, jobs, threads, expected):
    """One file per worker process, no more workers than files; threads only from workers left idle."""
    from qorv.cli import encode

    available = len(os.sched_getaffinity(0))  # taskset's, not the machine's
    args = argparse.Namespace(scheduler=None, jobs=jobs, threads=threads)
    assert encode._parallelism(args, files) == tuple(available if part == "all" else part for part in expected)
    assert encode._parallelism(argparse.Namespace(scheduler="tcp://x:1", jobs=None, threads=None), files) == (None, 1)


def test_quiet_prints_only_errors(run, tmp_path):
    np.save(tmp_path / "a.npy", grey8())
    (tmp_path / "b.png").write_bytes(b"not an image")
    tifffile.imwrite(tmp_path / "c.tif", grey8(), metadata=None, datetime=True)  # a tag not carried
    single = run("encode", "c.tif", "c.qor2", "-q", cwd=tmp_path)
    assert single.stdout == single.stderr == ""
    many = run("encode", "a.npy", "b.png", "-o", "out", "--jobs", "1", "-q", cwd=tmp_path, status=2)
    assert many.stdout == "" and many.stderr == "qorv: error: b.png: not an image file Pillow can read\n"
    assert (tmp_path / "out" / "a.qor2").exists()


def test_encode_without_output_writes_beside_the_input(run, images, tmp_path):
    (tmp_path / "photo.png").write_bytes((images / "photo.png").read_bytes())
    out = run("encode", "photo.png", cwd=tmp_path).stdout
    assert out.startswith("photo.png -> photo.qor2:")
    np.testing.assert_array_equal(qorv.read(tmp_path / "photo.qor2"), photo_rgb())
    assert "is the same file as the input" in run("encode", "photo.qor2", cwd=tmp_path, status=2).stderr
    assert "standard input needs an OUTPUT" in run("encode", "-", cwd=tmp_path, status=2).stderr


@pytest.mark.parametrize(
    "shape, kwargs, output, names",
    [
        ((17, 40, 30), {}, "s.qor2", [f"s_{i:02d}.qor2" for i in range(17)]),
        ((11, 2, 40, 30), {"imagej": True, "metadata": {"axes": "ZCYX"}}, "s.qor2",
         [f"s_{i:02d}.qor2" for i in range(11)]),
        ((9, 2, 40, 30), {"imagej": True, "metadata": {"axes": "ZCYX"}}, "z{}/plane.qor2",
         [f"z{i}/plane.qor2" for i in range(9)]),
    ],
    ids=["zyx-17", "zcyx-11x2", "braces"],
)
def test_a_stack_of_more_than_16_planes_is_split_into_files(run, tmp_path, shape, kwargs, output, names):
    stack = (np.arange(np.prod(shape)) % 65521).astype(np.uint16).reshape(shape)
    tifffile.imwrite(tmp_path / "stack.tif", stack, **kwargs)
    for name in names:
        (tmp_path / name).parent.mkdir(exist_ok=True)
    result = run("encode", "stack.tif", output, cwd=tmp_path)
    assert result.stdout.startswith(f"stack.tif -> {names[0]} ... {names[-1]}: {shape[0]} images of 30 x 40")
    assert sorted(p.relative_to(tmp_path).as_posix() for p in tmp_path.rglob("*.qor2")) == sorted(names)
    for plane, name in zip(stack, names):
        expected = plane if plane.ndim == 2 else np.moveaxis(plane, 0, -1)
        np.testing.assert_array_equal(qorv.read(tmp_path / name), expected)
    if kwargs:  # the ImageJ description speaks of the whole stack: named, not put in each part
        assert "not carried: ImageDescription" in result.stderr


@pytest.mark.parametrize(
    "pixels",
    [
        np.random.default_rng(1).integers(0, 65536, (50, 70, 3), dtype=np.uint16),
        np.random.default_rng(2).integers(0, 65536, (50, 70, 4), dtype=np.uint16),
        np.random.default_rng(3).integers(0, 65536, (50, 70, 2), dtype=np.uint16),
    ],
    ids=["rgb", "rgba", "grey-alpha"],
)
def test_16_bit_colour_png_is_read_whole(run, tmp_path, pixels):
    import imagecodecs

    (tmp_path / "deep.png").write_bytes(imagecodecs.png_encode(pixels))
    run("encode", "deep.png", "deep.qor2", cwd=tmp_path)
    np.testing.assert_array_equal(qorv.read(tmp_path / "deep.qor2"), pixels)
    refused = run("encode", "deep.png", "x.qor2", "--max-pixels", "3000", cwd=tmp_path, status=2)
    assert "image of 70 x 50 pixels (3,500) is more than the 3,000 pixels" in refused.stderr

def test_console_script_points_at_the_command_line(run):
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())
    module, _, function = project["project"]["scripts"]["qorv"].partition(":")
    assert module == "qorv.cli" and callable(getattr(__import__(module, fromlist=[function]), function))
    help_text = run("--help", cwd=ROOT).stdout
    for command in ("encode", "decode", "info", "compare", "bench"):
        assert command in help_text


# ---- whole files in, nothing dropped ----


def _ome(path, array):
    tifffile.imwrite(path, array, ome=True, metadata={"axes": "CYX"})


def _imagej(path, array):
    tifffile.imwrite(path, array, imagej=True, metadata={"axes": "ZCYX"})


def _frames_rgb(path, array):
    tifffile.imwrite(path, array, photometric="rgb")


def _plain(path, array):
    tifffile.imwrite(path, array, photometric="minisblack")


@pytest.mark.parametrize(
    "write, stack, channels_last",
    [
        (_plain, np.stack([grey8()[:128, :128] // (k + 1) for k in range(5)]), lambda a: np.moveaxis(a, 0, -1)),
        (_imagej, np.stack([grey16()[:64, :96] >> k for k in range(6)]).reshape(2, 3, 64, 96),
         lambda a: a.reshape(6, 64, 96).transpose(1, 2, 0)),
        (_ome, np.stack([grey8()[:100, :90] ^ k for k in range(7)]), lambda a: np.moveaxis(a, 0, -1)),
        (_frames_rgb, np.stack([photo_rgb()[:80, :70] // (k + 1) for k in range(3)]),
         lambda a: a.transpose(1, 2, 0, 3).reshape(80, 70, 9)),
    ],
    ids=["pages", "imagej-zcyx", "ome-cyx", "rgb-frames"],
)
def test_a_tiff_series_is_read_whole_and_its_planes_become_channels(run, tmp_path, write, stack, channels_last):
    source, container = tmp_path / "stack.tif", tmp_path / "stack.qor2"
    write(source, stack)
    expected = channels_last(stack)
    out = run("encode", source, container, cwd=tmp_path).stdout
    assert f"{expected.shape[2]} channels" in out and "as " in out
    np.testing.assert_array_equal(qorv.read(container), expected)
    with tifffile.TiffFile(source) as tiff:
        # OME's and ImageJ's description of the stack travels; tifffile's own shape record does not.
        description = tiff.pages[0].description.encode() if tiff.is_ome or tiff.is_imagej else b""
        axes = tiff.series[0].axes
    assert qorv.info(container.read_bytes()).metadata.strip() == description  # (tifffile strips it)
    run("compare", source, container, cwd=tmp_path)
    # Planes that were pages of their own go back as pages: the same series comes back.
    run("decode", container, "back.tif", cwd=tmp_path)
    with tifffile.TiffFile(tmp_path / "back.tif") as back:
        if description:
            assert back.series[0].axes == axes
        np.testing.assert_array_equal(back.series[0].asarray(), stack if axes.endswith("YX") else expected)
    # A container of the first plane alone is not mistaken for the stack.
    qorv.write(tmp_path / "first.qor2", np.ascontiguousarray(expected[:, :, 0]))
    assert run("compare", source, "first.qor2", cwd=tmp_path, status=1).stdout.count("different (shape") == 1


def test_pillow_bands_are_stored_as_they_are(run, tmp_path):
    cmyk = Image.fromarray(photo_rgb()).convert("CMYK")
    cmyk.save(tmp_path / "print.jpg", quality=95)
    stored = np.asarray(Image.open(tmp_path / "print.jpg"))
    assert stored.shape[2] == 4
    out = run("encode", "print.jpg", "print.qor2", cwd=tmp_path).stdout
    assert "4 channels" in out
    np.testing.assert_array_equal(qorv.read(tmp_path / "print.qor2"), stored)


METADATA = {
    "text": "scanner 7 é ✓".encode(),
    "padded": b"  padded, two lines \r\n\tand a final newline\n",
    "binary": bytes(range(256)),
    "marker-like": b"qorv-base64:abc",
}


@pytest.mark.parametrize("kind", METADATA)
def test_metadata_travels_through_qor2_png_and_tiff(run, tmp_path, kind):
    metadata = METADATA[kind]
    qorv.write(tmp_path / "a.qor2", grey16(), metadata=metadata)
    run("encode", "a.qor2", "b.qor2", "--preset", "fast", cwd=tmp_path)
    assert qorv.info((tmp_path / "b.qor2").read_bytes()).metadata == metadata
    for name in ("photo.png", "scan.tif"):
        run("decode", "b.qor2", name, cwd=tmp_path)
        run("encode", name, f"{name}.qor2", cwd=tmp_path)
        assert qorv.info((tmp_path / f"{name}.qor2").read_bytes()).metadata == metadata, name
    with Image.open(tmp_path / "photo.png") as png:
        text = png.info["qorv:metadata"]
    tiff = (tmp_path / "scan.tif").read_bytes()
    if kind in ("text", "padded"):  # UTF-8 text is stored as it is, in both
        assert text == metadata.decode() and metadata + b"\0" in tiff
    else:
        assert text.startswith("qorv-base64:") and text.encode() + b"\0" in tiff
    summary = json.loads(run("info", "b.qor2", "--json", cwd=tmp_path).stdout)
    expected_encoding = "base64" if kind == "binary" else "utf-8"
    assert summary["metadata_encoding"] == expected_encoding
    if kind in ("text", "padded"):
        assert summary["metadata"] == metadata.decode()
    # An explicit --metadata replaces what the input carried.
    run("encode", "a.qor2", "c.qor2", "--metadata", "new", cwd=tmp_path)
    assert qorv.info((tmp_path / "c.qor2").read_bytes()).metadata == b"new"


def test_metadata_a_png_text_chunk_cannot_carry_is_refused_not_cut(run, tmp_path):
    metadata = os.urandom(800_000)  # 1,066,680 characters of base64: more than PNG readers take
    (tmp_path / "notes.bin").write_bytes(metadata)
    np.save(tmp_path / "grey.npy", grey8())
    run("encode", "grey.npy", "a.qor2", "--metadata-file", "notes.bin", "--preset", "fast", cwd=tmp_path)
    refused = run("decode", "a.qor2", "a.png", cwd=tmp_path, status=2)
    assert "the metadata (800,000 bytes) is more than PNG readers take from one text chunk" in refused.stderr
    assert "write .tiff to keep it" in refused.stderr and not (tmp_path / "a.png").exists()
    run("decode", "a.qor2", "a.tif", cwd=tmp_path)
    run("encode", "a.tif", "b.qor2", cwd=tmp_path)
    assert qorv.info(tmp_path / "b.qor2").metadata == metadata


def test_a_single_page_tiff_description_becomes_metadata(run, tmp_path):
    tifffile.imwrite(tmp_path / "scan.tif", grey16(), description="stage 3, 40x", metadata=None)
    run("encode", "scan.tif", "scan.qor2", cwd=tmp_path)
    assert qorv.info((tmp_path / "scan.qor2").read_bytes()).metadata == b"stage 3, 40x"
    tifffile.imwrite(tmp_path / "shaped.tif", grey16())  # tifffile's own shape record is not metadata
    run("encode", "shaped.tif", "shaped.qor2", cwd=tmp_path)
    assert qorv.info((tmp_path / "shaped.qor2").read_bytes()).metadata == b""


def test_pillow_pixel_limit_is_replaced_by_qorvs_own(monkeypatch, tmp_path):
    from qorv import imagefile

    Image.fromarray(grey8()).save(tmp_path / "grey.png")
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 1000)  # Pillow alone would refuse or warn
    loaded = imagefile.load_image(str(tmp_path / "grey.png"))
    np.testing.assert_array_equal(loaded.pixels, grey8())
    assert Image.MAX_IMAGE_PIXELS == 1000


# ---- decompression bombs ----


def _png_of_zeros(path, width, height):
    """A grey PNG of zeros, written a row at a time: a few tens of KB that decode
    to width x height bytes."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    deflate = zlib.compressobj(9)
    row = bytes(width + 1)  # filter byte and samples
    pixels = b"".join([*(deflate.compress(row) for _ in range(height)), deflate.flush()])
    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", pixels) + chunk(b"IEND", b""))


def _tiff_of_zeros(path, width, height):
    tile = np.zeros((1024, 1024), np.uint8)
    count = -(-width // 1024) * -(-height // 1024)
    tifffile.imwrite(path, (tile for _ in range(count)), shape=(height, width), dtype=np.uint8, tile=(1024, 1024),
                     compression="zlib")


@pytest.fixture(scope="module")
def bombs(tmp_path_factory):
    """9500 x 9500 pixels (90.25 million, just above the default budget) in about
    90 KB, as PNG and TIFF, and PNGs of 4000 x 3000 and 16 x 16."""
    folder = tmp_path_factory.mktemp("bombs")
    _png_of_zeros(folder / "bomb.png", 9500, 9500)
    _tiff_of_zeros(folder / "bomb.tif", 9500, 9500)
    _png_of_zeros(folder / "small.png", 4000, 3000)
    _png_of_zeros(folder / "tiny.png", 16, 16)
    return folder


OVER_DEFAULT = "9500 x 9500 pixels (90,250,000) is more than the 89,478,485 pixels"


@pytest.mark.parametrize(
    "args, status, message",
    [
        (["encode", "bomb.png", "out.qor2"], 2, OVER_DEFAULT),
        (["encode", "bomb.tif", "out.qor2"], 2, OVER_DEFAULT),
        (["compare", "small.png", "bomb.png"], 2, OVER_DEFAULT),
        (["bench", "bomb.tif", "--presets", "fast"], 2, OVER_DEFAULT),
        (["encode", "-", "out.qor2"], 2, OVER_DEFAULT),  # bomb.png on standard input
        (["encode", "small.png", "out.qor2", "--max-pixels", "11999999"], 2, "more than the 11,999,999 pixels"),
        (["encode", "small.png", "out.qor2", "--max-pixels", "12000000", "--preset", "fast"], 0, None),
        (["encode", "bomb.tif", "out.qor2", "--max-pixels", "0", "--preset", "fast"], 0, None),
        (["encode", "small.png", "out.qor2", "--max-pixels", "-1"], 2, "expected a number of pixels (0: no limit)"),
    ],
)
def test_image_files_are_held_to_a_pixel_budget_before_decoding(run, bombs, tmp_path, args, status, message):
    stdin = (bombs / "bomb.png").read_bytes() if "-" in args else None
    result = run(*[bombs / arg if arg.startswith(("bomb", "small")) else arg for arg in args], cwd=tmp_path,
                 check=False, stdin=stdin)
    assert result.returncode == status, result.stderr
    if message is None:
        np.testing.assert_array_equal(qorv.open(tmp_path / "out.qor2")[::997, ::997], 0)
    else:
        stderr = result.stderr if isinstance(result.stderr, str) else result.stderr.decode()
        assert len(stderr.splitlines()) == 1 and message in stderr and "--max-pixels" in stderr
        assert os.listdir(tmp_path) == []


def test_batch_encodes_hold_the_pixel_budget_and_take_the_option(run, bombs, tmp_path):
    refused = run("encode", bombs / "bomb.png", bombs / "tiny.png", "-o", "out", "--jobs", "1", cwd=tmp_path,
                  check=False)
    assert refused.returncode == 2 and OVER_DEFAULT in refused.stderr
    assert sorted(os.listdir(tmp_path / "out")) == ["tiny.qor2"]
    run("encode", bombs / "bomb.png", "-o", "out", "--jobs", "1", "--max-pixels", "0", "--preset", "fast", "-q",
        cwd=tmp_path)
    np.testing.assert_array_equal(qorv.open(tmp_path / "out" / "bomb.qor2")[::997, ::997], 0)


def test_a_refused_bomb_costs_no_memory(bombs, tmp_path):
    # Before the budget, encoding this 88 KB PNG held its 90 MB of pixels and more.
    # A process of its own per encode: its peak resident memory (VmHWM) is then that encode's alone.
    def peak(source):
        script = (
            "import sys, qorv.cli\n"
            f"status = qorv.cli.main(['encode', {str(source)!r}, {str(tmp_path / 'out.qor2')!r}, '--quiet'])\n"
            "print(status, next(int(line.split()[1]) * 1024 for line in open('/proc/self/status')"
            " if line.startswith('VmHWM')))"
        )
        result = subprocess.run([sys.executable, "-c", script], env=ENV, capture_output=True, text=True, timeout=120,
                                check=True)
        status, peak = result.stdout.split()
        return int(status), int(peak)

    baseline_status, baseline = peak(bombs / "tiny.png")
    status, refused = peak(bombs / "bomb.png")
    assert (baseline_status, status) == (0, 2)
    assert refused - baseline < 16 * 2**20, f"{(refused - baseline) / 2**20:.1f} MiB above a 16 x 16 encode"


# ---- exit statuses, pipes and standard streams ----


def test_compare_exits_1_when_images_differ_and_takes_any_bit_depth(run, tmp_path):
    ct = grey16() >> 4  # 12-bit samples in a 16-bit TIFF
    changed = ct.copy()
    changed[::2] ^= 1
    tifffile.imwrite(tmp_path / "ct.tif", ct)
    tifffile.imwrite(tmp_path / "changed.tif", changed)
    at16 = json.loads(run("compare", "ct.tif", "changed.tif", "--json", cwd=tmp_path, status=1).stdout)
    at12 = json.loads(run("compare", "ct.tif", "changed.tif", "--json", "--bit-depth", "12", cwd=tmp_path,
                          status=1).stdout)
    assert at16["psnr"] - at12["psnr"] == pytest.approx(20 * math.log10(65535 / 4095))
    assert "at 12 bits" in run("compare", "ct.tif", "changed.tif", "--bit-depth", "12", cwd=tmp_path, status=1).stdout
    assert run("compare", "ct.tif", "ct.tif", cwd=tmp_path).returncode == 0
    # Images of different shapes differ (status 1), whether read whole or from a container in bands.
    tifffile.imwrite(tmp_path / "cut.tif", ct[:-1])
    (tmp_path / "ct.qor2").write_bytes(qorv.encode(ct))
    said = run("compare", "cut.tif", "ct.qor2", cwd=tmp_path, status=1).stdout
    assert said == f"cut.tif vs ct.qor2: different (shape {ct[:-1].shape} against {ct.shape})\n"
    record = json.loads(run("compare", "ct.qor2", "cut.tif", "--json", "--max-error", "9", cwd=tmp_path,
                            status=1).stdout)
    assert (record["identical"], record["within_max_error"]) == (False, False)
    assert record["shapes"] == [list(ct.shape), list(ct[:-1].shape)]
    help_text = run("compare", "--help", cwd=tmp_path).stdout
    assert "1 when they differ" in " ".join(help_text.split())


def test_standard_input_and_output(run, images, tmp_path):
    png = (images / "photo.png").read_bytes()
    container = run("encode", "-", "-", "--preset", "fast", cwd=tmp_path, stdin=png)
    assert container.stdout[:4] == b"QOR2" and b"photo" not in container.stdout
    assert b"- -> -" in container.stderr  # the summary moves to stderr
    np.testing.assert_array_equal(qorv.decode(container.stdout), photo_rgb())
    # A container on standard input is read up to the end its index gives.
    decoded = run("decode", "-", "-", "--format", "npy", "--quiet", cwd=tmp_path,
                  stdin=container.stdout + b"trailing bytes")
    np.testing.assert_array_equal(np.load(io.BytesIO(decoded.stdout)), photo_rgb())
    assert decoded.stderr == b""
    quiet = run("encode", images / "photo.png", "quiet.qor2", "--quiet", cwd=tmp_path)
    assert quiet.stdout == "" and quiet.stderr == ""


@pytest.mark.parametrize(
    "args, stdin, status, expected",
    [
        (["info", "-"], "container", 0, "-: QOR2 container"),
        (["info", "-", "--json", "--tiles"], "container", 0, '"tile_count": 4'),
        (["compare", "-", "grey.png"], "png", 0, "- vs grey.png: identical"),
        (["compare", "grey.png", "-"], "container", 0, "grey.png vs -: identical"),
        (["bench", "-", "--presets", "fast", "--repeat", "1"], "png", 0, "-  "),
        (["info", "-"], "png", 2, "-: standard input does not start like a QOR2 container"),
        (["bench", "-", "-"], "png", 2, "give - at most once"),
        (["compare", "-", "-"], "png", 2, "only one of the two images"),
    ],
)
def test_every_command_reads_standard_input_for_dash(run, images, tmp_path, args, stdin, status, expected):
    grey = tmp_path / "grey.png"
    grey.write_bytes((images / "grey.png").read_bytes())
    data = qorv.encode(grey8(), tile_size=256) if stdin == "container" else grey.read_bytes()
    result = run(*args, cwd=tmp_path, stdin=data, status=status)
    said = (result.stdout if status == 0 else result.stderr).decode()
    assert expected in said
    if args[:2] == ["info", "-"] and "--json" in args:
        assert json.loads(said)["size"] == len(data)


def test_a_container_on_standard_input_keeps_its_records_and_levels(run, tmp_path):
    # Signed samples live in the records block after the tiles, and the levels' containers
    # before it: a stream cut at the end of the tiles would decode wrong values.
    image = (np.arange(64 * 48, dtype=np.int16).reshape(64, 48) - 1500) * 7
    qorv.write(tmp_path / "signed.qor2", image, tile_size=16, levels=2)
    data = (tmp_path / "signed.qor2").read_bytes()
    info = json.loads(run("info", "-", "--json", cwd=tmp_path, stdin=data).stdout)
    assert info["size"] == len(data) and [level["width"] for level in info["levels"]] == [48, 24, 12]
    decoded = run("decode", "-", "-", "--format", "npy", cwd=tmp_path, stdin=data)
    np.testing.assert_array_equal(np.load(io.BytesIO(decoded.stdout)), image)
    assert b"Warning" not in decoded.stderr and b"records" not in decoded.stderr
    level = run("decode", "-", "-", "--format", "npy", "--level", "1", cwd=tmp_path, stdin=data)
    np.testing.assert_array_equal(np.load(io.BytesIO(level.stdout)), qorv.open(tmp_path / "signed.qor2").levels[1][:])
    reencoded = run("encode", "-", "again.qor2", cwd=tmp_path, stdin=data)
    assert reencoded.stderr == b""
    np.testing.assert_array_equal(qorv.read(tmp_path / "again.qor2"), image)


@pytest.mark.parametrize("levels", [[], ["--levels", "1"], ["--levels", "3"]], ids=["none", "fewer", "more"])
def test_a_container_with_levels_encodes_again_with_levels_of_its_own(run, tmp_path, levels):
    """The source's level places point into the source: the output holds its own levels, or none."""
    image = photo_rgb()
    qorv.write(tmp_path / "layered.qor2", image, tile_size=32, levels=2, metadata=b"scan 7")
    run("encode", "layered.qor2", "re.qor2", "--tile-size", "64", *levels, cwd=tmp_path)
    count = int(levels[1]) if levels else 0
    qorv.write(tmp_path / "fresh.qor2", image, tile_size=64, levels=count or None, metadata=b"scan 7")
    again = qorv.info(tmp_path / "re.qor2")
    assert again == qorv.info(tmp_path / "fresh.qor2") and len(again.levels) == count + 1
    with qorv.open(tmp_path / "re.qor2") as opened, qorv.open(tmp_path / "fresh.qor2") as fresh:
        np.testing.assert_array_equal(opened[:], image)
        for level in range(1, count + 1):
            np.testing.assert_array_equal(opened.levels[level][:], fresh.levels[level][:])


def _huge_offset(data):
    entry = 26 + len(qorv.info(data).metadata)  # the first index entry; its offset field is at 12
    return data[:entry + 12] + (2**40).to_bytes(8, "little") + data[entry + 20:]


@pytest.mark.parametrize(
    "stream, options, expected",
    [
        # What follows the tiles is read as a file would hold it (records, levels), within the limit.
        (lambda c: c + b"more bytes after the container", {}, lambda c: c + b"more bytes after the container"),
        (lambda c: c + b"x" * 10, {"limit": 10}, lambda c: c + b"x" * 10),
        (lambda c: c + b"x" * 11, {"limit": 10}, "more than the 10 bytes qorv reads after a container's tiles"),
        (lambda c: c[:-7], {}, lambda c: c[:-7]),  # truncated: the decoder will say so
        (lambda c: b"P" * 11, {"limit": 10}, "more than the 10 bytes"),
        (lambda c: b"P" * 10, {"limit": 10}, lambda c: b"P" * 10),
        (lambda c: b"\x89PNG" + c, {"container": True}, "does not start like a QOR2 container"),
        (_huge_offset, {}, "claims more bytes than its tiles can hold"),
    ],
    ids=["container", "tail-at-limit", "tail-over-limit", "truncated", "over-limit", "at-limit", "not-a-container",
         "huge-offset"],
)
def test_standard_input_is_read_with_a_bound(stream, options, expected):
    from qorv import imagefile

    container = qorv.encode(grey8()[:40, :40], tile_size=16, metadata=b"m" * 5)
    source = io.BytesIO(stream(container))
    if isinstance(expected, str):
        with pytest.raises(imagefile.ImageFileError, match=expected):
            imagefile.read_bounded(source, **options)
    else:
        assert imagefile.read_bounded(source, **options) == expected(container)


def test_a_closed_output_pipe_ends_quietly(tmp_path):
    container = tmp_path / "many.qor2"
    qorv.write(container, np.zeros((1024, 1024), np.uint8), tile_size=16)  # 4096 tiles: more than a pipe holds
    process = run_process("info", container.name, "--tiles", cwd=tmp_path)
    with process.stdout, process.stderr:
        first = process.stdout.readline()
        process.stdout.close()
        stderr = process.stderr.read()
    assert process.wait(timeout=60) == 141
    assert first.startswith(b"many.qor2: QOR2 container") and stderr == b""


def test_ctrl_c_during_bench_prints_the_finished_rows(images, tmp_path):
    np.save(tmp_path / "large.npy", large_rgb())
    process = run_process("bench", images / "grey.png", "large.npy", "--presets", "fast", "--repeat", "3",
                          "--progress", "always", cwd=tmp_path)
    try:
        seen = b""
        while b"[3/4]" not in seen and process.poll() is None:
            ready, _, _ = select.select([process.stderr], [], [], 1.0)
            if ready:
                seen += os.read(process.stderr.fileno(), 4096)
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=60)
    finally:
        process.kill()
    assert process.returncode == 130 and stderr.decode().rstrip().endswith("qorv: cancelled")
    assert [line.split()[:2] for line in stdout.decode().splitlines()] == [
        ["file", "method"], ["grey.png", "Fast"], ["grey.png", "PNG"]]


def test_sigterm_while_writing_removes_the_temporary_file(tmp_path):
    from qorv import _files, cli

    target = tmp_path / "out.qor2"
    with pytest.raises(cli.Stopped) as stopped, cli._signals_stop_the_work():
        with _files.atomic_output(target, container=True) as file:
            file.write(b"partial")
            os.kill(os.getpid(), signal.SIGTERM)
            time.sleep(5)  # the signal interrupts this
    assert stopped.value.number == signal.SIGTERM
    assert os.listdir(tmp_path) == []
    assert signal.getsignal(signal.SIGTERM) == signal.SIG_DFL  # the handler is put back
