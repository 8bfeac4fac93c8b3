// The map tab of the results in the real program, after a run on a short simulated flight: the
// overview map with Russian labels and controls and northern Siberia drawn as land, the overlays of
// the result, the tooltip, the ruler against an independent geodesic, the offline maps dialog
// installing a detailed region from files as a user does, the region drawn where it is installed,
// and the notice where none is.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { BIN_DIR, PAGE, Program, freshFolders, installCopy, runFlightThroughScreens } from "./harness.mjs";
import { writeDetailArchive } from "./mapdata.mjs";

const require = createRequire(import.meta.url);
const { Geodesic } = require("../frontend/node_modules/geographiclib-geodesic");
const SCREENSHOTS = process.env.KESTRIVON_SCREENSHOT_DIR ?? join(process.cwd(), "e2e-screenshots");
const testId = (id) => `[data-testid="${id}"]`;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits until the map has drawn everything it asked for.
const IDLE = "__map.once('idle', () => done(true)); __map.triggerRepaint();";
const DETAIL_ROADS = "return __map.queryRenderedFeatures().filter((f) => f.layer.id.startsWith('detail_roads')).length;";
const CENTRAL_HEAD = `return [...document.querySelectorAll('${testId("district")} .district-head')][0].innerText;`;

describe("the results map", () => {
  const folders = freshFolders();
  const install = installCopy(folders);
  let program;
  let positions;
  let marks;
  const regionFile = join(folders.root, "stick", "moscow.pmtiles");
  const mapsDir = join(folders.data, "com.kestrivon.ppk", "maps");

  async function canvasPoint(lon, lat) {
    return program.execute(
      `const p = __map.project([arguments[0], arguments[1]]); const c = __map.getCanvas();
       return { x: p.x, y: p.y, w: c.clientWidth, h: c.clientHeight };`,
      [lon, lat],
    );
  }

  // Moves the real pointer (and clicks, when asked) at a map position.
  async function pointerAt(lon, lat, click = false) {
    const { x, y, w, h } = await canvasPoint(lon, lat);
    const found = await program.request("POST", program.session("/element"), { using: "css selector", value: ".maplibregl-canvas" });
    const element = Object.values(found)[0];
    const origin = { "element-6066-11e4-a52e-4f735466cecf": element };
    const actions = [{ type: "pointerMove", duration: 0, origin, x: Math.round(x - w / 2), y: Math.round(y - h / 2) }];
    if (click) actions.push({ type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 });
    await program.request("POST", program.session("/actions"), { actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions }] });
    await program.request("DELETE", program.session("/actions"));
  }

  const bounds = (list) => [
    [Math.min(...list.map((p) => p.longitude)), Math.min(...list.map((p) => p.latitude))],
    [Math.max(...list.map((p) => p.longitude)), Math.max(...list.map((p) => p.latitude))],
  ];

  async function jump(lon, lat, zoom) {
    await program.executeAsync(`__map.once('moveend', () => { ${IDLE} }); __map.jumpTo({ center: [arguments[0], arguments[1]], zoom: arguments[2] });`, [lon, lat, zoom]);
  }

  before(async () => {
    mkdirSync(SCREENSHOTS, { recursive: true });
    const flightDir = join(folders.root, "flight");
    execFileSync(join(BIN_DIR, "simflight"), ["--out", flightDir, "--duration", "200", "--rate", "5", "--line_length", "200"]);
    // A detailed region "moscow" of the catalogue on a stick, as a user brings it; it covers the
    // simulated flight (55.70 N, 37.50 E) only in its neighbourhood.
    mkdirSync(join(folders.root, "stick"), { recursive: true });
    writeDetailArchive(regionFile, [37.3, 55.6, 37.7, 55.8], folders.root);

    program = await Program.start({ path: install.launcher, folders });
    await program.invoke("eula_accept");
    await program.navigate(PAGE);
    await program.waitFor(`document.querySelector('${testId("file-card-rover-button")}')`);
    const request = await runFlightThroughScreens(program, flightDir);
    const answer = await program.invoke("run_ppk", { request });
    assert.ok(answer.ok, answer.error);
    positions = answer.ok.camera_positions;
    const preview = await program.invoke("parse_mrk", { path: request.mrk_file });
    assert.ok(preview.ok, preview.error);
    marks = preview.ok.marks;

    await program.execute(`document.querySelector('${testId("tab-map")}').click();`);
    await program.waitFor("window.__map && __map.getLayer('ruler_labels') && __map.getSource('ppk')", 30000);
    // The whole map in the window, as a user scrolls to it.
    await program.execute(`document.querySelector('${testId("map-view")}').scrollIntoView({ block: "end" });`);
    await program.executeAsync(IDLE);
  });
  after(async () => {
    await program.stop();
    program.cleanUp();
  });

  it("draws every camera position coloured by its quality, the recorded positions, the shifts, the track and the base", async () => {
    const drawn = await program.execute(`
      const q = (layer) => __map.queryRenderedFeatures({ layers: [layer] });
      const ppk = q('ppk').map((f) => ({ i: f.properties.i, q: f.properties.q, colour: f.layer.paint['circle-color'] }));
      return { ppk, mrk: q('mrk').length, shifts: q('shifts').length, track: q('track').length, bases: q('bases').map((f) => f.properties.kind) };`);
    const byIndex = new Map(drawn.ppk.map((f) => [f.i, f]));
    assert.equal(byIndex.size, positions.length);
    const expected = { Fix: [5, 150, 105], Float: [217, 119, 6], Single: [234, 88, 12] };
    for (const p of positions) {
      const feature = byIndex.get(p.index);
      assert.equal(feature.q, p.fix_quality);
      const rgb = [feature.colour.r, feature.colour.g, feature.colour.b].map((c) => Math.round(c * 255));
      assert.deepEqual(rgb, expected[p.fix_quality] ?? [116, 160, 169], `colour of #${p.index}`);
    }
    const marked = positions.filter((p) => marks.some((m) => m.index === p.index)).length;
    assert.ok(marked > 0);
    assert.ok(drawn.mrk >= marked * 0.9 && drawn.mrk <= marked, `${drawn.mrk} of ${marked} recorded positions drawn`);
    assert.ok(drawn.shifts > 0);
    assert.ok(drawn.track > 0);
    // The base stands two kilometres away, outside the view fitted to the photos.
    const base = await program.executeAsync("__map.getSource('bases').getData().then((d) => done(d.features[0].geometry.coordinates));");
    await jump(base[0], base[1], 15);
    const bases = await program.execute("return __map.queryRenderedFeatures({ layers: ['bases'] }).map((f) => f.properties.kind);");
    assert.deepEqual(bases, ["base_rinex"]);
    await program.execute("__map.fitBounds(arguments[0], { padding: 40, maxZoom: 19, animate: false });", [bounds(positions)]);
    await program.executeAsync(IDLE);
    const legend = await program.execute(`return document.querySelector('${testId("map-legend")}').textContent;`);
    assert.match(legend, /Fix.*Float.*Single.*MRK.*база \(RINEX\)/);
  });

  it("shows the tooltip of the photo under the pointer", async () => {
    const p = positions[Math.floor(positions.length / 2)];
    await pointerAt(p.longitude, p.latitude);
    await program.waitFor(`document.querySelector('${testId("map-tooltip")}')`);
    const tooltip = await program.execute(`return document.querySelector('${testId("map-tooltip")}').innerText;`);
    assert.match(tooltip, new RegExp(`^#${p.index} `));
    assert.match(tooltip, /уточнённый центр/);
    assert.match(tooltip, new RegExp(`B ${p.latitude.toFixed(8)}° · L ${p.longitude.toFixed(8)}°`));
    assert.match(tooltip, new RegExp(`H ${p.height.toFixed(3)} м \\(эллипсоид WGS 84\\)`));
    assert.match(tooltip, /от навигационного: dN [+-]?\d+\.\d{3}/);
  });

  it("hides the photos the quality filter leaves out, without loading the overlays anew, and shows them again", async () => {
    const empty = ["Float", "Single", "None"].find((q) => !positions.some((p) => p.fix_quality === q));
    assert.ok(empty, "the flight has a quality without photos");
    const p = positions[Math.floor(positions.length / 3)];
    const choose = (value) =>
      program.executeAsync(
        `const reloads = [];
         const loaded = (e) => { if (['ppk', 'track', 'mrk', 'shifts'].includes(e.sourceId) && e.isSourceLoaded) reloads.push(e.sourceId); };
         __map.on('sourcedata', loaded);
         const select = document.querySelector('${testId("quality-filter")}');
         select.value = arguments[0];
         select.dispatchEvent(new Event('change', { bubbles: true }));
         __map.once('idle', () => { __map.off('sourcedata', loaded); done(reloads); });
         __map.triggerRepaint();`,
        [value],
      );
    const tooltipAt = async (position) => {
      await pointerAt(position.longitude + 2e-5, position.latitude);
      await pointerAt(position.longitude, position.latitude);
      await sleep(300);
      return program.execute(`return document.querySelector('${testId("map-tooltip")}')?.innerText ?? null;`);
    };

    assert.deepEqual(await choose(empty), []);
    const hidden = await program.execute("return __map.queryRenderedFeatures({ layers: ['ppk', 'mrk'] }).map((f) => f.state.hidden === true);");
    assert.ok(hidden.length > 0 && hidden.every(Boolean), "every drawn photo is hidden");
    assert.equal(await tooltipAt(p), null);
    await program.screenshot(join(SCREENSHOTS, `map-filter-${empty}.png`));

    assert.deepEqual(await choose("all"), []);
    assert.match(await tooltipAt(p), new RegExp(`^#${p.index} .*уточнённый центр`));
  });

  it("measures between two photos what an independent geodesic computes", async () => {
    const a = positions[1];
    const b = positions[positions.length - 2];
    await program.execute(`document.querySelector('${testId("ruler-button")}').click();`);
    await pointerAt(a.longitude, a.latitude, true);
    await pointerAt(b.longitude, b.latitude, true);
    await program.waitFor(`document.querySelector('${testId("ruler-table")}')`);
    const cells = await program.execute(`return [...document.querySelectorAll('${testId("ruler-table")} tbody td')].map((td) => td.textContent);`);
    assert.equal(cells[0], `#${a.index} → #${b.index}`);
    const reference = Geodesic.WGS84.Inverse(a.latitude, a.longitude, b.latitude, b.longitude).s12;
    const expectedText = reference >= 1000 ? `${(reference / 1000).toFixed(3)} км` : `${reference.toFixed(3)} м`;
    assert.equal(cells[1], expectedText);
    assert.equal(cells[2], `${b.height - a.height > 0 ? "+" : ""}${(b.height - a.height).toFixed(3)} м`);
    await program.executeAsync(IDLE);
    const label = await program.execute("return __map.queryRenderedFeatures({ layers: ['ruler_labels'] }).map((f) => f.properties.label)[0];");
    assert.equal(label, expectedText);
    await program.screenshot(join(SCREENSHOTS, "map-ruler.png"));
    await program.request("POST", program.session("/actions"), {
      actions: [{ type: "key", id: "keyboard", actions: [{ type: "keyDown", value: "\uE00C" }, { type: "keyUp", value: "\uE00C" }] }],
    });
    await program.waitFor(`!document.querySelector('${testId("ruler-panel")}')`);
  });

  it("shows the overview map with Russian labels at zoom 4, and a screenshot at zoom 15", async () => {
    await jump(37.6, 55.75, 4);
    await program.screenshot(join(SCREENSHOTS, "map-zoom4.png"));
    const labels = await program.execute(
      "return __map.queryRenderedFeatures({ layers: ['places_locality', 'places_country'] }).map((f) => f.properties['name:ru'] ?? f.properties.name);",
    );
    assert.ok(labels.includes("Москва"), labels.join(", "));
    assert.ok(labels.filter((l) => /^[А-Яа-яЁё\s-]+$/.test(l)).length >= 10, labels.join(", "));
    // The glyphs of Cyrillic labels come from the program's own assets.
    const glyphs = await program.executeAsync(
      "fetch(location.protocol + '//' + location.host + '/map/fonts/Noto%20Sans%20Regular/1024-1279.pbf').then(async (r) => done([r.status, r.headers.get('content-type'), (await r.arrayBuffer()).byteLength]), (e) => done(String(e)));",
    );
    assert.equal(glyphs[0], 200);
    assert.equal(glyphs[1], "application/x-protobuf");
    assert.ok(glyphs[2] > 10000);
    const p = positions[0];
    await jump(p.longitude, p.latitude, 15);
    await program.screenshot(join(SCREENSHOTS, "map-zoom15.png"));
  });

  it("draws northern Siberia as land at zooms 2, 4, 5 and 7, with the zoom buttons and the scale in Russian", async () => {
    const views = [
      { zoom: 2, lon: 100, lat: 66, name: "northern Siberia" },
      { zoom: 4, lon: 88, lat: 68, name: "Yamal to Taymyr" },
      { zoom: 5, lon: 130, lat: 66.5, name: "central Yakutia" },
      { zoom: 7, lon: 88.2, lat: 69.35, name: "Norilsk" },
    ];
    for (const { zoom, lon, lat, name } of views) {
      await jump(lon, lat, zoom);
      await program.screenshot(join(SCREENSHOTS, `map-siberia-zoom${zoom}.png`));
      // What the map draws at the centre of the view: the overview's land, not its sea.
      const drawn = await program.execute("return __map.queryRenderedFeatures(__map.project(__map.getCenter())).map((f) => f.layer.id);");
      assert.ok(drawn.includes("earth") && !drawn.includes("water"), `${name} at zoom ${zoom}: ${drawn.join(", ")}`);
    }
    const titles = await program.execute(
      "return ['.maplibregl-ctrl-zoom-in', '.maplibregl-ctrl-zoom-out'].map((s) => document.querySelector(s).title);",
    );
    assert.deepEqual(titles, ["Приблизить", "Отдалить"]);
    assert.match(await program.execute("return document.querySelector('.maplibregl-ctrl-scale').textContent;"), /^\d+\s(км|м)$/);
  });

  it("installs the region from files through the offline maps dialog, and marks it installed there", async () => {
    // Before: no detail over the flight, and the notice says so.
    await jump(37.5, 55.7, 12);
    assert.equal(await program.execute(DETAIL_ROADS), 0);
    await program.waitFor(`document.querySelector('${testId("coverage-notice")}')`);

    await program.execute(`document.querySelector('${testId("offline-maps-button")}').click();`);
    await program.waitFor(`document.querySelector('${testId("maps-dialog")}')`);
    assert.match(await program.execute(CENTRAL_HEAD), /^▸ Центральный федеральный округ\s+17\s*$/);
    assert.equal(await program.execute(`return document.querySelector('${testId("region-moscow")}');`), null);

    await program.invoke("plugin:dialog|automation_answers", { answers: [[regionFile]] });
    await program.execute(`document.querySelector('${testId("maps-install-files")}').click();`);
    await program.waitFor(`document.querySelector('${testId("region-moscow")}')`, 30000);
    assert.match(await program.execute(`return document.querySelector('${testId("region-moscow")}').innerText;`), /✓[\s\S]*Удалить/);
    assert.match(await program.execute(CENTRAL_HEAD), /^▾ Центральный федеральный округ\s+установлено 1 из 17\s*$/);
    assert.equal(await program.execute(`return document.querySelector('${testId("maps-error")}');`), null);
    await program.waitFor(`!document.querySelector('${testId("maps-install-files")}').disabled`);
    assert.ok(readFileSync(join(mapsDir, "moscow.pmtiles")).equals(readFileSync(regionFile)), "the archive is copied whole into the maps folder");
    await program.execute(`document.querySelector('${testId("maps-dialog-close")}').click();`);
    await program.waitFor(`!document.querySelector('${testId("maps-dialog")}')`);
  });

  it("draws the installed region's tiles there, and the coverage notice only at zoom 9 or more outside it", async () => {
    await jump(37.5, 55.7, 12);
    const detail = await program.execute(DETAIL_ROADS);
    assert.ok(detail > 0, "the detail roads are drawn");
    assert.equal(await program.execute(`return document.querySelector('${testId("coverage-notice")}') === null;`), true);
    await jump(83.0, 55.0, 10);
    await program.waitFor(`document.querySelector('${testId("coverage-notice")}')`);
    assert.match(await program.execute(`return document.querySelector('${testId("coverage-notice")}').textContent;`), /Подробной карты этого района нет\./);
    await jump(83.0, 55.0, 8.9);
    await program.waitFor(`document.querySelector('${testId("coverage-notice")}') === null`);
  });

  it("lists the 86 regions by district in the offline maps dialog, the installed one marked, and searches", async () => {
    await program.execute(`document.querySelector('${testId("offline-maps-button")}').click();`);
    await program.waitFor(`document.querySelector('${testId("maps-dialog")}')`);
    const groups = await program.execute(`return [...document.querySelectorAll('${testId("district")} .district-head')].map((h) => h.innerText);`);
    assert.equal(groups.length, 8);
    assert.match(groups[0], /Центральный федеральный округ/);
    assert.match(groups[7], /Дальневосточный федеральный округ/);
    const total = groups.reduce((sum, g) => sum + Number(g.match(/(\d+)\s*$/)[1]), 0);
    assert.equal(total, 86);
    assert.match(groups[0], /▾ Центральный федеральный округ\s+установлено 1 из 17/);
    assert.match(await program.execute(`return document.querySelector('${testId("region-moscow")}').innerText;`), /✓[\s\S]*Удалить/);
    await program.screenshot(join(SCREENSHOTS, "maps-dialog.png"));

    const search = async (value) => {
      await program.execute(
        `const input = document.querySelector('${testId("maps-search")}');
         Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, arguments[0]);
         input.dispatchEvent(new Event('input', { bubbles: true }));`,
        [value],
      );
      await sleep(100);
    };
    await search("ЯКУТ");
    const found = await program.execute(`return [...document.querySelectorAll('.region-row')].map((r) => r.dataset.testid);`);
    assert.deepEqual(found, ["region-yakutia"]);
    await search("нет такого субъекта");
    assert.equal(await program.execute(`return document.querySelector('${testId("maps-empty")}').textContent;`), "Ничего не найдено.");
    await program.execute(`document.querySelector('${testId("maps-dialog-close")}').click();`);
    await program.waitFor(`!document.querySelector('${testId("maps-dialog")}')`);
  });
});
