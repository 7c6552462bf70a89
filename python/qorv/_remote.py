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

Payloads are read by exact ranges, with no read-ahead: ``fetch_ranges`` merges the
ranges of one call that overlap or touch and fetches each merged run once, every run
of the call at once (concurrently over HTTP, one request per run). ``for_call`` gives
the source one read goes through: it keeps what the read fetched (up to ``KEEP_BYTES``),
so a payload that many tiles share is fetched once per read, however many blocks of a
strided slice touch it.

Over HTTP every request asks for a range and reads no more of the reply than that range:
the body is streamed into its place and refused as soon as it would pass it (a
``Content-Length`` above it, an unranged ``200`` reply to a later read, or bytes beyond the
range); it asks for unencoded bytes and refuses a ``Content-Encoding`` it did not ask for.
Each request has a stall timeout (no byte for ``stall_timeout`` seconds) and a deadline
(``read_timeout`` seconds for the whole request, its redirects included); a redirect to
another scheme, host or port is refused unless ``redirect_to_other_hosts`` allows it, and
then goes without the caller's headers and credentials. These three are taken out of
``storage_options`` (``RemoteOptions``); the rest configure fsspec's file system. Other
file systems read through their own client (``cat_file``/``cat_ranges``), which asks
for the exact range; their replies are checked against its length.

fsspec is imported here only, and this module only when a URL or an fsspec file is
read: ``import qorv`` and plain paths never need it.
"""

from __future__ import annotations

import asyncio
import bisect
import math
import re
from collections import OrderedDict
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

from ._format import ENTRY, FLAG_RECORDS, HEADER
from ._index import ByteSource, check_header, parse_header
from .errors import DamagedDataError

# The first read of a container: header, metadata and index of up to about 8,000 tiles
# (a 22,000 x 22,000 image at tile 256).
HEAD_READ = 256 << 10
# The read at the end of a file, for the records' trailer and block.
TAIL_READ = 64 << 10
# What one read keeps of the payloads it fetched, for the blocks after the first that
# touch them again (the least recently used go first beyond it).
KEEP_BYTES = 64 << 20
# Redirects followed per request.
MAX_REDIRECTS = 8
# Bytes asked of the reply's stream at a time.
_CHUNK = 1 << 20
_REDIRECTS = (301, 302, 303, 307, 308)


@dataclass(frozen=True)
class RemoteOptions:
    """How HTTP(S) requests are bounded in time and where they may go (the keys of
    ``storage_options`` that qorv takes for itself)."""

    # No byte of a reply (or no connection) for this many seconds: the read fails.
    stall_timeout: float = 30.0
    # A request, its redirects and its whole body, within this many seconds.
    read_timeout: float = 120.0
    # Whether a redirect to another scheme, host or port is followed (without the
    # caller's headers and credentials).
    redirect_to_other_hosts: bool = False


_OPTION_NAMES = ("stall_timeout", "read_timeout", "redirect_to_other_hosts")


def split_options(storage_options: dict[str, Any] | None) -> tuple[dict[str, Any], RemoteOptions]:
    """The file system's options, and qorv's own (checked: TypeError for a wrong type,
    ValueError for a wrong value)."""
    rest = dict(storage_options or {})
    ours = {name: rest.pop(name) for name in _OPTION_NAMES if name in rest}
    for name in ("stall_timeout", "read_timeout"):
        if name in ours:
            value = ours[name]
            if isinstance(value, bool) or not isinstance(value, (int, float)):
                raise TypeError(f"storage option {name} must be a number of seconds, got {type(value).__name__}")
            if not (value > 0 and math.isfinite(value)):
                raise ValueError(f"storage option {name} must be a positive number of seconds, got {value!r}")
            ours[name] = float(value)
    if "redirect_to_other_hosts" in ours and not isinstance(ours["redirect_to_other_hosts"], bool):
        raise TypeError("storage option redirect_to_other_hosts must be True or False")
    return rest, RemoteOptions(**ours)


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
        rest, options = split_options(storage_options)
        fs, path = _fsspec().core.url_to_fs(source, **rest)
        if options != RemoteOptions() and not _is_http(fs):
            raise ValueError("the storage options stall_timeout, read_timeout and redirect_to_other_hosts "
                             "apply to http:// and https:// URLs only")
        return RemoteSource(fs, path, options)
    return RemoteSource(source.fs, source.path)


def merge_ranges(ranges: Sequence[tuple[int, int]]) -> list[tuple[int, int]]:
    """The [start, end) ranges sorted, those that overlap or touch merged into one and
    empty ones left out."""
    merged: list[tuple[int, int]] = []
    for start, end in sorted((start, end) for start, end in ranges if end > start):
        if merged and start <= merged[-1][1]:
            merged[-1] = (merged[-1][0], max(merged[-1][1], end))
        else:
            merged.append((start, end))
    return merged


class _RangeSource(ByteSource):
    """Ranges served from what the source holds in memory, the rest fetched at once."""

    def read_into(self, offset: int, out: memoryview) -> None:
        self.read_ranges([(offset, out)])

    def read_ranges(self, ranges: Sequence[tuple[int, memoryview]]) -> None:
        missing = []
        for offset, out in ranges:
            if offset + len(out) > self.size:
                raise DamagedDataError("truncated QOR2 container")
            if len(out) and not self._from_memory(offset, out):
                missing.append((offset, out))
        if missing:
            self._fetch_into(missing)

    def _from_memory(self, offset: int, out: memoryview) -> bool:
        raise NotImplementedError

    def _fetch_into(self, ranges: list[tuple[int, memoryview]]) -> None:
        raise NotImplementedError


class RemoteSource(_RangeSource):
    """A container read through an fsspec file system by byte ranges. It pickles as its
    file system (with its storage options), path and RemoteOptions, so a worker process
    reopens it."""

    reopens = True

    def __init__(
        self, fs: Any, path: str, options: RemoteOptions | None = None, *, size: int | None = None
    ) -> None:
        self.fs = fs
        self.path = path
        self.options = options or RemoteOptions()
        self._http = _is_http(fs)
        head, self.size = self._first_read(HEAD_READ)
        if size is not None and size != self.size:
            raise DamagedDataError(
                f"{self.url} changed since it was opened ({size:,} bytes then, {self.size:,} bytes now)"
            )
        # Kept bytes of the opening: (offset, bytes) segments.
        self._kept: list[tuple[int, Any]] = [(0, head)]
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
                wanted.append((max(len(head), self.size - TAIL_READ), self.size))
            for start, data in self.fetch_ranges(wanted):
                if start == len(head):  # the rest of the index joins the first bytes
                    self._kept[0] = (0, head + data)
                else:
                    self._kept.append((start, data))

    @property
    def url(self) -> str:
        return str(self.fs.unstrip_protocol(self.path))

    def __reduce__(self) -> tuple[Any, ...]:
        return (RemoteSource, (self.fs, self.path, self.options), {"size": self.size})

    def __setstate__(self, state: dict[str, Any]) -> None:
        if state["size"] != self.size:
            raise DamagedDataError(
                f"{self.url} changed since it was opened ({state['size']:,} bytes then, {self.size:,} bytes now)"
            )

    def settle(self) -> None:
        self._kept = []

    def for_call(self) -> ByteSource:
        return CallSource(self)

    def _fetch_into(self, ranges: list[tuple[int, memoryview]]) -> None:
        _copy_from(self.fetch_ranges([(offset, offset + len(out)) for offset, out in ranges]), ranges)

    def fetch_ranges(self, ranges: Sequence[tuple[int, int]]) -> list[tuple[int, bytearray]]:
        """The bytes of every [start, end) range, as merged runs (start, bytes) sorted by
        start: ranges that overlap or touch make one run, each run fetched once, every
        run of the call at once (over HTTP, one request each, concurrently)."""
        runs = merge_ranges(ranges)
        if runs and runs[-1][1] > self.size:
            raise DamagedDataError("truncated QOR2 container")
        buffers = [bytearray(end - start) for start, end in runs]
        if not runs:
            return []
        if self._http:
            _sync(self.fs, _http_fill, self.fs, self.path, runs, buffers, self.options, self.size)
        else:
            if len(runs) == 1:
                (start, end), = runs
                parts = [self.fs.cat_file(self.path, start=start, end=end)]
            else:
                starts, ends = zip(*runs)
                parts = self.fs.cat_ranges([self.path] * len(runs), list(starts), list(ends), on_error="raise")
            for buffer, data in zip(buffers, parts):
                if len(data) != len(buffer):
                    raise DamagedDataError("truncated QOR2 container")
                buffer[:] = data
        return [(start, buffer) for (start, _end), buffer in zip(runs, buffers)]

    def _from_memory(self, offset: int, out: memoryview) -> bool:
        for start, data in self._kept:
            if start <= offset and offset + len(out) <= start + len(data):
                out[:] = memoryview(data)[offset - start : offset - start + len(out)]
                return True
        return False

    def _first_read(self, length: int) -> tuple[bytes, int]:
        """The first ``length`` bytes of the file (fewer when it is shorter) and its size."""
        fs, path = self.fs, self.path
        if self._http:
            return _sync(fs, _http_first_read, fs, path, length, self.options)  # type: ignore[no-any-return]
        size = fs.size(path)
        if size is None:
            raise OSError(f"{fs.unstrip_protocol(path)}: the file system does not tell the file's size")
        return bytes(fs.cat_file(path, start=0, end=min(length, size))) if size else b"", int(size)


def _copy_from(runs: list[tuple[int, Any]], ranges: Sequence[tuple[int, memoryview]]) -> None:
    """Fills each (offset, out) from the run (start, bytes) that holds it; runs sorted."""
    starts = [start for start, _data in runs]
    for offset, out in ranges:
        start, data = runs[bisect.bisect_right(starts, offset) - 1]
        out[:] = memoryview(data)[offset - start : offset - start + len(out)]


class CallSource(_RangeSource):
    """One read's view of a RemoteSource: what it fetched is kept (at most KEEP_BYTES,
    the least recently used dropped first), so the read's later blocks take shared
    payloads from here instead of asking the server again."""

    def __init__(self, remote: RemoteSource) -> None:
        self._remote = remote
        self.size = remote.size
        self._held: OrderedDict[int, bytearray] = OrderedDict()
        self._starts: list[int] = []
        self._held_bytes = 0

    def _fetch_into(self, ranges: list[tuple[int, memoryview]]) -> None:
        runs = self._remote.fetch_ranges([(offset, offset + len(out)) for offset, out in ranges])
        _copy_from(runs, ranges)
        for start, data in runs:
            self._hold(start, data)

    def _from_memory(self, offset: int, out: memoryview) -> bool:
        at = bisect.bisect_right(self._starts, offset) - 1
        if at < 0:
            return False
        start = self._starts[at]
        data = self._held[start]
        if offset + len(out) > start + len(data):
            return False
        self._held.move_to_end(start)
        out[:] = memoryview(data)[offset - start : offset - start + len(out)]
        return True

    def _hold(self, start: int, data: bytearray) -> None:
        if len(data) > KEEP_BYTES or start in self._held:
            return
        self._held[start] = data
        bisect.insort(self._starts, start)
        self._held_bytes += len(data)
        while self._held_bytes > KEEP_BYTES:
            old, dropped = self._held.popitem(last=False)
            self._starts.remove(old)
            self._held_bytes -= len(dropped)


def _is_http(fs: Any) -> bool:
    protocol = fs.protocol if isinstance(fs.protocol, (tuple, list)) else (fs.protocol,)
    return "http" in protocol or "https" in protocol


def _sync(fs: Any, work: Any, *args: Any) -> Any:
    """Runs ``work(*args)`` on the file system's event loop; a timeout comes out as the
    TimeoutError that names it (fsspec would make it a bare FSTimeoutError)."""
    from fsspec.asyn import sync

    async def caught() -> tuple[bool, Any]:
        try:
            return False, await work(*args)
        except TimeoutError as error:
            return True, error

    timed_out, value = sync(fs.loop, caught)
    if timed_out:
        raise value
    return value


_CONTENT_RANGE = re.compile(r"bytes\s+(?:(\d+)-(\d+)|\*)/(\d+)")


async def _http_first_read(fs: Any, url: str, length: int, options: RemoteOptions) -> tuple[bytes, int]:
    """One ranged GET that gives both the first bytes and, in its Content-Range, the
    size. A server that ignores ranges is read no further than ``length`` bytes, and
    refused for a larger file (every later read would fetch the whole file)."""
    first = bytearray(length)
    count, size = await _http_get(fs, url, 0, length, memoryview(first), options, None)
    del first[count:]
    return bytes(first), size


async def _http_fill(
    fs: Any, url: str, runs: list[tuple[int, int]], buffers: list[bytearray], options: RemoteOptions, size: int
) -> None:
    """Fills each buffer with its run, every request at once; the first failure cancels
    the others and is raised."""
    try:
        async with asyncio.TaskGroup() as group:
            for (start, end), buffer in zip(runs, buffers):
                group.create_task(_http_get(fs, url, start, end, memoryview(buffer), options, size))
    except BaseExceptionGroup as failures:
        raise failures.exceptions[0] from None


async def _http_get(
    fs: Any, url: str, start: int, end: int, out: memoryview, options: RemoteOptions, size: int | None
) -> tuple[int, int]:
    """One GET of bytes [start, end), streamed into ``out``, within the read's deadline;
    ``size`` is the file's (None for the first read, which learns it). Returns the bytes
    written and the file's size."""
    try:
        return await asyncio.wait_for(_http_exchange(fs, url, start, end, out, options, size), options.read_timeout)
    except TimeoutError as error:
        if error.args:  # the stall, named where it happened
            raise
        raise TimeoutError(
            f"{url}: reading {end - start:,} bytes took longer than read_timeout ({options.read_timeout:g} s)"
        ) from None


async def _http_exchange(
    fs: Any, url: str, start: int, end: int, out: memoryview, options: RemoteOptions, size: int | None
) -> tuple[int, int]:
    import aiohttp
    import yarl
    from multidict import CIMultiDict

    request = dict(fs.kwargs)
    for name in ("allow_redirects", "timeout", "max_redirects"):
        request.pop(name, None)
    headers: CIMultiDict[str] = CIMultiDict(request.pop("headers", None) or {})
    timeout = aiohttp.ClientTimeout(total=None, sock_connect=options.stall_timeout, sock_read=options.stall_timeout)
    target = fs.encode_url(url)
    session = await fs.set_session()
    bare = None  # the session of other hosts: none of the caller's headers, cookies or credentials
    try:
        for _ in range(MAX_REDIRECTS + 1):
            headers["Range"] = f"bytes={start}-{end - 1}"
            headers["Accept-Encoding"] = "identity"
            async with session.get(target, headers=headers, allow_redirects=False, timeout=timeout, **request) as reply:
                if reply.status not in _REDIRECTS:
                    return await _http_body(fs, url, reply, start, end, out, size)
                location = reply.headers.get("Location")
                if not location:
                    raise OSError(f"{url}: the server redirects ({reply.status}) without a Location")
                following = target.join(yarl.URL(location))
                if following.origin() != target.origin():
                    if not options.redirect_to_other_hosts:
                        raise OSError(
                            f"{url}: the server redirects to another host ({following.origin()}); pass "
                            "storage_options={'redirect_to_other_hosts': True} to follow it"
                        )
                    # The caller's headers and credentials stay with the caller's host.
                    headers = CIMultiDict()
                    for name in ("auth", "cookies", "proxy_auth"):
                        request.pop(name, None)
                    if bare is None:
                        bare = session = aiohttp.ClientSession()
                target = following
        raise OSError(f"{url}: more than {MAX_REDIRECTS} redirects")
    except aiohttp.ServerTimeoutError:
        raise TimeoutError(f"{url}: no byte from the server for stall_timeout ({options.stall_timeout:g} s)") from None
    except aiohttp.ClientResponseError as error:
        raise OSError(f"{url}: {error.status} {error.message}") from None
    except aiohttp.ClientError as error:
        raise OSError(f"{url}: {error}") from None
    finally:
        if bare is not None:
            await bare.close()


async def _http_body(
    fs: Any, url: str, reply: Any, start: int, end: int, out: memoryview, size: int | None
) -> tuple[int, int]:
    """Streams the reply to a request for [start, end) into ``out``, never reading
    more of it than that."""
    first = size is None
    if reply.status == 416 and first:  # an empty file
        found = _CONTENT_RANGE.search(reply.headers.get("Content-Range", ""))
        return 0, int(found.group(3)) if found else 0
    fs._raise_not_found_for_status(reply, url)
    encoding = reply.headers.get("Content-Encoding", "identity").strip().lower()
    if encoding not in ("", "identity"):
        raise OSError(f"{url}: the server sent a {encoding}-encoded reply to a request for unencoded bytes")
    if reply.status == 206:
        found = _CONTENT_RANGE.fullmatch(reply.headers.get("Content-Range", "").strip())
        if found is None or found.group(1) is None:
            raise OSError(f"{url}: the server's partial reply has no valid Content-Range")
        total = int(found.group(3))
        if size is not None and total != size:
            raise DamagedDataError(f"{url} changed since it was opened ({size:,} bytes then, {total:,} bytes now)")
        if int(found.group(1)) != start or int(found.group(2)) != min(end, total) - 1:
            raise OSError(f"{url}: the server answered bytes {found.group(1)}-{found.group(2)} "
                          f"to a request for bytes {start}-{end - 1}")
        expected, limit = min(end, total) - start, min(end, total) - start
    elif reply.status == 200 and first:
        # The whole file: read at most one byte more than asked, to tell a larger one.
        total, expected, limit = -1, 0, end - start + 1
    elif reply.status == 200:
        raise OSError(f"{url}: the server ignored the range request (status 200 for bytes {start}-{end - 1})")
    else:
        raise OSError(f"{url}: unexpected status {reply.status} for a range request")
    declared = reply.content_length
    if declared is not None and declared > limit:
        raise _longer(url, first, declared, end - start)
    count = 0
    while count < limit:
        chunk = await reply.content.read(min(limit - count, _CHUNK))
        if not chunk:
            break
        if count + len(chunk) > len(out):
            raise _longer(url, first, count + len(chunk), end - start)
        out[count : count + len(chunk)] = chunk
        count += len(chunk)
    if total < 0:  # the whole file in a 200 reply
        return count, count
    if count < expected:
        raise DamagedDataError("truncated QOR2 container")
    if not reply.content.at_eof() and await reply.content.read(1):
        raise _longer(url, first, count + 1, end - start)
    return count, total


def _longer(url: str, first: bool, got: int, asked: int) -> OSError:
    if first:
        return OSError(f"{url}: the server ignores range requests, so windows would read the whole file")
    return OSError(f"{url}: the server sends more than the {asked:,} bytes asked for ({got:,} or more)")
