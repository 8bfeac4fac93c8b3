// One program process through a long working session, as a surveyor has it: PPK runs of a simulated
// flight through the screens, each result exported to CSV through the real GTK save dialog, visits to
// the map tab, the file, maps and legal commands in between, a map archive imported and removed now
// and then, and idle spells of 15 s (WebKit releases its JavaScript context after 10 idle seconds).
// Passes when the program is still alive and answering at the end, every command was answered, and
// no sanitizer report was written. Usage: node bench/soak/soak.mjs [runs]   (see run.sh)
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { BIN_DIR, PAGE, Program, answerRealDialog, freshFolders, installCopy, runFlightThroughScreens } from "../../e2e/harness.mjs";
import { writeDetailArchive } from "../../e2e/mapdata.mjs";

const runs = Number(process.argv[2] ?? 30);
const IDLE_MS = 15000;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const testId = (id) => `[data-testid="${id}"]`;

const folders = freshFolders();
const install = installCopy(folders);
// ASCII paths: the real dialog is operated by typing, and xdotool types only what the keymap has.
const flightDir = join(folders.root, "flight");
const exportDir = join(folders.root, "exports");
const sanitizerDir = join(folders.root, "sanitizer");
mkdirSync(exportDir, { recursive: true });
mkdirSync(sanitizerDir, { recursive: true });
execFileSync(join(BIN_DIR, "simflight"), ["--out", flightDir, "--duration", "300", "--rate", "5"]);
const regionFile = join(folders.root, "stick", "moscow.pmtiles");
mkdirSync(join(folders.root, "stick"), { recursive: true });
writeDetailArchive(regionFile, [37.3, 55.6, 37.7, 55.8], folders.root);

// A sanitizer build writes its reports here instead of to the driver's stderr, which nobody reads.
const sanitizerLog = join(sanitizerDir, "report");
const env = {
  ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? "detect_leaks=0"}:log_path=${sanitizerLog}`,
  UBSAN_OPTIONS: `print_stacktrace=1:log_path=${sanitizerLog}`,
};
const program = await Program.start({ path: install.launcher, folders, env });
await program.request("POST", program.session("/timeouts"), { script: 600000 });

// Every command the page sends, counted as it leaves the page; each must come back exactly once.
// (Handler objects are made anew on each access; their shared prototype carries postMessage.)
const COUNT_CALLS = `
  const prototype = Object.getPrototypeOf(window.webkit.messageHandlers.kestrivon);
  const post = prototype.postMessage;
  window.__soak = { sent: 0, settled: 0 };
  prototype.postMessage = function (message) {
    window.__soak.sent += 1;
    const answer = post.call(this, message);
    answer.then(() => (window.__soak.settled += 1), () => (window.__soak.settled += 1));
    return answer;
  };`;

const started = Date.now();
await program.invoke("eula_accept");
await program.navigate(PAGE);
await program.waitFor(`document.querySelector('${testId("file-card-rover-button")}')`);
await program.execute(COUNT_CALLS);
const request = await runFlightThroughScreens(program, flightDir, 600000);

let exports = 0;
let idleSpells = 0;
let mapVisits = 0;
for (let run = 1; run <= runs; run += 1) {
  if (run > 1) {
    // Back to the options and run again, as a user trying another setting does.
    await program.execute(`document.querySelector('${testId("back-button")}').click();`);
    await program.waitFor(`document.querySelector('${testId("run-button")}')`);
    await program.execute(`document.querySelector('${testId("run-button")}').click();`);
    await program.waitFor(`document.querySelector('${testId("results-view")}')`, 600000);
  }
  const fixes = await program.execute(`return document.querySelector('${testId("shown-count")}')?.textContent ?? "";`);
  assert.match(fixes, /^\d+ из \d+$/, `run ${run}: no results shown`);

  // The export through the real save dialog.
  const csv = join(exportDir, `run-${run}.csv`);
  await program.execute(`document.querySelector('${testId("export-message")}')?.remove();`);
  await program.execute(`document.querySelector('${testId("export-button")}').click();`);
  await answerRealDialog("Сохранить CSV", csv, () =>
    program.execute(`return Boolean(document.querySelector('${testId("export-message")}'));`),
  );
  await program.waitFor(`document.querySelector('${testId("export-message")}')`, 30000);
  assert.ok(existsSync(csv), `run ${run}: ${csv} not written`);
  assert.ok(readFileSync(csv).length > 100);
  exports += 1;

  // The map tab, then back to the table.
  await program.execute(`document.querySelector('${testId("tab-map")}').click();`);
  await program.waitFor("window.__map && __map.getSource('ppk')", 60000);
  await program.executeAsync("__map.once('idle', () => done(true)); __map.triggerRepaint();");
  await program.execute(`document.querySelector('${testId("tab-table")}').click();`);
  mapVisits += 1;

  // The short commands a session sends besides, answered on the main thread.
  for (const [cmd, args] of [
    ["parse_mrk", { path: request.mrk_file }],
    ["validate_file", { path: request.rover_obs }],
    ["validate_file", { path: request.nav_files[0] }],
    ["maps_state", {}],
    ["legal_notices", {}],
    ["eula_state", {}],
    ["no_such_command", {}],
  ]) {
    const answer = await program.invoke(cmd, args);
    assert.ok(cmd === "no_such_command" ? answer.error : answer.ok !== undefined, `${cmd}: ${JSON.stringify(answer).slice(0, 200)}`);
  }
  // A map archive from a stick every fifth run, removed again.
  if (run % 5 === 0) {
    const imported = await program.invoke("maps_import", { paths: [regionFile] });
    assert.ok(imported.ok, imported.error);
    const removed = await program.invoke("maps_remove", { id: "moscow" });
    assert.ok(removed.ok, removed.error);
  }
  // A quiet spell every third run: nothing is sent, WebKit's context ages out.
  if (run % 3 === 0) {
    await sleep(IDLE_MS);
    idleSpells += 1;
  }
  process.stdout.write(`run ${run}/${runs} done\n`);
}

// The page's own calls have all come back, and the program still answers.
await program.waitFor("window.__soak.sent === window.__soak.settled", 60000);
const counted = await program.execute("return window.__soak;");
const alive = await program.invoke("eula_state");
assert.ok(alive.ok, "the program no longer answers");
await program.stop();
const reports = readdirSync(sanitizerDir);
const exitCode = install.exitCode();
const minutes = ((Date.now() - started) / 60000).toFixed(1);
console.log(
  `soak: ${counted.sent} calls sent by the page, ${counted.settled} answered; ${runs} runs, ${exports} CSV exports ` +
    `through the save dialog, ${mapVisits} map visits, ${idleSpells} idle spells of ${IDLE_MS / 1000} s; ${minutes} min; ` +
    `program exit code ${exitCode ?? "none"}; sanitizer reports: ${reports.length}`,
);
for (const report of reports) console.log(readFileSync(join(sanitizerDir, report), "utf8"));
assert.equal(reports.length, 0, "the sanitizer reported errors");
assert.ok(counted.sent >= 300, `only ${counted.sent} calls`);
program.cleanUp();
