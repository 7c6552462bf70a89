"""Time and peak memory of the package's read entries (qorv.decode, qorv.read, qorv.open
and its slices, the Pillow plugin) on hand-built containers of tests/python/hostile.py,
each call in a fresh interpreter (the figures of docs/robustness.md, "Package entries").

    PYTHONPATH=build/python:python python3 bench/package_reads.py [name ...]

Peak memory is above an interpreter that imported numpy, PIL and qorv and read the
file's bytes. Run it on a quiet machine."""

import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

TESTS = str(Path(__file__).resolve().parent.parent / "tests" / "python")

# name: (the input, an expression over `hostile`; the call on `path`, or on `data`, its
# bytes; a note on the output)
CASES = {
    "locate-65536": (
        "hostile.damaged(hostile.checksum_bomb(4096, 8_000_000), 65535)",
        "qorv.decode(data)", "65,536 tiles sharing an 8 MB payload, the last tile's checksum wrong"),
    "verify-65536": (
        "hostile.checksum_bomb(4096, 8_000_000)",
        "PIL.Image.open(path).verify()", "Pillow verify() of the intact file"),
    "strided-slice": (
        "hostile.shared_zeros(16384, 16384, 256, 8)",
        "qorv.open(path)[::4096, ::4096]", "16384 x 16384 x 8 claimed, 32 samples selected"),
    "read-2GiB": (
        "hostile.shared_zeros(16384, 16384, 256, 8)",
        "qorv.read(path)", "2 GiB of output"),
    "read-137GB": (
        "hostile.shared_zeros(65535, 65535, 256, 16, bit_depth=16)",
        "qorv.read(path)", "65535 x 65535 x 16 at 16 bits claimed"),
    "asarray-137GB": (
        "hostile.shared_zeros(65535, 65535, 256, 16, bit_depth=16)",
        "numpy.asarray(qorv.open(path))", "65535 x 65535 x 16 at 16 bits claimed"),
    "pillow-load": (
        "hostile.shared_zeros(13000, 13000, 256, 4)",
        "PIL.Image.open(path).load()", "13000 x 13000 RGBA, 676 MB of output"),
    "strided-16-channels": (
        "hostile.shared_zeros(32768, 32768, 256, 16, bit_depth=16)",
        "qorv.open(path)[::512, ::512]", "32768 x 32768 x 16 at 16 bits claimed, 64 x 64 samples selected"),
    "one-channel": (
        "hostile.shared_zeros(8192, 8192, 256, 4, bit_depth=16)",
        "qorv.open(path)[:, :, 2]", "one of 4 channels of 8192 x 8192 at 16 bits: 128 MiB of output"),
    "view-info": (
        "hostile.shared_zeros(32768, 32768, 256, 16, bit_depth=16)",
        "import qorv._view; qorv._view.TileSource(qorv.open(path)).describe()",
        "qorv view's /info.json of a 32768 x 32768 x 16 file without levels"),
    "napari-reader": (
        "hostile.shared_zeros(32768, 32768, 256, 4, bit_depth=16)",
        "import qorv._napari; qorv._napari.read_layers(path)",
        "the napari reader on 32768 x 32768 x 4 at 16 bits without levels (its contrast limits)"),
    "pillow-crop": (
        "hostile.shared_zeros(12288, 12288, 256, 1)",
        "import warnings; warnings.simplefilter('ignore'); PIL.Image.open(path).crop((100, 100, 12100, 12100))",
        "a 12000 x 12000 grey box: 144 MB of output"),
    "slice-1M-tiles": (
        "hostile.shared_zeros(16384, 16384, 16, 1)",
        "image = qorv.open(path); [image[i:i + 16, i:i + 16] for i in range(0, 16000, 16)]",
        "1,000 slices of 16 x 16 from a 1,048,576-tile file (time per slice = time / 1000)"),
}

MAKE = "import sys; sys.path.insert(0, {tests!r}); import hostile; open(sys.argv[1], 'wb').write({expression})"

PEAK = """
def peak():
    return next(int(line.split()[1]) * 1024 for line in open("/proc/self/status") if line.startswith("VmHWM"))
"""
SETUP = "import sys, time\nimport numpy, PIL.Image, qorv\npath = sys.argv[1]\ndata = open(path, 'rb').read()\n"
RUN = PEAK + SETUP + textwrap.dedent("""
    start = time.perf_counter()
    try:
        exec({call!r})
        outcome = "ok"
    except Exception as error:
        outcome = f"{{type(error).__name__}}: {{str(error)[:120]}}"
    print(time.perf_counter() - start, peak(), outcome, sep="|")
""")
BASELINE = PEAK + SETUP + "print(peak())"


def main(names):
    with tempfile.TemporaryDirectory() as folder:
        print("| case | in (bytes) | time | peak memory | result | note |")
        print("|---|---|---|---|---|---|")
        for name in names or CASES:
            expression, call, note = CASES[name]
            path = Path(folder) / f"{name}.qor2"
            subprocess.run([sys.executable, "-c", MAKE.format(tests=TESTS, expression=expression), path], check=True)
            baseline = int(subprocess.run([sys.executable, "-c", BASELINE, path], capture_output=True, text=True,
                                          check=True).stdout)
            result = subprocess.run([sys.executable, "-c", RUN.format(call=call), path], capture_output=True,
                                    text=True)
            if result.returncode != 0:
                print(f"| {name} | {path.stat().st_size:,} | — | — | exit {result.returncode}: "
                      f"{result.stderr.strip().splitlines()[-1][:120]} | {note} |")
                continue
            seconds, peak, outcome = result.stdout.strip().splitlines()[-1].split("|", 2)
            print(f"| {name} | {path.stat().st_size:,} | {float(seconds):.3f} s "
                  f"| {(int(peak) - baseline) / 2**20:,.1f} MiB | {outcome} | {note} |", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
