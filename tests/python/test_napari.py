"""The napari plugin in a real napari: a Qt window under Xvfb (napari's canvas needs
OpenGL, which Mesa gives there), run in a process of its own by this file's ``__main__``.
The test checks what that session recorded: the layers the reader made (multiscale over
the file's levels, RGB or a channel axis, dtype, contrast limits), the pixels napari read
for a zoomed-in and a zoomed-out view against the decoded windows, and the file the
writer saved. Skipped when napari or Xvfb is not installed (``make setup`` installs both).
"""

import dataclasses
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import qorv
from qorv import _records
from viewers import damage_level, xvfb  # noqa: E402

# Starts napari's Qt under Xvfb: left out of the ASan run, whose preloaded runtime would reach it.
pytestmark = pytest.mark.external_programs

HERE = Path(__file__).resolve()


def images():
    """name -> (pixels, levels): an 8-bit RGB gradient with noise, 12-bit samples in
    16-bit ones, signed samples of two channels, one without levels."""
    rng = np.random.default_rng(5)
    y, x = np.mgrid[0:1000, 0:1200]
    rgb = np.stack([x * 255 // 1200, y * 255 // 1000, rng.integers(0, 256, (1000, 1200))], -1).astype(np.uint8)
    return {
        "rgb8": (rgb, "auto"),
        "gray12": (((x[:600, :900] * 3 + y[:600, :900] * 5) % 4000 + 60).astype(np.uint16), "auto"),
        "signed2": (np.stack([x[:300, :400] - 500, 100 - y[:300, :400] * 7], -1).astype(np.int16), 2),
        "plain": (rng.integers(0, 256, (200, 300), dtype=np.uint8), None),
    }


def planes():
    """Four 12-bit planes of two channels with levels: a Z-stack saved one file a plane."""
    y, x = np.mgrid[0:600, 0:700]
    return np.stack([np.stack([(x * (z + 1) + y) % 4000, (y * 3 - x + 9000 * z) % 4000], -1)
                     for z in range(4)]).astype(np.uint16)


@pytest.fixture(scope="module")
def display():
    """An X display: the session's own, else an Xvfb started here."""
    if importlib.util.find_spec("napari") is None:
        pytest.skip("napari is not installed (pip install 'qorv[napari]')")
    if os.environ.get("DISPLAY"):
        yield os.environ["DISPLAY"]
        return
    with xvfb() as started:
        if started is None:
            pytest.skip("Xvfb is not installed (make setup)")
        yield started


@pytest.fixture(scope="module")
def session(display, tmp_path_factory, request):
    """Runs napari once over the test images (and one of them at an HTTP URL, when the
    nginx fixture is there); returns (folder, record, arrays)."""
    folder = tmp_path_factory.mktemp("napari")
    for name, (pixels, levels) in images().items():
        qorv.write(folder / f"{name}.qor2", pixels, levels=levels)
    # gray12 with its smallest level damaged: opened and shown from the level above it.
    shutil.copy(folder / "gray12.qor2", folder / "damaged.qor2")
    damage_level(folder / "damaged.qor2", "tile")
    for z, plane in enumerate(planes()):  # 1 x 0.5 micrometre pixels (10,000 x 20,000 a centimetre)
        path = folder / f"plane{z}.qor2"
        qorv.write(path, plane, levels="auto")
        with qorv.open(path) as image:
            records = dataclasses.replace(image.info.records, resolution=_records.Resolution((20000, 1), (10000, 1), 3))
        path.write_bytes(_records.attach(path.read_bytes(), records))
    url = ""
    try:
        server = request.getfixturevalue("nginx")
    except (pytest.FixtureLookupError, pytest.skip.Exception):
        pass
    else:
        shutil.copy(folder / "rgb8.qor2", server.folder / "rgb8.qor2")
        url = server.url("rgb8.qor2")
    environment = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb", PYTHONWARNINGS="ignore")
    finished = subprocess.run(
        [sys.executable, str(HERE), str(folder), url], env=environment, capture_output=True, text=True, timeout=300
    )
    assert finished.returncode == 0, finished.stderr[-3000:]
    record = json.loads((folder / "record.json").read_text())
    with np.load(folder / "arrays.npz") as arrays:
        return folder, record, dict(arrays)


def test_rgb_file_opens_as_a_multiscale_rgb_layer_over_its_levels(session):
    folder, record, _ = session
    layer = record["rgb8"]
    with qorv.open(folder / "rgb8.qor2") as image:
        shapes = [list(level.shape) for level in image.levels]
    assert len(shapes) == 4
    assert layer == {"layers": 1, "multiscale": True, "rgb": True, "shapes": [shapes], "dtype": ["uint8"],
                     "contrast_limits": [[0, 255]], "name": ["rgb8"]}


@pytest.mark.parametrize(("view", "finest"), [("zoomed_in", True), ("whole", False)])
def test_napari_reads_the_decoded_window_of_the_level_it_shows(session, view, finest):
    folder, record, arrays = session
    level, (top, left), (bottom, right) = record[view]["level"], *record[view]["corners"]
    assert (level == 0) == finest
    window = qorv.read(folder / "rgb8.qor2", roi=(left, top, right - left + 1, bottom - top + 1), level=level)
    assert np.array_equal(arrays[view], window)
    if finest:  # a small window of the image, not the whole of it
        assert window.shape[0] * window.shape[1] < 1000 * 1200 / 20


@pytest.mark.parametrize(
    ("name", "layers", "dtype"),
    [("gray12", 1, "uint16"), ("signed2", 2, "int16"), ("plain", 1, "uint8")],
)
def test_other_images_keep_their_dtype_with_limits_from_the_smallest_level(session, name, layers, dtype):
    folder, record, _ = session
    got = record[name]
    with qorv.open(folder / f"{name}.qor2") as image:
        smallest = np.asarray(image.levels[-1]).reshape(*image.levels[-1].shape[:2], -1)
        shapes = [list(level.shape[:2]) for level in image.levels]
        multiscale = len(image.levels) > 1
    limits = [[int(smallest[..., c].min()), int(smallest[..., c].max())] for c in range(layers)]
    assert got["layers"] == layers and got["rgb"] is False and got["dtype"] == [dtype] * layers
    assert got["multiscale"] is multiscale
    assert got["contrast_limits"] == limits
    assert got["shapes"] == [shapes if multiscale else shapes[0]] * layers
    if name == "signed2":
        assert min(low for low, _ in limits) < 0


def test_a_damaged_smallest_level_is_drawn_from_the_level_above_it(session):
    folder, record, arrays = session
    with qorv.open(folder / "gray12.qor2") as image:
        count = len(image.levels)
    above = qorv.read(folder / "gray12.qor2", level=count - 2)
    assert record["damaged"]["multiscale"] and record["damaged"]["contrast_limits"] == [[above.min(), above.max()]]
    level, (top, left), (bottom, right) = record["damaged_view"]["level"], *record["damaged_view"]["corners"]
    assert level == count - 1
    shown = above[2 * top : 2 * bottom + 1 : 2, 2 * left : 2 * right + 1 : 2]
    np.testing.assert_array_equal(arrays["damaged_view"], shown)


def test_an_http_url_opens_as_the_same_multiscale_layer(session):
    _, record, _ = session
    if "url" not in record:
        pytest.skip("no HTTP server fixture in this tree")
    assert record["url"] | {"name": None} == record["rgb8"] | {"name": None}


def test_saving_an_image_layer_writes_qor2_with_levels(session):
    folder, record, arrays = session
    assert record["saved"] == [str(folder / "saved.qor2")]
    with qorv.open(folder / "saved.qor2") as saved:
        assert [level.shape for level in saved.levels] == [(300, 500), (150, 250)]
        assert np.array_equal(saved[:, :], arrays["layer"])


def test_a_list_of_planes_opens_as_one_lazy_stack_per_channel(session):
    folder, record, arrays = session
    got = record["stack"]
    with qorv.open(folder / "plane0.qor2") as image:
        shapes = [[4, *level.shape[:2]] for level in image.levels]
    assert got["layers"] == 2 and got["multiscale"] and got["dtype"] == ["uint16"] * 2
    assert got["shapes"] == [shapes] * 2 and got["names"] == ["plane [0]", "plane [1]"]
    assert got["scale"] == [[1.0, 1.0, 0.5]] * 2
    assert got["lazy"] == ["Array"] * 2  # dask arrays over the files' tiles, not pixels
    # napari shows plane 2 of channel 1 when its slider is moved there.
    assert got["step"] == 2
    (top, left), (bottom, right) = got["corners"]
    level = qorv.read(folder / "plane2.qor2", level=got["level"])
    np.testing.assert_array_equal(arrays["stack_view"], level[top : bottom + 1, left : right + 1, 1])


def test_saving_a_z_stack_layer_writes_an_ome_zarr_of_its_pixels(session):
    import zarr

    folder, record, arrays = session
    assert record["saved_stack"] == [str(folder / "stack.zarr")]
    group = zarr.open_group(folder / "stack.zarr", mode="r")
    multiscale = group.attrs["ome"]["multiscales"][0]
    assert [axis["name"] for axis in multiscale["axes"]] == ["z", "y", "x"]
    assert multiscale["datasets"][0]["coordinateTransformations"][0]["scale"] == [3.0, 1.0, 1.0]
    assert np.array_equal(group["0"][:], arrays["stack_layer"])


def test_a_stack_layer_is_not_saved_as_a_qor2_of_channels(tmp_path):
    from qorv import _napari

    with pytest.raises(ValueError, match=r"saved as OME-Zarr: give a \.zarr path"):
        _napari.write_image(str(tmp_path / "s.qor2"), np.zeros((3, 20, 30), np.uint8), {"rgb": False})
    assert not (tmp_path / "s.qor2").exists()


def test_a_glob_of_planes_opens_lazily_and_decodes_tiles_on_demand(tmp_path):
    from qorv import _napari_stack
    from viewers import damage_level

    stack = planes()[:, :, :, 0]
    for z, plane in enumerate(stack):
        qorv.write(tmp_path / f"p{z}.qor2", plane, levels="auto", tile_size=256)
        damage_level(tmp_path / f"p{z}.qor2", "tile", number=0)  # the first full-resolution tile
    reader = _napari_stack.get_reader(str(tmp_path / "p*.qor2"))
    ((data, kwargs, _kind),) = reader(str(tmp_path / "p*.qor2"))
    assert data[0].shape == stack.shape and kwargs["name"] == "p" and "channel_axis" not in kwargs
    np.testing.assert_array_equal(np.asarray(data[0][3, 300:420, 260:300]), stack[3, 300:420, 260:300])
    with pytest.raises(qorv.DamagedDataError):
        np.asarray(data[0][1, :10, :10])


def test_planes_of_another_shape_are_not_stacked(tmp_path):
    from qorv import _napari_stack

    qorv.write(tmp_path / "a.qor2", np.zeros((40, 50), np.uint16))
    qorv.write(tmp_path / "b.qor2", np.zeros((40, 51), np.uint16))
    with pytest.raises(ValueError, match=r"cannot stack .*b\.qor2 \(40x51 uint16.*a\.qor2 \(40x50 uint16"):
        _napari_stack.read_layers([str(tmp_path / "a.qor2"), str(tmp_path / "b.qor2")])


@pytest.mark.parametrize(
    ("path", "taken"),
    [("a/scan.qor2", True), ("SCAN.QOR2", True), ("http://host/x/scan.qor2?sig=1", True),
     (["a.qor2", "b.qor2"], True), ("scan.png", False), ("http://host/scan.qor2/", False),
     (["a.qor2", "b.tif"], False), ([], False), (Path("scan.qor2"), True), (b"scan.qor2", False)],
)
def test_reader_takes_qor2_paths_and_urls_only(path, taken):
    from qorv import _napari_stack

    assert (_napari_stack.get_reader(path) is not None) == taken


def test_channel_layers_are_lazy_views_of_each_level(tmp_path):
    from qorv import _napari

    pixels, levels = images()["signed2"]
    qorv.write(tmp_path / "s.qor2", pixels, levels=levels)
    ((data, kwargs, kind),) = _napari.read_layers(str(tmp_path / "s.qor2"))
    assert kind == "image" and kwargs["channel_axis"] == 2 and len(data) == 3
    # napari splits channels with level[:, :, c]: that must not decode the level.
    channel = data[0][:, :, 1]
    assert isinstance(channel, _napari.LazyLevel) and channel.shape == (300, 400) and channel.dtype == np.int16
    assert np.array_equal(channel[10:20, 5:9], pixels[10:20, 5:9, 1])
    assert np.array_equal(channel[::7, -3], pixels[::7, -3, 1])
    assert np.array_equal(np.asarray(data[2][:, :, 0]), np.asarray(data[2].image)[:, :, 0])


@pytest.mark.parametrize("part", ["header", "tile"])
def test_a_damaged_smallest_level_opens_from_the_next_one_with_a_warning(tmp_path, part):
    from qorv import _napari
    from viewers import damage_level

    pixels, _ = images()["gray12"]
    path = tmp_path / "gray12.qor2"
    qorv.write(path, pixels, levels="auto")
    with qorv.open(path) as image:
        count = len(image.levels)
    damage_level(path, part)
    with pytest.warns(qorv.RecordsWarning, match=f"level {count - 1} is damaged"):
        ((data, kwargs, _kind),) = _napari.read_layers(str(path))
    next_level = qorv.read(path, level=count - 2)
    assert kwargs["contrast_limits"] == [int(next_level.min()), int(next_level.max())]
    # What napari reads of the damaged level comes from the next one, every other sample.
    assert np.array_equal(np.asarray(data[-1][2:9, ::3]), next_level[4:18:2, ::6])


def test_a_large_file_without_levels_is_refused_at_once_in_one_line(tmp_path):
    # 1 MB: 16,384 entries sharing one payload, claiming 32,768 x 32,768 x 4 channels at
    # 16 bits; its first view once asked for the whole plane (7 GB, 23 s).
    import hostile

    path = tmp_path / "flat.qor2"
    path.write_bytes(hostile.shared_zeros(32768, 32768, 256, 4, bit_depth=16))
    code = textwrap.dedent(f"""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
        import qorv
        from qorv import _napari
        try:
            _napari.read_layers({str(path)!r})
        except qorv.ResourceLimitError as error:
            print(error)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and done.stdout.count("\n") == 1, done.stderr[-2000:]
    assert f"qorv levels add {path}" in done.stdout


def _level_shapes(layer):
    data = layer.data if layer.multiscale else [layer.data]
    shapes = [list(level.shape) for level in data]
    return shapes if layer.multiscale else shapes[0]


def _napari_session(folder, url):
    """What this file runs in its own process (see ``session``)."""
    import napari
    import npe2
    from qtpy.QtWidgets import QApplication

    manager = npe2.PluginManager.instance()
    if "qorv" not in manager._manifests:  # not installed: the package from PYTHONPATH
        from importlib import resources

        manager.register(npe2.PluginManifest.from_file(resources.files("qorv") / "napari.yaml"))
    viewer = napari.Viewer(show=False)
    viewer.window._qt_window.resize(800, 600)
    record, arrays = {}, {}

    def settle():
        viewer.screenshot(canvas_only=True)  # draws, which makes napari pick and read a level
        QApplication.processEvents()

    sources = {name: str(folder / f"{name}.qor2") for name in [*images(), "damaged"]} | ({"url": url} if url else {})
    for name, source in sources.items():
        layers = viewer.open(source, plugin="qorv")
        record[name] = {
            "layers": len(layers),
            "multiscale": layers[0].multiscale,
            "rgb": layers[0].rgb,
            "shapes": [_level_shapes(layer) for layer in layers],
            "dtype": [str(layer.dtype) for layer in layers],
            "contrast_limits": [[int(v) for v in layer.contrast_limits] for layer in layers],
            "name": [layer.name for layer in layers] if name in ("rgb8", "url") else None,
        }
        if name == "rgb8":
            rgb = layers[0]
        elif name == "damaged":
            damaged = layers[0]
        else:
            for layer in layers:
                layer.visible = False
    for view, zoom, centre in (("whole", None, None), ("zoomed_in", 4.0, (600, 700))):
        if zoom is None:
            viewer.reset_view()
        else:
            viewer.camera.zoom, viewer.camera.center = zoom, centre
        settle()
        record[view] = {"level": int(rgb.data_level), "corners": rgb.corner_pixels[:, :2].astype(int).tolist()}
        arrays[view] = np.asarray(rgb._slice.image.raw)
    # The damaged file alone, zoomed out far enough that napari draws its smallest level.
    rgb.visible = False
    viewer.reset_view()
    viewer.camera.zoom /= 4
    settle()
    record["damaged_view"] = {"level": int(damaged.data_level),
                              "corners": damaged.corner_pixels[:, :2].astype(int).tolist()}
    arrays["damaged_view"] = np.asarray(damaged._slice.image.raw)
    damaged.visible = False
    stack = viewer.open([str(folder / f"plane{z}.qor2") for z in range(4)], stack=True, plugin="qorv")
    record["stack"] = {
        "layers": len(stack), "multiscale": stack[0].multiscale, "dtype": [str(layer.dtype) for layer in stack],
        "shapes": [_level_shapes(layer) for layer in stack], "names": [layer.name for layer in stack],
        "lazy": [type(layer.data[0]).__name__ for layer in stack],
        "scale": [[float(v) for v in layer.scale] for layer in stack],
    }
    stack[0].visible = False
    viewer.reset_view()
    viewer.dims.set_current_step(0, 2)
    settle()
    record["stack"]["step"] = int(viewer.dims.current_step[0])
    record["stack"]["level"] = int(stack[1].data_level)
    record["stack"]["corners"] = stack[1].corner_pixels[:, 1:].astype(int).tolist()
    arrays["stack_view"] = np.asarray(stack[1]._slice.image.raw)
    for layer in stack:
        layer.visible = False
    arrays["stack_layer"] = planes()[:, :, :, 0]
    stack_layer = viewer.add_image(arrays["stack_layer"], scale=(3, 1, 1), name="zstack")
    record["saved_stack"] = napari.save_layers(str(folder / "stack.zarr"), [stack_layer], plugin="qorv")
    stack_layer.visible = False
    arrays["layer"] = (np.add.outer(np.arange(300), np.arange(500)) % 251).astype(np.uint8)
    layer = viewer.add_image(arrays["layer"])
    record["saved"] = napari.save_layers(str(folder / "saved.qor2"), [layer], plugin="qorv")
    (folder / "record.json").write_text(json.dumps(record))
    np.savez(folder / "arrays.npz", **arrays)
    viewer.close()


if __name__ == "__main__":
    _napari_session(Path(sys.argv[1]), sys.argv[2])
