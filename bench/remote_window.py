"""A window read over HTTP: a 2048 x 2048 window of a large RGB image from one .qor2
file, from a tiled pyramidal TIFF through tifffile's ``aszarr`` and from a sharded zarr
3 array, all served by the same nginx behind a small proxy that adds a delay to every
request (a stand-in for a network's round trip). Requests and bytes come from nginx's
access log; each read runs in a fresh process, its file opened in that process.

    python bench/bench_big_image.py --remote-window               # 40000 x 40000
    python bench/remote_window.py --side 6000 --window 1024       # a check in a minute
"""

from __future__ import annotations

import argparse
import asyncio
import json
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

from bench_big_image import STRIP, TILE, synthesise  # noqa: E402

from nginx_server import find_nginx, serve  # noqa: E402

DELAY = 0.020  # seconds added to each request


# ---- the files ----


def write_qorv(path: Path, side: int) -> None:
    import qorv

    with qorv.Writer(path, (side, side, 3), np.uint8, preset="Fast", tile_size=TILE) as writer:
        for top in range(0, side, STRIP):
            writer.write(synthesise(top, min(STRIP, side - top), side, 8))


def write_tiff(path: Path, side: int) -> None:
    """Tiled (256), zstd, with sub-resolution levels down to about 1024 pixels, as a
    pyramid for viewers is written (each level every second pixel of the one above)."""
    import tifffile

    levels = 1
    while -(-side // 2 ** levels) >= 1024:
        levels += 1

    def tiles(factor: int):
        side_k = -(-side // factor)
        for top in range(0, side_k, TILE):
            rows = synthesise(top * factor, min(TILE * factor, side - top * factor), side, 8)[::factor, ::factor]
            for left in range(0, side_k, TILE):
                tile = np.zeros((TILE, TILE, 3), np.uint8)
                part = rows[:, left : left + TILE]
                tile[: part.shape[0], : part.shape[1]] = part
                yield tile

    with tifffile.TiffWriter(path, bigtiff=True) as tiff:
        options = dict(tile=(TILE, TILE), compression="zstd", photometric="rgb", dtype=np.uint8)
        tiff.write(tiles(1), shape=(side, side, 3), subifds=levels - 1, **options)
        for level in range(1, levels):
            factor = 2 ** level
            tiff.write(tiles(factor), shape=(-(-side // factor), -(-side // factor), 3), subfiletype=1, **options)


def write_zarr(path: Path, side: int) -> None:
    """Chunks of 256 x 256 x 3 in shards of 4096 x 4096, zstd."""
    import zarr

    array = zarr.create_array(
        store=str(path), shape=(side, side, 3), chunks=(TILE, TILE, 3), shards=(4096, 4096, 3), dtype=np.uint8,
        compressors=zarr.codecs.ZstdCodec(level=1), zarr_format=3,
    )
    band = 4096
    for top in range(0, side, band):
        array[top : top + band] = synthesise(top, min(band, side - top), side, 8)


WRITERS = {"qor2": (write_qorv, "image.qor2"), "tiff": (write_tiff, "image.tif"), "zarr": (write_zarr, "image.zarr")}


# ---- the reads, each in a fresh process ----


def read_window(kind: str, url: str, x: int, y: int, size: int) -> dict:
    # The libraries are imported before the clock starts: only the reads are timed.
    import fsspec
    import fsspec.implementations.http  # noqa: F401
    import tifffile
    import zarr

    import qorv

    start = time.perf_counter()
    if kind == "qor2":
        image = qorv.open(url)
        opened = time.perf_counter()
        window = image[y : y + size, x : x + size]
    elif kind == "tiff":
        file = fsspec.open(url, "rb", cache_type="none").open()
        store = tifffile.TiffFile(file).aszarr(level=0)
        array = zarr.open(store, mode="r")
        opened = time.perf_counter()
        window = array[y : y + size, x : x + size]
    else:
        array = zarr.open_array(url, mode="r")
        opened = time.perf_counter()
        window = array[y : y + size, x : x + size]
    done = time.perf_counter()
    return {"open": opened - start, "window": done - opened, "checksum": int(np.asarray(window, np.uint64).sum())}


# ---- the delaying proxy ----


class DelayingProxy:
    """Forwards local connections to nginx, holding every chunk a client sends (each a
    request: GETs have no body) for ``delay`` seconds first."""

    def __init__(self, upstream_port: int, delay: float) -> None:
        self.upstream_port = upstream_port
        self.delay = delay
        self.loop = asyncio.new_event_loop()
        self.writers: list[asyncio.StreamWriter] = []
        started = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(started,), daemon=True)
        self.thread.start()
        started.wait(10)

    def _run(self, started: threading.Event) -> None:
        asyncio.set_event_loop(self.loop)
        self.server = self.loop.run_until_complete(asyncio.start_server(self._connection, "127.0.0.1", 0))
        self.port = self.server.sockets[0].getsockname()[1]
        started.set()
        self.loop.run_forever()

    async def _connection(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        upstream_reader, upstream_writer = await asyncio.open_connection("127.0.0.1", self.upstream_port)
        self.writers += [writer, upstream_writer]

        async def pump(source: asyncio.StreamReader, target: asyncio.StreamWriter, delayed: bool) -> None:
            try:
                while data := await source.read(1 << 16):
                    if delayed:
                        await asyncio.sleep(self.delay)
                    target.write(data)
                    await target.drain()
            except (ConnectionError, asyncio.CancelledError):
                pass
            finally:
                target.close()

        await asyncio.gather(pump(reader, upstream_writer, True), pump(upstream_reader, writer, False))

    def close(self) -> None:
        async def stop() -> None:
            self.server.close()
            tasks = [task for task in asyncio.all_tasks() if task is not asyncio.current_task()]
            for task in tasks:
                task.cancel()
            for writer in self.writers:
                writer.close()
            await asyncio.gather(*tasks, return_exceptions=True)
            await self.server.wait_closed()

        asyncio.run_coroutine_threadsafe(stop(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)
        self.loop.close()


# ---- the driver ----


def run(args: argparse.Namespace) -> list[dict]:
    binary = find_nginx()
    if binary is None:
        raise SystemExit("nginx is needed (make setup installs it)")
    x = max(0, args.side // 2 - args.window // 2)
    results = []
    with tempfile.TemporaryDirectory(dir=args.dir) as folder, serve(Path(folder), binary) as nginx:
        proxy = DelayingProxy(nginx.port, args.delays[0])
        try:
            for kind in args.kinds:
                write, name = WRITERS[kind]
                start = time.perf_counter()
                write(nginx.folder / name, args.side)
                built = time.perf_counter() - start
                size = sum(f.stat().st_size for f in (nginx.folder / name).rglob("*")) if kind == "zarr" else (
                    (nginx.folder / name).stat().st_size
                )
                url = f"http://127.0.0.1:{proxy.port}/{name}"
                for delay in args.delays:
                    proxy.delay = delay
                    nginx.reset()
                    command = [sys.executable, __file__, "--read", kind, "--url", url, "--x", str(x)]
                    command += ["--window", str(args.window)]
                    output = subprocess.run(command, check=True, capture_output=True, text=True).stdout
                    read = json.loads(output.splitlines()[-1])
                    log = nginx.requests()
                    results.append({
                        "kind": kind, "delay": delay, "file_bytes": size, "build_seconds": built, **read,
                        "requests": len(log), "heads": sum(r.method == "HEAD" for r in log),
                        "body_bytes": sum(r.body_bytes for r in log),
                    })
                if kind != "qor2":
                    subprocess.run(["rm", "-rf", str(nginx.folder / name)], check=True)
        finally:
            proxy.close()
    return results


def report(args: argparse.Namespace, results: list[dict]) -> None:
    print(f"{args.window} x {args.window} window of a {args.side} x {args.side} RGB image over HTTP")
    print(f"{'file':<6} {'delay ms':>8} {'stored MB':>10} {'requests':>9} {'HEAD':>5} {'MB read':>8} {'open ms':>8} "
          f"{'window ms':>10} {'total ms':>9}")
    for r in results:
        print(f"{r['kind']:<6} {r['delay'] * 1000:>8.0f} {r['file_bytes'] / 1e6:>10.1f} "
              f"{r['requests']:>9} {r['heads']:>5} "
              f"{r['body_bytes'] / 1e6:>8.2f} {r['open'] * 1000:>8.0f} {r['window'] * 1000:>10.0f} "
              f"{(r['open'] + r['window']) * 1000:>9.0f}")
    if len({r["checksum"] for r in results}) > 1:
        print("WINDOW MISMATCH:", {r["kind"]: r["checksum"] for r in results})


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--side", type=int, default=40000)
    parser.add_argument("--window", type=int, default=2048)
    parser.add_argument("--kinds", nargs="+", default=list(WRITERS), choices=list(WRITERS))
    parser.add_argument(
        "--delays", nargs="+", type=float, default=[DELAY], help="seconds added per request, one read each"
    )
    parser.add_argument("--dir", default=None, help="where the files go (default: a temporary folder)")
    parser.add_argument("--json", action="store_true")
    parser.add_argument("--read", choices=list(WRITERS), help=argparse.SUPPRESS)
    parser.add_argument("--url", help=argparse.SUPPRESS)
    parser.add_argument("--x", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.read:
        print(json.dumps(read_window(args.read, args.url, args.x, args.x, args.window)))
        return
    results = run(args)
    if args.json:
        print(json.dumps(results))
    report(args, results)


if __name__ == "__main__":
    main()
