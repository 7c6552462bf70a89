"""``qorv.convert``: a microscopy stack, a whole-slide scan, a folder of planes or a
.qor2 file into an OME-Zarr 0.5 image whose arrays use the qorv codec (or into one
.qor2 file, when the data is one 2-D image).

The source is never read whole: tifffile serves each TIFF level as a zarr array over
its strips or tiles (``aszarr``), so a band of block rows reads only the strips or
tiles under it; planes and .qor2 files are read region by region too. The work is cut
into tasks, each a block of the leading stored axes (a channel block of one plane of a
z-stack) and a band of rows, that write blocks (shards, or chunks) no other task
touches; they run here one after another, or on the worker processes of ``jobs`` or a
Dask cluster. Each task holds about two block rows of each level it writes.

What each source says is mapped as follows (``_sources.py`` reads it):
axes in OME-NGFF order (t, c, z, y, x; tifffile's S samples are channels, a page
sequence I is z), channel names and colours as an ``omero`` block, physical sizes and
time increments as the scale of level 0 with units on the axes; the source's pyramid is
kept as it is, or levels are built by halving (by default for an image of more than 2 x 2
chunks). Everything else it carries is named in one warning.
"""

from __future__ import annotations

import os
import pickle
import warnings
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from . import _ome, _options
from ._pyramid import level_shapes
from ._sources import Source, close_opened, open_level, open_source

__all__ = ["ConvertResult", "convert"]

# The samples (pixels times channels and planes) of the largest source convert takes
# unless told otherwise: 2^36, 128 GiB of 16-bit samples.
DEFAULT_MAX_SAMPLES = 1 << 36
# An image larger than this many chunks on a side pair gets levels when levels="auto".
_FEW_CHUNKS = 2


@dataclass(frozen=True)
class ConvertResult:
    """What a conversion wrote: the destination, its kind ("ome-zarr" or "qor2"), the
    stored axes and shape of the image, the (height, width) of each level, and what the
    source carries that was not written (also named in a warning)."""

    destination: str
    kind: str
    axes: str
    shape: tuple[int, ...]
    levels: tuple[tuple[int, int], ...]
    dropped: tuple[str, ...] = field(default=())


def convert(
    source: Any,
    destination: str | os.PathLike[str],
    *,
    levels: int | str | None = _ome.AUTO,
    chunks: Any = None,
    shards: Any = None,
    series: int = 0,
    plane_axis: str = "z",
    jobs: int | None = None,
    scheduler: Any = None,
    overwrite: bool = False,
    max_samples: int | None = DEFAULT_MAX_SAMPLES,
    progress: Callable[[int, int], Any] | None = None,
    **codec_options: Any,
) -> ConvertResult:
    """Converts ``source`` into ``destination`` and returns a ``ConvertResult``.

    ``source``: an OME-TIFF, an ImageJ hyperstack, a tiled or pyramidal TIFF (``series``
    picks one of several; 0 by default), a .qor2 file, a folder of plane files or a glob
    pattern (``"planes/*.tif"``; sorted by name, stacked on the axis ``plane_axis``:
    "z" or "t"), or a list of plane files.
    ``destination``: a folder for an OME-Zarr 0.5 image (a zarr 3 group), or a name
    ending in ``.qor2`` for one file, which only a 2-D image (with at most 16 channels)
    fits. An existing destination is refused unless ``overwrite=True``.

    ``levels``: "auto" keeps the source's pyramid, or builds levels until one fits in a
    chunk for an image of more than 2 x 2 chunks; N gives N levels below the image (the
    source's where it has them, then halved ones); None or 0 writes the image alone.
    ``chunks`` and ``shards`` are those of ``qorv.zarr.write_ome_zarr`` (by axis name:
    ``{"z": 1, "y": 1024}``). ``jobs``: worker processes (default: none, the work runs
    in this process); ``scheduler``: a ``distributed.Client`` or a scheduler's address to
    run on (its workers must see the source and the destination under the same paths).
    ``max_samples`` refuses a source whose whole series (every plane, channel and pixel of
    its largest level) holds more samples, before anything is written (None: no limit).
    ``progress`` is called with (tasks done, tasks in all). The group's ``ome`` attributes
    are written last, so a conversion that fails part way leaves no group that looks like a
    complete image. The remaining keywords are
    the codec's options (``preset``, ``lossless``, ``quality``, ``tile_size``,
    ``bit_depth``, ``max_error``).
    """
    target = os.fspath(destination)
    if not isinstance(overwrite, bool):
        raise TypeError(f"overwrite must be True or False, got {overwrite!r}")
    if jobs is not None and (not _options.is_integer(jobs) or jobs < 1):
        raise ValueError(f"jobs must be a positive integer or None, got {jobs!r}")
    if max_samples is not None and (not _options.is_integer(max_samples) or max_samples < 1):
        raise ValueError(f"max_samples must be a positive integer or None, got {max_samples!r}")
    if plane_axis not in ("z", "t"):
        raise ValueError(f"plane_axis must be 'z' or 't', got {plane_axis!r}")
    if isinstance(source, (str, os.PathLike)) and os.path.realpath(os.fspath(source)) == os.path.realpath(target):
        raise ValueError(f"{target}: the destination is the source")
    if os.path.exists(target) and not overwrite:
        raise FileExistsError(f"{target} exists (pass overwrite=True to replace it)")
    opened = open_source(source, series=series, plane_axis=plane_axis)
    samples = int(np.prod(opened.shapes[0], dtype=np.int64))
    if max_samples is not None and samples > max_samples:
        raise ValueError(
            f"the source holds {samples:,} samples, more than max_samples={max_samples:,} allows "
            "(pass a larger max_samples, or None, to convert it)"
        )
    try:
        if target.endswith(".qor2"):
            return _to_qor2(opened, target, levels, overwrite, codec_options)
        return _to_ome_zarr(opened, target, levels, chunks, shards, jobs, scheduler, overwrite, progress, codec_options)
    finally:
        close_opened()


# ---- OME-Zarr ----


@dataclass(frozen=True)
class _Task:
    """One band of one lead block: read from ``reader`` (a source level, or a stored
    level of the destination), written into the levels named ``names`` (the first not
    written when ``skip_first``: it is the stored level read)."""

    reader: tuple[Any, ...]
    order: tuple[int, ...]
    destination: str
    names: tuple[str, ...]
    skip_first: bool
    lead: tuple[tuple[int, int], ...]
    top: int
    bottom: int
    rows: int


def _to_ome_zarr(
    source: Source, target: str, levels: Any, chunks: Any, shards: Any, jobs: int | None, scheduler: Any,
    overwrite: bool, progress: Any, codec_options: dict[str, Any],
) -> ConvertResult:
    from .zarr import _attributes, create_levels, plan_image

    axes = [_ome.Axis(a["name"], a.get("type"), a.get("unit")) for a in source.axes]
    layout = plan_image(source.shapes[0], source.dtype, axes, chunks, shards, codec_options)
    order = layout.order
    stored = [tuple(shape[i] for i in order) for shape in source.shapes]
    for number, shape in enumerate(stored[1:], 1):
        if shape[:-2] != stored[0][:-2]:
            raise ValueError(f"level {number} of the source has shape {shape}, unlike its image's {stored[0]}")
    height, width = stored[0][-2:]
    plan = _level_plan(levels, [shape[-2:] for shape in stored], layout.chunks[-2:])
    sides = [side for side, _ in plan]
    factors = [(height / h, width / w) for h, w in sides]
    scales = _ome.per_axis("scale", source.scales, axes, 1.0, number=True)
    kept = "the source's levels" if any(origin is not None and origin > 0 for _, origin in plan) else None
    metadata = None if kept is None else {"description": f"{kept}, then halved ones where the source has none",
                                          "method": "qorv.convert"}
    attributes = _attributes(layout, axes, scales, source.name, source.channel_names, source.colors, None,
                             len(sides), factors, metadata, source.windows)
    dropped = list(source.dropped)
    if source.shapes[1:] and not any(origin is not None and origin > 0 for _, origin in plan):
        dropped.append(f"the source's {len(source.shapes) - 1} pyramid levels (levels={levels!r})")
    _warn(source, target, dropped)
    root, arrays = create_levels(target, layout, sides, overwrite, None)
    runner = _Runner(scheduler, jobs, progress, {str(number): array for number, array in enumerate(arrays)})
    try:
        workers = runner.workers()
        groups = [number for number, (_, origin) in enumerate(plan) if origin is not None]
        for at, first in enumerate(groups):
            last = groups[at + 1] - 1 if at + 1 < len(groups) else len(plan) - 1
            reader = ("source", source.opening, plan[first][1])
            strip = source.read_rows[plan[first][1]] if source.read_rows else 1
            _run_group(runner, reader, tuple(order), target, arrays, first, last, False, workers, strip)
    finally:
        runner.close()
    root.attrs["ome"] = attributes
    names = "".join(axis.name for axis in layout.axes)
    return ConvertResult(target, "ome-zarr", names, layout.shape, tuple(sides), tuple(dropped))


def _level_plan(
    levels: Any, sides: list[tuple[int, ...]], chunk: tuple[int, ...]
) -> list[tuple[tuple[int, ...], int | None]]:
    """Each level's (height, width) and the source level it is read from (None: halved
    from the level above)."""
    height, width = sides[0]
    if levels == _ome.AUTO:
        if len(sides) > 1:
            return [(side, number) for number, side in enumerate(sides)]
        few = height <= _FEW_CHUNKS * chunk[0] and width <= _FEW_CHUNKS * chunk[1]
        count = 0 if few else _ome.level_count(levels, height, width, *chunk)
    else:
        count = _ome.level_count(levels, height, width, *chunk)
    plan: list[tuple[tuple[int, ...], int | None]] = [(sides[0], 0)]
    for number in range(1, count + 1):
        if number < len(sides):
            plan.append((sides[number], number))
        else:
            plan.append((level_shapes(*plan[-1][0], 1)[0], None))
    return plan


def _run_group(
    runner: _Runner, reader: tuple[Any, ...], order: tuple[int, ...], target: str, arrays: list[Any], first: int,
    last: int, skip_first: bool, workers: int, strip: int = 1,
) -> None:
    """Writes levels ``first`` to ``last``, the first read from ``reader`` and each next
    one halved from the one above; cut into at least two tasks per worker where it can,
    the levels below the cut then built from the lowest level of the first pass."""
    shape = arrays[first].shape
    block = _ome.block_shape(arrays[first])
    leads = _ome.lead_blocks(shape, block)
    want = 2 * workers if workers != 1 else 1
    depth = last - first  # the levels halved in this pass
    least = 1 if skip_first else 0  # a pass from a stored level writes at least the level below it
    if len(leads) < want:
        while depth > least and len(leads) * -(-shape[-2] // (block[-2] << depth)) < want:
            depth -= 1
    unit = block[-2] << depth
    rows = -(-strip // block[-2]) * block[-2]  # whole strips of the source in each read, in whole block rows
    unit = -(-rows // unit) * unit  # so that a strip spans at most two bands: decoded at most twice
    names = tuple(str(number) for number in range(first, first + depth + 1))
    tasks = [
        _Task(reader, order, target, names, skip_first, tuple((s.start, s.stop) for s in lead), top,
              min(top + unit, shape[-2]), rows)
        for lead in leads
        for top in range(0, shape[-2], unit)
    ]
    runner.run(tasks)
    if first + depth < last:
        stored = ("stored", target, str(first + depth))
        _run_group(runner, stored, tuple(range(len(shape))), target, arrays, first + depth, last, True, workers)


def run_task(task: _Task, arrays: dict[str, Any] | None = None) -> None:
    """One task's work, here or on a worker (which opens the source and the arrays)."""
    import zarr

    if arrays is None:
        arrays = {name: zarr.open_array(task.destination, path=name, mode="r+") for name in task.names}
    if task.reader[0] == "source":
        source = open_level(task.reader[1], task.reader[2])
    else:
        source = arrays.get(task.reader[2]) or zarr.open_array(task.reader[1], path=task.reader[2], mode="r")
    targets = [arrays[name] for name in task.names]
    if task.skip_first:
        targets[0] = _Unwritten(targets[0])
    lead = tuple(slice(start, stop) for start, stop in task.lead)
    _ome.write_band(source, list(task.order), targets, lead, task.top, task.bottom, task.rows)


def _run_pickled(task: bytes) -> None:
    run_task(pickle.loads(task))


class _Unwritten:
    """A stored level a pass reads from: writes to it are dropped."""

    def __init__(self, array: Any) -> None:
        self.shape, self.chunks, self.shards = array.shape, array.chunks, getattr(array, "shards", None)

    def __setitem__(self, key: Any, value: Any) -> None:
        pass


class _Runner:
    """Runs tasks here, on ``jobs`` local worker processes, or on a Dask cluster."""

    def __init__(self, scheduler: Any, jobs: int | None, progress: Any, arrays: dict[str, Any]) -> None:
        self.progress, self.arrays, self.done, self.total = progress, arrays, 0, 0
        self.cluster: Any = None
        self.client: Any = None
        if scheduler is not None or (jobs or 1) > 1:
            try:
                from .dask import _cluster_client
            except ImportError as error:
                raise ValueError(
                    f"jobs and scheduler need Dask ({error.name} is missing): install the dask extra"
                ) from None
            self.cluster = _cluster_client(scheduler, jobs)
            self.client = self.cluster.__enter__()

    def workers(self) -> int:
        """How many tasks can run at once: 1 here, else the cluster's workers."""
        if self.client is None:
            return 1
        return max(1, len(self.client.scheduler_info().get("workers", {})))

    def run(self, tasks: Sequence[_Task]) -> None:
        self.total += len(tasks)
        if self.client is None:
            for task in tasks:
                run_task(task, self.arrays)
                self._step()
            return
        from distributed import as_completed

        # Tasks travel pickled: Dask would otherwise walk into their fields as into a graph's.
        futures = self.client.map(_run_pickled, [pickle.dumps(task) for task in tasks], pure=False)
        try:
            for future in as_completed(futures, loop=self.client.loop):
                future.result()
                future.release()
                self._step()
        except BaseException:
            self.client.cancel(futures)
            raise

    def _step(self) -> None:
        self.done += 1
        if self.progress is not None:
            self.progress(self.done, self.total)

    def close(self) -> None:
        if self.cluster is not None:
            self.cluster.__exit__(None, None, None)


# ---- one .qor2 file ----


def _to_qor2(source: Source, target: str, levels: Any, overwrite: bool, codec_options: dict[str, Any]) -> ConvertResult:
    from ._writer import Writer

    names = [axis["name"] for axis in source.axes]
    shape = source.shapes[0]
    extra = [f"{name} ({n})" for name, n, axis in zip(names, shape, source.axes)
             if name not in ("y", "x") and axis.get("type") != "channel" and n > 1]
    channel = next((i for i, axis in enumerate(source.axes) if axis.get("type") == "channel"), None)
    if extra:
        raise ValueError(
            f"a .qor2 file holds one 2-D image, and the source has axes {''.join(names)} of shape {shape}: "
            f"convert it to an OME-Zarr folder instead (a destination not ending in .qor2)"
        )
    keep = [names.index("y"), names.index("x")] + ([channel] if channel is not None else [])
    squeeze = [i for i in range(len(names)) if i not in keep]
    out_shape = tuple(shape[i] for i in keep)
    dropped = list(source.dropped)
    if source.channel_names or source.colors:
        dropped.append("channel names and colours (an OME-Zarr destination keeps them)")
    if source.scales and any(value != 1.0 for value in source.scales.values()):
        dropped.append("physical sizes (an OME-Zarr destination keeps them)")
    if len(source.shapes) > 1:
        dropped.append("the source's pyramid (levels are built by halving instead)")
    _warn(source, target, dropped)
    if os.path.exists(target) and overwrite:
        os.remove(target)
    reader = open_level(source.opening, 0)
    count_levels: Any = None if levels == _ome.AUTO and out_shape[0] <= 1024 and out_shape[1] <= 1024 else levels
    height = out_shape[0]
    with Writer(target, out_shape, source.dtype, levels=count_levels, **codec_options) as writer:
        for top in range(0, height, 512):
            key = [slice(None)] * len(names)
            for i in squeeze:
                key[i] = slice(0, 1)
            key[keep[0]] = slice(top, min(top + 512, height))
            band = np.asarray(reader[tuple(key)]).transpose(keep + squeeze)
            writer.write(band.reshape(band.shape[: len(keep)]))
    from . import api

    stored = api.info(target)
    sides = tuple((level.height, level.width) for level in stored.levels)
    return ConvertResult(target, "qor2", "yx" + ("c" if channel is not None else ""), out_shape, sides, tuple(dropped))


def _warn(source: Source, target: str, dropped: Sequence[str]) -> None:
    if dropped:
        warnings.warn(f"{source.label}: not carried into {target}: {'; '.join(dropped)}", UserWarning, stacklevel=3)
