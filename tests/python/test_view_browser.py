"""The page of `qorv view` in a real headless chromium: it loads, zooming in fetches tiles
of the finer zoom only, the tiles the browser shows hold the decoded pixels (8-bit) or the
documented mapping of them (16-bit), and the samples under the cursor come from the value
endpoint."""

import re
import threading

import numpy as np
import pytest

import qorv

pytest.importorskip("PIL.Image")
pytest.importorskip("xstatic.pkg.leaflet")

from qorv import _view  # noqa: E402
from viewers import chromium, loaded_tiles, open_page, tile_pixels, wait, zoom_to  # noqa: E402

# Starts chromium: left out of the ASan run, whose preloaded runtime would reach it.
pytestmark = pytest.mark.external_programs

TILE = _view.TILE


@pytest.fixture(scope="module")
def driver():
    browser = chromium()
    if browser is None:
        pytest.skip("Selenium, chromium or chromedriver is not installed (make setup)")
    yield browser
    browser.quit()


@pytest.fixture
def serve(tmp_path):
    started = []

    def start(pixels):
        path = tmp_path / f"image{len(started)}.qor2"
        qorv.write(path, pixels, levels="auto")
        image = qorv.open(path)
        server = _view.ViewServer(_view.TileSource(image))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        started.append((server, image))
        return server

    yield start
    for server, image in started:
        server.shutdown()
        server.server_close()
        image.close()


def tile_requests(server, start=0):
    return [line.split()[1] for line in server.log[start:] if "/tile/" in line]


def test_zooming_in_fetches_only_the_finer_tiles_and_shows_the_decoded_pixels(driver, serve):
    pixels = np.random.default_rng(3).integers(0, 256, (700, 1000, 3), dtype=np.uint8)
    server = serve(pixels)
    open_page(driver, server.url)
    # 1000 x 700 in an 800 x 600 window: the whole image fits at zoom 1 (500 x 350, 2 x 2 tiles).
    assert driver.execute_script("return qorvView.map.getZoom()") == 1
    assert sorted(tile_requests(server)) == [f"/tile/1/{x}/{y}.png" for x in range(2) for y in range(2)]
    # Those come from the stored level of that scale.
    level = server.source.levels[1][:, :]
    shown = tile_pixels(driver, "tile/1/1/0.png")
    assert np.array_equal(shown[:TILE, : 500 - TILE, :3], level[:TILE, TILE:])

    before = len(server.log)
    zoom_to(driver, 2, 600, 300)
    fetched = tile_requests(server, before)
    assert fetched and all(path.startswith("/tile/2/") for path in fetched)
    # The browser's own record agrees: every tile it fetched since is of zoom 2.
    timings = driver.execute_script(
        "return performance.getEntriesByType('resource').map(e => e.name).filter(n => n.includes('/tile/'))"
    )
    assert {name.split("/tile/")[1] for name in timings[-len(fetched):]} == {path[6:] for path in fetched}

    for path in loaded_tiles(driver):
        zoom, column, row = map(int, re.match(r"tile/(\d+)/(\d+)/(\d+)\.png", path).groups())
        if zoom != 2:
            continue
        region = pixels[row * TILE : (row + 1) * TILE, column * TILE : (column + 1) * TILE]
        shown = tile_pixels(driver, path)
        assert np.array_equal(shown[: region.shape[0], : region.shape[1], :3], region), path

    # The page's menu shows one channel at a time, in grey.
    from selenium.webdriver.support.ui import Select

    before = len(server.log)
    Select(driver.find_element("id", "view")).select_by_visible_text("channel 2")
    wait(driver, "qorvView.layer._url.includes('c=2') && !qorvView.layer.isLoading()")
    fetched = tile_requests(server, before)
    assert fetched and all(path.startswith("/tile/2/") and path.endswith("?c=2") for path in fetched)
    shown = tile_pixels(driver, fetched[0][1:])
    zoom, column, row = map(int, re.match(r"/tile/(\d+)/(\d+)/(\d+)", fetched[0]).groups())
    region = pixels[row * TILE : (row + 1) * TILE, column * TILE : (column + 1) * TILE, 2]
    for band in range(3):
        assert np.array_equal(shown[: region.shape[0], : region.shape[1], band], region)


def test_sixteen_bit_tiles_show_the_documented_mapping_and_values_are_raw(driver, serve):
    ramp = np.add.outer(np.arange(600) * 5, np.arange(900) * 3) % 4000 + 50
    pixels = ramp.astype(np.uint16)
    server = serve(pixels)
    open_page(driver, server.url)
    zoom_to(driver, 2, 300, 300)
    smallest = np.asarray(server.source.levels[-1])
    lo, hi = int(smallest.min()), int(smallest.max())
    region = pixels[TILE : 2 * TILE, TILE : 2 * TILE].astype(np.float64)
    expected = np.clip(np.floor(255 * (region - lo) / (hi - lo) + 0.5), 0, 255)
    shown = tile_pixels(driver, "tile/2/1/1.png")
    assert np.array_equal(shown[:, :, 0], expected) and np.array_equal(shown[:, :, 1], expected)

    # The cursor over the map: the page asks the value endpoint and shows the raw samples.
    from selenium.webdriver.common.action_chains import ActionChains

    map_element = driver.find_element("id", "map")
    ActionChains(driver).move_to_element_with_offset(map_element, 37, -21).perform()
    text = wait(driver, "document.getElementById('value').textContent")
    x, y, value = map(int, re.fullmatch(r"\((\d+), (\d+)\): (\d+)", text).groups())
    assert value == pixels[y, x] and any(f"/value?x={x}&y={y}" in line for line in server.log)
