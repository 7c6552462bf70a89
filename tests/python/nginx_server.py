"""A real nginx serving a folder over HTTP with byte ranges, run as the current user
on a free local port, and its access log, which counts requests and bytes (the tests'
fixture and the remote benchmark use it)."""

from __future__ import annotations

import http.client
import os
import pwd
import shutil
import socket
import subprocess
import time
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path

NGINX_CANDIDATES = ("nginx", "/usr/sbin/nginx")

_CONFIG = """\
{user}daemon off;
worker_processes 1;
pid {root}/nginx.pid;
error_log {root}/error.log warn;
events {{ worker_connections 256; }}
http {{
    access_log off;
    log_format counted '$connection|$request|$status|$bytes_sent|$body_bytes_sent|$http_range|$http_x_probe';
    client_body_temp_path {root}/body;
    proxy_temp_path {root}/proxy;
    fastcgi_temp_path {root}/fastcgi;
    uwsgi_temp_path {root}/uwsgi;
    scgi_temp_path {root}/scgi;
    types {{ }}
    default_type application/octet-stream;
    sendfile on;
    keepalive_requests 100000;
    server {{
        listen 127.0.0.1:{port};
        root {served};
        access_log {root}/access.log counted;
        # Byte ranges are on for static files; several ranges in one request too.
        max_ranges 64;
        # The same files from a server that ignores ranges.
        location /whole/ {{
            alias {served}/;
            max_ranges 0;
        }}
    }}
}}
"""


@dataclass(frozen=True)
class Request:
    """One line of the access log."""

    connection: int  # the connection's serial number
    request: str  # "GET /name HTTP/1.1"
    status: int
    bytes_sent: int  # headers and body
    body_bytes: int
    range: str  # the Range header, "" without one
    probe: str  # the X-Probe header, "" without one

    @property
    def method(self) -> str:
        return self.request.split(" ", 1)[0]


@dataclass
class Nginx:
    """A running nginx: files put in ``folder`` are served at ``url(name)``."""

    folder: Path
    port: int
    log: Path

    def url(self, name: str, *, ranges: bool = True) -> str:
        """The URL of a file of ``folder``; without ``ranges``, from a location that
        ignores range requests and always sends the whole file."""
        return f"http://127.0.0.1:{self.port}/{'' if ranges else 'whole/'}{name}"

    def requests(self) -> list[Request]:
        """The requests logged since the last call. nginx writes a request's line just
        after its reply has gone out, so a client may hold the whole reply before the
        line is there: a marker request, which the one worker answers (and logs) after
        every request before it, is sent and awaited first, and left out."""
        self._marks += 1
        mark = f"/.log-mark-{self._marks}"
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            connection.request("GET", mark)
            connection.getresponse().read()
        finally:
            connection.close()
        deadline = time.monotonic() + 10
        while True:
            lines = self.log.read_text().splitlines()
            if any(f"GET {mark} " in line for line in lines[self._seen :]):
                break
            if time.monotonic() > deadline:
                raise TimeoutError(f"nginx did not log {mark}")
            time.sleep(0.01)
        fresh, self._seen = lines[self._seen :], len(lines)
        out = []
        for line in fresh:
            connection_number, rest = line.split("|", 1)
            request, status, sent, body, byte_range, probe = rest.rsplit("|", 5)
            if request.split(" ")[1].startswith("/.log-mark-"):
                continue
            out.append(Request(
                int(connection_number), request, int(status), int(sent), int(body),
                "" if byte_range == "-" else byte_range, "" if probe == "-" else probe,
            ))
        return out

    def reset(self) -> None:
        self.requests()

    _seen: int = 0
    _marks: int = 0


def _free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


def find_nginx() -> str | None:
    """The nginx binary (Debian's package puts it in /usr/sbin), or None."""
    return next((found for name in NGINX_CANDIDATES if (found := shutil.which(name))), None)


@contextmanager
def serve(root: Path, binary: str) -> Iterator[Nginx]:
    """nginx serving ``root/www`` (made here), its configuration and logs in ``root``."""
    served = root / "www"
    served.mkdir()
    port = _free_port()
    config = root / "nginx.conf"
    # Started by root, nginx would serve as "nobody"; the workers stay the current user.
    user = f"user {pwd.getpwuid(os.geteuid()).pw_name};\n" if os.geteuid() == 0 else ""
    config.write_text(_CONFIG.format(user=user, root=root, served=served, port=port))
    (root / "access.log").touch()
    process = subprocess.Popen(
        [binary, "-c", str(config), "-p", str(root), "-e", str(root / "error.log")],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
    )
    try:
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if process.poll() is not None or time.monotonic() > deadline:
                    output = process.stderr.read().decode() if process.stderr else ""
                    raise RuntimeError(f"nginx did not start: {output}") from None
                time.sleep(0.05)
        yield Nginx(served, port, root / "access.log")
    finally:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        if process.stderr is not None:
            process.stderr.close()
