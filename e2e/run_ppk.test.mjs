// A PPK run in the real program: the page calls run_ppk on RTKLIB's sample stations and receives the
// progress events in order, then the result; the file commands and the export answer through the
// same bridge. The suite runs under LANG=ru_RU.UTF-8 (see CMakeLists.txt), as on our users' desktops;
// the last test runs the same flight in the C locale beside it.
import assert from "node:assert/strict";
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, describe, it } from "node:test";
import { Program } from "./harness.mjs";

const DATA = join(process.env.KESTRIVON_TEST_DATA ?? new URL("../.deps/rtklib-src/test/data", import.meta.url).pathname, "rinex");

// The observation file with its header and the epochs of its first `minutes` minutes.
function firstMinutes(source, minutes) {
  const out = [];
  let header = true;
  let keep = false;
  for (const line of readFileSync(source, "latin1").split("\n")) {
    if (header) {
      out.push(line);
      if (line.includes("END OF HEADER")) header = false;
      continue;
    }
    if (line.startsWith(" 05  4  2")) keep = Number(line.slice(9, 12)) * 60 + Number(line.slice(12, 15)) < minutes;
    if (keep) out.push(line);
  }
  return out.join("\n") + "\n";
}

// The sample stations' first 20 minutes, RINEX 2 navigation and 30 camera events in a flight folder
// (by default with a Russian name); the run request for them.
function writeSampleFlight(folder, name = "Полёт") {
  const flight = join(folder, name);
  mkdirSync(flight);
  writeFileSync(join(flight, "rover.05o"), firstMinutes(join(DATA, "07590920.05o"), 20), "latin1");
  writeFileSync(join(flight, "base.05o"), firstMinutes(join(DATA, "30400920.05o"), 20), "latin1");
  copyFileSync(join(DATA, "07590920.05n"), join(flight, "brdc.05n"));
  writeFileSync(join(flight, "Timestamp.MRK"), cameraEvents(30));
  return {
    rover_obs: join(flight, "rover.05o"),
    base_obs: join(flight, "base.05o"),
    nav_files: [join(flight, "brdc.05n")],
    mrk_file: join(flight, "Timestamp.MRK"),
    elevation_mask: 15,
    frequency_mode: "L1L2",
    filter_type: "combined",
    satellite_systems: ["G"],
    glonass_ar: "fixhold",
    base_station: null,
  };
}

// Camera events between the 30-s epochs, from 2 April 2005 00:00:15.5 GPS time on.
function cameraEvents(count) {
  let text = "";
  for (let i = 0; i < count; i++) {
    const tow = (518415.5 + 30 * i).toFixed(6);
    text += `${i + 1}\t${tow}\t[1316]\t     0,N\t     0,E\t     0,V\t35.16087253,Lat\t139.61383680,Lon\t69.871,Ellh\t0.010000, 0.010000, 0.020000\t50,Q\n`;
  }
  return text;
}

// Calls run_ppk from the page while listening to its progress: {events, answer: {ok} or {error}}.
function runFromPage(program, request) {
  return program.executeAsync(
    `const events = [];
     window.kestrivon.listen("ppk:progress", (p) => events.push(p)).then((unlisten) =>
       window.kestrivon.invoke("run_ppk", { request: arguments[0] }).then(
         (v) => ({ ok: v }),
         (e) => ({ error: e }),
       ).then((answer) => { unlisten(); done({ events, answer }); }));`,
    [request],
  );
}

describe("a PPK run from the page", () => {
  let program;
  let folder;
  let request;
  before(async () => {
    folder = mkdtempSync(join(tmpdir(), "kestrivon-e2e-run-"));
    request = writeSampleFlight(folder);
    program = await Program.start();
  });
  after(async () => {
    await program.stop();
    program.cleanUp();
    rmSync(folder, { recursive: true, force: true });
  });

  it("receives the eight progress events in order, then the camera positions", async () => {
    const { events, answer } = await runFromPage(program, request);
    assert.equal(answer.error, undefined, answer.error);
    assert.deepEqual(
      events.map((e) => [e.stage, e.percent]),
      [["validate", 0], ["validate", 5], ["validate", 8], ["parse", 10], ["parse", 15], ["rtklib", 20], ["interpolation", 70], ["done", 100]],
    );
    assert.equal(events[2].message, "Полёт: 2005-04-02 00:00:00 — 2005-04-02 00:00:00");
    assert.equal(events[4].message, "Найдено 30 меток камеры");
    assert.equal(events[7].message, "Готово! 30 позиций камеры (30 fix, 30 интерполировано)");

    const result = answer.ok;
    assert.deepEqual(Object.keys(result).sort(), ["base", "camera_positions", "statistics"]);
    assert.equal(result.camera_positions.length, 30);
    assert.ok(result.camera_positions.every((p) => p.fix_quality === "Fix"));
    assert.equal(result.camera_positions[0].filename, "IMG_0001");
    assert.equal(result.statistics.camera_count, 30);
    assert.equal(result.statistics.fix_rate, 100);
    assert.equal(result.base.position_source, "rinex_header");
    // The station does not move: every photo within a few centimetres of the first.
    const first = result.camera_positions[0];
    for (const p of result.camera_positions) {
      assert.ok(Math.abs(p.latitude - first.latitude) < 5e-7 && Math.abs(p.height - first.height) < 0.05, JSON.stringify(p));
    }

    // The answer goes back for the export as the results view sends it.
    const csv = join(folder, "Позиции.csv");
    assert.deepEqual(await program.invoke("export_csv", { request: { path: csv, positions: result.camera_positions } }), {
      ok: `Экспортировано 30 позиций в ${csv}`,
    });
    assert.equal(readFileSync(csv, "latin1").split("\r\n").length, 32);
  });

  it("answers a failed run with its text and stops the events there", async () => {
    const { events, answer } = await runFromPage(program, { ...request, satellite_systems: [] });
    assert.deepEqual(answer, { error: "Не выбрано ни одного созвездия. Включите хотя бы GPS, Galileo или BeiDou." });
    assert.deepEqual(events.map((e) => e.percent), [0, 5, 8, 10, 15]);
  });

  it("reads the arguments of the processing and file commands with the framework's texts", async () => {
    const cases = [
      ["run_ppk", { request: 5 }, "invalid args `request` for command `run_ppk`: invalid type: integer `5`, expected struct PpkRequest"],
      ["run_ppk", {}, "invalid args `request` for command `run_ppk`: command run_ppk missing required key request"],
      ["validate_file", { path: 5 }, "invalid args `path` for command `validate_file`: invalid type: integer `5`, expected a string"],
      ["parse_mrk", {}, "invalid args `path` for command `parse_mrk`: command parse_mrk missing required key path"],
      ["export_csv", { request: [] }, "invalid args `request` for command `export_csv`: invalid length 0, expected struct ExportRequest with 2 elements"],
    ];
    for (const [cmd, args, text] of cases) assert.deepEqual(await program.invoke(cmd, args), { error: text }, cmd);
    const preview = await program.invoke("parse_mrk", { path: request.mrk_file });
    assert.equal(preview.ok.count, 30);
    const kind = await program.invoke("validate_file", { path: request.nav_files[0] });
    assert.equal(kind.ok.valid, true);
  });
});

// A Russian desktop writes numbers with a decimal comma; neither the engine nor the program may.
describe("the same flight on a Russian desktop and in the C locale", () => {
  let folder;
  before(() => {
    folder = mkdtempSync(join(tmpdir(), "kestrivon-e2e-locale-"));
  });
  after(() => rmSync(folder, { recursive: true, force: true }));

  // One program under `lang`: the answers of the file commands and of the run, and the solution file.
  async function runUnder(lang, request) {
    const env = { LANG: lang, LC_ALL: "", LC_NUMERIC: "", LC_MESSAGES: "", LC_CTYPE: "", LANGUAGE: "" };
    const program = await Program.start({ env });
    try {
      const answers = {
        parse_mrk: await program.invoke("parse_mrk", { path: request.mrk_file }),
        validate_file: await program.invoke("validate_file", { path: request.rover_obs }),
        run_ppk: (await runFromPage(program, request)).answer,
      };
      const solution = readFileSync(join(dirname(request.rover_obs), "solution.pos"));
      return { answers, solution };
    } finally {
      await program.stop();
      program.cleanUp();
    }
  }

  it("gives byte for byte the same solution file and the same answers", async () => {
    // An ASCII folder: the solution file stays beside the rover (a Russian path runs in a work folder).
    const request = writeSampleFlight(folder, "flight");
    const c = await runUnder("C.UTF-8", request);
    assert.equal(c.answers.run_ppk.error, undefined, c.answers.run_ppk.error);
    assert.equal(c.answers.run_ppk.ok.statistics.fix_rate, 100);
    rmSync(join(dirname(request.rover_obs), "solution.pos"));
    const russian = await runUnder("ru_RU.UTF-8", request);
    assert.deepEqual(russian.answers, c.answers);
    assert.ok(russian.solution.equals(c.solution), "solution.pos differs between the two locales");
    assert.ok(!/\d,\d/.test(c.solution.toString("latin1").split("\n").filter((l) => l.startsWith("%")).join("\n")));
  });
});
