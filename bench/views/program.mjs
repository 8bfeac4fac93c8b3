// The results view of a 10,000-photo flight, timed in the program itself: a real run of a simulated
// flight (RTKLIB and all) in `kestrivon-ppk --automation`, the files chosen through the dialog-answer
// queue. The clock starts when the run's final progress event reaches the page, and the time to show
// ends after the frame that follows the results table's commit. Where the time goes is reported as
// well: the answer's arrival (its JSON text handed to the page), JSON.parse of it, React's commit and
// the paint. Then sorting by height, four clicks per run.
// Usage: node bench/views/program.mjs [runs]   (inside dbus-run-session and xvfb-run; see run.sh;
//        KESTRIVON_BIN_DIR: the build's bin folder)
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { BIN_DIR, PAGE, Program, freshFolders, installCopy } from "../../e2e/harness.mjs";
import { timeSorts } from "./sort.mjs";

const runs = Number(process.argv[2] ?? 5);
const testId = (id) => `[data-testid="${id}"]`;

// 930 s at 1 Hz with a photo every 53 ms on the survey lines: about 10,000 photos.
function simulateFlight(dir) {
  const summary = execFileSync(
    join(BIN_DIR, "simflight"),
    ["--out", dir, "--duration", "930", "--rate", "1", "--photo_interval", "0.053", "--systems", "GREC"],
    { encoding: "utf8" },
  );
  return {
    summary: summary.trim(),
    rover: join(dir, "rover.obs"),
    base: join(dir, "base.obs"),
    nav: join(dir, "nav.rnx"),
    mrk: join(dir, "Timestamp.MRK"),
  };
}

// Installed before the run starts: notes the final progress event, the arrival and parse of the large
// answer (the bridge parses the JSON text it receives), the table's commit and the next paint.
const WATCH_RUN = `
  const marks = (window.__marks = {});
  const parse = JSON.parse;
  JSON.parse = function (text, reviver) {
    if (typeof text !== "string" || text.length < 100000) return parse.call(JSON, text, reviver);
    marks.arrived = performance.now();
    marks.bytes = text.length;
    const value = parse.call(JSON, text, reviver);
    marks.parsed = performance.now();
    return value;
  };
  window.kestrivon.listen("ppk:progress", (p) => { if (p.percent === 100) marks.final = performance.now(); });
  const observer = new MutationObserver(() => {
    if (!document.querySelector('${testId("positions-table")}')) return;
    observer.disconnect();
    marks.committed = performance.now();
    requestAnimationFrame(() => setTimeout(() => { marks.painted = performance.now(); }, 0));
  });
  observer.observe(document.body, { childList: true, subtree: true });
  document.querySelector('${testId("run-button")}').click();`;

const median = (values) => {
  const v = values.slice().sort((a, b) => a - b);
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};
const spread = (values) =>
  `min ${Math.min(...values).toFixed(1)}  median ${median(values).toFixed(1)}  max ${Math.max(...values).toFixed(1)} ms`;

const flightFolders = freshFolders();
const flight = simulateFlight(join(flightFolders.root, "flight"));
console.log(flight.summary);

const shows = [];
const sorts = [];
let photos = 0;
try {
  for (let run = 0; run < runs; run += 1) {
    const folders = freshFolders();
    const install = installCopy(folders);
    const program = await Program.start({ path: install.launcher, folders });
    try {
      await program.invoke("eula_accept");
      await program.navigate(PAGE);
      await program.waitFor(`document.querySelector('${testId("file-card-rover-button")}')`);
      await program.invoke("plugin:dialog|automation_answers", { answers: [flight.rover, flight.base, [flight.nav], flight.mrk] });
      for (const card of ["rover", "base", "nav", "mrk"]) {
        await program.click(testId(`file-card-${card}-button`));
        await program.waitFor(`document.querySelector('${testId(`file-card-${card}`)}').dataset.status === 'loaded'`, 60000);
      }
      await program.waitFor(`document.querySelector('${testId("mrk-preview")}')`);
      await program.click(testId("continue-button"));
      await program.waitFor(`document.querySelector('${testId("run-button")}')`);
      await program.execute(WATCH_RUN);
      await program.waitFor("window.__marks.painted", 600000);
      const m = await program.execute("return window.__marks;");
      photos = Number(await program.execute(`return document.querySelector('${testId("positions-table")}').dataset.rows;`));
      const show = {
        total: m.painted - m.final,
        answer: m.arrived - m.final,
        parse: m.parsed - m.arrived,
        render: m.committed - m.parsed,
        paint: m.painted - m.committed,
        bytes: m.bytes,
      };
      shows.push(show);
      console.log(
        `run ${run + 1}: shown ${show.total.toFixed(1)} ms after the final progress event ` +
          `(answer arrives ${show.answer.toFixed(1)} ms, JSON.parse of ${(show.bytes / 1e6).toFixed(2)} MB ${show.parse.toFixed(1)} ms, ` +
          `render to commit ${show.render.toFixed(1)} ms, paint ${show.paint.toFixed(1)} ms)`,
      );
      sorts.push(...(await timeSorts(program)));
    } finally {
      await program.stop();
      program.cleanUp();
    }
  }
} finally {
  execFileSync("rm", ["-rf", flightFolders.root]);
}

console.log(`results view of a real run, ${photos} photos, ${runs} runs of the program:`);
console.log(`show (final progress event to painted)  ${spread(shows.map((s) => s.total))}  (goal: median <= 300 ms)`);
console.log(`  answer handed to the page             ${spread(shows.map((s) => s.answer))}`);
console.log(`  JSON.parse of the answer              ${spread(shows.map((s) => s.parse))}`);
console.log(`  render to the table's commit          ${spread(shows.map((s) => s.render))}`);
console.log(`  paint                                 ${spread(shows.map((s) => s.paint))}`);
console.log(`sort by height (click to painted)       ${spread(sorts.map((s) => s.painted))}  (goal: median <= 150 ms)`);
console.log(`  click to the table's commit           ${spread(sorts.map((s) => s.committed))}`);
const met = median(shows.map((s) => s.total)) <= 300 && median(sorts.map((s) => s.painted)) <= 150;
process.exit(met ? 0 : 1);
