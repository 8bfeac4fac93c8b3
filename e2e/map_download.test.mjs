// Offline map regions over the network in the real program: a map server of the test's own (HTTPS
// on loopback, its own certificate), the catalogue fetched from it, a download started from the
// page with its progress events, stopped, resumed and installed, and its tiles then served by `pmt`.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { chmodSync, existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, describe, it } from "node:test";
import { BIN_DIR, Program, freshFolders, runFlightThroughScreens } from "./harness.mjs";

// Starts the test map server over `folder`; resolves with its base address and certificate, and,
// with `proxy`, the address of a CONNECT proxy in front of it and the list of its tunnels so far.
function startMapServer(folder, { proxy = false, silentMs = 0 } = {}) {
  const args = ["--folder", folder, "--piece-bytes", "8192", "--piece-delay-ms", "20", "--silent-ms", String(silentMs),
    ...(proxy ? ["--proxy"] : [])];
  const child = spawn(join(BIN_DIR, "map-test-server"), args, { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const got = [];
  const tunnels = [];
  return new Promise((resolve, reject) => {
    child.on("exit", (code) => reject(new Error(`map-test-server ended with ${code}`)));
    lines.on("line", (line) => {
      if (line.startsWith("tunnel ")) return tunnels.push(line.slice("tunnel ".length));
      got.push(line);
      if (got.length === (proxy ? 3 : 2)) resolve({ child, base: got[0], caFile: got[1], proxy: got[2], tunnels });
    });
  });
}

// The region "moscow" as the server publishes it: the archive in `serverDir` and its "regions.json".
function publishMoscow(serverDir) {
  mkdirSync(serverDir, { recursive: true });
  const file = join(serverDir, "moscow.pmtiles");
  execFileSync(join(BIN_DIR, "pmtiles-writer"), ["--out", file, "--max-zoom", "10", "--bounds", "36,54,39.5,56.5",
    "--tile-bytes", "4000", "--missing-percent", "0", "--sea-percent", "0", "--compression", "none"]);
  const archive = readFileSync(file);
  const region = { id: "moscow", name: "Москва и Московская область", district: "Центральный", file: "moscow.pmtiles",
    size: archive.length, sha256: createHash("sha256").update(archive).digest("hex"), bounds: [36, 54, 39.5, 56.5], maxzoom: 10 };
  writeFileSync(join(serverDir, "regions.json"), JSON.stringify({ version: 1, built: "2026-12-01", regions: [region] }, null, 1));
  return archive;
}

const tileOf = (z, lon, lat) => {
  const n = 2 ** z;
  const r = (lat * Math.PI) / 180;
  return [Math.floor(((lon + 180) / 360) * n), Math.floor(((1 - Math.log(Math.tan(r) + 1 / Math.cos(r)) / Math.PI) / 2) * n)];
};

describe("map download in the real program", () => {
  const folders = freshFolders();
  const serverDir = join(folders.root, "server");
  const mapsDir = join(folders.data, "com.kestrivon.ppk", "maps");
  let server;
  let program;
  let archive;

  before(async () => {
    archive = publishMoscow(serverDir);
    server = await startMapServer(serverDir);
    program = await Program.start({
      binary: "kestrivon-ppk-maps-e2e",
      folders,
      env: { KESTRIVON_TEST_MAP_SERVER: server.base, KESTRIVON_TEST_MAP_CA_FILE: server.caFile },
    });
    await program.execute(`window.__progress = []; window.kestrivon.listen("maps:progress", (p) => window.__progress.push(p));`);
  });
  after(async () => {
    await program?.stop();
    server?.child.stdin.end();
    program?.cleanUp();
  });

  it("fetches the catalogue from the map server", async () => {
    const answer = await program.invoke("maps_refresh_catalog");
    assert.equal(answer.ok.catalog.built, "2026-12-01");
    assert.deepEqual(answer.ok.catalog.regions.map((r) => [r.id, r.size]), [["moscow", archive.length]]);
    assert.equal(readFileSync(join(mapsDir, "catalog.json"), "utf8"), readFileSync(join(serverDir, "regions.json"), "utf8"));
  });

  it("stops a download started from the page and keeps what came", async () => {
    await program.execute(`window.__first = null;
      window.kestrivon.invoke("maps_download", { id: "moscow" }).then((v) => (window.__first = { ok: v }), (e) => (window.__first = { error: e }));`);
    await program.waitFor("window.__progress.length >= 3");
    assert.deepEqual((await program.invoke("maps_state")).ok.downloading, ["moscow"]);
    assert.deepEqual(await program.invoke("maps_cancel", { id: "moscow" }), { ok: null });
    await program.waitFor("window.__first !== null");
    assert.deepEqual(await program.execute("return window.__first;"), { error: "Скачивание остановлено." });
    const progress = await program.execute("return window.__progress;");
    const last = progress[progress.length - 1];
    assert.ok(progress.every((p) => p.id === "moscow" && p.total === archive.length));
    assert.ok(last.received < archive.length);
    assert.equal(statSync(join(mapsDir, "moscow.part")).size, last.received);
    assert.deepEqual((await program.invoke("maps_state")).ok.downloading, []);
  });

  it("resumes the download, installs the region and serves its tiles", async () => {
    const kept = statSync(join(mapsDir, "moscow.part")).size;
    await program.execute("window.__progress = [];");
    const answer = await program.invoke("maps_download", { id: "moscow" });
    assert.deepEqual(answer.ok.installed.map((m) => [m.id, m.size, m.max_zoom]), [["moscow", archive.length, 10]]);
    const progress = await program.execute("return window.__progress;");
    assert.ok(progress[0].received > kept, "the second download goes on from the partial file");
    assert.equal(progress[progress.length - 1].received, archive.length);
    assert.ok(!existsSync(join(mapsDir, "moscow.part")));
    assert.ok(readFileSync(join(mapsDir, "moscow.pmtiles")).equals(archive));

    const [x, y] = tileOf(10, 37.6, 55.75);
    const tile = await program.executeAsync(
      `fetch("pmt://localhost/detail/10/${x}/${y}").then(async (r) => done([r.status, r.headers.get("content-type"), (await r.arrayBuffer()).byteLength]), (e) => done(String(e)));`,
    );
    assert.equal(tile[0], 200);
    assert.equal(tile[1], "application/x-protobuf");
    assert.ok(tile[2] > 0);
  });

  it("removes the region again", async () => {
    const answer = await program.invoke("maps_remove", { id: "moscow" });
    assert.deepEqual(answer.ok.installed, []);
    assert.ok(!existsSync(join(mapsDir, "moscow.pmtiles")));
  });
});

// Corporate and field networks reach the internet through an HTTPS proxy named in the environment;
// the program goes through it as every other HTTP client does.
describe("the offline maps dialog behind an HTTPS proxy", () => {
  const testId = (id) => `[data-testid="${id}"]`;
  const folders = freshFolders();
  const serverDir = join(folders.root, "server");
  const mapsDir = join(folders.data, "com.kestrivon.ppk", "maps");
  let server;
  let program;
  let archive;

  before(async () => {
    archive = publishMoscow(serverDir);
    server = await startMapServer(serverDir, { proxy: true });
    const flightDir = join(folders.root, "flight");
    execFileSync(join(BIN_DIR, "simflight"), ["--out", flightDir, "--duration", "200", "--rate", "1", "--line_length", "100"]);
    program = await Program.start({
      binary: "kestrivon-ppk-maps-e2e",
      folders,
      env: {
        KESTRIVON_TEST_MAP_SERVER: server.base, KESTRIVON_TEST_MAP_CA_FILE: server.caFile,
        https_proxy: server.proxy, HTTPS_PROXY: "", all_proxy: "", ALL_PROXY: "", no_proxy: "", NO_PROXY: "",
      },
    });
    await program.invoke("eula_accept");
    await program.navigate("app://localhost/index.html");
    await program.waitFor(`document.querySelector('${testId("file-card-rover-button")}')`);
    await runFlightThroughScreens(program, flightDir, 480000);
    await program.execute(`document.querySelector('${testId("tab-map")}').click();`);
    await program.waitFor(`document.querySelector('${testId("offline-maps-button")}')`, 30000);
    await program.execute(`document.querySelector('${testId("offline-maps-button")}').click();`);
    await program.waitFor(`document.querySelector('${testId("maps-dialog")}')`);
  });
  after(async () => {
    await program?.stop();
    server?.child.stdin.end();
    program?.cleanUp();
  });

  it("refreshes the list and downloads a region through the proxy", async () => {
    const heads = `return [...document.querySelectorAll('${testId("district")} .district-head')].map((h) => h.innerText);`;
    await program.execute(`document.querySelector('${testId("maps-refresh")}').click();`);
    // The refreshed list holds the server's one region; its district opens with a click.
    await program.waitFor(`!document.querySelector('${testId("maps-refresh")}').disabled`, 30000);
    const shown = await program.execute(heads);
    assert.equal(shown.length, 1);
    assert.match(shown[0], /^▸ Центральный федеральный округ\s+1\s*$/);
    await program.execute(`document.querySelector('${testId("district")} .district-head').click();`);
    await program.waitFor(`document.querySelector('${testId("region-moscow")}')`);
    assert.equal(await program.execute(`return document.querySelector('${testId("maps-error")}')?.innerText ?? null;`), null);
    assert.equal(server.tunnels.length, 1, "the refresh went through the proxy");

    await program.execute(`[...document.querySelector('${testId("region-moscow")}').querySelectorAll("button")].find((b) => b.textContent === "Скачать").click();`);
    await program.waitFor(`/✓/.test(document.querySelector('${testId("region-moscow")}').innerText)`, 60000);
    assert.match(await program.execute(`return document.querySelector('${testId("region-moscow")}').innerText;`), /✓[\s\S]*Удалить/);
    assert.equal(await program.execute(`return document.querySelector('${testId("maps-error")}')?.innerText ?? null;`), null);
    assert.ok(readFileSync(join(mapsDir, "moscow.pmtiles")).equals(archive));
    assert.deepEqual(server.tunnels, [server.base.slice("https://".length), server.base.slice("https://".length)]);
  });
});

// Most desktops start programs with a soft limit of 1,024 open files. Four hundred downloads, each
// waiting for a server that completed TLS and says nothing, hold a connection each beside the web
// view's own files: the program raises its limit at start, so that every command is still answered
// and every download stops when asked.
describe("four hundred downloads under the common open-files limit", () => {
  const count = 400;
  const folders = freshFolders();
  const serverDir = join(folders.root, "server");
  const mapsDir = join(folders.data, "com.kestrivon.ppk", "maps");
  const ids = Array.from({ length: count }, (_, i) => `region-${i}`);
  let server;
  let program;

  before(async () => {
    mkdirSync(serverDir, { recursive: true });
    mkdirSync(mapsDir, { recursive: true });
    const regions = ids.map((id) => ({ id, name: "Р", district: "Центральный", file: `${id}.pmtiles`, size: 1000,
      sha256: "a".repeat(64), bounds: [36, 54, 39.5, 56.5] }));
    writeFileSync(join(mapsDir, "catalog.json"), JSON.stringify({ built: "2026-12-01", regions }));
    server = await startMapServer(serverDir, { silentMs: 600_000 });
    const launcher = join(folders.root, "launch-1024.sh");
    writeFileSync(launcher, `#!/bin/sh\nulimit -S -n 1024\nexec "${join(BIN_DIR, "kestrivon-ppk-maps-e2e")}" "$@"\n`);
    chmodSync(launcher, 0o755);
    program = await Program.start({
      path: launcher,
      folders,
      env: { KESTRIVON_TEST_MAP_SERVER: server.base, KESTRIVON_TEST_MAP_CA_FILE: server.caFile },
    });
  });
  after(async () => {
    await program?.stop();
    server?.child.stdin.end();
    program?.cleanUp();
  });

  it("answers every command while they wait and stops each when asked", async () => {
    await program.execute(`window.__ended = {};
      for (const id of ${JSON.stringify(ids)}) {
        window.kestrivon.invoke("maps_download", { id }).then((v) => (window.__ended[id] = { ok: v }), (e) => (window.__ended[id] = { error: e }));
      }`);
    // Time for every connection to be made; a download that could not open one would end meanwhile.
    await new Promise((resolve) => setTimeout(resolve, 10_000));
    assert.deepEqual(await program.execute("return window.__ended;"), {});
    const asked = Date.now();
    const state = await program.invoke("maps_state");
    assert.equal(state.ok.downloading.length, count);
    assert.equal(typeof (await program.invoke("eula_state")).ok, "object");
    assert.ok(Date.now() - asked < 20_000, "maps_state and eula_state answer at once");

    // All asked at once from the page, well within the downloads' 60-s wait for an answer.
    const cancelled = await program.executeAsync(
      `Promise.all(${JSON.stringify(ids)}.map((id) => window.kestrivon.invoke("maps_cancel", { id }))).then(done, (e) => done(String(e)));`,
    );
    assert.deepEqual(cancelled, ids.map(() => null));
    await program.waitFor(`Object.keys(window.__ended).length === ${count}`, 60_000);
    const ended = await program.execute("return window.__ended;");
    for (const id of ids) assert.deepEqual(ended[id], { error: "Скачивание остановлено." }, id);
    assert.deepEqual((await program.invoke("maps_state")).ok.downloading, []);
  });
});
