// Drives the real program through WebKitWebDriver (W3C WebDriver over HTTP, Node's own fetch).
// Every program gets fresh data, temporary and log folders, so tests never see each other's files.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const BIN_DIR = process.env.KESTRIVON_BIN_DIR ?? new URL("../build/bin", import.meta.url).pathname;
export const PAGE = "app://localhost/index.html";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on("error", reject);
  });
}

/** Fresh per-test folders, passed to the program through the usual environment variables. */
export function freshFolders() {
  const root = mkdtempSync(join(tmpdir(), "kestrivon-e2e-"));
  const folders = { root, data: join(root, "data"), tmp: join(root, "tmp"), local: join(root, "local") };
  for (const dir of [folders.data, folders.tmp, folders.local]) mkdirSync(dir, { recursive: true });
  return folders;
}

export function programEnv(folders, extra = {}) {
  return { ...process.env, XDG_DATA_HOME: folders.data, TMPDIR: folders.tmp, LOCALAPPDATA: folders.local, ...extra };
}

/**
 * Copies the program with its installed texts into the test's own folder, behind a small launcher
 * that records the program's exit code (WebKitWebDriver does not report it). Tests may then change
 * the installed texts without touching the build.
 */
export function installCopy(folders, binary = "kestrivon-ppk") {
  const dir = join(folders.root, "install");
  cpSync(join(BIN_DIR, binary), join(dir, "program"));
  // The engine program the driver starts from the program's own folder.
  cpSync(join(BIN_DIR, "kestrivon-ppk-engine"), join(dir, "kestrivon-ppk-engine"));
  cpSync(join(BIN_DIR, "resources"), join(dir, "resources"), { recursive: true });
  const launcher = join(dir, "launch.sh");
  writeFileSync(launcher, `#!/bin/sh\n"${join(dir, "program")}" "$@"\necho $? > "${join(dir, "exit-code")}"\n`);
  chmodSync(launcher, 0o755);
  return {
    dir,
    launcher,
    resources: join(dir, "resources"),
    exitCode: () => (existsSync(join(dir, "exit-code")) ? Number(readFileSync(join(dir, "exit-code"), "utf8")) : null),
  };
}

export class Program {
  /**
   * Starts the program under a new WebDriver session: `binary` names a program under BIN_DIR, or
   * `path` gives any executable (such as an installCopy launcher).
   */
  static async start({ binary = "kestrivon-ppk", path, folders = freshFolders(), env = {}, navigate = true } = {}) {
    const port = await freePort();
    const driver = spawn("WebKitWebDriver", [`--port=${port}`], {
      stdio: ["ignore", "ignore", process.env.KESTRIVON_E2E_VERBOSE ? "inherit" : "ignore"],
      env: programEnv(folders, env),
    });
    const program = new Program(driver, `http://127.0.0.1:${port}`, folders, path ?? join(BIN_DIR, binary));
    await program.#waitForDriver();
    const started = Date.now();
    const session = await program.request("POST", "/session", {
      capabilities: {
        alwaysMatch: {
          "webkitgtk:browserOptions": { binary: program.binary, args: ["--automation"] },
          // A script that waits for a whole PPK run (run_ppk called from the page) outlasts WebDriver's
          // default 30 s on a loaded machine; the requests' own limit of 300 s still holds.
          timeouts: { script: 280_000 },
        },
      },
    });
    program.startedAt = started;
    program.sessionId = session.sessionId;
    if (navigate) await program.navigate(PAGE);
    return program;
  }

  constructor(driver, base, folders, binary) {
    this.driver = driver;
    this.base = base;
    this.folders = folders;
    this.binary = binary;
  }

  async #waitForDriver() {
    for (let i = 0; i < 100; i += 1) {
      try {
        await fetch(`${this.base}/status`);
        return;
      } catch {
        await sleep(50);
      }
    }
    throw new Error("WebKitWebDriver did not start");
  }

  async request(method, path, body) {
    const response = await fetch(this.base + path, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      // No WebDriver call of these tests takes this long; a page that crashed never answers.
      signal: AbortSignal.timeout(300_000),
    });
    const json = await response.json();
    if (!response.ok) throw new Error(`${json.value?.error}: ${json.value?.message}`);
    return json.value;
  }

  session(path) {
    return `/session/${this.sessionId}${path}`;
  }

  navigate(url) {
    return this.request("POST", this.session("/url"), { url });
  }

  /** Runs a function body in the page; `args` become its arguments. */
  execute(script, args = []) {
    return this.request("POST", this.session("/execute/sync"), { script, args });
  }

  /** Runs an async function body in the page; it calls `done(value)` (the last argument) when finished. */
  executeAsync(script, args = []) {
    return this.request("POST", this.session("/execute/async"), {
      script: `const done = arguments[arguments.length - 1]; ${script}`,
      args,
    });
  }

  /** Calls a command through the page's bridge: {ok: answer} or {error: text}. */
  invoke(cmd, args = {}) {
    return this.executeAsync(
      "window.kestrivon.invoke(arguments[0], arguments[1]).then((v) => done({ ok: v }), (e) => done({ error: e }));",
      [cmd, args],
    );
  }

  /** Clicks the first element matching a CSS selector, the way a user would. */
  async click(selector) {
    const found = await this.request("POST", this.session("/element"), { using: "css selector", value: selector });
    const id = Object.values(found)[0];
    await this.request("POST", this.session(`/element/${id}/click`), {});
  }

  async screenshot(path) {
    // Let the page paint what it has now before the view is captured.
    await this.executeAsync("requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 50)));");
    const png = await this.request("GET", this.session("/screenshot"));
    writeFileSync(path, Buffer.from(png, "base64"));
  }

  /** Waits until `predicate` (a page expression) is true. */
  async waitFor(expression, timeoutMs = 10000) {
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
      if (await this.execute(`return Boolean(${expression});`)) return;
      await sleep(50);
    }
    throw new Error(`timed out waiting for ${expression}`);
  }

  async stop() {
    try {
      if (this.sessionId) await this.request("DELETE", this.session(""));
    } catch {
      // the program may already have ended (for example through its exit command)
    }
    this.driver.kill();
    await new Promise((resolve) => (this.driver.exitCode !== null ? resolve() : this.driver.on("exit", resolve)));
  }

  cleanUp() {
    rmSync(this.folders.root, { recursive: true, force: true });
  }
}

/**
 * Starts an installed copy (see installCopy) with the agreement accepted and the page on the import
 * screen; a script may wait for a whole PPK run, which on a busy machine outlasts WebDriver's 30 s.
 */
export async function startOnImportScreen(install, folders) {
  const program = await Program.start({ path: install.launcher, folders });
  await program.request("POST", program.session("/timeouts"), { script: 240000 });
  await program.invoke("eula_accept");
  await program.navigate(PAGE);
  await program.waitFor(`document.querySelector('[data-testid="file-card-rover-button"]')`);
  return program;
}

/**
 * Runs a program binary directly (no WebDriver) and collects its exit code and output; `wrapper` is a
 * command line the program runs under (such as a D-Bus session of its own).
 */
export function runDirect(binary, { args = [], env = process.env, timeoutMs = 20000, wrapper = [] } = {}) {
  return new Promise((resolve) => {
    const command = [...wrapper, join(BIN_DIR, binary), ...args];
    const child = spawn(command[0], command.slice(1), { env, stdio: ["ignore", "pipe", "pipe"] });
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (d) => (stdout += d));
    child.stderr.on("data", (d) => (stderr += d));
    const timer = setTimeout(() => child.kill("SIGKILL"), timeoutMs);
    child.on("exit", (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
  });
}

/** Titles of the top-level X windows named like the program's window. */
export async function programWindows(title = "Kestrivon PPK") {
  const { execFileSync } = await import("node:child_process");
  const tree = execFileSync("xwininfo", ["-root", "-children"], { encoding: "utf8" });
  return tree.split("\n").filter((line) => line.includes(`"${title}"`));
}

/**
 * Takes a flight folder written by simflight through the three screens: the four inputs through the
 * automated file dialog, then "continue" and "run"; resolves when the results are shown, with the
 * run request that the core can be asked again.
 */
export async function runFlightThroughScreens(program, flightDir, timeoutMs = 240000) {
  const testId = (id) => `[data-testid="${id}"]`;
  const [rover, base, nav, mrk] = ["rover.obs", "base.obs", "nav.rnx", "Timestamp.MRK"].map((f) => join(flightDir, f));
  await program.invoke("plugin:dialog|automation_answers", { answers: [rover, base, [nav], mrk] });
  for (const card of ["rover", "base", "nav", "mrk"]) {
    await program.execute(`document.querySelector('${testId(`file-card-${card}-button`)}').click();`);
    await program.waitFor(`document.querySelector('${testId(`file-card-${card}`)}').dataset.status === 'loaded'`, 60000);
  }
  await program.execute(`document.querySelector('${testId("continue-button")}').click();`);
  await program.waitFor(`document.querySelector('${testId("run-button")}')`);
  await program.execute(`document.querySelector('${testId("run-button")}').click();`);
  await program.waitFor(`document.querySelector('${testId("results-view")}')`, timeoutMs);
  return {
    rover_obs: rover, base_obs: base, nav_files: [nav], mrk_file: mrk,
    elevation_mask: null, frequency_mode: null, filter_type: null, satellite_systems: null, glonass_ar: null, base_station: null,
  };
}

// Operates the GTK file chooser the page opened: types the path into its location field and
// presses Enter, again while the dialog stays open (a busy machine may drop early keystrokes).
export async function answerRealDialog(title, path, chosen) {
  const findDialog = () => {
    try {
      return execFileSync("xdotool", ["search", "--onlyvisible", "--name", title], { encoding: "utf8" }).trim().split("\n")[0];
    } catch {
      return "";
    }
  };
  let window = "";
  for (let i = 0; i < 300 && !window; i += 1) {
    window = findDialog();
    if (!window) await sleep(100);
  }
  assert.ok(window, `no dialog "${title}"`);
  for (let attempt = 0; attempt < 5; attempt += 1) {
    await sleep(500 * (attempt + 1));
    execFileSync("xdotool", ["windowfocus", "--sync", window]);
    execFileSync("xdotool", ["key", "ctrl+l"]);
    await sleep(300);
    execFileSync("xdotool", ["key", "ctrl+a"]);
    execFileSync("xdotool", ["type", "--delay", "10", path]);
    await sleep(300);
    execFileSync("xdotool", ["key", "Return"]);
    for (let i = 0; i < 30; i += 1) {
      if (await chosen()) return;
      await sleep(100);
    }
    if (!findDialog()) break;
  }
  assert.ok(await chosen(), `the dialog "${title}" did not choose ${path}`);
}
