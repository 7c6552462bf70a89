"""``qorv levels add``: overview levels stored with an existing file."""

from __future__ import annotations

import argparse
import time
from typing import Any

from .. import _levels
from .common import add_command, add_levels, add_threads, checked, integer, preset_name, warnings_on_stderr


def add_parser(commands: Any) -> None:
    levels = add_command(commands, "levels", run, "manage the overview levels stored with a .qor2 file")
    actions = levels.add_subparsers(title="actions", required=True, metavar="ACTION")
    levels_add = actions.add_parser(
        "add",
        help="store overview levels with an existing file, in place of any it has",
        description="Store overview levels with an existing .qor2 file, in place of any it has. The file is "
        "replaced only once the new one is complete; its image, metadata and records stay as they are. "
        "The levels take the file's tile size, bit depth and lossless or lossy coding.",
    )
    levels_add.set_defaults(action="add")
    levels_add.add_argument("input", help=".qor2 file")
    add_levels(levels_add, "auto")
    levels_add.add_argument("--preset", type=preset_name, default="Balanced", help="Fast, Balanced or Extreme")
    levels_add.add_argument("--quality", type=integer, help="lossy quality of the levels of a lossy file (default 10)")
    levels_add.add_argument("--quiet", "-q", action="store_true", help="print only errors")
    add_threads(levels_add)


def run(args: argparse.Namespace) -> int:
    start = time.perf_counter()
    with warnings_on_stderr(args.quiet):
        count, size = checked(
            args.input,
            lambda: _levels.add_to_file(
                args.input, args.levels, preset=args.preset, quality=args.quality, threads=args.threads
            ),
        )
    if not args.quiet:
        print(f"{args.input}: {count} overview level{'s' * (count != 1)} stored, {size:,} bytes, "
              f"in {time.perf_counter() - start:.2f} s")
    return 0
