"""Worst memory and time of the hostile inputs of tests/python/hostile.py, per input +
output byte, each decoded in a fresh interpreter (the figures of docs/robustness.md).

    PYTHONPATH=build/python:python python3 bench/hostile.py

Run it on a quiet machine; a case that fails prints its error, which is the point for
inputs the decoders refuse."""

import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

# name, the input (an expression over `hostile`), the call on `data`, output bytes the
# call produces (None: the length of its result) or, when it refuses, would produce
CASES = [
    ("wavelet plane bomb, 512 x 512", "hostile.wavelet_bomb(512)", "q.decode_image(data)", 16 * 512 * 512),
    ("shared 4 MB skippable frame, 1024 x 1024", "hostile.checksum_bomb(1024, 4_000_000)", "q.decode_image(data)",
     1024 * 1024),
    ("rewrite of a shared 393 KB payload, 1024 tiles", "hostile.shared(512, 512, 16, 0, 0, bytes(393_000))",
     "q.rewrite_metadata(data, b'x')", None),
    ("16 tiles claiming 64 MiB raw, 16 threads", "hostile.raw_size_bomb(16)", "q.decode_image(data, threads=16)",
     256 * 256 * 16 * 32),
    ("palette, 255 bytes per sample", "b'\\x01\\x00' + bytes(255) + bytes(81_000)",
     "q.decode_palette(data, 81_000, 1, 1, 255)", 81_000 * 255),
    ("lossy layers of 100 MB each, 16 x 16", "hostile.lzma_bomb(100_000_000)",
     "qorv_cpp.c_decode_lossy(data, 16, 16, 1, {})", 256),
]

# Inputs are made in a child of their own, which keeps this process small.
MAKE = "import sys; sys.path.insert(0, {tests!r}); import hostile; open(sys.argv[1], 'wb').write({expression})"
TESTS = str(Path(__file__).resolve().parent.parent / "tests" / "python")

# VmHWM rather than ru_maxrss, which starts at what the parent held when it forked.
PEAK = """
def peak():
    return next(int(line.split()[1]) * 1024 for line in open("/proc/self/status") if line.startswith("VmHWM"))
"""
RUN = PEAK + textwrap.dedent("""
    import sys, time
    import qorv_cpp, qorv_v2_cpp as q
    data = open(sys.argv[1], "rb").read()
    start = time.perf_counter()
    try:
        result = {call}
        outcome = "ok"
    except Exception as error:
        result, outcome = None, f"{{type(error).__name__}}: {{error}}"
    seconds = time.perf_counter() - start
    size = len(result) if isinstance(result, bytes) else 0
    print(seconds, peak(), size, outcome, sep="|")
""")
BASELINE = PEAK + "import qorv_cpp, qorv_v2_cpp; print(peak())"


def main():
    baseline = int(subprocess.run([sys.executable, "-c", BASELINE], capture_output=True, text=True,
                                  check=True).stdout)
    print("| input | in | out | time | peak memory | s per MB in+out | memory per byte in+out | result |")
    print("|---|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as folder:
        for name, expression, call, output in CASES:
            path = Path(folder) / "input"
            subprocess.run([sys.executable, "-c", MAKE.format(tests=TESTS, expression=expression), str(path)],
                           check=True)
            data = path.read_bytes()
            line = subprocess.run([sys.executable, "-c", RUN.format(call=call), str(path)], capture_output=True,
                                  text=True, check=True).stdout.strip()
            seconds, peak, size, outcome = line.split("|", 3)
            out = output if output is not None else int(size)
            memory = max(int(peak) - baseline, 0)
            total = len(data) + out
            print(f"| {name} | {len(data):,} | {out:,} | {float(seconds):.3f} s | {memory / 2**20:.1f} MiB | "
                  f"{float(seconds) / total * 1e6:.3f} | {memory / total:.2f} | {outcome} |")


if __name__ == "__main__":
    main()
