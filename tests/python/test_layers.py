"""The include graph of src/ against the layer table of docs/architecture.md.

The table is the single source: each row names a layer (top first), the files under
src/ that belong to it (glob patterns) and what a file may include within its own layer.
Every `#include "..."` of src/ must point to its own layer or one below, the includes
form no cycle, and every file of src/ belongs to exactly one row.
"""

import fnmatch
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SRC = ROOT / "src"
DOC = ROOT / "docs" / "architecture.md"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
CODE = re.compile(r"`([^`]+)`")


def parse_layers(text):
    """[(name, patterns, within)] in table order, from the table after '| layer |'."""
    lines = text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("| layer | files"))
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
    if (including, included) in pairs:
        return True
    return within.startswith("own header") and stem(including) == stem(included)


@pytest.fixture(scope="module")
def graph():
    layers = parse_layers(DOC.read_text(encoding="utf-8"))
    edges = {}
    for path in source_files():
        text = (SRC / path).read_text(encoding="utf-8")
        edges[path] = [(name, resolve(path, name)) for name in INCLUDE.findall(text)]
    return layers, edges


def test_every_file_of_src_has_one_layer(graph):
    layers, edges = graph
    assert [name for name, _, _ in layers][:1] == ["bindings"]
    unplaced = {path: [layers[i][0] for i in layer_of(path, layers)] for path in edges}
    assert {path: found for path, found in unplaced.items() if len(found) != 1} == {}


def test_includes_point_down_or_within_what_the_layer_allows(graph):
    layers, edges = graph
    faults = []
    for path, includes in edges.items():
        (own,) = layer_of(path, layers)
        for name, target in includes:
            if target is None:
                faults.append(f"{path}: #include \"{name}\" names no file of src/")
                continue
            (theirs,) = layer_of(target, layers)
            if theirs < own:
                faults.append(f"{path} ({layers[own][0]}) includes {target} ({layers[theirs][0]}): upward")
            elif theirs == own and not allowed_within(layers[own][2], path, target):
                faults.append(f"{path} includes {target}: not allowed within {layers[own][0]}")
    assert faults == []


def test_includes_form_no_cycle(graph):
    _, edges = graph
    targets = {path: sorted({t for _, t in includes if t and t != path}) for path, includes in edges.items()}
    state = {}

    def visit(path, trail):
        if state.get(path) == "done":
            return None
        if state.get(path) == "open":
            return trail[trail.index(path) :] + [path]
        state[path] = "open"
        for target in targets.get(path, []):
            cycle = visit(target, trail + [path])
            if cycle:
                return cycle
        state[path] = "done"
        return None

    cycles = [cycle for path in targets if (cycle := visit(path, []))]
    assert cycles == []


@pytest.mark.parametrize(
    ("within", "including", "included", "allowed"),
    [
        ("any", "v2/a.cpp", "v2/b.hpp", True),
        ("own header; `v2/x.cpp` → `v2/y.hpp`", "v2/p.cpp", "v2/p.hpp", True),
        ("own header; `v2/x.cpp` → `v2/y.hpp`", "v2/x.cpp", "v2/y.hpp", True),
        ("own header; `v2/x.cpp` → `v2/y.hpp`", "v2/p.cpp", "v2/q.hpp", False),
        ("own header; `v2/x.cpp` → `v2/y.hpp`", "v2/y.cpp", "v2/x.hpp", False),
    ],
)
def test_within_layer_rule(within, including, included, allowed):
    # The checker itself: a stage reaching another stage's header is caught.
    assert allowed_within(within, including, included) is allowed
