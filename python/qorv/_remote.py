"""Containers at fsspec URLs (``https://``, ``s3://``, ``gs://``, ``memory://``,
``file://``...) and behind fsspec file objects, read with few requests.

Opening reads the first ``HEAD_READ`` bytes and learns the file's size with them (over
HTTP from the reply's ``Content-Range``, so no separate HEAD request), then, in one
concurrent round, the rest of the index when it did not fit and, when the header says
that records follow the payloads, the last ``TAIL_READ`` bytes, where their trailer and
block sit. A container whose header, metadata and index fit the first read therefore
opens in two requests (one when it has no records or the whole file fits the first
read), any other in three (four only when its records block alone is larger than
``TAIL_READ``). Those opening bytes are kept until
the opening has been parsed, and dropped then.

Payloads are read by exact ranges, with no read-ahead and no cache: ``read_ranges``
asks for every range at once (``cat_ranges``), which asynchronous file systems such as
HTTP's fetch concurrently, one request per range. The window path merges the ranges of
neighbouring tiles before it asks, so a window costs one request per tile row.

fsspec is imported here only, and this module only when a URL or an fsspec file is
read: ``import qorv`` and plain paths never need it.
"""

from __future__ import annotations

import re
from collections.abc import Sequence
from typing import Any

from ._format import ENTRY, FLAG_RECORDS, HEADER
from ._index import ByteSource, check_header, parse_header
from .errors import DamagedDataError

# The first read of a container: header, metadata and index of up to about 8,000 tiles
# (a 22,000 x 22,000 image at tile 256).
HEAD_READ = 256 << 10
# The read at the end of a file, for the records' trailer and block.
TAIL_READ = 64 << 10


def _fsspec() -> Any:
    try:
        import fsspec
    except ImportError:
        raise ImportError(
            "reading URLs needs fsspec and the client of the URL's protocol: pip install 'qorv[remote]'"
        ) from None
    return fsspec


def is_fsspec_file(source: Any) -> bool:
    """Whether ``source`` is a file of an fsspec file system opened for reading (an
    opened file or an ``fsspec.open`` result), read through its file system."""
    fsspec = _fsspec()
    return (
        isinstance(getattr(source, "fs", None), fsspec.AbstractFileSystem)
        and isinstance(getattr(source, "path", None), str)
        and getattr(source, "mode", "rb") == "rb"
        and _position(source) == 0
    )


def _position(source: Any) -> int:
    """Where a file object stands (0 for an ``fsspec.open`` result not yet opened)."""
    tell = getattr(source, "tell", None)
    try:
        return int(tell()) if tell is not None else 0
    except (OSError, ValueError):
        return -1


def open_remote(source: Any, storage_options: dict[str, Any] | None) -> RemoteSource:
    """A RemoteSource for a URL (with its storage options) or an fsspec file."""
    if isinstance(source, str):
        fs, path = _fsspec().core.url_to_fs(source, **(storage_options or {}))
        return RemoteSource(fs, path)
    return RemoteSource(source.fs, source.path)


class RemoteSource(ByteSource):
    """A container read through an fsspec file system by byte ranges. It pickles as its
    file system (with its storage options) and path, so a worker process reopens it."""

    reopens = True

    def __init__(self, fs: Any, path: str, *, size: int | None = None) -> None:
        self.fs = fs
        self.path = path
        head, self.size = _first_read(fs, path, HEAD_READ)
        if size is not None and size != self.size:
            raise DamagedDataError(
                f"{self.url} changed since it was opened ({size:,} bytes then, {self.size:,} bytes now)"
            )
        # Kept bytes of the opening: (offset, bytes) segments.
        self._kept: list[tuple[int, bytes]] = [(0, head)]
        header = parse_header(head)
        try:
            check_header(header, self.size)  # nothing claimed is fetched before it is checked
        except DamagedDataError:
            header = None  # reading the index names the fault
        if len(head) < self.size and header is not None:
            # The rest of the index, and the end of the file when the header says that
            # records follow the payloads: one round, ranges that touch merged.
            wanted = []
            index_end = min(self.size, HEADER.size + header.metadata_size + ENTRY.itemsize * header.tile_count)
            if index_end > len(head):
                wanted.append((len(head), index_end))
            if header.flags & FLAG_RECORDS:
                tail_start = max(len(head), self.size - TAIL_READ)
                if wanted and wanted[-1][1] >= tail_start:
                    wanted[-1] = (wanted[-1][0], self.size)
                else:
                    wanted.append((tail_start, self.size))
            for (start, _end), data in zip(wanted, self._fetch(wanted)):
                if start == len(head):  # the rest of the index joins the first bytes
                    self._kept[0] = (0, head + data)
                else:
                    self._kept.append((start, data))

    @property
    def url(self) -> str:
        return str(self.fs.unstrip_protocol(self.path))

    def __reduce__(self) -> tuple[Any, ...]:
        return (RemoteSource, (self.fs, self.path), {"size": self.size})

    def __setstate__(self, state: dict[str, Any]) -> None:
        if state["size"] != self.size:
            raise DamagedDataError(
                f"{self.url} changed since it was opened ({state['size']:,} bytes then, {self.size:,} bytes now)"
            )

    def settle(self) -> None:
        self._kept = []

    def read_into(self, offset: int, out: memoryview) -> None:
        self.read_ranges([(offset, out)])

    def read_ranges(self, ranges: Sequence[tuple[int, memoryview]]) -> None:
        missing = []
        for offset, out in ranges:
            if offset + len(out) > self.size:
                raise DamagedDataError("truncated QOR2 container")
            if not self._from_kept(offset, out):
                missing.append((offset, out))
        if not missing:
            return
        fetched = self._fetch([(offset, offset + len(out)) for offset, out in missing])
        for (_offset, out), data in zip(missing, fetched):
            out[:] = data

    def _from_kept(self, offset: int, out: memoryview) -> bool:
        for start, data in self._kept:
            if start <= offset and offset + len(out) <= start + len(data):
                out[:] = memoryview(data)[offset - start : offset - start + len(out)]
                return True
        return False

    def _fetch(self, ranges: list[tuple[int, int]]) -> list[bytes]:
        """The bytes of each [start, end) range, all asked for at once."""
        ranges = [(start, end) for start, end in ranges if end > start]
        if not ranges:
            return []
        if len(ranges) == 1:
            (start, end), = ranges
            parts = [self.fs.cat_file(self.path, start=start, end=end)]
        else:
            starts, ends = zip(*ranges)
            parts = self.fs.cat_ranges([self.path] * len(ranges), list(starts), list(ends), on_error="raise")
        for (start, end), data in zip(ranges, parts):
            if len(data) != end - start:
                raise DamagedDataError("truncated QOR2 container")
        return [bytes(data) for data in parts]


def _first_read(fs: Any, path: str, length: int) -> tuple[bytes, int]:
    """The first ``length`` bytes of a file (fewer when it is shorter) and its size."""
    if _is_http(fs):
        from fsspec.asyn import sync

        return sync(fs.loop, _http_first_read, fs, path, length)  # type: ignore[no-any-return]
    size = fs.size(path)
    if size is None:
        raise OSError(f"{fs.unstrip_protocol(path)}: the file system does not tell the file's size")
    return bytes(fs.cat_file(path, start=0, end=min(length, size))) if size else b"", int(size)


def _is_http(fs: Any) -> bool:
    protocol = fs.protocol if isinstance(fs.protocol, (tuple, list)) else (fs.protocol,)
    return "http" in protocol or "https" in protocol


_CONTENT_RANGE = re.compile(r"bytes\s+(?:\d+-\d+|\*)/(\d+)")


async def _http_first_read(fs: Any, url: str, length: int) -> tuple[bytes, int]:
    """One ranged GET that gives both the first bytes and, in its Content-Range, the
    size. A server that ignores ranges is read no further than ``length`` bytes, and
    refused for a larger file (every later read would fetch the whole file)."""
    options = dict(fs.kwargs)
    headers = dict(options.pop("headers", None) or {})
    headers["Range"] = f"bytes=0-{length - 1}"
    session = await fs.set_session()
    async with session.get(fs.encode_url(url), headers=headers, **options) as reply:
        if reply.status == 416:  # an empty file
            found = _CONTENT_RANGE.search(reply.headers.get("Content-Range", ""))
            return b"", int(found.group(1)) if found else 0
        fs._raise_not_found_for_status(reply, url)
        data = bytearray()
        while len(data) <= length:  # never more than asked for, whatever the server sends
            chunk = await reply.content.read(length + 1 - len(data))
            if not chunk:
                break
            data += chunk
        if len(data) > length:
            raise OSError(f"{url}: the server ignores range requests, so windows would read the whole file")
        if reply.status == 206:
            found = _CONTENT_RANGE.search(reply.headers.get("Content-Range", ""))
            if found is None:
                raise OSError(f"{url}: the server's partial reply has no Content-Range")
            return bytes(data), int(found.group(1))
        return bytes(data), len(data)
