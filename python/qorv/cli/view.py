"""``qorv view``: an image in the web browser, panned and zoomed over its levels."""

from __future__ import annotations

import argparse
import sys
from typing import Any

from .. import api
from .common import UserError, add_command, checked, integer_from


def add_parser(commands: Any) -> None:
    view = add_command(
        commands,
        "view",
        run,
        "look at an image in the web browser: pan and zoom over its levels",
        epilog="Serves the image on 127.0.0.1 and prints the page's address on the first line; "
        "Ctrl-C stops it (exit status 130). Needs the view extra: pip install 'qorv[view]'.",
    )
    view.add_argument("input", metavar="PATH|URL")
    view.add_argument("--port", type=integer_from(0, 65535), default=0, help="port (default 0: a free one)")
    view.add_argument("--no-browser", dest="browser", action="store_false", help="only print the address")


def run(args: argparse.Namespace) -> int:
    from .. import _view as view

    missing = view.missing_dependencies()
    if missing:
        raise UserError(f"qorv view needs {' and '.join(missing)}: pip install 'qorv[view]'")
    with checked(args.input, lambda: api.open(args.input)) as image:
        source = checked(args.input, lambda: view.TileSource(image, name=args.input))
        try:
            server = view.ViewServer(source, args.port, stream=sys.stderr)
        except OSError as error:
            raise UserError(f"port {args.port}: {error.strerror or error}") from None
        return view.run(server, browser=args.browser)
