"""OME-Zarr images of the qorv codec in a real napari (Qt under Xvfb, in a process of its
own run by this file's ``__main__``): an OME-TIFF z-stack converted by ``qorv convert``
opens through the qorv plugin as one lazy multiscale 3-D image, one layer per channel,
with the channels' names, colours and display ranges and the physical scale."""

import importlib.util
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import qorv
from package_images import grey16
from viewers import xvfb  # noqa: E402

zarr = pytest.importorskip("zarr")
tifffile = pytest.importorskip("tifffile")
from qorv import _napari_zarr  # noqa: E402

# Starts napari's Qt under Xvfb: left out of the ASan run, whose preloaded runtime would reach it.
pytestmark = pytest.mark.external_programs

HERE = Path(__file__).resolve()
NAMES = ["DAPI", "GFP", "mCherry"]


def zstack():
    """(Z, C, Y, X) = (5, 3, 260, 330) of 16-bit samples."""
    base = grey16()
    return np.stack([np.stack([np.roll(base, 11 * z + 5 * c, axis=1) // (c + 1) for c in range(3)])
                     for z in range(5)])


@pytest.fixture(scope="module")
def session(tmp_path_factory):
    if importlib.util.find_spec("napari") is None:
        pytest.skip("napari is not installed (pip install 'qorv[napari]')")
    folder = tmp_path_factory.mktemp("napari_zarr")
    tifffile.imwrite(folder / "cells.ome.tif", zstack(), ome=True, metadata={
        "axes": "ZCYX", "PhysicalSizeX": 0.5, "PhysicalSizeY": 0.5, "PhysicalSizeZ": 2.0,
        "Channel": {"Name": NAMES, "Color": [0x0000FFFF, 0x00FF00FF, -16776961]},
    })
    qorv.convert(folder / "cells.ome.tif", folder / "cells.ome.zarr", chunks=64)
    with xvfb() if not os.environ.get("DISPLAY") else _given_display() as display:
        if display is None:
            pytest.skip("Xvfb is not installed (make setup)")
        environment = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb", PYTHONWARNINGS="ignore")
        finished = subprocess.run([sys.executable, str(HERE), str(folder)], env=environment, capture_output=True,
                                  text=True, timeout=300)
    assert finished.returncode == 0, finished.stderr[-3000:]
    with np.load(folder / "shown.npz") as shown:
        return folder, json.loads((folder / "record.json").read_text()), dict(shown)


class _given_display:
    def __enter__(self):
        return os.environ["DISPLAY"]

    def __exit__(self, *exc):
        return False


def test_a_converted_stack_opens_as_one_lazy_multiscale_layer_per_channel(session):
    folder, record, shown = session
    assert record["names"] == NAMES
    assert record["multiscale"] == [True] * 3 and record["ndim"] == [3] * 3
    assert record["z"] == 3
    assert record["levels"] == [4] * 3 and set(record["level_types"]) == {"Array"}  # zarr's arrays, not numpy
    assert record["scale"] == [[2.0, 0.5, 0.5]] * 3
    assert record["colours"] == [[0.0, 0.0, 1.0], [0.0, 1.0, 0.0], [1.0, 0.0, 0.0]]
    assert record["contrast_limits"] == [[0, 65535]] * 3  # the omero windows the converter wrote
    # What napari drew for each channel is that channel's plane of the level it picked.
    z = record["z"]
    for c in range(3):
        level = zarr.open_array(folder / "cells.ome.zarr", path=str(record["data_level"][c]), mode="r")
        np.testing.assert_array_equal(shown[f"channel{c}"], level[c, z])
    assert record["drawn"]


def test_reader_takes_only_ome_zarr_images_of_the_codec(tmp_path):
    plain = zarr.open_group(tmp_path / "plain.zarr", mode="w", zarr_format=3)
    plain.create_array("0", shape=(8, 8), dtype="uint8")
    plain.attrs["ome"] = {"version": "0.5", "multiscales": [{"axes": [], "datasets": [{"path": "0"}]}]}
    qorv.zarr.write_ome_zarr(str(tmp_path / "qorv.zarr"), grey16()[:64, :64], levels=0, shards=64)
    assert _napari_zarr.get_reader(str(tmp_path / "plain.zarr")) is None  # another codec: left to others
    assert _napari_zarr.get_reader(str(tmp_path)) is None  # not a group
    assert _napari_zarr.get_reader(str(tmp_path / "qorv.zarr")) is _napari_zarr.read_layers  # sharded too
    ((data, kwargs, kind),) = _napari_zarr.read_layers(str(tmp_path / "qorv.zarr"))
    assert kind == "image" and data.shape == (64, 64) and "channel_axis" not in kwargs
    np.testing.assert_array_equal(data[:], grey16()[:64, :64])


def _napari_session(folder):
    """What this file runs in its own process (see ``session``)."""
    import napari
    import npe2
    from qtpy.QtWidgets import QApplication

    manager = npe2.PluginManager.instance()
    if "qorv" not in manager._manifests:  # not installed: the package from PYTHONPATH
        from importlib import resources

        manager.register(npe2.PluginManifest.from_file(resources.files("qorv") / "napari.yaml"))
    viewer = napari.Viewer()  # shown (under Xvfb), so that its canvas draws for the screenshot
    viewer.window._qt_window.resize(800, 600)
    layers = viewer.open(str(folder / "cells.ome.zarr"), plugin="qorv")
    viewer.dims.set_point(0, 6.0)  # world coordinates: z = 6 µm is plane 3
    viewer.reset_view()
    viewer.screenshot(canvas_only=True)  # draws, which makes napari pick and read a level
    QApplication.processEvents()
    shot = viewer.screenshot(canvas_only=True)
    record = {
        "names": [layer.name for layer in layers],
        "multiscale": [layer.multiscale for layer in layers],
        "ndim": [layer.ndim for layer in layers],
        "levels": [len(layer.data) for layer in layers],
        "level_types": [type(level).__name__ for layer in layers for level in layer.data],
        "scale": [[float(v) for v in layer.scale] for layer in layers],
        "colours": [[round(float(v), 3) for v in layer.colormap.colors[-1][:3]] for layer in layers],
        "contrast_limits": [[int(v) for v in layer.contrast_limits] for layer in layers],
        "data_level": [int(layer.data_level) for layer in layers],
        "z": int(round(viewer.dims.point[0] / layers[0].scale[0])),
        "drawn": bool(shot[..., :3].std() > 0),
    }
    shown = {f"channel{c}": np.asarray(layer._slice.image.raw) for c, layer in enumerate(layers)}
    (folder / "record.json").write_text(json.dumps(record))
    np.savez(folder / "shown.npz", **shown)
    viewer.close()


if __name__ == "__main__":
    _napari_session(Path(sys.argv[1]))
