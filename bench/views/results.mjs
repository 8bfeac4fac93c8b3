// Time to show the results of a 10,000-photo flight and to sort them by height, measured in WebKitGTK
// (the engine of the program) through WebKitWebDriver and its MiniBrowser, with the stand-in core of
// mock-core.js answering the commands. The clock runs in the page: from the moment the core's answer
// is handed back until the frame after the new table was committed.
// Usage: node bench/views/results.mjs [photos] [runs]   (inside dbus-run-session and xvfb-run; see run.sh)
import { Program } from "../../e2e/harness.mjs";
import { serve } from "./browser.mjs";
import { timeSorts } from "./sort.mjs";

const photos = Number(process.argv[2] ?? 10000);
const runs = Number(process.argv[3] ?? 5);
const MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

const server = await serve();
const page = `http://127.0.0.1:${server.address().port}/index.html?photos=${photos}&step=1`;

// The results appear when the run's answer is applied; the time ends after the next frame is painted.
const MEASURE_RESULTS = `
  const observer = new MutationObserver(() => {
    if (!document.querySelector('[data-testid=positions-table]')) return;
    observer.disconnect();
    const committed = performance.now() - window.__mockRunAnswered;
    requestAnimationFrame(() => setTimeout(() => done({ committed, painted: performance.now() - window.__mockRunAnswered }), 0));
  });
  observer.observe(document.body, { childList: true, subtree: true });
  document.querySelector('[data-testid=run-button]').click();`;

const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];
const render = [];
const sort = [];
for (let run = 0; run < runs; run += 1) {
  const program = await Program.start({ path: MINIBROWSER, navigate: false });
  try {
    await program.navigate(page);
    await program.waitFor("document.querySelector('[data-testid=import-panel]')");
    for (const card of ["rover", "base", "nav", "mrk"]) await program.click(`[data-testid=file-card-${card}-button]`);
    await program.waitFor("document.querySelector('[data-testid=mrk-preview]')");
    await program.click("[data-testid=continue-button]");
    await program.waitFor("document.querySelector('[data-testid=run-button]')");
    render.push(await program.executeAsync(MEASURE_RESULTS));
    sort.push(...(await timeSorts(program)));
  } finally {
    await program.stop();
    program.cleanUp();
  }
}
server.close();

const report = (name, timings) =>
  console.log(
    `${name}: committed median ${median(timings.map((t) => t.committed)).toFixed(1)} ms, ` +
      `painted median ${median(timings.map((t) => t.painted)).toFixed(1)} ms, ` +
      `max ${Math.max(...timings.map((t) => t.painted)).toFixed(1)} ms (${timings.length} samples)`,
  );
console.log(`results of ${photos} photos in WebKitGTK (MiniBrowser):`);
report("show the results view", render);
report("sort by height", sort);
if (process.env.KESTRIVON_BENCH_VERBOSE) console.log(JSON.stringify({ render, sort }));
