// The pan-and-zoom page of `qorv view`: Leaflet over the server's tiles, the samples
// under the cursor from its value endpoint. Zoom `top` is the full-resolution image.
"use strict";

(async function () {
  const info = await (await fetch("info.json")).json();
  const top = info.top;
  const map = L.map("map", {
    crs: L.CRS.Simple, minZoom: 0, maxZoom: top + 3, zoomSnap: 1,
    attributionControl: false,
  });
  const bounds = L.latLngBounds(map.unproject([0, info.height], top), map.unproject([info.width, 0], top));
  map.setMaxBounds(bounds.pad(0.5));

  // What the page shows, for scripts that drive it (the tests, the benchmark).
  // loaded: the times (performance.now()) at which the shown tiles had all arrived.
  const state = window.qorvView = { map: map, info: info, layer: null, ready: false, loaded: [] };
  let layer = null;
  function show(view) {
    const query = view.startsWith("channel ") ? "?c=" + view.slice(8) : "";
    if (layer) map.removeLayer(layer);
    layer = L.tileLayer("tile/{z}/{x}/{y}.png" + query, {
      tileSize: info.tile, maxNativeZoom: top, minZoom: 0, maxZoom: top + 3,
      bounds: bounds, noWrap: true, keepBuffer: 1,
    }).addTo(map);
    layer.on("load", () => state.loaded.push(performance.now()));
    state.layer = layer;
  }

  const select = document.getElementById("view");
  if (info.views.length > 1) {
    for (const view of info.views) select.add(new Option(view, view));
    select.hidden = false;
    select.addEventListener("change", () => show(select.value));
  }
  show(info.views.length ? info.views[0] : "");
  map.fitBounds(bounds);

  const levels = info.levels.length;
  document.getElementById("title").textContent =
    `${info.width} x ${info.height} x ${info.channels} ${info.dtype}, ${levels} level${levels > 1 ? "s" : ""}` +
    (info.window ? `, window ${info.window[0]}..${info.window[1]}` : "");

  // Raw samples under the cursor, one request at a time, the latest position winning.
  const valueText = document.getElementById("value");
  let wanted = null, busy = false;
  async function fetchValue() {
    if (busy || wanted === null) return;
    const [x, y] = wanted;
    wanted = null;
    busy = true;
    try {
      const answer = await fetch(`value?x=${x}&y=${y}`);
      const body = await answer.json();
      valueText.textContent = answer.ok ? `(${x}, ${y}): ${body.value.join(", ")}` : "";
    } finally {
      busy = false;
      fetchValue();
    }
  }
  map.on("mousemove", (event) => {
    const point = map.project(event.latlng, top);
    const x = Math.floor(point.x), y = Math.floor(point.y);
    if (x < 0 || y < 0 || x >= info.width || y >= info.height) { valueText.textContent = ""; return; }
    wanted = [x, y];
    fetchValue();
  });

  state.ready = true;
})();
