"""What the package's atheris targets (fuzz/*_fuzz.py) share: the peak resident memory of
one input, and the entry that writes seeds or runs the fuzzer."""

from __future__ import annotations

import importlib
import sys
from collections.abc import Callable
from pathlib import Path


def peak_reset() -> int:
    """Resets the kernel's peak resident size to the current one and returns that."""
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")
    return status("VmRSS")


def status(field: str) -> int:
    """A size field of /proc/self/status (VmRSS, VmHWM), in bytes."""
    with open("/proc/self/status") as lines:
        return next(int(line.split()[1]) * 1024 for line in lines if line.startswith(field + ":"))


def instrumented_imports(*modules: str) -> None:
    """Imports the package's ``modules`` with branch coverage for the fuzzer but without
    atheris' comparison tracing (instrument_imports always turns it on): its hook keeps the
    arrays that numpy's elementwise comparisons return alive, so the vectorised index
    checks of qorv._index made a campaign's memory grow by about 3 KB per input, until
    the RSS limit stopped it after 465,000 inputs."""
    from atheris.import_hook import HookManager

    with HookManager({"qorv"}, set(), enable_loader_override=True, trace_dataflow=False):
        for module in modules:
            importlib.import_module(module)


def main(check: Callable[[bytes], None], write_seeds: Callable[[Path], None], *modules: str) -> None:
    """``--seeds DIR`` writes the seeds; anything else runs atheris on ``check`` with
    ``modules`` instrumented."""
    if sys.argv[1:2] == ["--seeds"]:
        write_seeds(Path(sys.argv[2]))
        return
    import atheris

    instrumented_imports(*modules)
    atheris.Setup(sys.argv, check)
    atheris.Fuzz()
