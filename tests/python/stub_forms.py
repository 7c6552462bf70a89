"""The typing stubs of the native modules as pybind11-stubgen writes them. python/*.pyi are
its output on Python 3.11 (`make stubs`); from 3.12 on, pybind11 names the buffer protocol
collections.abc.Buffer instead of typing_extensions.Buffer and the generator imports that
module instead, as the stubs of each wheel show (CMakeLists.txt writes them from the wheel's
own modules)."""

import ast


def buffer_module(version):
    """The module whose Buffer the stubs name on Python `version` (a (major, minor) tuple)."""
    return "collections.abc" if version >= (3, 12) else "typing_extensions"


def comparable(source):
    """A stub's definitions: its imports left out, the buffer protocol under one name."""
    tree = ast.parse(source.replace("collections.abc.Buffer", "typing_extensions.Buffer"))
    tree.body = [node for node in tree.body if not isinstance(node, ast.Import | ast.ImportFrom)]
    return ast.dump(tree)
