"""The README, as a new user meets it: the wheel installed into fresh virtual
environments by the README's own install commands, run as written; then every Python
example and every command of the command-line section, each in an environment with
the extras its section names and nothing else. The wheel must be self-contained:
a manylinux wheel whose native modules carry their own libzstd.

Run by `make test-readme`, which builds the wheel once (`make wheel`; the native
core compiles for about 2 minutes) and passes its folder in QORV_WHEEL_DIR; the
README's `make setup wheel` line stands for that build. Not part of the normal or
sanitizer pytest runs (it lives outside tests/python).
"""

import json
import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text()
# The libzstd whose output the golden digests pin, which the wheel must carry.
ZSTD_VERSION = "1.5.4"
NATIVE_MODULES = ("qorv_v2_cpp", "qorv_cpp", "_qorv_decode")
# Sections with Python examples after the first, in the README's order.
EXAMPLE_SECTIONS = ("Lazy reads from files", "qorv in zarr", "Big images and many images")


def _section(title):
    match = re.search(rf"^## {re.escape(title)}\n(.*?)(?=^## )", README, re.S | re.M)
    assert match, f"README has no section {title!r}"
    return match.group(1)


def _python_blocks(title):
    blocks = re.findall(r"```python\n(.*?)```", _section(title), re.S)
    assert blocks, f"README's section {title!r} has no example"
    return blocks


def install_commands():
    """The shell lines of the Install section's command block, but the wheel's build."""
    lines = [line[4:] for line in _section("Install").splitlines() if line.startswith("    ")]
    assert lines and lines[0].startswith("make ") and "wheel" in lines[0].split("#")[0], lines
    return lines[1:]


def extra_install_commands(title):
    """The `pip install ...` commands a section names for its examples (none: the base install)."""
    return re.findall(r"`(pip install [^`]+)`", _section(title))


def section_examples():
    """(section title, code) of every Python example after the first section's."""
    return [(title, block) for title in EXAMPLE_SECTIONS for block in _python_blocks(title)]


def cli_commands():
    commands = []
    for line in _section("Command line").splitlines():
        if line.startswith("    qorv "):
            commands.append(shlex.split(line, comments=True))
    assert commands, "README's command-line section has no commands"
    return commands


@pytest.fixture(scope="module")
def wheel():
    folder = os.environ.get("QORV_WHEEL_DIR")
    if not folder:
        pytest.skip("QORV_WHEEL_DIR is not set (run `make test-readme`)")
    wheels = sorted(Path(folder).glob("qorv-*.whl"))
    assert len(wheels) == 1, f"expected one qorv wheel in {folder}, found {wheels}"
    return wheels[0]


@pytest.fixture(scope="module")
def environments(wheel, tmp_path_factory):
    """environment(*commands): a virtual environment made by the Install section's commands
    and then `commands`, run by bash in a folder whose build/wheel holds the wheel; made once
    per set of commands. Returns (the environment's folder, the variables to run in it)."""
    made = {}
    # Nothing from the source tree, the build or a calling environment may leak in.
    clean = {key: value for key, value in os.environ.items()
             if key not in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV")}

    def environment(*commands):
        if commands not in made:
            project = tmp_path_factory.mktemp("project")
            (project / "build").mkdir()
            (project / "build" / "wheel").symlink_to(wheel.parent, target_is_directory=True)
            script = "\n".join(["set -e", *install_commands(), *commands])
            result = subprocess.run(["bash", "-c", script], cwd=project, env=clean,
                                    capture_output=True, text=True, timeout=900)
            assert result.returncode == 0, f"{script}\n{result.stdout}\n{result.stderr}"
            home = project / ".venv"
            made[commands] = home, {**clean, "PATH": f"{home / 'bin'}{os.pathsep}{clean['PATH']}"}
        return made[commands]

    return environment


def run(environment, args, cwd, **options):
    home, env = environment
    result = subprocess.run(args, cwd=cwd, env={**env, **options.pop("env", {})}, capture_output=True,
                            text=True, timeout=600, **options)
    assert result.returncode == 0, f"{' '.join(map(str, args))}:\n{result.stdout}\n{result.stderr}"
    return result


def python(environment, code, cwd, **options):
    return run(environment, [environment[0] / "bin" / "python", "-c", code], cwd, **options).stdout


def test_the_wheel_is_a_manylinux_wheel(wheel):
    assert re.fullmatch(r"qorv-[\w.]+-cp311-cp311-manylinux_2_\d+_x86_64\.whl", wheel.name), wheel.name
    shown = subprocess.run([sys.executable, "-m", "auditwheel", "show", wheel], capture_output=True,
                           text=True, check=True).stdout
    tag = re.search(r'is consistent with the following platform tag: "(manylinux_2_\d+_x86_64)"',
                    " ".join(shown.split()))
    assert tag and tag.group(1) in wheel.name, shown
    # The README promises the platforms this tag names.
    assert tag.group(1) in _section("Install"), f"README's Install section does not name {tag.group(1)}"


def test_the_installed_modules_carry_their_own_libzstd(environments, tmp_path):
    environment = environments()
    paths = python(environment, f"""
import importlib
for name in {NATIVE_MODULES!r}:
    print(importlib.import_module(name).__file__)
""", tmp_path).split()
    assert len(paths) == len(NATIVE_MODULES) and all(path.startswith(str(environment[0])) for path in paths)
    for path in paths:
        linked = subprocess.run(["ldd", path], capture_output=True, text=True, check=True).stdout
        assert "libzstd" not in linked and "not found" not in linked, f"{path}:\n{linked}"
    # A libzstd.so.1 that cannot load comes first on the library path: the modules still
    # load and code, the Zstandard they run is the pinned version, and no libzstd is mapped.
    # (Only the modules: the package imports Pillow when it is there, which brings its own.)
    (tmp_path / "libs").mkdir()
    (tmp_path / "libs" / "libzstd.so.1").write_bytes(b"not a library")
    out = python(environment, """
import numpy as np
import qorv_cpp, qorv_v2_cpp, _qorv_decode
image = (np.arange(300 * 200 * 3) % 251).astype(np.uint8)
for preset in ("Fast", "Extreme"):
    blob, _ = qorv_v2_cpp.encode_image(image, 200, 300, 3, 8, 10, True, preset, "auto", 256)
    assert qorv_v2_cpp.decode_image(blob)["pixels"] == image.tobytes()
print(qorv_v2_cpp.runtime_info()["zstandard_version"])
print([line for line in open("/proc/self/maps") if "libzstd" in line])
""", tmp_path, env={"LD_LIBRARY_PATH": str(tmp_path / "libs")})
    assert out.split("\n")[:2] == [ZSTD_VERSION, "[]"], out


def test_the_python_example_runs_as_written(environments, tmp_path):
    environment = environments()
    (tmp_path / "example.py").write_text("\n".join(_python_blocks("Python")))  # every example of the section
    out = run(environment, [environment[0] / "bin" / "python", "example.py"], tmp_path).stdout
    assert "predictive" in out and (tmp_path / "gradient.qor2").exists()
    # The package came from the wheel, not from the source tree.
    assert str(environment[0]) in python(environment, "import qorv; print(qorv.__file__)", tmp_path)


def test_the_command_line_examples_run_as_written(environments, tmp_path):
    environment = environments()
    # The user's own files: a photo and a 16-bit scan, written with the packages the
    # `cli` extra installed.
    python(environment, """
import numpy as np, tifffile
from PIL import Image
y, x = np.mgrid[0:300, 0:400]
photo = np.dstack([(x * 7 + y * 3) % 256, (x * y) % 251, (x ^ y) % 256]).astype(np.uint8)
Image.fromarray(photo).save("photo.png")
tifffile.imwrite("scan.tif", ((x * 131 + y * 17) % 4096).astype(np.uint16))
""", tmp_path)
    for command in cli_commands():
        run(environment, command, tmp_path)
    assert (tmp_path / "face.png").exists() and (tmp_path / "small.qor2").exists()


# In the environment of the napari extra, as its user meets it: a real window under Xvfb,
# a file opened by the plugin through the `napari` command's own entry (napari.Viewer),
# drawn, and its pixels read back from the layer.
NAPARI_SESSION = """
import json
import numpy as np
import napari
import qorv
from qtpy.QtWidgets import QApplication

y, x = np.mgrid[0:700, 0:900]
image = ((x * 5 + y * 3) % 4096).astype(np.uint16)
qorv.write("scan.qor2", image, levels="auto")
viewer = napari.Viewer()
(layer,) = viewer.open("scan.qor2", plugin="qorv")
shot = viewer.screenshot(canvas_only=True)
QApplication.processEvents()
print(json.dumps({
    "qt": __import__("qtpy").API_NAME,
    "visible": viewer.window._qt_window.isVisible(),
    "multiscale": layer.multiscale,
    "levels": len(layer.data),
    "exact": bool(np.array_equal(np.asarray(layer.data[0][100:300, 200:500]), image[100:300, 200:500])),
    "drawn": bool(shot.shape[0] > 100 and shot[..., :3].std() > 0),
}))
viewer.close()
"""


def test_the_napari_extra_opens_a_file_in_a_napari_window(environments, tmp_path):
    commands = [command for command in extra_install_commands("Looking at images") if "[napari]" in command]
    assert len(commands) == 1, "README's viewers section names no `pip install ...[napari]` command"
    environment = environments(*commands)
    assert (environment[0] / "bin" / "napari").exists()
    sys.path.insert(0, str(ROOT / "tests" / "python"))
    from viewers import xvfb

    with xvfb() as display:
        if display is None:
            pytest.skip("Xvfb is not installed (make setup)")
        out = python(environment, NAPARI_SESSION, tmp_path, env={"DISPLAY": display, "QT_QPA_PLATFORM": "xcb"})
    record = json.loads(out.strip().splitlines()[-1])
    assert record == {"qt": "PyQt6", "visible": True, "multiscale": True, "levels": 3, "exact": True,
                      "drawn": True}, out


@pytest.mark.parametrize("title, code", section_examples(), ids=lambda value: value[:24])
def test_the_section_examples_run_as_written(environments, tmp_path, title, code):
    environment = environments(*extra_install_commands(title))
    (tmp_path / "example.py").write_text(code)
    run(environment, [environment[0] / "bin" / "python", "example.py"], tmp_path)
