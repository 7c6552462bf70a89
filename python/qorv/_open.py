"""What a caller passes as a container (a path, a URL, a bytes-like object, a binary
file object or an fsspec file) opened as a ``ByteSource``: the plain ones of ``_index``,
or ``_remote.RemoteSource`` for URLs and fsspec files, whose module (and fsspec) is
imported only then."""

from __future__ import annotations

import os
import re
import sys
from collections.abc import Callable
from typing import Any, TypeVar

from ._index import BufferSource, ByteSource, FileSource, PathSource

T = TypeVar("T")


def open_source(source: Any, storage_options: dict[str, Any] | None = None) -> tuple[ByteSource, bool]:
    """A ByteSource for a path, a URL (any fsspec protocol, with ``storage_options``), a
    bytes-like object, an fsspec file or a binary file object, and whether the caller
    must close it (a user's file object stays open, at its position)."""
    if isinstance(source, ByteSource):
        return source, False
    remote = _remote_module(source, storage_options)
    if remote is not None:
        return remote.open_remote(source, storage_options), True
    if isinstance(source, (str, os.PathLike)):
        return PathSource(source), True
    try:
        return BufferSource(source), True  # bytes-like objects, memory maps included
    except TypeError:
        pass
    if not hasattr(source, "read"):
        raise TypeError(
            "expected a path, a URL, a bytes-like object or a binary file object, "
            f"got {type(source).__name__}"
        )
    if hasattr(source, "seek") and getattr(source, "seekable", lambda: True)():
        return FileSource(source), True
    return BufferSource(source.read()), True


def _remote_module(source: Any, storage_options: dict[str, Any] | None) -> Any:
    """The fsspec reader when ``source`` is a URL or an fsspec file (imported only
    then, so plain paths never need fsspec), else None; ``storage_options`` apply to
    URLs alone."""
    if is_url(source):
        from . import _remote

        return _remote
    url_only(storage_options)
    if "fsspec" in sys.modules and not isinstance(source, (str, os.PathLike)):
        from . import _remote

        return _remote if _remote.is_fsspec_file(source) else None
    return None


# A URL names its protocol before "://" (a drive letter alone is a Windows path).
_URL = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]+://")


def is_url(source: Any) -> bool:
    """Whether ``source`` is a URL string (read through fsspec), not a path."""
    return isinstance(source, str) and _URL.match(source) is not None


def with_source(source: Any, work: Callable[[ByteSource], T], storage_options: dict[str, Any] | None = None) -> T:
    """Runs ``work`` on a ByteSource made from a path, a URL, a bytes-like object or a file
    object, closing what this call opened."""
    opened, owned = open_source(source, storage_options)
    try:
        return work(opened)
    finally:
        if owned:
            opened.close()


def url_only(storage_options: Any) -> None:
    """Refuses ``storage_options`` given for a source that is not a URL."""
    if storage_options is not None:
        raise ValueError("storage_options apply only to URLs (such as 'https://...' or 's3://...')")
