"""What the viewers' tests and benchmark run them in: headless chromium through Selenium
and the distribution's chromedriver, driving the page of `qorv view`, and an Xvfb display
for napari's window (shared by tests/python/test_view_browser.py,
tests/python/test_napari.py and bench/bench_viewers.py), and the damage both viewers' tests
make to a file's levels."""

from __future__ import annotations

import base64
import io
import os
import shutil
import subprocess
import time
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

CHROMIUM = ("chromium", "chromium-browser")


def chromium(width: int = 800, height: int = 600) -> Any:
    """A headless chromium of the given window size, or None when Selenium, chromium or
    chromedriver is not installed (the project's `make setup` installs all three)."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        return None
    binary = next((found for name in CHROMIUM if (found := shutil.which(name))), None)
    driver = shutil.which("chromedriver")
    if binary is None or driver is None:
        return None
    options = webdriver.ChromeOptions()
    options.binary_location = binary
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     f"--window-size={width},{height}", "--force-device-scale-factor=1", "--hide-scrollbars"):
        options.add_argument(argument)
    return webdriver.Chrome(options=options, service=Service(driver))


def wait(driver: Any, script: str, timeout: float = 30.0) -> Any:
    """Polls a JavaScript expression until it is truthy; returns its value."""
    end = time.monotonic() + timeout
    while True:
        value = driver.execute_script(f"return {script};")
        if value:
            return value
        if time.monotonic() > end:
            raise TimeoutError(f"the page did not get to: {script}")
        time.sleep(0.02)


def open_page(driver: Any, url: str) -> None:
    """Loads the page and waits for its first tiles."""
    driver.get(url)
    wait_for_tiles(driver)


def wait_for_tiles(driver: Any) -> None:
    wait(driver, "window.qorvView && qorvView.ready && !qorvView.layer.isLoading()")


def zoom_to(driver: Any, zoom: int, x: float | None = None, y: float | None = None) -> None:
    """Zooms (centred on full-resolution pixel x, y when given) without animation and
    waits for the tiles."""
    driver.execute_script(
        """const [zoom, x, y] = arguments, view = qorvView;
        const centre = x === null ? view.map.getCenter() : view.map.unproject([x, y], view.info.top);
        view.map.setView(centre, zoom, {animate: false});""",
        zoom, x, y,
    )
    wait_for_tiles(driver)


def loaded_tiles(driver: Any) -> list[str]:
    """The paths (tile/Z/X/Y.png...) of the tiles the page shows."""
    return driver.execute_script(
        """return Array.from(document.querySelectorAll('img.leaflet-tile-loaded'))
            .map(img => img.src.slice(img.src.indexOf('/tile/') + 1));"""
    )


def tile_pixels(driver: Any, path: str) -> Any:
    """The pixels of a shown tile as the browser decoded them (RGBA, numpy)."""
    import numpy as np
    from PIL import Image

    url = driver.execute_script(
        """const img = Array.from(document.querySelectorAll('img.leaflet-tile-loaded'))
            .find(img => img.src.endsWith(arguments[0]));
        const canvas = document.createElement('canvas');
        canvas.width = img.naturalWidth; canvas.height = img.naturalHeight;
        canvas.getContext('2d').drawImage(img, 0, 0);
        return canvas.toDataURL('image/png');""",
        path,
    )
    return np.asarray(Image.open(io.BytesIO(base64.b64decode(url.split(",", 1)[1]))).convert("RGBA"))


def damage_level(path: Any, part: str, number: int = -1) -> None:
    """Changes one of the file's levels (the smallest unless ``number`` says): its
    header's magic, or its first tile's stored checksum (the payload intact)."""
    import qorv

    with qorv.open(path) as image:
        start = getattr(image.levels[number]._source, "offset", 0)  # the image itself: 0
    data = bytearray(path.read_bytes())
    data[start + (0 if part == "header" else 26 + 28)] ^= 0xFF  # header; index entry 0's checksum
    path.write_bytes(data)


@contextmanager
def xvfb() -> Iterator[str | None]:
    """An X display for the duration (":N"), or None when Xvfb is not installed."""
    if shutil.which("Xvfb") is None:
        yield None
        return
    read, write = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
        pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    os.close(write)
    with os.fdopen(read) as stream:
        number = stream.readline().strip()
    try:
        if not number:
            raise RuntimeError("Xvfb did not start")
        yield f":{number}"
    finally:
        server.terminate()
        server.wait()
