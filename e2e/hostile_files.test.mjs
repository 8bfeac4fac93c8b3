// Files that are not what they seem, in the real program: an agreement record nested a quarter of a
// million levels deep, FIFOs among the maps and chosen as input files. The program starts, stays
// responsive (other commands answer within a second) and answers each with a clear text.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { Program, freshFolders } from "./harness.mjs";

const mkfifo = (path) => execFileSync("mkfifo", [path]);

describe("hostile files", () => {
  const folders = freshFolders();
  const data = join(folders.data, "com.kestrivon.ppk");
  const record = join(data, "eula-accepted.json");
  const inputs = join(folders.root, "flight");
  let program;

  before(async () => {
    mkdirSync(join(data, "maps"), { recursive: true });
    mkdirSync(inputs);
    writeFileSync(record, "[".repeat(250000) + "]".repeat(250000));
    mkfifo(join(data, "maps", "x.pmtiles"));
    mkfifo(join(data, "maps", "catalog.json"));
    for (const name of ["Timestamp.MRK", "rover.obs", "brdc.nav"]) mkfifo(join(inputs, name));
    program = await Program.start({ folders });
  });
  after(async () => {
    await program.stop();
    program.cleanUp();
  });

  // Calls the commands at once; each answer with the milliseconds it took.
  const timedCalls = (calls) =>
    program.executeAsync(
      `const start = performance.now();
       Promise.all(arguments[0].map(([cmd, args]) => window.kestrivon.invoke(cmd, args).then(
         (v) => ({ ok: v, ms: performance.now() - start }), (e) => ({ error: e, ms: performance.now() - start }))))
         .then(done);`,
      [calls],
    );

  it("starts past a deep agreement record and FIFOs in the maps folder, and asks for the agreement", async () => {
    await program.waitFor("document.querySelector('.gate')", 20000);
    const [state, maps] = await timedCalls([["eula_state", {}], ["maps_state", {}]]);
    assert.equal(state.ok.accepted, false);
    assert.ok(state.ms < 1000, `eula_state took ${state.ms} ms`);
    assert.deepEqual(maps.ok.installed, []);
    assert.equal(maps.ok.catalog.regions.length, 86);
    assert.ok(maps.ms < 1000, `maps_state took ${maps.ms} ms`);
  });

  it("answers FIFOs chosen as input files at once with what they are", async () => {
    const mrk = join(inputs, "Timestamp.MRK");
    const rover = join(inputs, "rover.obs");
    const request = { rover_obs: rover, base_obs: rover, nav_files: [join(inputs, "brdc.nav")], mrk_file: mrk };
    const answers = await timedCalls([
      ["parse_mrk", { path: mrk }],
      ["validate_file", { path: rover }],
      ["run_ppk", { request }],
      ["legal_notices", {}],
    ]);
    assert.equal(answers[0].error, `Файл не является обычным файлом (это именованный канал): ${mrk}`);
    assert.deepEqual(answers[1].ok, {
      valid: false,
      file_type: "unknown",
      info: `Файл не является обычным файлом (это именованный канал): ${rover}`,
      warnings: [],
    });
    assert.equal(answers[2].error, `Файл Ровер OBS не является обычным файлом (это именованный канал): ${rover}`);
    assert.equal(answers[3].ok.version, "0.3.0");
    for (const answer of answers) assert.ok(answer.ms < 1000, `answered after ${answer.ms} ms`);
  });

  it("a FIFO as the agreement record reads as not accepted, and accepting over it fails at once", async () => {
    rmSync(record);
    mkfifo(record);
    const [state, accept] = await timedCalls([["eula_state", {}], ["eula_accept", {}]]);
    assert.equal(state.ok.accepted, false);
    assert.equal(accept.error, "No such device or address (os error 6)");
    for (const answer of [state, accept]) assert.ok(answer.ms < 1000, `answered after ${answer.ms} ms`);
  });
});
