"""``python -m qorv``: the command line."""

from .cli import main

raise SystemExit(main())
