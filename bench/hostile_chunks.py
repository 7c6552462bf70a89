"""Time and peak memory of the chunk codecs on chunks whose container claims another
chunk, each read in a fresh interpreter (the figures of docs/robustness.md, "Package
entries: chunk codecs and Dask reads").

    PYTHONPATH=build/python:python python3 bench/hostile_chunks.py

The claim: 131 KB holding 4096 tiles of 256 x 256 x 4 that share one zstd frame, a
16384 x 16384 x 4 image (1 GiB) where zarr expects a 64 x 64 uint8 chunk; a chunk frame
of 8 such planes where an (8, 64, 64) chunk, or nothing, is expected. Peak memory
is above an interpreter that imported numpy, zarr and the codecs and opened the array.
Run it on a quiet machine."""

import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

TESTS = str(Path(__file__).resolve().parent.parent / "tests" / "python")

# Writes a (64, 64 * chunks) uint8 array of 64 x 64 chunks in the given format and
# replaces every chunk with the claim.
MAKE = textwrap.dedent("""
    import sys
    sys.path.insert(0, {tests!r})
    from pathlib import Path
    import numpy as np, zarr, hostile
    from qorv.numcodecs import Qorv
    from qorv.zarr import QorvCodec
    folder, zarr_format, chunks = Path(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    codecs = (dict(serializer=QorvCodec(), compressors=None) if zarr_format == 3
              else dict(compressors=Qorv(), filters=None))
    array = zarr.create_array(str(folder / "a.zarr"), shape=(64, 64 * chunks), chunks=(64, 64), dtype="u1",
                              zarr_format=zarr_format, **codecs)
    array[:] = 7
    claim = hostile.side_claim()
    for column in range(chunks):
        (folder / "a.zarr" / (f"c/0/{{column}}" if zarr_format == 3 else f"0.{{column}}")).write_bytes(claim)
    (folder / "claim").write_bytes(claim)
    from qorv._chunks import write_frame
    (folder / "frame").write_bytes(write_frame([claim] * chunks))  # chunks planes, each the claim
""")

PEAK = """
def peak():
    return next(int(line.split()[1]) * 1024 for line in open("/proc/self/status") if line.startswith("VmHWM"))
"""
RUN = PEAK + textwrap.dedent("""
    import sys, time
    import numpy as np, zarr
    import qorv.numcodecs, qorv.zarr
    from qorv.numcodecs import Qorv
    folder = sys.argv[1]
    data = open(folder + "/claim", "rb").read()
    array = zarr.open_array(folder + "/a.zarr", mode="r")
    outcome = ""
    start = time.perf_counter()
    if {call!r}:
        try:
            {call}
            outcome = "returned"
        except Exception as error:
            outcome = f"{{type(error).__name__}}: {{str(error)[:90]}}"
    seconds = time.perf_counter() - start
    print(seconds, peak(), outcome, sep="|")
""")

# name, zarr format of the array, chunks in it, the call
CASES = [
    ("numcodecs decode(out=64 x 64 uint8)", 3, 1, "Qorv().decode(data, out=np.empty((64, 64), np.uint8))"),
    ("numcodecs Qorv(dtype, shape).decode", 3, 1, "Qorv(dtype='u1', shape=(64, 64)).decode(data)"),
    ("zarr 3 array, 8 chunks (32 KB read)", 3, 8, "array[:]"),
    ("zarr 2 array, Qorv(), 8 chunks (32 KB read)", 2, 8, "array[:]"),
    ("frame of 8 such planes, Qorv(shape=(8, 64, 64)).decode", 3, 8,
     "Qorv(shape=(8, 64, 64)).decode(open(folder + '/frame', 'rb').read())"),
    ("frame of 8 such planes, Qorv().decode", 3, 8, "Qorv().decode(open(folder + '/frame', 'rb').read())"),
]


def main():
    print("| entry | in | out expected | time | peak memory | result |")
    print("|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as top:
        for number, (name, zarr_format, chunks, call) in enumerate(CASES):
            folder = Path(top) / str(number)
            folder.mkdir()
            subprocess.run([sys.executable, "-c", MAKE.format(tests=TESTS), str(folder), str(zarr_format),
                            str(chunks)], check=True)
            baseline = run(folder, "")
            seconds, peak, outcome = run(folder, call)
            size = (folder / "claim").stat().st_size * chunks
            memory = max(int(peak) - int(baseline[1]), 0)
            print(f"| {name} | {size:,} | {4096 * chunks:,} | {float(seconds):.3f} s | {memory / 2**20:.1f} MiB | "
                  f"{outcome} |")


def run(folder, call):
    done = subprocess.run([sys.executable, "-c", RUN.format(call=call), str(folder)], capture_output=True, text=True)
    if done.returncode:
        return ["0", "0", f"exit {done.returncode}: {done.stderr.strip().splitlines()[-1][:90]}"]
    return done.stdout.strip().split("|", 2)


if __name__ == "__main__":
    main()
