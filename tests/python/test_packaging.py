"""What the build ships beside the code: the typing stubs of the native modules, the
package version in the wheel's metadata, and the libzstd linked into the modules."""

import ast
import os
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest
from scikit_build_core.metadata import regex

import _qorv_decode
import qorv
import qorv_cpp
import qorv_v2_cpp
import stub_forms

ROOT = Path(__file__).resolve().parents[2]
# The libzstd whose output the golden digests pin (Debian 12's).
ZSTD_VERSION = "1.5.4"


def _stub_signatures(source):
    """Public names of a stub, with the parameter names of every function and method."""
    tree = ast.parse(source)
    found = {}

    def arguments(function):
        args = function.args
        return [a.arg for a in args.posonlyargs + args.args + args.kwonlyargs]

    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            found.setdefault(node.name, []).append(arguments(node))
        elif isinstance(node, ast.ClassDef):
            for member in node.body:
                if isinstance(member, ast.FunctionDef):
                    found.setdefault(f"{node.name}.{member.name}", []).append(arguments(member))
    return found


@pytest.mark.parametrize("module", ["qorv_v2_cpp", "qorv_cpp", "_qorv_decode"])
def test_stubs_match_the_built_modules(module, tmp_path):
    pytest.importorskip(module)
    checked_in = ROOT / "python" / f"{module}.pyi"
    subprocess.run(
        [sys.executable, "-m", "pybind11_stubgen", module, "-o", str(tmp_path)],
        check=True, capture_output=True, env={**os.environ},
    )
    generated = (tmp_path / f"{module}.pyi").read_text()
    assert _stub_signatures(checked_in.read_text()) == _stub_signatures(generated), (
        f"{checked_in.name} is out of date: run `make stubs`"
    )
    assert stub_forms.comparable(checked_in.read_text()) == stub_forms.comparable(generated), (
        f"{checked_in.name} is out of date: run `make stubs`"
    )
    if sys.version_info[:2] == (3, 11):  # the interpreter python/*.pyi are written with: alike to the imports
        assert ast.dump(ast.parse(checked_in.read_text())) == ast.dump(ast.parse(generated)), (
            f"{checked_in.name} is out of date: run `make stubs` with Python 3.11"
        )


def test_the_wheel_takes_the_package_version_from_its_one_source():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())
    assert "version" not in project["project"] and project["project"]["dynamic"] == ["version"]
    (source,) = [entry for entry in project["tool"]["dynamic-metadata"] if entry["field"] == "version"]
    assert source["provider"] == "scikit_build_core.metadata.regex"
    assert regex.dynamic_metadata("version", {"input": str(ROOT / source["input"])}) == qorv.__version__
    # The codec's version is another number, reported by the native module.
    assert qorv_v2_cpp.runtime_info()["codec_version"] == "2.2" != qorv.__version__


def test_the_modules_carry_the_libzstd_the_golden_digests_pin():
    # Linked statically, so an installed wheel codes with it whatever the system has.
    assert qorv_v2_cpp.runtime_info()["zstandard_version"] == ZSTD_VERSION
    for module in (qorv_v2_cpp, qorv_cpp, _qorv_decode):
        linked = subprocess.run(["ldd", module.__file__], capture_output=True, text=True, check=True).stdout
        assert "libzstd" not in linked, f"{module.__name__} needs a shared libzstd:\n{linked}"
