"""How the command line describes a container: its image, its tiles' modes, its
metadata and the records it carries (the summary of ``encode`` and ``info``)."""

from __future__ import annotations

import json
from typing import TextIO

from .. import _metadata, _records, api


def describe(summary: api.ImageInfo) -> str:
    plural = "s" if summary.channels > 1 else ""
    return f"{summary.width} x {summary.height}, {summary.channels} channel{plural}, {summary.bit_depth}-bit"


def mode_counts(summary: api.ImageInfo) -> str:
    return ", ".join(f"{name} {count}" for name, count in summary.tiles_per_mode.items() if count)


def print_carried(metadata: bytes, records: _records.Records, out: TextIO, metadata_label: str, label: str) -> None:
    """The metadata line, and a line naming the carried records when there are any
    ("metadata: none" only when nothing at all is carried)."""
    carried = _describe_records(records)
    if metadata or not carried:
        print(f"{metadata_label}{_describe_metadata(metadata)}", file=out)
    if carried:
        print(f"{label}{carried}", file=out)


def _describe_metadata(metadata: bytes) -> str:
    if not metadata:
        return "none"
    text, encoding = _metadata.as_text(metadata)
    if encoding != "utf-8":
        return f"{len(metadata):,} bytes (binary)"
    shown = text if len(text) <= 60 else text[:57] + "..."
    return f"{len(metadata):,} bytes: {json.dumps(shown, ensure_ascii=False)}"


_UNITS = {1: "(no unit)", 2: "per inch", 3: "per centimetre"}
_KEYS_SHOWN = 16


def _describe_records(records: _records.Records) -> str:
    parts = []
    if records.signed:
        parts.append("signed samples")
    if records.resolution is not None:
        (xn, xd), (yn, yd) = records.resolution.x, records.resolution.y
        parts.append(f"resolution {xn / xd:g} x {yn / yd:g} {_UNITS[records.resolution.unit]}")
    if records.axes:
        parts.append(f"axes {records.axes}")
    for name, tags in (("ImageJ", records.imagej), ("GeoTIFF", records.geotiff)):
        if tags:
            parts.append(f"{name} tags {', '.join(str(tag.code) for tag in tags)}")
    for name, blob in (("ICC profile", records.icc), ("EXIF", records.exif)):
        if blob:
            parts.append(f"{name} ({len(blob):,} bytes)")
    if records.text:
        # Keys are named up to a line's worth: a block may hold millions of pairs.
        keys = [json.dumps(key, ensure_ascii=False) for key, _ in records.text[:_KEYS_SHOWN]]
        more = f", ... ({len(records.text):,} pairs)" if len(records.text) > _KEYS_SHOWN else ""
        parts.append(f"text {', '.join(keys)}{more}")
    if records.unknown:
        parts.append(f"{len(records.unknown)} record{'s' if len(records.unknown) > 1 else ''} of newer kinds")
    return ", ".join(parts)
