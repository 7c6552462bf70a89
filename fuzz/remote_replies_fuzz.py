"""Random HTTP replies against the remote reader (python/qorv/_remote.py): a server on
127.0.0.1 answers each request with a seeded mix of statuses, Content-Range and
Content-Length claims, bodies cut short or running long, encodings, same-host redirects and
stalls. Every read must either give the image's exact pixels or fail with OSError (its
TimeoutError and FileNotFoundError included) or DamagedDataError, and must never have taken
more of a reply than the range it asked for (the reader counts what it took).

    PYTHONPATH=build/python:python python3 fuzz/remote_replies_fuzz.py --seconds 1800
    PYTHONPATH=build/python:python python3 fuzz/remote_replies_fuzz.py --smoke

A failure prints the seed of its read, which ``--seed`` replays."""

import argparse
import random
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))

import qorv  # noqa: E402
import qorv.errors  # noqa: E402
from package_images import photo_rgb  # noqa: E402
from qorv import _remote  # noqa: E402

OPTIONS = {"stall_timeout": 0.2, "read_timeout": 1.0}
OUTCOMES: dict[str, int] = {}


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, data):
        super().__init__(("127.0.0.1", 0), Handler)
        self.data = data
        self.rng = random.Random(0)
        self.lock = threading.Lock()
        self.stop = threading.Event()

    def handle_error(self, request, client_address):
        pass


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: Server

    def log_message(self, *args):
        pass

    def do_GET(self):  # noqa: N802
        data = self.server.data
        with self.server.lock:
            rng = random.Random(self.server.rng.random())
        start, end = (int(v) for v in self.headers["Range"].removeprefix("bytes=").split("-"))
        end = min(end, len(data) - 1)
        honest = rng.random() < 0.6
        status = 206 if honest else rng.choice([200, 206, 206, 206, 302, 404, 416, 500])
        if status == 302:
            self.send_response(302)
            self.send_header("Location", self.path if rng.random() < 0.5 else "/again" + self.path)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        first, last, total = start, end, len(data)
        body = data[start : end + 1] if status == 206 else data
        if not honest and status == 206:
            lie = rng.randrange(6)
            if lie == 0:
                first = max(0, first + rng.randint(-3, 3))
            elif lie == 1:
                last = max(0, last + rng.randint(-3, 3))
            elif lie == 2:
                total += rng.choice([-1, 1, 1000])
            elif lie == 3:
                body = body[: rng.randrange(len(body) + 1)]
            elif lie == 4:
                body = body + bytes(rng.randrange(1, 70000))
            else:
                body = data[max(0, start - 1) : end]
        self.send_response(status)
        if status == 206 and (honest or rng.random() < 0.9):
            self.send_header("Content-Range", f"bytes {first}-{last}/{total}")
        if not honest and rng.random() < 0.1:
            self.send_header("Content-Encoding", rng.choice(["gzip", "br", "identity", "deflate"]))
        length = len(body)
        close = False
        if not honest and rng.random() < 0.3:
            choice = rng.randrange(3)
            if choice == 0:
                length = None  # framed by closing the connection
                close = True
            else:
                length = max(0, len(body) + rng.choice([-10, -1, 1, 10, 1 << 20]))
                close = length > len(body)
        if length is not None:
            self.send_header("Content-Length", str(length))
        if close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if not honest and rng.random() < 0.05:
            self.server.stop.wait(0.4)  # a stall longer than stall_timeout
        try:
            self.wfile.write(body if length is None else body[:length])
        except OSError:
            self.close_connection = True


class Counted:
    """A reply whose body stream counts the bytes read from it."""

    def __init__(self, reply):
        self._reply = reply
        self.content = CountedStream(reply.content)

    def __getattr__(self, name):
        return getattr(self._reply, name)


class CountedStream:
    def __init__(self, stream):
        self._stream, self.got = stream, 0

    async def read(self, n=-1):
        chunk = await self._stream.read(n)
        self.got += len(chunk)
        return chunk

    def at_eof(self):
        return self._stream.at_eof()


def image():
    pixels = np.ascontiguousarray(np.tile(photo_rgb(), (2, 2, 1))[:400, :600])
    return pixels, qorv.encode(pixels, tile_size=64)


def one(server, url, pixels, seed, taken):
    server.rng.seed(seed)
    rng = random.Random(seed)
    try:
        if rng.random() < 0.5:
            got = qorv.read(url, storage_options=OPTIONS)
            want = pixels
        else:
            y, x = rng.randrange(0, 380), rng.randrange(0, 580)
            step = rng.choice([1, 1, 3, 64])
            with qorv.open(url, storage_options=OPTIONS) as opened:
                got = opened[y : y + 100 : step, x : x + 150 : step]
            want = pixels[y : y + 100 : step, x : x + 150 : step]
    except (OSError, qorv.errors.DamagedDataError) as error:
        OUTCOMES[type(error).__name__] = OUTCOMES.get(type(error).__name__, 0) + 1
        got = want = None
    if got is not None:
        OUTCOMES["read"] = OUTCOMES.get("read", 0) + 1
    if got is not None and not np.array_equal(got, want):
        raise AssertionError(f"seed {seed}: the read gave other pixels")
    over = [(asked, got_) for asked, got_ in taken if got_ > asked]
    taken.clear()
    if over:
        raise AssertionError(f"seed {seed}: took {over[0][1]:,} bytes of a reply to a request for {over[0][0]:,}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--smoke", action="store_true", help="200 reads")
    parser.add_argument("--seed", type=int, help="replay one read")
    args = parser.parse_args()
    pixels, data = image()
    server = Server(data)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/image.qor2"

    # Count what each request took of its reply: the reader's own bookkeeping, wrapped.
    taken = []
    body = _remote._http_body

    async def counted(fs, url_, reply, start, end, out, size):
        counter = Counted(reply)
        try:
            return await body(fs, url_, counter, start, end, out, size)
        finally:  # the range, and the one byte more that tells a longer reply
            taken.append((end - start + 1, counter.content.got))

    _remote._http_body = counted
    started, reads = time.monotonic(), 0
    try:
        if args.seed is not None:
            one(server, url, pixels, args.seed, taken)
            reads = 1
        else:
            seed = random.randrange(1 << 30)
            while (reads < 200) if args.smoke else (time.monotonic() - started < args.seconds):
                one(server, url, pixels, seed + reads, taken)
                reads += 1
    finally:
        server.stop.set()
        server.shutdown()
    outcomes = ", ".join(f"{name} {count:,}" for name, count in sorted(OUTCOMES.items()))
    print(f"{reads:,} reads in {time.monotonic() - started:.0f} s without a failure ({outcomes})")


if __name__ == "__main__":
    main()
