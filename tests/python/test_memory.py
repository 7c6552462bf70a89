import os
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import skimage.data

import qorv_v2_cpp as q

pytestmark = pytest.mark.resident_memory

PAGE = os.sysconf("SC_PAGE_SIZE")


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


def test_repeated_encode_decode_does_not_grow_memory():
    # Threaded calls too: each worker creates and frees its own compression contexts.
    image = np.ascontiguousarray(skimage.data.coffee()[100:132, 200:248])
    h, w = image.shape[:2]

    def cycle(i):
        data, _ = q.encode_image(image, w, h, 3, 8, quality=8, lossless=i % 2 == 0, preset="Fast", codec="auto",
                                 tile_size=16, threads=2)
        out = q.decode_image(data, roi=(i % 40, 0, 8, 8) if i % 3 == 0 else None, threads=2)
        assert out["width"] in (8, w)

    for i in range(200):  # warm-up: allocator pools and per-thread caches settle
        cycle(i)
    before = resident_bytes()
    for i in range(1000):
        cycle(i)
    grown = resident_bytes() - before
    # A leak of one tile payload per call would already exceed this.
    assert grown < 2 * 1024 * 1024, f"resident memory grew by {grown} bytes"


def peak_resident_bytes(code):
    """Peak resident memory of a fresh interpreter that runs `code`."""
    # VmHWM rather than ru_maxrss, which starts at what the parent held when it forked.
    script = "import sys\nsys.path.insert(0, 'tests/python')\n" + code + (
        "\nprint(next(int(line.split()[1]) * 1024 for line in open('/proc/self/status') if line.startswith('VmHWM')))")
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, check=True)
    return int(result.stdout.split()[-1])


# Each input is a few hundred bytes to a few hundred KiB and once took gigabytes; the
# baseline is what an interpreter with numpy and the modules takes anyway.
@pytest.mark.parametrize("code", [
    # 16 tiles of 256 x 256 x 16 channels whose frames fail after claiming 64 MiB each.
    "import hostile, qorv_v2_cpp as q\ntry: q.decode_image(hostile.raw_size_bomb(16), threads=16)\n"
    "except ValueError: pass",
    # Three layers of 100 MB of zeros for a 16 x 16 image.
    "import hostile, qorv_cpp\ntry: qorv_cpp.c_decode_lossy(hostile.lzma_bomb(100_000_000), 16, 16, 1, {})\n"
    "except ValueError: pass",
], ids=["raw-size", "lossy-layers"])
def test_hostile_inputs_stay_small(code):
    baseline = peak_resident_bytes("import hostile, qorv_v2_cpp, qorv_cpp")
    assert peak_resident_bytes(code) - baseline < 96 * 1024 * 1024


def test_pillow_checks_the_metadata_length_before_reading(tmp_path):
    # A 126-byte file that claims 4 GiB of metadata, opened with address space for far less.
    path = tmp_path / "claim.qor2"
    path.write_bytes(struct.pack("<4sBBBBIIHII", b"QOR2", 2, 0, 8, 1, 16, 16, 16, 0xFFFFFFFF, 1) + bytes(100))
    code = textwrap.dedent(f"""
        import resource
        import PIL.Image, qorv
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
        try:
            PIL.Image.open({str(path)!r})
        except PIL.UnidentifiedImageError:
            print("refused")
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, check=True)
    assert result.stdout.strip() == "refused"


@pytest.fixture(scope="module")
def large_container(tmp_path_factory):
    """A 16384 x 8192 grey image (128 MiB of samples) in a container of a few MiB,
    encoded in its own process so that no test process holds the pixels."""
    path = tmp_path_factory.mktemp("large") / "large.qor2"
    code = textwrap.dedent(f"""
        import numpy as np, qorv
        y, x = np.mgrid[0:8192, 0:16384]
        image = ((x // 3 + y // 5) % 251).astype(np.uint8)
        qorv.write({str(path)!r}, image, preset="Fast", codec="predictive", threads=2)
    """)
    subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300, check=True)
    return path


# The result is the buffer the tiles are decoded into: beyond the interpreter and the
# container, a decode holds its output and a few tiles per worker.
@pytest.mark.parametrize("call", [
    "pixels = qorv.read(path, threads=2)",
    "pixels = qorv_v2_cpp.decode_image(open(path, 'rb').read(), threads=2)['pixels']",
], ids=["package", "module"])
def test_decode_holds_one_copy_of_the_output(large_container, call):
    setup = f"import qorv, qorv_v2_cpp\npath = {str(large_container)!r}\n"
    baseline = peak_resident_bytes(setup + "data = open(path, 'rb').read()")
    output = 16384 * 8192
    assert peak_resident_bytes(setup + call) - baseline < output * 1.1


def test_pillow_crop_of_a_large_box_stays_near_its_output(tmp_path):
    # A 12,000 x 12,000 box of a 12,288 x 12,288 grey image (144 MB out): the decoded
    # region and Pillow's copy of it were once held together (2.0x).
    import hostile

    path = tmp_path / "large.qor2"
    path.write_bytes(hostile.shared_zeros(12288, 12288, 256, 1))
    code = textwrap.dedent(f"""
        import resource, warnings
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
        warnings.simplefilter("ignore")
        import PIL.Image, qorv.pillow
        def resident(field):
            return next(int(line.split()[1]) << 10 for line in open('/proc/self/status') if line.startswith(field))
        with PIL.Image.open({str(path)!r}) as opened:
            before = resident('VmRSS')
            cropped = opened.crop((100, 100, 12100, 12100))
        assert cropped.size == (12000, 12000)
        print(resident('VmHWM') - before)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    grown = int(done.stdout.split()[-1])
    assert grown < 1.3 * 12000 * 12000, f"a crop of 144 MB grew memory by {grown / 1e6:.0f} MB"


# The package's encode reads the pixels in place (signed ones offset tile by tile) and
# writes the container, with any records block, straight into the bytes object it
# returns: beyond the pixels it holds the tiles' payloads and the result, never a copy of
# the image or of the container.
@pytest.mark.parametrize("dtype", ["uint16", "int16"])
def test_package_encode_copies_neither_the_image_nor_the_container(dtype):
    setup = ("import numpy as np, qorv\n"
             "image = np.random.default_rng(5).integers(0, 1 << 16, (4096, 4096), dtype=np.uint16)"
             f".view('{dtype}')\n")
    baseline = peak_resident_bytes(setup)
    grown = peak_resident_bytes(setup + "data = qorv.encode(image, codec='raw', threads=2)") - baseline
    assert grown < 4096 * 4096 * 2 * 2.2, f"peak grew by {grown} bytes"
