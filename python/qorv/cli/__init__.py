"""The ``qorv`` command line: ``main`` is its entry point (see ``main.py``)."""

from .common import Stopped, UserError
from .main import _signals_stop_the_work as _signals_stop_the_work  # for the tests of signal handling
from .main import main

__all__ = ["Stopped", "UserError", "main"]
