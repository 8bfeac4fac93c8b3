// Files far larger than they look, in the real program: map archives whose directories claim 2^30 or
// 2^62 entries or inflate a thousand times over (in the maps folder at start-up), a 20 GiB sparse
// file and a 3 GiB observation file without a line break chosen for validation, and an export to a
// file name of 250 bytes. The program starts, shows its window, answers every command, and the small
// commands are answered while the large file is still being read.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { closeSync, ftruncateSync, mkdirSync, openSync, readdirSync, writeSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { BIN_DIR, Program, freshFolders } from "./harness.mjs";

// A file of `size` bytes that holds `start` and then zeros, without taking the disk it claims.
function sparseFile(path, start, size) {
  const fd = openSync(path, "w");
  writeSync(fd, start);
  ftruncateSync(fd, size);
  closeSync(fd);
}

describe("oversized inputs", () => {
  const folders = freshFolders();
  const maps = join(folders.data, "com.kestrivon.ppk", "maps");
  const inputs = join(folders.root, "flight");
  let program;

  before(async () => {
    mkdirSync(maps, { recursive: true });
    mkdirSync(inputs);
    execFileSync(join(BIN_DIR, "pmtiles-writer"), ["--bombs", maps]);
    program = await Program.start({ folders });
  });
  after(async () => {
    await program.stop();
    program.cleanUp();
  });

  // Calls the commands at once; each answer with the order and the milliseconds it came in.
  const calls = (list) =>
    program.executeAsync(
      `const start = performance.now();
       let order = 0;
       Promise.all(arguments[0].map(([cmd, args]) => window.kestrivon.invoke(cmd, args).then(
         (v) => ({ ok: v, ms: performance.now() - start, order: order++ }),
         (e) => ({ error: e, ms: performance.now() - start, order: order++ }))))
         .then(done);`,
      [list],
    );

  it("starts with archive bombs in the maps folder, shows the window and answers every command", async () => {
    await program.waitFor("document.querySelector('.gate')", 20000);
    const [state, mapsState, notices] = await calls([["eula_state", {}], ["maps_state", {}], ["legal_notices", {}]]);
    assert.equal(state.ok.accepted, false);
    assert.equal(notices.ok.version.length > 0, true);
    // Archives whose root directory is the bomb are left out; the others wait for a tile.
    const harmlessRoots = readdirSync(maps).filter((name) => /^(leaf|tile)-/.test(name));
    assert.deepEqual(
      mapsState.ok.installed.map((m) => m.id),
      harmlessRoots.map((name) => name.replace(/\.pmtiles$/, "")).sort(),
    );
    // Their tiles are error answers, not bodies of hundreds of megabytes, and the program goes on.
    const tiles = await program.executeAsync(
      `Promise.all(["/detail/0/0/0", "/detail/0/0/0"].map((p) => fetch("pmt://localhost" + p)
         .then(async (r) => [r.status, (await r.arrayBuffer()).byteLength])))
         .then(done, (e) => done(String(e)));`,
    );
    assert.deepEqual(tiles, [[500, 0], [500, 0]]);
    const [again] = await calls([["maps_state", {}]]);
    assert.equal(again.ok.installed.length, harmlessRoots.length);
  });

  it("validates a 20 GiB sparse file and a 3 GiB line without holding the other commands", async () => {
    const sparse = join(inputs, "zeros.bin");
    sparseFile(sparse, "", 20 * 2 ** 30);
    // An observation file's first line and then 3 GiB without a line break: read to its end for the
    // UTF-8 check, in bounded memory, while the other commands are answered.
    const base = join(inputs, "base.obs");
    const header = "     3.04           OBSERVATION DATA    M                   RINEX VERSION / TYPE";
    sparseFile(base, header, 3 * 2 ** 30);
    const answers = await calls([
      ["validate_file", { path: base }],
      ["validate_file", { path: sparse }],
      ["legal_notices", {}],
      ["eula_state", {}],
    ]);
    console.log(`answered after (ms): ${answers.map((a) => Math.round(a.ms)).join(", ")}`);
    assert.equal(answers[0].ok.file_type, "RINEX OBS");
    assert.equal(answers[0].ok.info, "Наблюдения (3072.0 МБ). Период наблюдений не определён");
    assert.deepEqual(answers[1].ok, {
      valid: true,
      file_type: "unknown",
      info: "20971520.0 КБ",
      warnings: ["Формат файла не распознан как RINEX или MRK"],
    });
    assert.ok(answers[2].ok.version.length > 0);
    assert.equal(answers[3].ok.accepted, false);
    // The small commands came in before the 3 GiB file was read to its end.
    assert.ok(answers[2].order < answers[0].order && answers[3].order < answers[0].order);
  });

  it("exports to a file name of 250 bytes", async () => {
    const name = `${"п".repeat(123)}.csv`; // 246 bytes of Cyrillic and 4 of extension
    assert.equal(Buffer.byteLength(name), 250);
    const path = join(inputs, name);
    const position = {
      index: 1, filename: "DJI_0001.JPG", latitude: 55.75, longitude: 37.6, height: 150, std_n: 0.003,
      std_e: 0.004, std_d: 0.0125, fix_quality: "Fix", yaw: 0, pitch: 0, roll: 0,
    };
    const [exported] = await calls([["export_csv", { request: { path, positions: [position] } }]]);
    assert.equal(exported.ok, `Экспортировано 1 позиций в ${path}`);
    assert.deepEqual(readdirSync(inputs).filter((n) => n.endsWith(".csv")), [name]);
  });
});
