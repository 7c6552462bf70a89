"""``qorv info``: a container described without decoding it, as text or JSON, with
every tile when asked."""

from __future__ import annotations

import argparse
import dataclasses
import json
import sys
from json.encoder import encode_basestring  # type: ignore[attr-defined]  # json.dumps(text, ensure_ascii=False)
from typing import Any, TextIO

from .. import _metadata, _records, api
from .._format import ALL_TILE_MODES
from .common import add_command, add_storage_option, open_input, warnings_on_stderr
from .describe import describe, mode_counts, print_carried


def add_parser(commands: Any) -> None:
    info = add_command(commands, "info", run, "describe a .qor2 file without decoding it")
    info.add_argument("input", help=".qor2 file or URL, or - for standard input")
    info.add_argument("--tiles", action="store_true", help="list every tile")
    info.add_argument(
        "--json",
        action="store_true",
        help='print JSON ("metadata" as UTF-8 text, or base64 when it is not; "metadata_encoding" says which)',
    )
    add_storage_option(info)


def run(args: argparse.Namespace) -> int:
    # Only the header, the metadata and the index are read, and tiles are written as
    # they are formatted, so a container of millions of tiles lists in little memory.
    with warnings_on_stderr(False):
        with open_input(args.input, args) as opened:
            summary = opened.info
    records = summary.records
    if args.json:
        text, encoding = _metadata.as_text(summary.metadata)
        record: dict[str, Any] = {
            "size": summary.size,
            "version": summary.version,
            "width": summary.width,
            "height": summary.height,
            "channels": summary.channels,
            "bit_depth": summary.bit_depth,
            "lossless": summary.lossless,
            "max_error": summary.max_error,
            "effort": summary.effort,
            "color_decorrelated": summary.color_decorrelated,
            "tile_size": summary.tile_size,
            "tile_count": summary.tile_count,
            "tiles_per_mode": dict(summary.tiles_per_mode),
            "metadata": text,
            "metadata_encoding": encoding,
            "carried": _carried_json(records),
            "levels": [dataclasses.asdict(level) for level in summary.levels],
        }
        text = json.dumps(record, indent=2, ensure_ascii=False)
        # The text pairs go in where their mark stands, written in blocks like the tiles.
        head, _, text = text.rpartition(json.dumps(_TEXT_MARK))
        sys.stdout.write(head)
        if head:
            _write_text_pairs(sys.stdout, records.text)
        if not args.tiles:
            print(text)
            return 0
        sys.stdout.write(text[:-2] + ',\n  "tiles": [')
        _write_tiles(sys.stdout, summary.tiles, _JSON_TILE, ",")
        sys.stdout.write("\n  ]\n}\n")  # a container has at least one tile
        return 0
    coding = "lossless" if summary.lossless else "lossy"
    if not summary.lossless and summary.max_error is not None:
        coding += f", max error {summary.max_error}"
    if summary.effort is not None:
        coding += f", Dense effort {summary.effort}"
    if summary.color_decorrelated:
        coding += ", colour decorrelated"
    print(f"{args.input}: QOR2 container version {summary.version}, {summary.size:,} bytes")
    print(f"  image     {describe(summary)}")
    print(f"  coding    {coding}")
    print(
        f"  tiles     {summary.tile_count} of up to {summary.tile_size} x {summary.tile_size}: "
        f"{mode_counts(summary)}"
    )
    print_carried(summary.metadata, records, sys.stdout, "  metadata  ", "  carried   ")
    if len(summary.levels) > 1:
        sizes = ", ".join(f"{level.width} x {level.height}" for level in summary.levels[1:])
        print(f"  levels    {len(summary.levels) - 1} below the full image: {sizes}")
    if args.tiles:
        print(f"  {'tile':>6} {'x':>6} {'y':>6} {'width':>6} {'height':>6}  {'mode':<10} {'stored':>10} {'raw':>10}")
        _write_tiles(sys.stdout, summary.tiles, _TEXT_TILE, "\n")
        sys.stdout.write("\n")
    return 0


# One tile in `info --json --tiles`, laid out as json.dumps(..., indent=2) lays it out.
_JSON_TILE = "\n    {{" + ",".join(
    f'\n      "{name}": {{{name}}}'
    for name in ("x", "y", "width", "height", "mode", "stored_size", "raw_size", "offset", "checksum")
) + "\n    }}"


_TEXT_TILE = "  {index:>6} {x:>6} {y:>6} {width:>6} {height:>6}  {mode:<10} {stored_size:>10,} {raw_size:>10,}"


def _write_tiles(stream: TextIO, tiles: api.TileSequence, template: str, separator: str) -> None:
    """Writes every tile through ``template`` in blocks, never holding all the text."""
    modes = [json.dumps(mode) if template is _JSON_TILE else mode for mode in ALL_TILE_MODES]
    block = 8192
    for start in range(0, len(tiles), block):
        rows = tiles.array[start : start + block].tolist()
        text = separator.join(
            template.format(
                index=start + i, x=x, y=y, width=width, height=height, mode=modes[mode], stored_size=size,
                raw_size=raw_size, offset=offset, checksum=checksum,
            )
            for i, (x, y, width, height, mode, _entropy, _layers, _reserved, offset, size, raw_size, checksum)
            in enumerate(rows)
        )
        stream.write(text if start == 0 else separator + text)


# Stands for the text pairs in the JSON record (a NUL never starts a carried value's text).
_TEXT_MARK = "\0qorv text pairs\0"
_JSON_PAIR = "\n      [\n        {},\n        {}\n      ]"


def _write_text_pairs(stream: TextIO, pairs: Any) -> None:
    """The text pairs as json.dumps(..., indent=2) lays them out under "carried", in
    blocks, never holding all their text (a records block holds millions of short pairs)."""
    stream.write("[")
    block: list[str] = []
    for number, (key, value) in enumerate(pairs):
        item = _JSON_PAIR.format(encode_basestring(key), encode_basestring(value))
        block.append(item if number == 0 else "," + item)
        if len(block) == 8192:
            stream.write("".join(block))
            block.clear()
    stream.write("".join(block) + "\n    ]")


def _carried_json(records: _records.Records) -> dict[str, Any]:
    """The carried records for ``info --json``; ICC and EXIF by their size."""
    carried: dict[str, Any] = {}
    if records.signed:
        carried["signed"] = True
    if records.resolution is not None:
        carried["resolution"] = {
            "x": list(records.resolution.x), "y": list(records.resolution.y), "unit": records.resolution.unit
        }
    if records.axes:
        carried["axes"] = records.axes
    for name, tags in (("imagej_tags", records.imagej), ("geotiff_tags", records.geotiff)):
        if tags:
            carried[name] = [tag.code for tag in tags]
    for name, blob in (("icc_profile_bytes", records.icc), ("exif_bytes", records.exif)):
        if blob:
            carried[name] = len(blob)
    if records.text:
        carried["text"] = _TEXT_MARK  # written in blocks by _write_text_pairs
    return carried
