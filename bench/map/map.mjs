// The results map of a flight with about 10,000 photos in the real program (simulated flight, real
// run): how long the overlays take to be drawn anew after a change of the quality filter, and how many
// frames per second the map draws while it is panned, on this machine's software renderer.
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

// From the filter change until the frame that draws the new positions (the ppk source loaded), and
// until the map is idle again (every source loaded, nothing left to draw).
const MEASURE_FILTER = `
  const [value] = arguments;
  const select = document.querySelector('${testId("quality-filter")}');
  const start = performance.now();
  let drawn = null;
  const loaded = (e) => {
    if (e.sourceId !== 'ppk' || !__map.isSourceLoaded('ppk')) return;
    __map.off('sourcedata', loaded);
    __map.once('render', () => { drawn = performance.now() - start; });
  };
  __map.on('sourcedata', loaded);
  __map.once('idle', () => done({ drawn: drawn ?? performance.now() - start, idle: performance.now() - start }));
  select.value = value;
  select.dispatchEvent(new Event('change', { bubbles: true }));`;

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
  await program.waitFor("window.__map && __map.getLayer('ppk')", 60000);
  await program.executeAsync("__map.once('idle', () => done(true)); __map.triggerRepaint();");

  const options = await program.execute(`return [...document.querySelector('${testId("quality-filter")}').options].map((o) => o.value);`);
  const filters = [];
  for (let round = 0; round < 5; round += 1) {
    for (const value of ["Fix", "all", "Float", "all"].filter((v) => options.includes(v))) {
      filters.push({ value, ...(await program.executeAsync(MEASURE_FILTER, [value])) });
    }
  }
  const pans = [];
  for (let round = 0; round < 3; round += 1) pans.push(await program.executeAsync(MEASURE_PAN));
  const size = await program.execute("const c = __map.getCanvas(); return [c.width, c.height];");

  console.log(`results map of ${total} camera positions in the real program (map ${size[0]}×${size[1]} px, software renderer; load average ${loadavg()[0].toFixed(1)} on ${cpus().length} cores):`);
  for (const key of ["drawn", "idle"]) {
    const times = filters.map((f) => f[key]);
    console.log(`filter change → overlays ${key}: median ${median(times).toFixed(1)} ms, max ${Math.max(...times).toFixed(1)} ms (${times.length} changes; goal ≤ 200 ms)`);
  }
  console.log(`panning: ${pans.map((p) => p.fps.toFixed(1)).join(", ")} frames per second over 3 s each (goal ≥ 30)`);
  if (process.env.KESTRIVON_BENCH_VERBOSE) console.log(JSON.stringify({ filters, pans }));
} finally {
  await program.stop();
  program.cleanUp();
}
