// Compressed inputs in the real program: a gzip rover and a gzip navigation file are picked in the
// real GTK file dialogs (under LANG=ru_RU.UTF-8, see CMakeLists.txt), the run unpacks them into its own
// work folder, and the page, the solution's header and the temporary folder show only what the user
// chose. validate_file judges the same files as the run does.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { gzipSync } from "node:zlib";
import { BIN_DIR, answerRealDialog, freshFolders, installCopy, startOnImportScreen } from "./harness.mjs";

const testId = (id) => `[data-testid="${id}"]`;
const text = (program, id) => program.execute(`return document.querySelector('${testId(id)}')?.textContent ?? null;`);

describe("gzip inputs picked in the real file dialogs", () => {
  const folders = freshFolders();
  const install = installCopy(folders);
  // ASCII: the real dialog is operated by typing the path, and xdotool types only what the keymap has.
  const flightDir = join(folders.root, "flight");
  const files = {};
  let program;

  before(async () => {
    execFileSync(join(BIN_DIR, "simflight"), ["--out", flightDir, "--duration", "300", "--rate", "5"]);
    files.rover = join(flightDir, "rover.obs.gz");
    files.nav = join(flightDir, "brdc0150.25n.gz");
    files.base = join(flightDir, "base.obs");
    files.mrk = join(flightDir, "Timestamp.MRK");
    files.hatanaka = join(flightDir, "base.crx.gz");
    files.roverUnnamed = join(flightDir, "rover-gzip.obs");
    files.navBzip2 = join(flightDir, "brdc0150.25n.bz2");
    files.mrkGzip = join(flightDir, "Timestamp-gzip.MRK");
    writeFileSync(files.rover, gzipSync(readFileSync(join(flightDir, "rover.obs"))));
    writeFileSync(files.nav, gzipSync(readFileSync(join(flightDir, "nav.rnx"))));
    // A Compact RINEX file in gzip: what it holds is refused, whatever the name says.
    const compactRinex = "1.0                 COMPACT RINEX FORMAT                    CRINEX VERS   / TYPE\n";
    writeFileSync(files.hatanaka, gzipSync(compactRinex + readFileSync(join(flightDir, "base.obs"), "utf8")));
    writeFileSync(files.roverUnnamed, gzipSync(readFileSync(join(flightDir, "rover.obs"))));
    writeFileSync(files.navBzip2, Buffer.concat([Buffer.from("BZh91AY&SY", "latin1"), readFileSync(join(flightDir, "nav.rnx"))]));
    writeFileSync(files.mrkGzip, gzipSync(readFileSync(join(flightDir, "Timestamp.MRK"))));
    program = await startOnImportScreen(install, folders);
  });
  after(async () => {
    await program.stop();
    program.cleanUp();
  });

  it("validate_file reads the gzip files as the run does and refuses what the run refuses", async () => {
    const rover = await program.invoke("validate_file", { path: files.rover });
    assert.equal(rover.ok.valid, true);
    assert.equal(rover.ok.file_type, "RINEX OBS");
    const nav = await program.invoke("validate_file", { path: files.nav });
    assert.equal(nav.ok.valid, true);
    assert.equal(nav.ok.file_type, "RINEX NAV");
    const hatanaka = await program.invoke("validate_file", { path: files.hatanaka });
    assert.equal(hatanaka.ok.valid, false);
    assert.equal(
      hatanaka.ok.info,
      `Файл сжат (Hatanaka, Compact RINEX), его нужно сначала распаковать: ${files.hatanaka}\n\nРаспакуйте файл и выберите распакованный RINEX-файл.`,
    );
    // The content decides, not the name.
    const unnamed = await program.invoke("validate_file", { path: files.roverUnnamed });
    assert.equal(unnamed.ok.file_type, "RINEX OBS");
    const bzip2 = await program.invoke("validate_file", { path: files.navBzip2 });
    assert.equal(
      bzip2.ok.info,
      `Файл сжат (bzip2), его нужно сначала распаковать: ${files.navBzip2}\n\nРаспакуйте файл и выберите распакованный RINEX-файл.`,
    );
    const plain = await program.invoke("parse_mrk", { path: join(flightDir, "Timestamp.MRK") });
    assert.ok(plain.ok?.count > 0, JSON.stringify(plain));
    const mrk = await program.invoke("parse_mrk", { path: files.mrkGzip });
    assert.deepEqual(mrk.ok, plain.ok);
  });

  it("picks rover.obs.gz and brdc0150.25n.gz in the real dialogs", async () => {
    await program.click(testId("file-card-rover-button"));
    await answerRealDialog("Observation ровера", files.rover, () =>
      program.execute(`return document.querySelector('${testId("file-card-rover")}').dataset.status === 'loaded';`),
    );
    assert.equal(await text(program, "file-card-rover-name"), "rover.obs.gz");

    await program.click(testId("file-card-nav-button"));
    await answerRealDialog("Навигационные файлы", files.nav, () =>
      program.execute(`return document.querySelectorAll('${testId("nav-file")}').length === 1;`),
    );
    assert.equal(await program.execute(`return document.querySelector('${testId("nav-file")}').title;`), files.nav);

    await program.invoke("plugin:dialog|automation_answers", { answers: [files.base, files.mrk] });
    for (const card of ["base", "mrk"]) {
      await program.click(testId(`file-card-${card}-button`));
      await program.waitFor(`document.querySelector('${testId(`file-card-${card}`)}').dataset.status === 'loaded'`);
    }
  });

  it("runs on the unpacked copies and names only the files the user chose", async () => {
    await program.click(testId("continue-button"));
    await program.waitFor(`document.querySelector('${testId("run-button")}')`);
    await program.click(testId("run-button"));
    await program.waitFor(`document.querySelector('${testId("results-view")}') || document.querySelector('${testId("failure-box")}')`, 240000);
    assert.equal(await text(program, "failure-box"), null);

    const header = readFileSync(join(flightDir, "solution.pos"), "utf8").split("\r\n").filter((line) => line.startsWith("% inp file"));
    assert.deepEqual(header, [files.rover, files.base, files.nav].map((path) => `% inp file  : ${path}`));
    // The unpacked copies went with the run: nothing of it is left in the temporary folder.
    assert.deepEqual(readdirSync(folders.tmp).filter((name) => name.startsWith("ppk_work_") || name.startsWith("kestrivon-unpacked")), []);
  });
});
