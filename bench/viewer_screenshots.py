"""Regenerates the README's pictures of the two viewers, docs/images/view.png (the page
of `qorv view` in the headless chromium the tests drive) and docs/images/napari.png
(napari's own ``screenshot()`` under Xvfb), of a 6,000 x 4,000 mosaic of photographs
written with its levels.

    python bench/viewer_screenshots.py
"""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
IMAGES = HERE.parent / "docs" / "images"
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

from viewers import chromium, open_page, xvfb, zoom_to  # noqa: E402

_NAPARI = r"""
import sys
import napari, npe2
from importlib import resources
from PIL import Image

manager = npe2.PluginManager.instance()
if "qorv" not in manager._manifests:
    manager.register(npe2.PluginManifest.from_file(resources.files("qorv") / "napari.yaml"))
viewer = napari.Viewer(show=False)
viewer.window._qt_window.resize(1000, 700)
viewer.open(sys.argv[1], plugin="qorv")
viewer.camera.zoom *= 1.6
Image.fromarray(viewer.screenshot(canvas_only=False)).save(sys.argv[2])
viewer.close()
"""


def main() -> None:
    import bench_big_image

    import qorv

    IMAGES.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "mosaic.qor2")
        qorv.write(path, bench_big_image.synthesise(0, 4000, 6000, 8), levels="auto")

        server = subprocess.Popen([sys.executable, "-m", "qorv", "view", path, "--no-browser"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        driver = chromium(1000, 700)
        try:
            open_page(driver, server.stdout.readline().strip())
            top = driver.execute_script("return qorvView.info.top")
            zoom_to(driver, top - 2, 2600, 1700)
            driver.save_screenshot(str(IMAGES / "view.png"))
        finally:
            driver.quit()
            server.send_signal(signal.SIGINT)
            server.wait(timeout=30)
            server.stdout.close()

        with xvfb() as display:
            environment = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb", PYTHONWARNINGS="ignore")
            subprocess.run([sys.executable, "-c", _NAPARI, path, str(IMAGES / "napari.png")], env=environment,
                           check=True, timeout=600)
    print(f"wrote {IMAGES / 'view.png'} and {IMAGES / 'napari.png'}")


if __name__ == "__main__":
    main()
