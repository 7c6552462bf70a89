"""Writes the constraints file of the test run: every distribution installed in the
running interpreter's environment (`pip freeze`, qorv itself left out), pinned to its
version for this interpreter's Python version, with the lines of the other Python
versions kept as they are in the old file.

Usage: python tools/pin.py OLD NEW   (run by `make test-latest` after a green run, with
the interpreter of the environment that run used; OLD may be missing)
"""

import re
import subprocess
import sys
from pathlib import Path

HEADER = """\
# The versions the test run was last green with, one block per Python version: every
# pip install of `make setup`, `make test`, `make demo` and the README's environments
# takes them through PIP_CONSTRAINT (the Makefile exports it). Written by tools/pin.py
# from the environment of a passing `make test-latest`; an upgrade is a commit of this
# file. The extras in pyproject.toml keep open ranges for users.
"""
MARKER = re.compile(r';\s*python_version\s*==\s*"(\d+\.\d+)"\s*$')
# Left to the requirement of the package that brings them: jsonschema's data package of
# metaschemas (jsonschema itself is pinned, and holds it to its own range).
UNPINNED = re.compile(r"jsonschema[-_.]", re.I)


def frozen() -> list[str]:
    out = subprocess.run(
        [sys.executable, "-m", "pip", "freeze", "--exclude", "qorv"], capture_output=True, text=True, check=True
    ).stdout
    pins = [line for line in out.splitlines() if line and not line.startswith("#") and not UNPINNED.match(line)]
    loose = [line for line in pins if "==" not in line]
    if loose:
        raise SystemExit(f"not pinned by version (installed from a path or URL?): {loose}")
    return sorted(pins, key=str.lower)


def main(old: Path, new: Path) -> None:
    here = f"{sys.version_info.major}.{sys.version_info.minor}"
    blocks: dict[str, list[str]] = {}
    if old.exists():
        for line in old.read_text().splitlines():
            match = MARKER.search(line)
            if match:
                blocks.setdefault(match.group(1), []).append(line)
    blocks[here] = [f'{pin} ; python_version == "{here}"' for pin in frozen()]
    lines = [HEADER.rstrip("\n")]
    for version in sorted(blocks, key=lambda v: tuple(map(int, v.split(".")))):
        lines += ["", f"# Python {version}", *blocks[version]]
    new.write_text("\n".join(lines) + "\n")
    print(f"{new}: {len(blocks[here])} pins for Python {here}")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(__doc__.rsplit("Usage: ", 1)[1])
    main(Path(sys.argv[1]), Path(sys.argv[2]))
