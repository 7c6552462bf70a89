"""Dask arrays in and out of .qor2 files, and many files encoded on a cluster.

    import qorv.dask
    image = qorv.dask.imread("scan.qor2")            # lazy, chunks aligned to tiles
    stack = qorv.dask.imread("frames/*.qor2")        # files of one shape on a new first axis
    qorv.dask.imwrite(image[:, ::-1], "mirror.qor2", preset="Fast")
    qorv.dask.imwrite(stack, "frames/plane.qor2")     # plane_0.qor2, plane_1.qor2, ...
    results = qorv.dask.encode_files(["a.png", "b.tif"], "out", jobs=2)

Needs the package's ``dask`` extra (see the README). Everything runs on
the current Dask scheduler, so with a ``distributed.Client`` the work spreads over
its workers (which must see the same files under the same paths, and should run the
same libzstd: the encoded bytes depend on its version).
"""

from __future__ import annotations

import glob
import logging
import os
import sys
from collections.abc import Callable, Iterable, Sequence
from typing import Any

import dask
import dask.array as da
import numpy as np
import numpy.typing as npt

from . import _options, api
from ._batch import FileResult, prepare
from ._batch import encode_file as _encode_file
from ._encoding import encode_with
from ._files import atomic_output, check_output, stack_paths
from ._format import MAX_CHANNELS
from ._index import PathSource
from ._layout import ContainerFile, ImageLayout, image_layout
from ._lazy import LazyImage
from ._level_index import level_number
from ._levels import LevelStreams, first_level_rows
from ._open import is_url, url_only
from ._options import EncodeOptions
from ._run import processors
from .errors import DamagedDataError
from .imagefile import DEFAULT_MAX_PIXELS

__all__ = ["FileResult", "encode_files", "imread", "imread_levels", "imwrite"]

# Aim of the automatic block sizes: pixels per chunk of `imread` and per strip of
# `imwrite` (one task holds its block, the encoder a copy and the output).
_BLOCK_SIDE = 2048
_STRIP_BYTES = 32 << 20


# ---- reading ----


def imread(
    path: Any,
    *,
    chunks: int | tuple[int, int] | None = None,
    level: int = 0,
    storage_options: dict[str, Any] | None = None,
) -> da.Array:
    """A lazy ``dask.array`` of a .qor2 file; nothing is decoded until computed.

    Each chunk is one region decode (``qorv.read(path, roi=...)``) of the tiles
    under it, so chunk edges fall on tile edges: ``chunks`` is the chunk's
    (rows, columns) in pixels, multiples of the file's tile size (default: about
    2048 x 2048). Channels stay in one chunk. A path with a wildcard (``*``, ``?``,
    ``[``) reads every matching file, in sorted order, stacked on a new first axis;
    the files must share shape and dtype.

    Every task checks that its file still has the size and modification time it had
    when the array was made; a file replaced or rewritten since raises
    ``qorv.errors.DamagedDataError`` naming it.

    ``level`` reads one of the overview levels the file holds (0, the default, is the
    full image); ``imread_levels`` gives them all, a multiscale list.

    ``path`` may also be a URL of any fsspec protocol (``https://``, ``s3://``,
    ``memory://``...; the ``remote`` extra), with ``storage_options`` for its file
    system, or an fsspec file: the array then travels to workers as the file system and
    path, each worker process opens the file once (a file whose size changed since is
    refused), and every chunk reads only its tiles' bytes, one request per tile row.
    """
    if not isinstance(path, (str, os.PathLike)) or is_url(path):
        return _remote_array(path, chunks, storage_options, level)
    url_only(storage_options)
    text = os.fspath(path)
    if not any(mark in text for mark in "*?["):
        return _file_array(text, chunks, level)
    paths = sorted(glob.glob(text))
    if not paths:
        raise FileNotFoundError(f"no file matches {text!r}")
    arrays = [_file_array(name, chunks, level) for name in paths]
    for name, array in zip(paths, arrays):
        if (array.shape, array.dtype) != (arrays[0].shape, arrays[0].dtype):
            raise ValueError(
                f"{name}: shape {array.shape} {array.dtype} differs from {paths[0]}: "
                f"{arrays[0].shape} {arrays[0].dtype}"
            )
    return da.stack(arrays)


def imread_levels(
    path: Any, *, chunks: int | tuple[int, int] | None = None, storage_options: dict[str, Any] | None = None
) -> list[da.Array]:
    """The full image and every overview level of a .qor2 file (or of files matched by a
    wildcard, which must hold as many levels), largest first: one lazy array per level as
    ``imread(path, level=k)`` gives it, the multiscale list viewers take."""
    if not isinstance(path, (str, os.PathLike)) or is_url(path):
        count = len(api.info(path, storage_options=storage_options).levels)
        return [imread(path, chunks=chunks, level=k, storage_options=storage_options) for k in range(count)]
    text = os.fspath(path)
    first = sorted(glob.glob(text))[:1] if any(mark in text for mark in "*?[") else [text]
    if not first:
        raise FileNotFoundError(f"no file matches {text!r}")
    return [imread(text, chunks=chunks, level=level) for level in range(len(api.info(first[0]).levels))]


class _FileRegions:
    """A .qor2 file (one of its levels) as an array-like whose slices are region decodes.

    Each process opens the file once, on its first read, and keeps the parsed tile
    index for every later region; only the path travels to the workers. The file's
    size and modification time when the array was made travel with it and are checked
    on the file when it is opened, on the path before every read and on the open file
    after it, so a file replaced or rewritten since raises DamagedDataError naming it
    instead of giving other pixels."""

    def __init__(
        self, path: str, shape: tuple[int, ...], dtype: np.dtype[Any], identity: tuple[int, int], level: int = 0
    ) -> None:
        self.path = path
        self.level = level
        self.shape = shape
        self.dtype = dtype
        self.ndim = len(self.shape)
        self._version = identity
        self._source: PathSource | None = None
        self._image: LazyImage | None = None

    def __getstate__(self) -> dict[str, Any]:
        return {**self.__dict__, "_source": None, "_image": None}

    def __getitem__(self, key: tuple[slice, ...]) -> npt.NDArray[Any]:
        rows, columns = (part.indices(side) for part, side in zip(key[:2], self.shape))
        if rows[2] != 1 or columns[2] != 1:
            raise IndexError("only contiguous regions are read")
        roi = (columns[0], rows[0], max(columns[1] - columns[0], 0), max(rows[1] - rows[0], 0))
        if roi[2] == 0 or roi[3] == 0:
            return np.empty((roi[3], roi[2], *self.shape[2:]), self.dtype)[(slice(None), slice(None), *key[2:])]
        source, image = self._opened()
        self._check(os.stat(self.path))  # not replaced since
        pixels = image.read(roi)
        self._check(os.fstat(source.descriptor))  # not rewritten up to the end of the read
        return pixels[(slice(None), slice(None), *key[2:])]

    def _opened(self) -> tuple[PathSource, LazyImage]:
        if self._source is None or self._image is None:
            source = PathSource(self.path)
            try:
                self._check(os.fstat(source.descriptor))
                image = LazyImage(source, threads=1).levels[self.level]
                if (image.shape, image.dtype) != (self.shape, self.dtype):
                    raise DamagedDataError(self._changed(f"it now holds {image.shape} {image.dtype}"))
            except BaseException:
                source.close()
                raise
            self._source, self._image = source, image
        return self._source, self._image

    def _check(self, stat: os.stat_result) -> None:
        if _identity(stat) != self._version:
            (size, modified), (now_size, now_modified) = self._version, _identity(stat)
            raise DamagedDataError(self._changed(
                f"{size:,} bytes modified at {modified} ns then, {now_size:,} bytes modified at {now_modified} ns now"
            ))

    def _changed(self, detail: str) -> str:
        return f"{self.path} changed after its Dask array was made ({detail}): read it again with qorv.dask.imread"

    def __dask_tokenize__(self) -> tuple[Any, ...]:
        return (type(self).__name__, self.path, self.level, self.shape, str(self.dtype), self._version)


def _identity(stat: os.stat_result) -> tuple[int, int]:
    return (stat.st_size, stat.st_mtime_ns)


def _file_array(path: str, chunks: int | tuple[int, int] | None, level: Any = 0) -> da.Array:
    # The index and the identity come from one open file, so they describe the same bytes.
    source = PathSource(path)
    try:
        identity = _identity(os.fstat(source.descriptor))
        info = api.info(source)
    finally:
        source.close()
    number = level_number(level, len(info.levels) - 1)
    shape = (info.levels[number].height, info.levels[number].width, *info.shape[2:])
    regions = _FileRegions(os.path.abspath(path), shape, info.dtype, identity, number)
    return _regions_array(regions, info.tile_size, chunks)


def _regions_array(regions: Any, tile: int, chunks: int | tuple[int, int] | None) -> da.Array:
    """A Dask array of ``regions`` (an array-like with ``shape`` and ``dtype`` whose
    slices are region reads) in chunks of whole tiles."""
    if chunks is None:
        side = max(1, _BLOCK_SIDE // tile) * tile
        rows, columns = side, side
    else:
        rows, columns = (chunks, chunks) if isinstance(chunks, (int, np.integer)) else tuple(chunks)
        if not all(_options.is_integer(n) and n > 0 and n % tile == 0 for n in (rows, columns)):
            raise ValueError(f"chunks must be positive multiples of the tile size {tile}, got {chunks!r}")
    height, width = regions.shape[:2]
    return da.from_array(
        regions,
        chunks=(min(rows, height), min(columns, width), *regions.shape[2:]),
        meta=np.empty((0,) * len(regions.shape), regions.dtype),
        name=f"qorv-read-{dask.base.tokenize(regions)}",
    )


def _remote_array(
    source: Any, chunks: int | tuple[int, int] | None, storage_options: dict[str, Any] | None, level: Any = 0
) -> da.Array:
    image = LazyImage(source, threads=1, storage_options=storage_options)
    if not image._live().reopens:
        image.close()
        raise TypeError(
            f"qorv.dask.imread takes a path, a URL or an fsspec file, got {type(source).__name__} "
            "(a Dask array must reopen its file in other processes)"
        )
    try:
        number = level_number(level, len(image.levels) - 1)
    except BaseException:
        image.close()
        raise
    return _regions_array(_ImageRegions(image.levels[number], number), image.info.tile_size, chunks)


class _ImageRegions:
    """An opened remote image (one of its levels) as an array-like whose slices are
    region reads; it pickles as its file system and path (the lazy image's own
    pickling), so each worker process opens the file once."""

    def __init__(self, image: LazyImage, level: int = 0) -> None:
        self.image = image
        self.level = level
        self.shape = image.shape
        self.dtype = image.dtype
        self.ndim = len(self.shape)

    def __getitem__(self, key: tuple[slice, ...]) -> npt.NDArray[Any]:
        return self.image[key]

    def __dask_tokenize__(self) -> tuple[Any, ...]:
        source = self.image._live()
        return (type(self).__name__, getattr(source, "url", None), source.size, self.level, self.shape, str(self.dtype))


# ---- writing one image ----


def imwrite(
    array: Any,
    path: str | os.PathLike[str],
    *,
    strip_height: int | None = None,
    force: bool = False,
    stack: bool | None = None,
    levels: Any = None,
    **options: Any,
) -> int:
    """Encodes a ``dask.array`` (or anything ``dask.array.asarray`` takes) into a
    .qor2 file on the current Dask scheduler; returns the file's size.

    The array is rechunked into full-width strips of ``strip_height`` rows (a
    multiple of ``tile_size``; default about 32 MB of pixels per strip); each strip
    is encoded as its own image in one task (``threads``, default 1, counts the
    encoder threads inside a task), and this process appends the strips' tile
    payloads in order as they arrive, holding only strips that arrived before their
    turn. The file holds exactly the bytes of ``qorv.write(path, array.compute(),
    **options)``. Options are those of ``qorv.encode`` (no ``token`` or
    ``progress``) and ``levels`` (overview levels) of ``qorv.write``: each task then
    also halves its strip (when strips have an even height), and this process
    encodes the levels as their rows arrive (see ``qorv.Writer``).

    A failing block (bad samples, a lost worker) stops the write: its exception is
    raised with a note naming the strip, and no file is left at ``path``. The target
    is checked as ``qorv.write`` checks it, before any block is computed: a name
    with an image suffix is refused unless ``force=True``, and a file the array
    reads (through ``imread``) is never replaced.

    A stack is written as N files, one image per plane: an array of four axes
    (N, Y, X, C), or of three (N, Y, X) whose last holds more than 16 samples, unless
    ``stack=False``; three axes with at most 16 last are one (Y, X, C) image unless
    ``stack=True``. The files are named by filling a ``{}`` in ``path`` with the
    plane's number, or else ``{stem}_{number}{suffix}`` (``plane.qor2`` gives
    ``plane_0.qor2``, ``plane_1.qor2``, ...); numbers are zero-padded to the digits of
    N - 1, so ``imread`` of their glob (``plane_*.qor2``) returns the same array (a
    channel axis of 1 dropped). Every target and the planes' shape are checked before
    the first plane is computed; the returned size is that of all the files. A plane
    that fails stops the write, with a note naming the files already written.
    """
    if "token" in options or "progress" in options:
        raise TypeError("imwrite takes no token or progress: its work runs in Dask tasks")
    options.setdefault("threads", 1)
    if options.get("metadata", b"") is None:
        del options["metadata"]
    settings = EncodeOptions.of(options, "imwrite()")
    image = array if isinstance(array, da.Array) else da.asarray(array)
    if stack not in (None, True, False):
        raise TypeError(f"stack must be True, False or None, got {stack!r}")
    if stack is None:
        stack = image.ndim == 4 or image.ndim == 3 and image.shape[2] > MAX_CHANNELS
    if stack:
        if image.ndim not in (3, 4):
            raise ValueError(f"a stack has the axes (N, Y, X) or (N, Y, X, C), not the shape {image.shape}")
        return _write_stack(image, path, strip_height, force, settings, levels)
    return _write_image(image, path, strip_height, force, settings, levels)


def _write_stack(image: da.Array, path: str | os.PathLike[str], strip_height: int | None, force: bool,
                 options: EncodeOptions, levels: Any) -> int:
    paths = stack_paths(path, image.shape[0])
    image_layout(image.shape[1:], image.dtype, options)  # a plane that cannot be stored: refused now
    inputs = _files_read(image)
    for name in paths:
        check_output(name, container=True, inputs=inputs, force=force)
    written = 0
    for number, name in enumerate(paths):
        try:
            written += _write_image(image[number], name, strip_height, force, options, levels)
        except Exception as error:
            done = f"{paths[0]} to {paths[number - 1]}" if number else "none"
            error.add_note(f"while writing plane {number} of {len(paths)} to {name}; planes written: {done}")
            raise
    return written


def _write_image(image: da.Array, path: str | os.PathLike[str], strip_height: int | None, force: bool,
                 options: EncodeOptions, levels: Any) -> int:
    layout = image_layout(image.shape, image.dtype, options)
    height = _strip_height(layout, strip_height)
    strip_options = layout.strip_options
    strips = image.rechunk((height, *image.shape[1:])).to_delayed().ravel()
    with atomic_output(path, container=True, inputs=_files_read(image), force=force) as file:
        container = ContainerFile(file, layout)
        streams = LevelStreams.create(layout, levels, path)
        # Strips of an even height start on even rows: their tasks halve them.
        halving = None if streams is None else height % 2 == 0
        encode = dask.delayed(_encode_strip, pure=True)
        tasks = [encode(block, strip_options, halving) for block in strips]
        run = _strips_on_cluster if _client(image) is not None else _strips_locally
        try:
            for encoded, rows in run(tasks, image):
                container.add_strip(encoded)
                if streams is not None:
                    (streams.feed_first if halving else streams.feed)(rows)
        except Exception as error:
            first = container.rows_written
            error.add_note(f"while encoding image rows from {first} on, in strips of {height} rows")
            if streams is not None:
                streams.close()
            raise
        return container.finish(streams)


def _files_read(image: da.Array) -> list[str]:
    """The files that computing ``image`` reads through ``imread``."""
    graph = image.__dask_graph__()
    layers = graph.layers.values() if hasattr(graph, "layers") else [graph]
    return [
        value.path
        for layer in layers
        if isinstance(getattr(layer, "mapping", layer), dict)
        for value in getattr(layer, "mapping", layer).values()
        if isinstance(value, _FileRegions)
    ]


def _encode_strip(
    block: npt.NDArray[Any], options: EncodeOptions, halving: bool | None = None
) -> tuple[bytes, npt.NDArray[Any] | None]:
    """The strip's container, and for levels its rows of level 1 (``halving``) or its
    own rows."""
    assert options.bit_depth is not None
    rows = None if halving is None else first_level_rows(block, options.bit_depth) if halving else block
    return encode_with(block, options), rows


def _strip_height(layout: ImageLayout, requested: int | None) -> int:
    tile = layout.tile_size
    if requested is not None:
        if not _options.is_integer(requested) or requested <= 0 or requested % tile:
            raise ValueError(f"strip_height must be a positive multiple of tile_size {tile}, got {requested!r}")
        return int(requested)
    row_bytes = tile * layout.width * layout.channels * layout.dtype.itemsize
    total = row_bytes * -(-layout.height // tile)
    target = min(_STRIP_BYTES, -(-total // 16))
    return tile * max(1, target // row_bytes)


def _strips_locally(tasks: Sequence[Any], image: da.Array) -> Iterable[Any]:
    """Computes the strips window by window on the local scheduler."""
    window = max(2, int(dask.config.get("num_workers", None) or os.cpu_count() or 1))
    for first in range(0, len(tasks), window):
        yield from dask.compute(*tasks[first : first + window])


def _strips_on_cluster(tasks: Sequence[Any], image: da.Array) -> Iterable[Any]:
    """Runs the strips on a ``distributed`` client, a window of them at a time,
    and yields them in order as they arrive."""
    from distributed import as_completed

    client = _client(image)
    window = max(2, 2 * sum(client.nthreads().values()))
    index_of: dict[Any, int] = {}
    arrived: dict[int, Any] = {}
    arrivals = as_completed(loop=client.loop)
    submitted = written = 0

    def top_up() -> None:
        nonlocal submitted
        while submitted < len(tasks) and submitted - written < window:
            future = client.compute(tasks[submitted])
            index_of[future] = submitted
            arrivals.add(future)
            submitted += 1

    try:
        top_up()
        for future in arrivals:
            arrived[index_of.pop(future)] = future.result()
            future.release()
            while written in arrived:
                yield arrived.pop(written)
                written += 1
            top_up()
    finally:
        if index_of:
            client.cancel(list(index_of))


def _client(collection: Any = None) -> Any:
    """The ``distributed`` client the current Dask scheduler belongs to, or None."""
    scheduler = dask.base.get_scheduler(collections=None if collection is None else [collection])
    owner = getattr(scheduler, "__self__", None)
    try:
        from distributed import Client
    except ImportError:
        return None
    return owner if isinstance(owner, Client) else None


# ---- many files ----


def encode_files(
    sources: Iterable[str | os.PathLike[str]],
    out_dir: str | os.PathLike[str],
    *,
    jobs: int | None = None,
    scheduler: Any = None,
    progress: bool | Callable[[int, int], Any] = False,
    max_pixels: int | None = DEFAULT_MAX_PIXELS,
    levels: Any = None,
    **options: Any,
) -> list[FileResult]:
    """Encodes image files (PNG, TIFF, JPEG, WebP, .npy, .qor2) into
    ``out_dir/<name>.qor2`` on a Dask cluster; returns one ``FileResult`` per
    source, in order.

    ``scheduler`` is a ``distributed.Client`` or a scheduler's address; without one
    the current client is used, or else a local cluster of ``jobs`` worker
    processes (default: one per processor this process may run on) is started for
    the call. A file that fails (unreadable, unsupported, a lost worker) is reported
    in its result and the others go on. ``progress``: True draws a bar on stderr, a callable is
    called with (files done, files in all). Options are those of ``qorv.encode``,
    and ``levels`` of ``qorv.write``
    (``threads`` defaults to 1 per file; ``bit_depth`` and ``metadata`` default to
    each file's own, so metadata a source carries is kept, and so are the records of
    what else it carries: resolution, axes, ICC, EXIF, ...). ``max_pixels`` is the
    decompression-bomb guard of each image file: a larger one is refused before its
    pixels are decoded (None: no limit).
    """
    names, outputs, options = prepare(sources, out_dir, levels, options)
    folder = os.fspath(out_dir)
    if jobs is not None and (not _options.is_integer(jobs) or jobs < 1):
        raise ValueError(f"jobs must be a positive integer, got {jobs!r}")
    os.makedirs(folder, exist_ok=True)
    report = _progress_bar(len(names)) if progress is True else progress or None
    with _cluster_client(scheduler, jobs) as client:
        return _run_files(client, names, outputs, options, report, max_pixels)


def _run_files(
    client: Any,
    names: list[str],
    outputs: list[str],
    options: dict[str, Any],
    report: Callable[[int, int], Any] | None,
    max_pixels: int | None,
) -> list[FileResult]:
    from distributed import as_completed

    futures = client.map(_encode_file, names, outputs, options=options, max_pixels=max_pixels, pure=False)
    order = {future: index for index, future in enumerate(futures)}
    results: list[FileResult | None] = [None] * len(names)
    try:
        for done, future in enumerate(as_completed(futures, loop=client.loop), 1):
            index = order[future]
            try:
                size, error = future.result()
            except Exception as failure:  # the task itself was lost (a dead worker)
                size, error = 0, f"{type(failure).__name__}: {failure}"
            results[index] = FileResult(names[index], outputs[index], size, error)
            future.release()
            if report is not None:
                report(done, len(names))
    except BaseException:
        client.cancel(futures)
        raise
    finally:
        if report is not None and hasattr(report, "close"):
            report.close()
    return [result for result in results if result is not None]


class _cluster_client:
    """The client to run on: the given one, one connected to an address, the
    current one, or a new local cluster of worker processes (closed afterwards)."""

    def __init__(self, scheduler: Any, jobs: int | None) -> None:
        self.scheduler = scheduler
        self.jobs = jobs
        self.owned: list[Any] = []

    def __enter__(self) -> Any:
        from distributed import Client, LocalCluster

        if isinstance(self.scheduler, Client):
            return self.scheduler
        if self.scheduler is not None:
            client = Client(self.scheduler, set_as_default=False)
            self.owned.append(client)
            return client
        current = _client()
        if current is not None and self.jobs is None:
            return current
        # The worker processes start with standard error leading nowhere (they inherit
        # it): a Ctrl-C reaches them too, and the caller's process alone reports it
        # and cancels their work, instead of every worker printing its traceback.
        # (Task errors come back through their results, not their standard error.)
        sys.stderr.flush()
        saved = os.dup(2)
        nowhere = os.open(os.devnull, os.O_WRONLY)
        os.dup2(nowhere, 2)
        try:
            cluster = LocalCluster(
                n_workers=self.jobs or processors(),
                threads_per_worker=1,
                processes=True,
                dashboard_address=":0",
                silence_logs=logging.ERROR,
            )
            client = Client(cluster, set_as_default=False)
            self.owned += [client, cluster]
        finally:
            os.dup2(saved, 2)
            os.close(saved)
            os.close(nowhere)
        return client

    def __exit__(self, *exc: object) -> None:
        for owned in self.owned:
            owned.close()


class _progress_bar:
    """A tqdm bar on stderr (plain lines without tqdm), as a progress callable."""

    def __init__(self, total: int) -> None:
        try:
            from tqdm import tqdm  # type: ignore[import-untyped, unused-ignore]
        except ImportError:
            self.bar = None
        else:
            self.bar = tqdm(total=total, unit="file", leave=False)

    def __call__(self, done: int, total: int) -> None:
        if self.bar is None:
            import sys

            print(f"encoded {done}/{total}", file=sys.stderr, flush=True)
        else:
            self.bar.update(done - self.bar.n)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()
