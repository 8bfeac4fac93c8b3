// Signed updates in the real program: a test update server on the loopback interface (HTTPS with a
// certificate authority the test makes) offers the next release, made by the release tool with a
// signing key the build made for these tests. The program is an installed copy of the build that
// plays the running release; the package holds the same program built as the next version (its own
// version text and front end), so that the restart can be seen in the footer.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, cpSync, createReadStream, mkdirSync, readFileSync, readlinkSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { createServer as createTcpServer } from "node:net";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { BIN_DIR, PAGE, Program, freshFolders } from "./harness.mjs";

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

/**
 * Drives a program that is already running: WebKitWebDriver connects to the inspector address the
 * program was started with (its WEBKIT_INSPECTOR_SERVER), as it does after the program restarted.
 */
async function attach(pid, folders) {
  const environ = readFileSync(`/proc/${pid}/environ`, "latin1").split("\0");
  const target = environ.find((entry) => entry.startsWith("WEBKIT_INSPECTOR_SERVER="))?.split("=")[1];
  assert.ok(target, "the program was started with an inspector address");
  const port = await new Promise((resolve) => {
    const probe = createTcpServer().listen(0, "127.0.0.1", () => {
      const { port: free } = probe.address();
      probe.close(() => resolve(free));
    });
  });
  const driver = spawn("WebKitWebDriver", [`--port=${port}`, `--target=${target}`], { stdio: "ignore" });
  const program = new Program(driver, `http://127.0.0.1:${port}`, folders, "");
  for (let i = 0; i < 100; i += 1) {
    try {
      await fetch(`${program.base}/status`);
      break;
    } catch {
      await sleep(50);
    }
  }
  for (let attempt = 0; ; attempt += 1) {
    try {
      const session = await Promise.race([
        program.request("POST", "/session", { capabilities: {} }),
        sleep(30000).then(() => Promise.reject(new Error("no automation session with the restarted program"))),
      ]);
      program.sessionId = session.sessionId;
      return program;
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

    const releaseDir = join(folders.root, "server");
    execFileSync(RELEASE_TOOL, [
      "package", "--executable", join(BIN_DIR, "kestrivon-ppk-update-next"), "--resources", join(BIN_DIR, "resources"),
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
    // The new program is in place; the running one is still the old release.
    assert.deepEqual(readFileSync(join(programDir, "kestrivon-ppk")), readFileSync(join(BIN_DIR, "kestrivon-ppk-update-next")));
    const pid = Number(readFileSync(pidFile, "utf8"));
    assert.match(readlinkSync(`/proc/${pid}/exe`), / \(deleted\)$/);

    // During a run the restart waits: disabled, with its tooltip; after the run it is enabled and
    // nothing has restarted by itself.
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
    for (let i = 0; i < 100 && readlinkSync(`/proc/${pid}/exe`).endsWith(" (deleted)"); i += 1) await sleep(100);
    assert.equal(readlinkSync(`/proc/${pid}/exe`), join(programDir, "kestrivon-ppk"));
    restarted = await attach(pid, folders);
    await restarted.navigate(PAGE);
    await restarted.waitFor("document.querySelector('.app-footer span')", 20000);
    assert.equal(await restarted.execute("return document.querySelector('.app-footer span').textContent;"), `Kestrivon PPK v${NEXT_VERSION}`);
  });
});
