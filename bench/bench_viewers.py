"""The two viewers on a 40,000 x 40,000 RGB image with overview levels.

- napari: a fresh process with the viewer already up (under Xvfb) opens the file through
  the qorv plugin and draws it whole (``viewer.screenshot()`` renders the canvas, which
  makes napari pick a level and read it): seconds from open to first draw, and the growth
  of resident memory over that span (VmHWM after, reset before, minus VmRSS before). Once
  as the viewer's first layer, which also pays napari's own imports for its first layer,
  and once after a small layer was added and removed.
- ``qorv view``: the command serves the file, headless chromium loads the page; the
  Performance API times the first screen (navigation start to the moment all its tiles
  had arrived, Leaflet's ``load`` event) and each zoom step in from there to the full
  resolution (from the zoom call to its tiles' arrival), with the tiles each fetched.

    python bench/bench_viewers.py                 # builds /tmp/view40k.qor2 once (minutes)
    python bench/bench_viewers.py --side 8000 --file /tmp/view8k.qor2   # a quick look

The file is written by ``qorv.Writer`` with ``levels="auto"`` from tiles of real
photographs (bench_big_image.py's synthetic image) and kept for later runs. Needs the
dev requirements and `make setup`'s chromium, chromedriver and Xvfb.
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

from viewers import chromium, wait, xvfb  # noqa: E402

_NAPARI = r"""
import json, sys, time
import napari, npe2
from importlib import resources

def memory(field):
    with open("/proc/self/status") as lines:
        return next(int(line.split()[1]) * 1024 for line in lines if line.startswith(field + ":"))

manager = npe2.PluginManager.instance()
if "qorv" not in manager._manifests:
    manager.register(npe2.PluginManifest.from_file(resources.files("qorv") / "napari.yaml"))
viewer = napari.Viewer(show=False)
viewer.window._qt_window.resize(1024, 768)
viewer.screenshot(canvas_only=True)  # the empty canvas drawn once: GL state outside the figure
if sys.argv[2] == "warm":  # napari's own first-layer imports (scipy.ndimage, pint) paid before
    import numpy
    viewer.layers.remove(viewer.add_image(numpy.zeros((8, 8), numpy.uint8)))
with open("/proc/self/clear_refs", "w") as clear:
    clear.write("5")
before = memory("VmRSS")
start = time.perf_counter()
(layer,) = viewer.open(sys.argv[1], plugin="qorv")
viewer.screenshot(canvas_only=True)
seconds = time.perf_counter() - start
growth = memory("VmHWM") - before
print(json.dumps({"seconds": seconds, "growth": growth, "level": int(layer.data_level),
                  "levels": len(layer.data), "shown": list(layer._slice.image.raw.shape)}))
viewer.close()
"""


def build(path: str, side: int) -> None:
    import bench_big_image

    print(f"writing {path} ({side} x {side} RGB with levels) ...", flush=True)
    built = bench_big_image.measure_build_levels(argparse.Namespace(path=path, side=side, bits=8, preset="Fast"))
    print(f"  {built['seconds']:.0f} s")


def napari_figures(path: str, warm: bool) -> dict:
    with xvfb() as display:
        if display is None:
            raise SystemExit("Xvfb is not installed (make setup)")
        environment = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb", PYTHONWARNINGS="ignore")
        command = [sys.executable, "-c", _NAPARI, path, "warm" if warm else "cold"]
        finished = subprocess.run(command, env=environment, capture_output=True, text=True, timeout=600)
    if finished.returncode:
        raise SystemExit(finished.stderr[-3000:])
    return json.loads(finished.stdout.splitlines()[-1])


def view_figures(path: str, width: int, height: int) -> dict:
    server = subprocess.Popen([sys.executable, "-m", "qorv", "view", path, "--no-browser"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    driver = chromium(width, height)
    if driver is None:
        server.kill()
        raise SystemExit("Selenium, chromium or chromedriver is not installed (make setup)")
    try:
        url = server.stdout.readline().strip()
        driver.get(url)
        wait(driver, "window.qorvView && qorvView.loaded.length > 0")
        first = driver.execute_script(
            "return {ms: qorvView.loaded[0], zoom: qorvView.map.getZoom(), top: qorvView.info.top,"
            " tiles: performance.getEntriesByType('resource').filter(e => e.name.includes('/tile/')).length}"
        )
        steps = []
        for zoom in range(first["zoom"] + 1, first["top"] + 1):
            steps.append(driver.execute_async_script(
                """const [zoom, done] = arguments, view = qorvView, count = view.loaded.length;
                const before = performance.getEntriesByType('resource').length;
                const start = performance.now();
                view.map.setZoom(zoom, {animate: false});
                const check = () => {
                    if (view.loaded.length > count) {
                        const tiles = performance.getEntriesByType('resource').slice(before)
                            .filter(e => e.name.includes('/tile/'));
                        done({zoom: zoom, ms: view.loaded[count] - start, tiles: tiles.length,
                              levels: [...new Set(tiles.map(e => e.name.split('/tile/')[1].split('/')[0]))]});
                    } else setTimeout(check, 2);
                };
                check();""",
                zoom,
            ))
        return {"first": first, "steps": steps}
    finally:
        driver.quit()
        server.send_signal(signal.SIGINT)
        server.wait(timeout=30)
        server.stdout.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--file", default="/tmp/view40k.qor2")
    parser.add_argument("--side", type=int, default=40000, help="side of the image written when --file is missing")
    parser.add_argument("--window", default="1280x800", help="browser window, WIDTHxHEIGHT")
    args = parser.parse_args()
    if not os.path.exists(args.file):
        build(args.file, args.side)
    import qorv

    levels = qorv.info(args.file).levels
    print(f"{args.file}: {os.path.getsize(args.file) / 1e9:.2f} GB, {len(levels)} levels, "
          f"{levels[0].width} x {levels[0].height} down to {levels[-1].width} x {levels[-1].height}")

    for warm, when in ((False, "first layer of a new viewer"), (True, "after napari's first-layer imports")):
        napari = napari_figures(args.file, warm)
        print(f"napari open + first draw, {when}: {napari['seconds']:.2f} s, resident memory growth "
              f"{napari['growth'] / 1e6:.0f} MB (level {napari['level']} of {napari['levels']}, "
              f"{napari['shown'][1]} x {napari['shown'][0]} read)")

    width, height = map(int, args.window.split("x"))
    view = view_figures(args.file, width, height)
    first = view["first"]
    print(f"qorv view first screen ({width} x {height}): {first['ms']:.0f} ms from navigation start, "
          f"zoom {first['zoom']}, {first['tiles']} tiles")
    for step in view["steps"]:
        print(f"  zoom step to {step['zoom']}: {step['ms']:.0f} ms, {step['tiles']} tiles, "
              f"zoom{'s' if len(step['levels']) > 1 else ''} {', '.join(step['levels'])}")
    slowest = max((step["ms"] for step in view["steps"]), default=0.0)
    print(f"slowest zoom step {slowest:.0f} ms")


if __name__ == "__main__":
    main()
