// Signed updates in the real program: a test update server on the loopback interface (HTTPS with a
// certificate authority the test makes) offers the next release, made by the release tool with a
// signing key the build made for these tests. The program is an installed copy of the build that
// plays the running release; the package holds the same program built as the next version (its own
// version text and front end), so that the restart can be seen in the footer, and an engine that can
// be told from the installed one.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import {
  appendFileSync, chmodSync, cpSync, createReadStream, mkdirSync, readFileSync, readdirSync, readlinkSync, statSync,
  writeFileSync,
} from "node:fs";
import { createServer } from "node:https";
import { createServer as createTcpServer } from "node:net";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { BIN_DIR, PAGE, Program, freshFolders, runFlightThroughScreens } from "./harness.mjs";

const UPDATE_DIR = process.env.KESTRIVON_E2E_UPDATE_DIR ?? new URL("../build/e2e-update", import.meta.url).pathname;
const PORT = Number(process.env.KESTRIVON_E2E_UPDATE_PORT ?? 48443);
const NEXT_VERSION = process.env.KESTRIVON_E2E_NEXT_VERSION ?? "0.3.1";
const RELEASE_TOOL = new URL("../tools/release/make-release.sh", import.meta.url).pathname;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const testId = (id) => `[data-testid="${id}"]`;

/** A certificate authority for 127.0.0.1, written where the test builds of the program look for it. */
function makeCertificate(folder) {
  const key = join(folder, "server-key.pem");
  execFileSync("openssl", [
    "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-addext", "basicConstraints=critical,CA:TRUE",
    "-keyout", key, "-out", join(UPDATE_DIR, "ca.pem"),
  ], { stdio: "ignore" });
  return { key: readFileSync(key), cert: readFileSync(join(UPDATE_DIR, "ca.pem")) };
}

/** Serves the release folder; the package goes out in small pieces, so that progress can be seen. */
function serve(root, tls) {
  const server = createServer(tls, (request, response) => {
    const path = join(root, decodeURIComponent(new URL(request.url, "https://x").pathname));
    let size;
    try {
      size = statSync(path).size;
    } catch {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "content-length": size });
    const stream = createReadStream(path, { highWaterMark: Math.max(65536, Math.ceil(size / 40)) });
    stream.on("data", (chunk) => {
      response.write(chunk);
      stream.pause();
      setTimeout(() => stream.resume(), 50);
    });
    stream.on("end", () => response.end());
  });
  return new Promise((resolve) => server.listen(PORT, "127.0.0.1", () => resolve(server)));
}

/** What /proc says of a process: its program and its environment ("" while they cannot be read). */
function processView(pid) {
  const read = (reader) => {
    try {
      return reader();
    } catch {
      return "";
    }
  };
  return {
    exe: read(() => readlinkSync(`/proc/${pid}/exe`)),
    environ: read(() => readFileSync(`/proc/${pid}/environ`, "latin1")).split("\0"),
  };
}

/**
 * Waits until process `pid` has finished becoming `program`: during the exec the link to the program
 * changes before the new environment can be read, so both are waited for.
 */
async function waitForExec(pid, program) {
  for (let i = 0; i < 300; i += 1) {
    const view = processView(pid);
    const target = view.environ.find((entry) => entry.startsWith("WEBKIT_INSPECTOR_SERVER="))?.split("=")[1];
    if (view.exe === program && target) return target;
    await sleep(100);
  }
  const view = processView(pid);
  assert.fail(`process ${pid} did not become ${program}: ${view.exe}, environment ${JSON.stringify(view.environ.slice(0, 3))}`);
}

/** The About dialog's three text tabs, as shown; the dialog is closed again. */
async function aboutTexts(program) {
  await program.click(".app-footer .link-button");
  await program.waitFor("document.querySelector('[role=dialog]')");
  const texts = {};
  for (const tab of ["Соглашение", "RTKLIB", "Сторонние компоненты"]) {
    await program.execute("[...document.querySelectorAll('[role=tab]')].find((t) => t.textContent === arguments[0]).click();", [tab]);
    await program.waitFor("!document.querySelector('[role=tabpanel]').textContent.includes('Загрузка…')");
    texts[tab] = await program.execute("return document.querySelector('[role=tabpanel]').textContent;");
  }
  await program.click("[role=dialog] [aria-label='Закрыть']");
  await program.waitFor("!document.querySelector('[role=dialog]')");
  return texts;
}

/**
 * Drives a program that is already running: WebKitWebDriver connects to the inspector address the
 * program was started with (its WEBKIT_INSPECTOR_SERVER), as it does after the program restarted.
 */
async function attach(pid, program, folders) {
  const target = await waitForExec(pid, program);
  const port = await new Promise((resolve) => {
    const probe = createTcpServer().listen(0, "127.0.0.1", () => {
      const { port: free } = probe.address();
      probe.close(() => resolve(free));
    });
  });
  const driver = spawn("WebKitWebDriver", [`--port=${port}`, `--target=${target}`], { stdio: "ignore" });
  const attached = new Program(driver, `http://127.0.0.1:${port}`, folders, "");
  for (let i = 0; i < 100; i += 1) {
    try {
      await fetch(`${attached.base}/status`);
      break;
    } catch {
      await sleep(50);
    }
  }
  for (let attempt = 0; ; attempt += 1) {
    try {
      const session = await Promise.race([
        attached.request("POST", "/session", { capabilities: {} }),
        sleep(30000).then(() => Promise.reject(new Error("no automation session with the restarted program"))),
      ]);
      attached.sessionId = session.sessionId;
      return attached;
    } catch (error) {
      if (attempt >= 50) throw error;
      await sleep(200);
    }
  }
}

describe("signed updates in the real program", () => {
  const folders = freshFolders();
  const programDir = join(folders.root, "install", "kestrivon");
  const launcher = join(folders.root, "launch.sh");
  const pidFile = join(folders.root, "program.pid");
  const nextResources = join(folders.root, "next-resources");
  const nextEngine = join(folders.root, "next-engine");
  let server;
  let program;
  let restarted;

  before(async () => {
    // The installed program (running release) with its resources, started through a launcher that
    // records its process id and then becomes the program.
    mkdirSync(programDir, { recursive: true });
    cpSync(join(BIN_DIR, "kestrivon-ppk-update-current"), join(programDir, "kestrivon-ppk"));
    cpSync(join(BIN_DIR, "kestrivon-ppk-engine"), join(programDir, "kestrivon-ppk-engine"));
    cpSync(join(BIN_DIR, "resources"), join(programDir, "resources"), { recursive: true });
    writeFileSync(launcher, `#!/bin/sh\necho $$ > "${pidFile}"\nexec "${join(programDir, "kestrivon-ppk")}" "$@"\n`);
    chmodSync(launcher, 0o755);
    // A file of the user's beside the program: an update leaves it alone.
    writeFileSync(join(programDir, "заметки.txt"), "база на крыше, высота антенны 1.52 м\n");

    // The next release's notices differ, so that it can be seen which texts the program shows.
    cpSync(join(BIN_DIR, "resources"), nextResources, { recursive: true });
    appendFileSync(join(nextResources, "THIRD-PARTY.md"), `\nВыпуск ${NEXT_VERSION}.\n`);
    // The next release's engine is the same build with bytes after its end (which do not change
    // what it runs), so that the installed engine can be told apart.
    cpSync(join(BIN_DIR, "kestrivon-ppk-engine"), nextEngine);
    appendFileSync(nextEngine, `\nkestrivon-ppk-engine ${NEXT_VERSION}\n`);
    chmodSync(nextEngine, 0o755);
    const releaseDir = join(folders.root, "server");
    execFileSync(RELEASE_TOOL, [
      "package", "--executable", join(BIN_DIR, "kestrivon-ppk-update-next"), "--engine", nextEngine, "--resources", nextResources,
      "--version", NEXT_VERSION, "--secret-key", join(UPDATE_DIR, "test-release.key"),
      "--base-url", `https://127.0.0.1:${PORT}`, "--out", releaseDir, "--notes", "Тестовый выпуск",
    ], { stdio: "ignore" });
    server = await serve(releaseDir, makeCertificate(folders.root));
  });

  after(async () => {
    await restarted?.stop();
    await program?.stop();
    server?.close();
    try {
      process.kill(Number(readFileSync(pidFile, "utf8")), "SIGTERM");
    } catch {
      // already ended
    }
    program?.cleanUp();
  });

  it("offers the release at start, installs it with progress and restarts into it on request", async () => {
    program = await Program.start({ path: launcher, folders, navigate: false });
    await program.invoke("eula_accept").catch(() => {});
    await program.navigate(PAGE);
    // The silent check at start offers the release as soon as the main layout shows.
    await program.waitFor(`document.querySelector('.banner-accent strong')?.textContent === 'Доступна версия ${NEXT_VERSION}'`);
    assert.equal(await program.execute("return document.querySelector('.banner-notes').textContent;"), " — Тестовый выпуск");
    assert.equal(await program.execute("return document.querySelector('.app-footer span').textContent;"), "Kestrivon PPK v0.3.0");
    const eulaBefore = await program.invoke("eula_state");
    assert.equal(eulaBefore.ok?.accepted, true);
    const textsBefore = await aboutTexts(program);
    assert.equal(textsBefore["Сторонние компоненты"], readFileSync(join(BIN_DIR, "resources", "THIRD-PARTY.md"), "utf8"));

    // "Обновить": every text the strip shows is recorded until it is ready.
    await program.execute(`
      window.__strip = [];
      new MutationObserver(() => {
        const text = document.querySelector('.banner-strip')?.textContent ?? '';
        if (window.__strip[window.__strip.length - 1] !== text) window.__strip.push(text);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
      [...document.querySelectorAll('.banner-button')].find((b) => b.textContent === 'Обновить').click();`);
    await program.waitFor("document.querySelector('.banner-strip')?.textContent.startsWith('Версия')", 120000);
    const seen = await program.execute("return window.__strip;");
    const percents = seen.map((t) => /^Загрузка обновления — (\d+)%$/.exec(t)?.[1]).filter(Boolean).map(Number);
    assert.ok(percents.length >= 3, `progress shown: ${JSON.stringify(seen)}`);
    assert.deepEqual([...percents].sort((a, b) => a - b), percents, "progress only grows");
    assert.equal(seen[seen.length - 1], `Версия ${NEXT_VERSION} установлена. Нужен перезапуск.Перезапустить`);
    // The new program and its engine are in place; the running one is still the old release.
    assert.deepEqual(readFileSync(join(programDir, "kestrivon-ppk")), readFileSync(join(BIN_DIR, "kestrivon-ppk-update-next")));
    assert.deepEqual(readFileSync(join(programDir, "kestrivon-ppk-engine")), readFileSync(nextEngine));
    assert.equal(readFileSync(join(programDir, "заметки.txt"), "utf8"), "база на крыше, высота антенны 1.52 м\n");
    const pid = Number(readFileSync(pidFile, "utf8"));
    assert.match(readlinkSync(`/proc/${pid}/exe`), / \(deleted\)$/);
    // Until the restart the running program shows the texts it started with, and the agreement
    // stays accepted.
    assert.deepEqual(await aboutTexts(program), textsBefore);
    assert.deepEqual(await program.invoke("eula_state"), eulaBefore);

    // During a run the restart waits: disabled, with its tooltip; after the run it is enabled and
    // nothing has restarted by itself. The run uses the engine the program started with, which the
    // update replaced on disk.
    const flight = join(folders.root, "flight");
    execFileSync(join(BIN_DIR, "simflight"), ["--out", flight, "--duration", "300", "--rate", "5"]);
    await program.invoke("plugin:dialog|automation_answers", {
      answers: [join(flight, "rover.obs"), join(flight, "base.obs"), [join(flight, "nav.rnx")], join(flight, "Timestamp.MRK")],
    });
    for (const card of ["rover", "base", "nav", "mrk"]) {
      await program.execute(`document.querySelector('${testId(`file-card-${card}-button`)}').click();`);
      await program.waitFor(`document.querySelector('${testId(`file-card-${card}`)}').dataset.status === 'loaded'`);
    }
    await program.execute(`document.querySelector('${testId("continue-button")}').click();`);
    await program.waitFor(`document.querySelector('${testId("run-button")}')`);
    const restartButton = "[...document.querySelectorAll('.banner-button')].find((b) => b.textContent === 'Перезапустить')";
    await program.execute(`document.querySelector('${testId("run-button")}').click();`);
    await program.waitFor(`${restartButton}.disabled`);
    assert.deepEqual(await program.execute(`const b = ${restartButton}; return [b.title, b.parentElement.textContent];`), [
      "Дождитесь окончания расчёта",
      `Версия ${NEXT_VERSION} установлена. Идёт расчёт — программа перезапустится, когда вы закончите.Перезапустить`,
    ]);
    await program.waitFor(`document.querySelector('${testId("results-view")}')`, 240000);
    await program.waitFor(`!${restartButton}.disabled`);
    assert.equal(await program.execute(`return ${restartButton}.title;`), "");
    assert.match(readlinkSync(`/proc/${pid}/exe`), / \(deleted\)$/, "nothing restarted by itself");

    // "Перезапустить": the same process becomes the program now installed, with the same arguments.
    // (clicked once this script has answered: the program it runs in is about to be replaced)
    await program.execute(`const b = ${restartButton}; setTimeout(() => b.click(), 100);`);
    restarted = await attach(pid, join(programDir, "kestrivon-ppk"), folders);
    await restarted.navigate(PAGE);
    await restarted.waitFor("document.querySelector('.app-footer span')", 20000);
    assert.equal(await restarted.execute("return document.querySelector('.app-footer span').textContent;"), `Kestrivon PPK v${NEXT_VERSION}`);
    // The new release reads its own texts; the old ones and the download are gone.
    const textsAfter = await aboutTexts(restarted);
    assert.equal(textsAfter["Сторонние компоненты"], readFileSync(join(nextResources, "THIRD-PARTY.md"), "utf8"));
    assert.equal(textsAfter["Соглашение"], textsBefore["Соглашение"]);
    // The new release processes a flight with the engine installed with it.
    await runFlightThroughScreens(restarted, flight);
    for (let i = 0; i < 100 && readdirSync(programDir).some((name) => name.startsWith(".")); i += 1) await sleep(100);
    assert.deepEqual(readdirSync(programDir).sort(), ["kestrivon-ppk", "kestrivon-ppk-engine", "resources", "заметки.txt"].sort());
    assert.deepEqual(readdirSync(folders.tmp).filter((n) => n.startsWith("kestrivon-update-")), []);
  });
});
