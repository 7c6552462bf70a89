"""The README, as a new user meets it: install the package with its `cli` extra into a
fresh virtual environment, then run the first Python example and every command of
the command-line section as written; then add the extras the other sections name
(and scikit-image, whose photos they use) and run their examples too.

Run by `make test-readme`, which builds the wheel once (the native core compiles
for about 2 minutes) and passes its folder in QORV_WHEEL_DIR; the wheel stands in
for `pip install '.[cli]'`, which builds the same wheel. Not part of the normal or
sanitizer pytest runs (it lives outside tests/python).
"""

import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text()


def _section(title):
    match = re.search(rf"^## {re.escape(title)}\n(.*?)(?=^## )", README, re.S | re.M)
    assert match, f"README has no section {title!r}"
    return match.group(1)


def python_example():
    match = re.search(r"```python\n(.*?)```", _section("Python"), re.S)
    assert match, "README's Python section has no example"
    return match.group(1)


def section_examples():
    """(section title, code) of every Python example after the first section's."""
    found = []
    for title in ("Lazy reads from files", "qorv in zarr", "Big images and many images"):
        blocks = re.findall(r"```python\n(.*?)```", _section(title), re.S)
        assert blocks, f"README's section {title!r} has no example"
        found += [(title, block) for block in blocks]
    return found


def cli_commands():
    commands = []
    for line in _section("Command line").splitlines():
        if line.startswith("    qorv "):
            commands.append(shlex.split(line, comments=True))
    assert commands, "README's command-line section has no commands"
    return commands


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    folder = os.environ.get("QORV_WHEEL_DIR")
    if not folder:
        pytest.skip("QORV_WHEEL_DIR is not set (run `make test-readme`)")
    wheels = sorted(Path(folder).glob("qorv-*.whl"))
    assert len(wheels) == 1, f"expected one qorv wheel in {folder}, found {wheels}"
    home = tmp_path_factory.mktemp("venv")
    subprocess.run([sys.executable, "-m", "venv", home], check=True)
    # A clean environment: nothing from the source tree or the build may leak in.
    env = {key: value for key, value in os.environ.items() if key not in ("PYTHONPATH", "PYTHONHOME")}
    env["PATH"] = f"{home / 'bin'}{os.pathsep}{env['PATH']}"
    subprocess.run([home / "bin" / "pip", "install", "-q", f"{wheels[0]}[cli]"], check=True, env=env)
    return home, env


def run(venv, args, cwd):
    home, env = venv
    result = subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, f"{' '.join(map(str, args))}:\n{result.stdout}\n{result.stderr}"
    return result


def test_the_python_example_runs_as_written(venv, tmp_path):
    (tmp_path / "example.py").write_text(python_example())
    out = run(venv, [venv[0] / "bin" / "python", "example.py"], tmp_path).stdout
    assert "predictive" in out and (tmp_path / "gradient.qor2").exists()
    # The package came from the wheel, not from the source tree.
    where = run(venv, [venv[0] / "bin" / "python", "-c", "import qorv; print(qorv.__file__)"], tmp_path).stdout
    assert str(venv[0]) in where


def test_the_command_line_examples_run_as_written(venv, tmp_path):
    # The user's own files: a photo and a 16-bit scan, written with the packages the
    # `cli` extra installed.
    run(venv, [venv[0] / "bin" / "python", "-c", """
import numpy as np, tifffile
from PIL import Image
y, x = np.mgrid[0:300, 0:400]
photo = np.dstack([(x * 7 + y * 3) % 256, (x * y) % 251, (x ^ y) % 256]).astype(np.uint8)
Image.fromarray(photo).save("photo.png")
tifffile.imwrite("scan.tif", ((x * 131 + y * 17) % 4096).astype(np.uint16))
"""], tmp_path)
    for command in cli_commands():
        run(venv, command, tmp_path)
    assert (tmp_path / "face.png").exists() and (tmp_path / "small.qor2").exists()


@pytest.fixture(scope="module")
def venv_with_extras(venv):
    home, env = venv
    wheel = next(Path(os.environ["QORV_WHEEL_DIR"]).glob("qorv-*.whl"))
    subprocess.run([home / "bin" / "pip", "install", "-q", f"{wheel}[cli,zarr,dask]", "scikit-image"],
                   check=True, env=env)
    return venv


@pytest.mark.parametrize("title, code", section_examples(), ids=lambda value: value[:24])
def test_the_section_examples_run_as_written(venv_with_extras, tmp_path, title, code):
    (tmp_path / "example.py").write_text(code)
    run(venv_with_extras, [venv_with_extras[0] / "bin" / "python", "example.py"], tmp_path)
