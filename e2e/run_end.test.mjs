// A run cut short by the program's end. Closing the window during a run leaves the flight folder as
// the user had it and no engine process behind; a program killed during a run leaves only its private
// work folder, which the next start removes.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { BIN_DIR, Program, freshFolders } from "./harness.mjs";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitUntil(what, predicate, timeoutMs = 120000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (predicate()) return;
    await sleep(20);
  }
  throw new Error(`timed out waiting until ${what}`);
}

function commandLine(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, "latin1").split("\0");
  } catch {
    return [];
  }
}

// A process that has ended (gone, or a zombie nobody has reaped yet).
function ended(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "latin1");
    return stat.slice(stat.lastIndexOf(")") + 2).startsWith("Z");
  } catch {
    return true;
  }
}

// The engine processes working for the run in `workFolder`.
function engines(workFolder) {
  return readdirSync("/proc")
    .filter((name) => /^\d+$/.test(name))
    .filter((pid) => {
      const words = commandLine(pid);
      return words[0] === "kestrivon-ppk-engine" && words.some((w) => w.startsWith(workFolder)) && !ended(pid);
    });
}

// The run's work folder in the program's temporary folder, "ppk_work_<process id>-<run number>".
function workFolderOf(folders) {
  const name = readdirSync(folders.tmp).find((n) => /^ppk_work_\d+-\d+$/.test(n));
  return name ? { path: join(folders.tmp, name), pid: Number(name.slice("ppk_work_".length).split("-")[0]) } : null;
}

// Starts a combined run from the page without waiting for its answer; resolves once both engines run.
async function startRun(program, folders, flight) {
  const request = {
    rover_obs: join(flight, "rover.obs"), base_obs: join(flight, "base.obs"), nav_files: [join(flight, "nav.rnx")],
    mrk_file: join(flight, "Timestamp.MRK"), elevation_mask: null, frequency_mode: null, filter_type: "combined",
    satellite_systems: null, glonass_ar: null, base_station: null,
  };
  await program.execute("window.kestrivon.invoke('run_ppk', { request: arguments[0] }); return true;", [request]);
  let work = null;
  await waitUntil("both engines run", () => {
    work = workFolderOf(folders);
    return work !== null && engines(work.path).length === 2;
  });
  return work;
}

describe("a run cut short by the program's end", () => {
  let flight;
  let userFiles;
  before(() => {
    flight = mkdtempSync(join(tmpdir(), "kestrivon-e2e-run-end-"));
    // Long enough that the run is still under way when the program ends.
    execFileSync(join(BIN_DIR, "simflight"), ["--out", flight, "--duration", "600", "--rate", "5"]);
    userFiles = readdirSync(flight).sort();
  });
  after(() => rmSync(flight, { recursive: true, force: true }));

  it("closing the window leaves the flight folder as it was and no engine behind", async () => {
    const program = await Program.start();
    let work;
    let running;
    try {
      work = await startRun(program, program.folders, flight);
      running = engines(work.path);
    } finally {
      // Ending the WebDriver session closes the window, as the user would.
      await program.stop();
    }
    await waitUntil("the program has ended", () => ended(work.pid));
    assert.deepEqual(running.filter((pid) => !ended(pid)), []);
    assert.deepEqual(readdirSync(flight).sort(), userFiles);
    assert.equal(existsSync(work.path), false);
    program.cleanUp();
  });

  it("a program killed during a run takes its engines with it; the next start removes its work folder", async () => {
    const folders = freshFolders();
    const first = await Program.start({ folders });
    let work;
    try {
      work = await startRun(first, folders, flight);
      const running = engines(work.path);
      process.kill(work.pid, "SIGKILL");
      await waitUntil("the program and its engines have ended", () => ended(work.pid) && running.every(ended));
    } finally {
      await first.stop();
    }
    assert.deepEqual(readdirSync(flight).sort(), userFiles);
    assert.equal(existsSync(work.path), true);

    const next = await Program.start({ folders });
    try {
      await waitUntil("the dead run's work folder is gone", () => !existsSync(work.path), 60000);
    } finally {
      await next.stop();
      next.cleanUp();
    }
  });
});
