// The results map of a flight with about 10,000 photos in the real program (simulated flight, real
// run): how long the overlays take to be drawn anew after a change of the quality filter, that a
// change showing the same positions only refits the view (no feature state, no overlay loaded anew),
// and how many frames per second the map draws while it is panned with and without the overlays, on
// this machine's software renderer.
// The clocks run in the page. Usage: node bench/map/map.mjs [photos]   (see run.sh)
import { execFileSync } from "node:child_process";
import { cpus, loadavg } from "node:os";
import { join } from "node:path";
import { BIN_DIR, PAGE, Program, freshFolders, installCopy, runFlightThroughScreens } from "../../e2e/harness.mjs";

const photos = Number(process.argv[2] ?? 10000);
const PHOTO_INTERVAL = 0.2; // s: one photo per epoch at 5 Hz
// Photos are taken on the survey lines only: turns, climb, descent and the time on the ground come on
// top (about 0.6 of the photo time on this pattern).
const duration = Math.ceil(photos * PHOTO_INTERVAL * 1.6 + 200);

const folders = freshFolders();
const install = installCopy(folders);
const flightDir = join(folders.root, "flight");
execFileSync(join(BIN_DIR, "simflight"), ["--out", flightDir, "--duration", String(duration), "--rate", "5", "--photo_interval", String(PHOTO_INTERVAL), "--systems", "GR"]);

const testId = (id) => `[data-testid="${id}"]`;
const program = await Program.start({ path: install.launcher, folders });
const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];

// From the filter change until the map is idle again (every overlay drawn, every source loaded,
// nothing left to draw), with the first frame drawn after the change on the way. A change after which
// the map draws no frame at all within half a second (nor loads anything) did no work.
const MEASURE_FILTER = `
  const [value] = arguments;
  const select = document.querySelector('${testId("quality-filter")}');
  const overlays = new Set(['ppk', 'track', 'mrk', 'shifts']);
  let frames = 0;
  let firstFrame = null;
  let reloads = 0;
  // Where the time goes: the feature states the view sets.
  let stateCalls = 0;
  let stateTime = 0;
  const setFeatureState = __map.setFeatureState;
  __map.setFeatureState = function (...args) {
    const t = performance.now();
    try { return setFeatureState.apply(this, args); } finally { stateTime += performance.now() - t; stateCalls += 1; }
  };

  const frame = () => { frames += 1; if (firstFrame === null) firstFrame = performance.now() - start; };
  const loaded = (e) => { if (overlays.has(e.sourceId) && e.isSourceLoaded) reloads += 1; };
  const finish = (idle) => {
    __map.setFeatureState = setFeatureState;
    __map.off('render', frame);
    __map.off('sourcedata', loaded);
    __map.off('idle', onIdle);
    done({ idle, firstFrame, frames, reloads, stateCalls, stateTime });
  };
  const onIdle = () => finish(performance.now() - start);
  __map.on('render', frame);
  __map.on('sourcedata', loaded);
  __map.on('idle', onIdle);
  const start = performance.now();
  select.value = value;
  select.dispatchEvent(new Event('change', { bubbles: true }));
  setTimeout(() => { if (frames === 0 && reloads === 0) finish(null); }, 500);`;

// One frame drawn with nothing changed, for comparison: from the request to the frame's end.
const MEASURE_REDRAW = `
  const start = performance.now();
  __map.once('render', () => done(performance.now() - start));
  __map.triggerRepaint();`;

// Pans by a few pixels every frame for three seconds and counts the frames the map drew.
const MEASURE_PAN = `
  let frames = 0;
  const count = () => { frames += 1; };
  __map.on('render', count);
  const start = performance.now();
  let step = 0;
  const pan = () => {
    const elapsed = performance.now() - start;
    if (elapsed >= 3000) {
      __map.off('render', count);
      return done({ fps: frames / (elapsed / 1000), frames });
    }
    step += 1;
    __map.panBy([Math.sin(step / 30) * 8, 4], { animate: false });
    requestAnimationFrame(pan);
  };
  requestAnimationFrame(pan);`;

try {
  await program.invoke("eula_accept");
  await program.navigate(PAGE);
  await program.waitFor(`document.querySelector('${testId("file-card-rover-button")}')`);
  await runFlightThroughScreens(program, flightDir, 900000);
  const total = Number((await program.execute(`return document.querySelector('${testId("shown-count")}').textContent;`)).split(" из ")[1]);
  await program.execute(`document.querySelector('${testId("tab-map")}').click();`);
  await program.waitFor("window.__map && __map.getLayer('ppk') && __map.querySourceFeatures('ppk').length > 0 && __map.loaded()", 120000);
  await program.executeAsync("__map.once('idle', () => done(true)); __map.triggerRepaint();");

  const options = await program.execute(`return [...document.querySelector('${testId("quality-filter")}').options].map((o) => [o.value, o.text]);`);
  const values = options.map(([value]) => value);
  // Each change with what it shows: "same" when the filter shows the positions shown before it.
  const shownCount = (value) => Number(options.find(([v]) => v === value)[1].match(/\((\d+)\)$/)[1]);
  const filters = [];
  let previous = "all";
  for (let round = 0; round < 5; round += 1) {
    for (const value of ["Fix", "all", "Float", "all"].filter((v) => values.includes(v))) {
      const same = shownCount(value) === shownCount(previous) && (shownCount(value) === total || shownCount(value) === 0);
      filters.push({ value, same, ...(await program.executeAsync(MEASURE_FILTER, [value])) });
      previous = value;
    }
  }
  const redraws = [];
  for (let round = 0; round < 10; round += 1) redraws.push(await program.executeAsync(MEASURE_REDRAW));
  const chips = await program.execute(`return [...document.querySelectorAll('.layer-chip')].map((c) => c.dataset.testid);`);
  const pan = async (label) => {
    const pans = [];
    for (let round = 0; round < 3; round += 1) pans.push(await program.executeAsync(MEASURE_PAN));
    return { label, pans };
  };
  const panning = [await pan("with the overlays")];
  for (const chip of chips) await program.execute(`document.querySelector('${testId(chip)}').click();`);
  await program.executeAsync("__map.once('idle', () => done(true)); __map.triggerRepaint();");
  panning.push(await pan("without the overlays (their switches off)"));
  const size = await program.execute("const c = __map.getCanvas(); return [c.width, c.height];");

  const spread = (values) =>
    values.length === 0 ? "none" : `min ${Math.min(...values).toFixed(1)}  median ${median(values).toFixed(1)}  max ${Math.max(...values).toFixed(1)} ms (${values.length} changes)`;
  const [load1, load5] = loadavg();
  console.log(`results map of ${total} camera positions in the real program (map ${size[0]}×${size[1]} px, software renderer; load average ${load1.toFixed(1)} / ${load5.toFixed(1)} (1 / 5 min) on ${cpus().length} cores):`);
  const changed = filters.filter((f) => !f.same);
  const same = filters.filter((f) => f.same);
  console.log(`filter change that shows other positions → all overlays drawn, map idle: ${spread(changed.filter((f) => f.idle !== null).map((f) => f.idle))}  (goal: median ≤ 200 ms)`);
  console.log(`  first frame after the change                                   ${spread(changed.filter((f) => f.firstFrame !== null).map((f) => f.firstFrame))}`);
  console.log(`  setting the feature states (calls per change: ${changed.map((f) => f.stateCalls).join(", ")})   ${spread(changed.map((f) => f.stateTime))}`);
  console.log(`  overlay sources loaded anew per change: ${changed.map((f) => f.reloads).join(", ")}`);
  console.log(`one frame drawn with nothing changed, for comparison: ${spread(redraws).replace("changes", "frames")}`);
  console.log(`filter change that shows the same positions: ${same.length} changes, feature states set ${same.map((f) => f.stateCalls).join(", ")}, frames drawn ${same.map((f) => f.frames).join(", ")}, overlay sources loaded anew ${same.map((f) => f.reloads).join(", ")} (goal: no states, no loads; the refit alone draws)`);
  for (const { label, pans } of panning) console.log(`panning ${label}: ${pans.map((p) => p.fps.toFixed(1)).join(", ")} frames per second over 3 s each`);
  if (process.env.KESTRIVON_BENCH_VERBOSE) console.log(JSON.stringify({ filters, panning }));
} finally {
  await program.stop();
  program.cleanUp();
}
