"""Requests, bytes served, peak memory and time of remote reads against the hostile
server of tests/python/test_remote_hostile.py (the figures of docs/robustness.md, "Remote
reads"). Each read runs in a fresh interpreter under a hard address-space limit; the
server runs in this process and counts what it sent.

    PYTHONPATH=build/python:python python3 bench/hostile_remote.py [--package DIR] [--offered MiB]

``--package`` puts another checkout's python/ folder first (the package as it stood
before a change), so both can be measured with one server."""

import argparse
import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np

TESTS = Path(__file__).resolve().parent.parent / "tests" / "python"
sys.path.insert(0, str(TESTS))

import qorv  # noqa: E402
from hostile import RAW, shared  # noqa: E402
from package_images import photo_rgb  # noqa: E402
from test_remote_hostile import Hostile, gzip_bomb  # noqa: E402

# name, server mode, honest requests first, what the reader does (on `url`)
CASES = [
    ("records' tail answered with more than asked", "longer", 1, "qorv.read(url)"),
    ("a payload answered with more than asked", "longer", 2, "qorv.open(url)[:64, :64]"),
    ("ranges ignored after the opening (200, whole body)", "unranged", 1, "qorv.read(url)"),
    ("gzip body that inflates", "gzip", 1, "qorv.read(url)"),
    ("one byte every 50 ms (read_timeout 2 s)", "drip", 1,
     "qorv.read(url, storage_options={'read_timeout': 2})"),
    ("redirect to another host, with a secret header", "redirect", 0,
     "qorv.read(url, storage_options={'headers': {'X-Secret': 'token'}})"),
    ("32768 x 32768, one shared 64 KiB payload: [::512, ::512]", "honest", 0, "qorv.open(url)[::512, ::512]"),
]

CHILD = """
import sys, time, json
import qorv
url = sys.argv[1]
start = time.perf_counter()
try:
    {call}
    result = "read"
except BaseException as error:
    result = f"{{type(error).__name__}}: {{str(error)[:90]}}"
peak = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status") if line.startswith("VmHWM"))
print(json.dumps({{"result": result, "seconds": time.perf_counter() - start, "peak": peak}}))
"""


def container():
    pixels = (np.tile(photo_rgb()[:, :, 0], (2, 2)).astype(np.int16) - 128) * 200
    return qorv.encode(pixels, tile_size=64)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--package", help="a python/ folder to import qorv from instead")
    parser.add_argument("--offered", type=int, default=1024, help="MiB a misbehaving reply offers")
    parser.add_argument("--limit", type=int, default=4096, help="the reader's address-space limit, MiB")
    parser.add_argument("--skip", default="", help="words: cases whose name holds one are left out")
    args = parser.parse_args()
    data = container()
    wide = shared(32768, 32768, 256, RAW, 0, bytes(range(256)) * 256)
    env = dict(os.environ)
    if args.package:
        env["PYTHONPATH"] = os.pathsep.join([args.package, *env.get("PYTHONPATH", "").split(os.pathsep)])
    offered = args.offered << 20
    gzip_bomb(offered)
    for name, mode, honest, call in CASES:
        if any(word in name for word in args.skip.split()):
            continue
        server = Hostile(wide if "shared" in name else data, mode, honest, offered)
        other = Hostile(data)
        if mode == "redirect":
            server.redirect_to = other.origin
        for running in (server, other):
            threading.Thread(target=running.serve_forever, daemon=True).start()
        started = time.perf_counter()
        child = subprocess.run(
            ["prlimit", f"--as={args.limit << 20}", sys.executable, "-c", CHILD.format(call=call),
             server.origin + "/image.qor2"],
            capture_output=True, text=True, env=env, timeout=900,
        )
        server.stop.set()
        line = child.stdout.strip().splitlines()[-1] if child.stdout.strip() else json.dumps(
            {"result": f"exit {child.returncode}: {child.stderr.strip()[-120:]}", "seconds": 0, "peak": 0})
        figures = json.loads(line)
        secret = sum("X-Secret" in headers for _path, headers in other.log)
        print(f"{name}: {len(server.log)} requests, {server.sent:,} bytes served"
              f"{f', other host {len(other.log)} requests ({secret} with the secret)' if mode == 'redirect' else ''}; "
              f"peak {figures['peak'] / 2**20:,.0f} MiB, {figures['seconds']:.2f} s "
              f"(wall {time.perf_counter() - started:.1f} s); {figures['result']}")
        for running in (server, other):
            running.shutdown()
            running.server_close()


if __name__ == "__main__":
    main()
