"""The README, as a new user meets it: each wheel installed with its own interpreter
into fresh virtual environments by the README's own install commands, run as written;
then every Python example and every command of the command-line section, each in an
environment with the extras its section names and nothing else. Each wheel must be
self-contained (a manylinux wheel whose native modules carry their own libzstd), carry
the typing stubs of its interpreter, and be refused by the others.

Run by `make test-readme`, which builds the wheels once (`make wheel`) and passes their
folder in QORV_WHEEL_DIR and the interpreters it built them for in QORV_WHEEL_PYTHONS;
the README's `make setup wheel` line stands for that build. The checks of each wheel, the
first section's examples and the command line run with every interpreter; the later
sections' examples and the napari window with the oldest only, in the environments of their
extras, each of which takes from ten seconds (zarr, Dask) to most of a minute (napari and
Qt) to install. Not part of the normal or sanitizer pytest runs (it lives outside
tests/python).
"""

import json
import os
import re
import shlex
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "python"))
import stub_forms  # noqa: E402  (tests/python)

README = (ROOT / "README.md").read_text()
# The libzstd whose output the golden digests pin, which the wheel must carry.
ZSTD_VERSION = "1.5.4"
NATIVE_MODULES = ("qorv_v2_cpp", "qorv_cpp", "_qorv_decode")
# The CPython versions `make wheel` looks for (its WHEEL_VERSIONS), each with a wheel of its own.
VERSIONS = ("3.11", "3.12", "3.13")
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


def _tag(version):
    return "cp" + version.replace(".", "")


@pytest.fixture(scope="module")
def built():
    """{version: (interpreter, wheel)} of every interpreter `make wheel` built a wheel for."""
    folder, pythons = os.environ.get("QORV_WHEEL_DIR"), os.environ.get("QORV_WHEEL_PYTHONS", "").split()
    if not folder:
        pytest.skip("QORV_WHEEL_DIR is not set (run `make test-readme`)")
    wheels = sorted(Path(folder).glob("qorv-*.whl"))
    found = {}
    for interpreter in pythons:
        version = subprocess.run([interpreter, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                                 capture_output=True, text=True, check=True).stdout.strip()
        assert version in VERSIONS and version not in found, f"{interpreter} is CPython {version}: {pythons}"
        matching = [wheel for wheel in wheels if f"-{_tag(version)}-" in wheel.name]
        assert len(matching) == 1, f"expected one wheel for {interpreter} in {folder}, found {wheels}"
        found[version] = interpreter, matching[0]
    assert found and sorted(wheel for _, wheel in found.values()) == wheels, (
        f"expected one qorv wheel for each of {pythons} in {folder}, found {wheels}")
    return found


@pytest.fixture(params=VERSIONS)
def version(request, built):
    """Each CPython version of VERSIONS that `make wheel` found an interpreter for."""
    if request.param not in built:
        pytest.skip(f"make wheel found no CPython {request.param}, so built no wheel for it")
    return request.param


@pytest.fixture
def oldest(built):
    """The oldest version built: the one the extras' environments are made with."""
    return min(built, key=VERSIONS.index)


@pytest.fixture(scope="module")
def environments(built, tmp_path_factory):
    """environment(version, *commands): a virtual environment made by the Install section's
    commands, with `python3` the interpreter of `version`, and then `commands`, run by bash in
    a folder whose build/wheel holds the wheels; made once per version and set of commands.
    Returns (the environment's folder, the variables to run in it)."""
    made = {}
    # Nothing from the source tree, the build or a calling environment may leak in.
    clean = {key: value for key, value in os.environ.items()
             if key not in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV")}

    def environment(version, *commands):
        if (version, commands) not in made:
            interpreter, wheel = built[version]
            project = tmp_path_factory.mktemp(f"project-{_tag(version)}")
            (project / "build").mkdir()
            (project / "build" / "wheel").symlink_to(wheel.parent, target_is_directory=True)
            # The user's `python3` is this version's interpreter.
            (project / "bin").mkdir()
            (project / "bin" / "python3").write_text(f'#!/bin/sh\nexec "{interpreter}" "$@"\n')
            (project / "bin" / "python3").chmod(0o755)
            script = "\n".join(["set -e", *install_commands(), *commands])
            result = subprocess.run(["bash", "-c", script], cwd=project, capture_output=True, text=True,
                                    env={**clean, "PATH": f"{project / 'bin'}{os.pathsep}{clean['PATH']}"},
                                    timeout=900)
            assert result.returncode == 0, f"{script}\n{result.stdout}\n{result.stderr}"
            home = project / ".venv"
            made[version, commands] = home, {**clean, "PATH": f"{home / 'bin'}{os.pathsep}{clean['PATH']}"}
        return made[version, commands]

    return environment


def run(environment, args, cwd, **options):
    home, env = environment
    result = subprocess.run(args, cwd=cwd, env={**env, **options.pop("env", {})}, capture_output=True,
                            text=True, timeout=600, **options)
    assert result.returncode == 0, f"{' '.join(map(str, args))}:\n{result.stdout}\n{result.stderr}"
    return result


def python(environment, code, cwd, **options):
    return run(environment, [environment[0] / "bin" / "python", "-c", code], cwd, **options).stdout


def test_the_wheels_are_manylinux_wheels_for_their_interpreters(built, version):
    interpreter, wheel = built[version]
    tag = _tag(version)
    assert re.fullmatch(rf"qorv-[\w.]+-{tag}-{tag}-manylinux_2_\d+_x86_64\.whl", wheel.name), wheel.name
    shown = subprocess.run([sys.executable, "-m", "auditwheel", "show", wheel], capture_output=True,
                           text=True, check=True).stdout
    platform = re.search(r'is consistent with the following platform tag: "(manylinux_2_\d+_x86_64)"',
                         " ".join(shown.split()))
    assert platform and platform.group(1) in wheel.name, shown
    # The README promises the platform this tag names, and lists this very wheel.
    install = _section("Install")
    assert platform.group(1) in install, f"README's Install section does not name {platform.group(1)}"
    assert wheel.name.replace(wheel.name.split("-")[1], "<version>") in install, (
        f"README's Install section does not list {wheel.name}")
    # The native modules are built for this interpreter's ABI alone (no stable-ABI module).
    suffix = subprocess.run([interpreter, "-c", "import sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX'))"],
                            capture_output=True, text=True, check=True).stdout.strip()
    modules = sorted(name for name in zipfile.ZipFile(wheel).namelist() if name.endswith(".so"))
    assert modules == sorted(name + suffix for name in NATIVE_MODULES), modules


def test_other_interpreters_refuse_the_wheel(built, version, environments, tmp_path):
    others = [other for other in built if other != version]
    if not others:
        pytest.skip("make wheel found no other interpreter to try the wheel with")
    _, wheel = built[version]
    with zipfile.ZipFile(wheel) as archive:
        modules = [name for name in archive.namelist() if name.endswith(".so")]
        archive.extractall(tmp_path, modules)
    for other in others:
        home, env = environments(other)
        # pip will not install it...
        result = subprocess.run([home / "bin" / "python", "-m", "pip", "install", "--dry-run", "--no-deps", wheel],
                                env=env, capture_output=True, text=True)
        assert result.returncode != 0 and "is not a supported wheel on this platform" in result.stderr, result
        # ...and its modules, loaded by their very files, fail to import there (no crash).
        out = python((home, env), f"""
import importlib.util
for path in {[str(tmp_path / module) for module in modules]!r}:
    name = path.rsplit("/", 1)[1].split(".")[0]
    try:
        importlib.util.module_from_spec(importlib.util.spec_from_file_location(name, path))
    except ImportError as error:
        print(name, "refused:", error)
    else:
        print(name, "loaded")
""", tmp_path)
        assert out.count("refused:") == len(NATIVE_MODULES), f"CPython {other}:\n{out}"


def test_the_installed_stubs_are_their_interpreters(environments, version):
    # Written from the wheel's own modules: the buffer protocol named as this interpreter has
    # it, the rest as the source tree's (python/*.pyi).
    (site,) = environments(version)[0].glob("lib/python*/site-packages")
    stubs = {site / f"{module}.pyi": module for module in NATIVE_MODULES}
    stubs.update({site / f"{module}-stubs" / "__init__.pyi": module for module in ("qorv_v2_cpp", "qorv_cpp")})
    buffer = stub_forms.buffer_module(tuple(map(int, version.split("."))))
    other = ({"collections.abc", "typing_extensions"} - {buffer}).pop()
    for stub, module in stubs.items():
        source = stub.read_text()
        assert f"import {buffer}\n" in source and f"{buffer}.Buffer" in source and other not in source, stub
        checked_in = (ROOT / "python" / f"{module}.pyi").read_text()
        assert stub_forms.comparable(source) == stub_forms.comparable(checked_in), stub


def test_the_installed_modules_carry_their_own_libzstd(environments, version, tmp_path):
    environment = environments(version)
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


def test_the_python_example_runs_as_written(environments, version, tmp_path):
    environment = environments(version)
    (tmp_path / "example.py").write_text("\n".join(_python_blocks("Python")))  # every example of the section
    out = run(environment, [environment[0] / "bin" / "python", "example.py"], tmp_path).stdout
    assert "predictive" in out and (tmp_path / "gradient.qor2").exists()
    # The package came from the wheel, not from the source tree.
    assert str(environment[0]) in python(environment, "import qorv; print(qorv.__file__)", tmp_path)


def test_the_command_line_examples_run_as_written(environments, version, tmp_path):
    environment = environments(version)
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


def test_the_napari_extra_opens_a_file_in_a_napari_window(environments, oldest, tmp_path):
    commands = [command for command in extra_install_commands("Looking at images") if "[napari]" in command]
    assert len(commands) == 1, "README's viewers section names no `pip install ...[napari]` command"
    environment = environments(oldest, *commands)
    assert (environment[0] / "bin" / "napari").exists()
    from viewers import xvfb

    with xvfb() as display:
        if display is None:
            pytest.skip("Xvfb is not installed (make setup)")
        out = python(environment, NAPARI_SESSION, tmp_path, env={"DISPLAY": display, "QT_QPA_PLATFORM": "xcb"})
    record = json.loads(out.strip().splitlines()[-1])
    assert record == {"qt": "PyQt6", "visible": True, "multiscale": True, "levels": 3, "exact": True,
                      "drawn": True}, out


@pytest.mark.parametrize("title, code", section_examples(), ids=lambda value: value[:24])
def test_the_section_examples_run_as_written(environments, oldest, tmp_path, title, code):
    environment = environments(oldest, *extra_install_commands(title))
    (tmp_path / "example.py").write_text(code)
    run(environment, [environment[0] / "bin" / "python", "example.py"], tmp_path)
