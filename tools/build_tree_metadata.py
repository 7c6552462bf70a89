"""Makes the build tree look like an installed qorv to importlib.metadata: writes
``qorv-<version>.dist-info`` (METADATA and entry_points.txt, from pyproject.toml and
python/qorv/_version.py) into a folder that comes first on PYTHONPATH.

numcodecs, zarr and napari find the qorv codecs and plugin only through a
distribution's entry points. With this folder on the path they find the ones of the
source tree, without building or installing a wheel (`make check`), and it takes
precedence over a qorv installed in the same environment, whose copy importlib.metadata
then no longer lists.

Usage: python tools/build_tree_metadata.py FOLDER
"""

import re
import shutil
import sys
import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def version() -> str:
    text = (ROOT / "python" / "qorv" / "_version.py").read_text()
    match = re.search(r'^__version__ = "([^"]+)"$', text, re.M)
    if match is None:
        raise SystemExit("python/qorv/_version.py has no __version__ line")
    return match.group(1)


def entry_points(project: dict) -> str:
    groups = {"console_scripts": project.get("scripts", {}), **project.get("entry-points", {})}
    lines = []
    for group, entries in groups.items():
        lines.append(f"[{group}]")
        lines += [f"{name} = {target}" for name, target in entries.items()]
        lines.append("")
    return "\n".join(lines)


def main(folder: Path) -> None:
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    for stale in folder.glob(f"{project['name']}-*.dist-info"):
        shutil.rmtree(stale)
    info = folder / f"{project['name']}-{version()}.dist-info"
    info.mkdir(parents=True)
    (info / "METADATA").write_text(
        f"Metadata-Version: 2.1\nName: {project['name']}\nVersion: {version()}\nSummary: {project['description']}\n"
    )
    (info / "entry_points.txt").write_text(entry_points(project))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit(__doc__.rsplit("Usage: ", 1)[1])
    main(Path(sys.argv[1]))
