// Map tiles through the `pmt` scheme of the real program: the overview archive installed with the
// program and regional archives in the user's maps folder, every status of the scheme, from the
// page and from a Web Worker.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, openSync, readSync, closeSync, truncateSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { BIN_DIR, Program, freshFolders, installCopy } from "./harness.mjs";

function writeArchive(out, args) {
  execFileSync(join(BIN_DIR, "pmtiles-writer"), ["--out", out, "--missing-percent", "0", "--sea-percent", "0", ...args]);
}

// The byte offset where an archive's tile data begins (PMTiles v3 header, bytes 56–63).
function tileDataOffset(path) {
  const header = Buffer.alloc(127);
  const fd = openSync(path, "r");
  readSync(fd, header, 0, 127, 0);
  closeSync(fd);
  return Number(header.readBigUInt64LE(56));
}

// The page fetches every path and reports status, content type and the start of the body.
const FETCH_ALL = `
  const paths = arguments[0];
  Promise.all(paths.map((p) => fetch("pmt://localhost" + p).then(async (r) => {
    const body = new Uint8Array(await r.arrayBuffer());
    return [p, r.status, r.headers.get("content-type"), new TextDecoder().decode(body.slice(0, 24)), body.length];
  }))).then(done, (e) => done(String(e)));`;

describe("map tiles in the real program", () => {
  const folders = freshFolders();
  const install = installCopy(folders);
  let program;

  before(async () => {
    mkdirSync(join(install.resources, "maps"), { recursive: true });
    writeArchive(join(install.resources, "maps", "overview.pmtiles"), ["--max-zoom", "3", "--bounds", "-180,-85,180,85", "--tile-bytes", "200"]);
    const mapsDir = join(folders.data, "com.kestrivon.ppk", "maps");
    mkdirSync(mapsDir, { recursive: true });
    writeArchive(join(mapsDir, "moscow.pmtiles"), ["--max-zoom", "10", "--bounds", "36,54,39.5,56.5"]);
    program = await Program.start({ path: install.launcher, folders });
  });
  after(async () => {
    await program.stop();
    program.cleanUp();
  });

  // Column and row of the tile holding a point (Web Mercator).
  const tileOf = (z, lon, lat) => {
    const n = 2 ** z;
    const x = Math.floor(((lon + 180) / 360) * n);
    const r = (lat * Math.PI) / 180;
    const y = Math.floor(((1 - Math.log(Math.tan(r) + 1 / Math.cos(r)) / Math.PI) / 2) * n);
    return [x, y];
  };

  it("answers each path with the scheme's status, headers and body", async () => {
    const [mx, my] = tileOf(10, 37.6, 55.75);
    const answers = await program.executeAsync(FETCH_ALL, [[
      "/overview/2/1/1",
      `/detail/10/${mx}/${my}`,
      `/detail/10/${mx}/${my}/`,
      `/overview/+2/1/1`,
      "/detail/3/0/0",
      "/detail/40/0/0",
      "/detail/14/9876",
      "/regions/1/2/3",
      "/DETAIL/5/10/12",
      "/detail//5/10/12",
      "/detail/256/0/0",
      "/detail/x/0/0",
      "/detail/1/-1/0",
    ]]);
    const byPath = Object.fromEntries(answers.map(([p, ...rest]) => [p, rest]));
    const tile = (p) => {
      const [status, type, start, length] = byPath[p];
      assert.equal(status, 200, p);
      assert.equal(type, "application/x-protobuf", p);
      assert.match(start, /^tile \d+;/, p);
      assert.ok(length > 0, p);
    };
    tile("/overview/2/1/1");
    tile(`/detail/10/${mx}/${my}`);
    assert.deepEqual(byPath[`/detail/10/${mx}/${my}/`], byPath[`/detail/10/${mx}/${my}`]);
    assert.deepEqual(byPath["/overview/+2/1/1"], byPath["/overview/2/1/1"]);
    for (const p of ["/detail/3/0/0", "/detail/40/0/0"]) assert.deepEqual(byPath[p], [200, null, "", 0], p);
    for (const p of ["/detail/14/9876", "/regions/1/2/3", "/DETAIL/5/10/12", "/detail//5/10/12"]) {
      assert.deepEqual(byPath[p], [404, null, "", 0], p);
    }
    for (const p of ["/detail/256/0/0", "/detail/x/0/0", "/detail/1/-1/0"]) assert.deepEqual(byPath[p], [400, null, "", 0], p);
  });

  it("serves a Web Worker the same way", async () => {
    const [mx, my] = tileOf(10, 37.6, 55.75);
    const answers = await program.executeAsync(`
      const code = 'onmessage = (m) => Promise.all(m.data.map((p) => fetch("pmt://localhost" + p).then(async (r) => [r.status, (await r.arrayBuffer()).byteLength > 0]))).then(postMessage, (e) => postMessage(String(e)));';
      const worker = new Worker(URL.createObjectURL(new Blob([code], { type: "text/javascript" })));
      worker.onmessage = (m) => done(m.data);
      worker.postMessage(arguments[0]);`, [[`/detail/10/${mx}/${my}`, "/detail/3/0/0", "/regions/1/2/3", "/detail/x/0/0"]]);
    assert.deepEqual(answers, [[200, true], [200, false], [404, false], [400, false]]);
  });

  it("answers 500 when the first archive holding the tile is damaged", async () => {
    await program.stop();
    const mapsDir = join(folders.data, "com.kestrivon.ppk", "maps");
    const broken = join(mapsDir, "a-broken.pmtiles");
    writeArchive(broken, ["--max-zoom", "10", "--bounds", "36,54,39.5,56.5"]);
    truncateSync(broken, tileDataOffset(broken));
    program = await Program.start({ path: install.launcher, folders });
    const [mx, my] = tileOf(10, 37.6, 55.75);
    const answers = await program.executeAsync(FETCH_ALL, [[`/detail/10/${mx}/${my}`, "/overview/2/1/1"]]);
    assert.deepEqual(answers[0].slice(1), [500, null, "", 0]);
    assert.equal(answers[1][1], 200);
  });
});
