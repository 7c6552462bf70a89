"""The include graph of src/ and the import graph of python/qorv/ against the layer
tables of docs/architecture.md.

Each table is the single source: each row names a layer (top first), the files that
belong to it (glob patterns) and what a file may reach within its own layer. Every
`#include "..."` of src/, and every `import`/`from` of the package (at module level or
inside a function), must point to its own layer or one below, the edges form no cycle,
and every file belongs to exactly one row.
"""

import ast
import fnmatch
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SRC = ROOT / "src"
PACKAGE = ROOT / "python" / "qorv"
DOC = ROOT / "docs" / "architecture.md"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
CODE = re.compile(r"`([^`]+)`")


CPP_TABLE = "| layer | files (under `src/`)"
PYTHON_TABLE = "| layer | modules (under `python/qorv/`)"


def parse_layers(text, heading):
    """[(name, patterns, within)] in table order, from the table whose header row starts
    with ``heading``."""
    lines = text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(heading))
    layers = []
    for line in lines[start + 2 :]:
        if not line.startswith("|"):
            break
        name, files, within = (cell.strip() for cell in line.strip("|").split("|"))
        layers.append((name, CODE.findall(files), within))
    return layers


def source_files():
    return sorted(
        p.relative_to(SRC).as_posix() for p in SRC.rglob("*") if p.suffix in {".hpp", ".cpp", ".h"}
    )


def resolve(including, name):
    """The file under src/ an include names (beside the includer, then the v2 include path)."""
    for base in (SRC / including).parent, SRC / "v2", SRC:
        candidate = (base / name).resolve()
        if candidate.is_file() and SRC in candidate.parents:
            return candidate.relative_to(SRC).as_posix()
    return None


def layer_of(path, layers):
    return [i for i, (_, patterns, _) in enumerate(layers) if any(fnmatch.fnmatch(path, p) for p in patterns)]


def stem(path):
    return path.rsplit(".", 1)[0]


def allowed_within(within, including, included):
    """What a row's third column lets a file include inside its own layer."""
    if within == "any":
        return True
    pairs = re.findall(r"`([^`]+)` → `([^`]+)`", within)
    if any(fnmatch.fnmatch(including, a) and fnmatch.fnmatch(included, b) for a, b in pairs):
        return True
    return within.startswith("own header") and stem(including) == stem(included)


def find_cycle(targets):
    """One cycle of the graph {node: [nodes it reaches]} as a closed trail, or None."""
    state = {}

    def visit(node, trail):
        if state.get(node) == "done":
            return None
        if state.get(node) == "open":
            return trail[trail.index(node) :] + [node]
        state[node] = "open"
        for target in targets.get(node, []):
            cycle = visit(target, trail + [node])
            if cycle:
                return cycle
        state[node] = "done"
        return None

    return next((cycle for node in targets if (cycle := visit(node, []))), None)


def check_edges(layers, edges, verb):
    """Every edge {file: [(as written, target file or None)]} pointing down, or within
    what its layer allows: the faults, as lines."""
    faults = []
    for path, reached in edges.items():
        (own,) = layer_of(path, layers) or [None]  # a file of no row: the test of the rows names it
        for name, target in reached:
            if target is None:
                faults.append(f"{path}: {name} names no file of the tree")
                continue
            (theirs,) = layer_of(target, layers) or [None]
            if own is None or theirs is None:
                continue
            if theirs < own:
                faults.append(f"{path} ({layers[own][0]}) {verb} {target} ({layers[theirs][0]}): upward")
            elif theirs == own and target != path and not allowed_within(layers[own][2], path, target):
                faults.append(f"{path} {verb} {target}: not allowed within {layers[own][0]}")
    return faults


def unplaced(layers, paths):
    """The files that match no row or several: {file: [rows]}."""
    found = {path: [layers[i][0] for i in layer_of(path, layers)] for path in paths}
    return {path: rows for path, rows in found.items() if len(rows) != 1}


@pytest.mark.parametrize(
    ("within", "including", "included", "allowed"),
    [
        ("any", "v2/a.cpp", "v2/b.hpp", True),
        ("own header; `v2/x.cpp` → `v2/y.hpp`", "v2/p.cpp", "v2/p.hpp", True),
        ("own header; `v2/x.cpp` → `v2/y.hpp`", "v2/x.cpp", "v2/y.hpp", True),
        ("own header; `v2/x.cpp` → `v2/y.hpp`", "v2/p.cpp", "v2/q.hpp", False),
        ("own header; `v2/x.cpp` → `v2/y.hpp`", "v2/y.cpp", "v2/x.hpp", False),
        # a pair may name its files by pattern: the parts of one stage
        ("own header; `v2/x_*` → `v2/x*.hpp`", "v2/x_decode.cpp", "v2/x_model.hpp", True),
        ("own header; `v2/x_*` → `v2/x*.hpp`", "v2/x_decode.cpp", "v2/y.hpp", False),
    ],
)
def test_within_layer_rule(within, including, included, allowed):
    # The checker itself: a stage reaching another stage's header is caught.
    assert allowed_within(within, including, included) is allowed


# ---- the package's imports ----


def package_modules():
    return sorted(p.relative_to(PACKAGE).as_posix() for p in PACKAGE.rglob("*.py"))


def module_file(parts):
    """The file under python/qorv/ of a dotted name inside the package (a module or a
    package's __init__.py), or None."""
    base = PACKAGE.joinpath(*parts)
    for candidate in (base.with_name(base.name + ".py"), base / "__init__.py"):
        if candidate.is_file():
            return candidate.relative_to(PACKAGE).as_posix()
    return None


def imports_of(path, text):
    """[(statement as written, file it imports)] of every import of the package's own
    modules in ``text`` (the module ``path``), wherever the statement stands: relative
    ones and absolute ones through ``qorv``; ``from X import name`` reaches the submodule
    X.name when there is one, else X itself."""
    package = path.split("/")[:-1]
    found = []
    for node in ast.walk(ast.parse(text, filename=path)):
        if isinstance(node, ast.Import):
            heads = [alias.name.split(".") for alias in node.names]
            found += [(f"import {'.'.join(p)}", module_file(p[1:])) for p in heads if p[0] == "qorv"]
        elif isinstance(node, ast.ImportFrom):
            module = node.module.split(".") if node.module else []
            if node.level:
                up = node.level - 1
                if up > len(package):
                    found.append((f"from {'.' * node.level}{node.module or ''}", None))
                    continue
                parts = package[: len(package) - up] + module
            elif module[:1] == ["qorv"]:
                parts = module[1:]
            else:
                continue
            written = f"from {'.' * node.level}{node.module or ''} import"
            for alias in node.names:
                target = module_file(parts + [alias.name]) or module_file(parts)
                found.append((f"{written} {alias.name}", target))
    return found


def include_edges():
    """{file of src/: [(#include as written, file it names or None)]}."""
    edges = {}
    for path in source_files():
        text = (SRC / path).read_text(encoding="utf-8")
        edges[path] = [(f'#include "{name}"', resolve(path, name)) for name in INCLUDE.findall(text)]
    return edges


def import_edges():
    """{module of python/qorv/: [(statement as written, module file it imports or None)]}."""
    return {path: imports_of(path, (PACKAGE / path).read_text(encoding="utf-8")) for path in package_modules()}


# Each tree: its table's header, the table's top row, its edges and what an edge does.
TREES = {
    "src": (CPP_TABLE, "bindings", include_edges, "includes"),
    "python/qorv": (PYTHON_TABLE, "package", import_edges, "imports"),
}


@pytest.fixture(scope="module", params=sorted(TREES))
def graph(request):
    heading, top, edges_of, verb = TREES[request.param]
    layers = parse_layers(DOC.read_text(encoding="utf-8"), heading)
    assert [name for name, _, _ in layers][:1] == [top]
    return layers, edges_of(), verb


def test_every_file_has_one_layer(graph):
    layers, edges, _ = graph
    assert unplaced(layers, edges) == {}


def test_edges_point_down_or_within_what_the_layer_allows(graph):
    layers, edges, verb = graph
    assert check_edges(layers, edges, verb) == []


def test_edges_form_no_cycle(graph):
    _, edges, _ = graph
    targets = {path: sorted({t for _, t in reached if t and t != path}) for path, reached in edges.items()}
    assert find_cycle(targets) is None


@pytest.mark.parametrize(
    ("path", "text", "reached"),
    [
        ("_lazy.py", "from . import _decoding, _info", ["_decoding.py", "_info.py"]),
        ("_lazy.py", "from ._index import ByteSource", ["_index.py"]),
        # inside a function, and under TYPE_CHECKING: as binding as at module level
        ("_lazy.py", "def levels(self):\n    from ._levels import levels_of", ["_levels.py"]),
        ("_lazy.py", "if TYPE_CHECKING:\n    from .api import Source", ["api.py"]),
        # absolute imports through the package's name
        ("_index.py", "import qorv.api", ["api.py"]),
        ("_index.py", "from qorv import errors\nfrom qorv._lazy import LazyImage", ["errors.py", "_lazy.py"]),
        # a name of the package itself, not a module: its __init__.py
        ("_index.py", "from . import __version__", ["__init__.py"]),
        ("_index.py", "import numpy\nimport qorv_v2_cpp\nfrom zarr import codecs", []),
        ("_index.py", "from .nothing import x", [None]),
    ],
)
def test_every_import_statement_is_seen(path, text, reached):
    # The checker itself: an upward import hidden in a function or spelled absolutely is caught.
    assert [target for _, target in imports_of(path, text)] == reached
