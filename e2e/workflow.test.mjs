// The three workflow screens in the real program, on a simulated flight: choose the inputs (one of
// them through the real GTK file dialog), preview the camera events, run with the default options,
// watch the progress arrive in order, check the results against the core's answer, sort, filter,
// export, and then a failing run.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { BIN_DIR, answerRealDialog, freshFolders, installCopy, startOnImportScreen } from "./harness.mjs";

const SCREENSHOTS = process.env.KESTRIVON_SCREENSHOT_DIR ?? join(process.cwd(), "e2e-screenshots");
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function simulateFlight(dir, extra = []) {
  execFileSync(join(BIN_DIR, "simflight"), ["--out", dir, "--duration", "300", "--rate", "5", ...extra]);
  return {
    rover: join(dir, "rover.obs"),
    base: join(dir, "base.obs"),
    nav: join(dir, "nav.rnx"),
    mrk: join(dir, "Timestamp.MRK"),
  };
}

const testId = (id) => `[data-testid="${id}"]`;
const text = (program, id) => program.execute(`return document.querySelector('${testId(id)}')?.textContent ?? null;`);

// Where a control stands in the scrolling main area: wholly in view and not covered by anything (the
// footer above all), and whether the area shows a scroll bar that takes room (not one that hides).
function placeOf(program, id) {
  return program.execute(
    `const main = document.querySelector(".app-main").getBoundingClientRect();
     const footer = document.querySelector(".app-footer").getBoundingClientRect();
     const element = document.querySelector(arguments[0]);
     const box = element.getBoundingClientRect();
     const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
     const area = document.querySelector(".app-main");
     return {
       inView: box.top >= main.top && box.bottom <= main.bottom && box.bottom <= footer.top,
       uncovered: hit !== null && element.contains(hit),
       scrolls: area.scrollHeight > area.clientHeight,
       scrollBar: area.offsetWidth - area.clientWidth,
     };`,
    [testId(id)],
  );
}

/** Presses a button out of view: WebDriver scrolls to it, and it is in view and uncovered. */
async function pressOutOfView(program, id) {
  const before = await placeOf(program, id);
  assert.equal(before.inView, false, `${id} is already in view`);
  assert.ok(before.scrolls && before.scrollBar >= 8, `the main area shows a scroll bar (${before.scrollBar} px)`);
  await program.click(testId(id));
}

// A screen may scroll smoothly to a control it moved: allow it a moment.
async function assertInView(program, id) {
  let place;
  for (let i = 0; i < 40; i += 1) {
    place = await placeOf(program, id);
    if (place.inView && place.uncovered) return;
    await sleep(50);
  }
  assert.fail(`${id} is out of view or covered: ${JSON.stringify(place)}`);
}

// Every option text of every select on the screen fits inside its box.
async function assertSelectTextsFit(program) {
  const clipped = await program.execute(`
    const context = document.createElement("canvas").getContext("2d");
    return [...document.querySelectorAll("select")].flatMap((select) => {
      const style = getComputedStyle(select);
      context.font = style.font;
      const room = select.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      return [...select.options].filter((o) => context.measureText(o.text).width > room).map((o) => o.text);
    });`);
  assert.deepEqual(clipped, []);
}

describe("the workflow on a simulated flight", () => {
  const folders = freshFolders();
  const install = installCopy(folders);
  // ASCII: the real dialog is operated by typing the path, and xdotool types only what the keymap has.
  const flightDir = join(folders.root, "flight");
  let flight;
  let program;

  before(async () => {
    mkdirSync(SCREENSHOTS, { recursive: true });
    flight = simulateFlight(flightDir);
    program = await startOnImportScreen(install, folders);
    await program.request("POST", program.session("/window/rect"), { width: 1024, height: 700 });
  });
  after(async () => {
    await program.stop();
    program.cleanUp();
  });

  it("chooses the inputs, one through the real file dialog, and previews the camera events", async () => {
    await program.execute(`document.querySelector('${testId("file-card-rover-button")}').click();`);
    await answerRealDialog("Observation ровера", flight.rover, () =>
      program.execute(`return document.querySelector('${testId("file-card-rover")}').dataset.status === 'loaded';`),
    );
    assert.equal(await text(program, "file-card-rover-name"), "rover.obs");

    await program.invoke("plugin:dialog|automation_answers", { answers: [flight.base, [flight.nav], flight.mrk] });
    for (const card of ["base", "nav", "mrk"]) {
      await program.click(testId(`file-card-${card}-button`));
      await program.waitFor(`document.querySelector('${testId(`file-card-${card}`)}').dataset.status === 'loaded'`);
    }
    await program.waitFor(`document.querySelector('${testId("mrk-preview")}')`);
    const preview = await program.invoke("parse_mrk", { path: flight.mrk });
    assert.ok(preview.ok, preview.error);
    const photos = readFileSync(flight.mrk, "utf8").split("\n").filter((line) => line.trim() !== "").length;
    assert.equal(preview.ok.count, photos);
    assert.equal(await text(program, "mrk-preview"), `${photos} меток камеры${preview.ok.model}`);
    await program.screenshot(join(SCREENSHOTS, "import.png"));
  });

  let events;
  let result;
  it("runs with the default options; progress arrives in order and the results follow", async () => {
    await program.execute(`
      window.__seen = [];
      window.kestrivon.listen("ppk:progress", (p) => window.__seen.push(p)).then(() => { window.__listening = true; });`);
    await program.waitFor("window.__listening");
    await pressOutOfView(program, "continue-button");
    await program.waitFor(`document.querySelector('${testId("run-button")}')`);
    await program.screenshot(join(SCREENSHOTS, "processing.png"));

    // The longest choices show whole: GLONASS ambiguities and, in the hand-entered base, the hemispheres.
    await program.click('.base-form-head input[type="checkbox"]');
    await program.click(testId("base-format-dms"));
    assert.deepEqual(
      await program.execute(`return ["glonass-ar", "base-lat-dms-sign", "base-lon-dms-sign"].map((id) => document.querySelector('[data-testid="' + id + '"]').selectedOptions[0].text);`),
      ["Fix-and-hold (рекомендуется)", "с.ш.", "в.д."],
    );
    await assertSelectTextsFit(program);
    await program.click('.base-form-head input[type="checkbox"]');
    await program.execute(`document.querySelector(".app-main").scrollTop = 0;`);

    await pressOutOfView(program, "run-button");
    await program.waitFor(`document.querySelector('${testId("run-button")}')?.disabled || document.querySelector('${testId("results-view")}')`);
    if (await program.execute(`return Boolean(document.querySelector('${testId("run-button")}'));`)) await assertInView(program, "run-button");

    // Back on the import screen during the run (RTKLIB takes far longer than this), the inputs stay
    // as the run took them.
    await program.click(testId("back-button"));
    await program.waitFor(`document.querySelector('${testId("import-panel")}') || document.querySelector('${testId("results-view")}')`);
    if (await program.execute(`return Boolean(document.querySelector('${testId("import-panel")}'));`)) {
      assert.equal(await text(program, "inputs-locked"), "Идёт обработка: файлы можно будет изменить, когда она закончится.");
      const controls = await program.execute(
        `return [...document.querySelectorAll('.file-card button')].map((b) => [b.textContent.trim(), b.disabled]);`,
      );
      assert.deepEqual(controls, [["Изменить", true], ["Изменить", true], ["Добавить ещё", true], ["Убрать", true], ["Изменить", true]]);
      await program.screenshot(join(SCREENSHOTS, "import-during-run.png"));
      await program.click(testId("continue-button"));
    }
    await program.waitFor(`document.querySelector('${testId("results-view")}')`, 240000);
    events = await program.execute("return window.__seen;");
    const percents = events.map((e) => e.percent);
    assert.deepEqual([...percents].sort((a, b) => a - b), percents, "percent never goes back");
    assert.equal(events.at(-1).percent, 100);
    assert.ok(events.length >= 8, `${events.length} progress events`);
  });

  it("shows the statistics of the core's answer", async () => {
    const request = {
      rover_obs: flight.rover, base_obs: flight.base, nav_files: [flight.nav], mrk_file: flight.mrk,
      elevation_mask: null, frequency_mode: null, filter_type: null, satellite_systems: null, glonass_ar: null, base_station: null,
    };
    const answer = await program.invoke("run_ppk", { request });
    assert.ok(answer.ok, answer.error);
    result = answer.ok;
    const s = result.statistics;
    assert.equal((await text(program, "stat-epochs-value")).replace(/\D/g, ""), String(s.total_epochs));
    assert.equal(await text(program, "stat-fix-rate-value"), `${s.fix_rate.toFixed(1)}%`);
    assert.equal(await text(program, "stat-cameras-value"), String(s.camera_count));
    assert.equal(await program.execute(`return document.querySelector('${testId("positions-table")}').dataset.rows;`), String(result.camera_positions.length));
    await program.screenshot(join(SCREENSHOTS, "results.png"));
  });

  it("sorts by height and filters by quality", async () => {
    await program.click(testId("sort-height"));
    await sleep(200);
    const heights = await program.execute(
      `return [...document.querySelectorAll('${testId("position-row")}')].map((r) => Number(r.children[4].textContent));`,
    );
    assert.ok(heights.length > 1);
    assert.deepEqual([...heights].sort((a, b) => a - b), heights);
    // The table draws only the rows in sight and stands in for the others by their height: 34 px a row.
    const rowTops = await program.execute(`return [...document.querySelectorAll('${testId("position-row")}')].slice(0, 3).map((r) => r.getBoundingClientRect().top);`);
    assert.deepEqual([rowTops[1] - rowTops[0], rowTops[2] - rowTops[1]], [34, 34]);
    const total = result.camera_positions.length;
    const expected = ["all", "Fix", "Float", "Single", "None"].map((quality) => {
      const n = quality === "all" ? total : result.camera_positions.filter((p) => p.fix_quality === quality).length;
      return [quality, `${quality === "all" ? "Все" : quality} (${n})`, n];
    });
    const options = await program.execute(`return [...document.querySelector('${testId("quality-filter")}').options].map((o) => [o.value, o.text]);`);
    assert.deepEqual(options, expected.map(([value, label]) => [value, label]));
    // Some quality holds photos and some holds none, so the filter both keeps and removes rows.
    const counts = expected.slice(1).map(([, , n]) => n);
    assert.ok(counts.some((n) => n > 0) && counts.some((n) => n === 0), JSON.stringify(expected));
    for (const [quality, , n] of [...expected.slice(1), expected[0]]) {
      await program.execute(`
        const select = document.querySelector('${testId("quality-filter")}');
        select.value = arguments[0];
        select.dispatchEvent(new Event("change", { bubbles: true }));`, [quality]);
      await program.waitFor(`document.querySelector('${testId("shown-count")}').textContent === ${JSON.stringify(`${n} из ${total}`)}`);
      assert.equal(await program.execute(`return document.querySelector('${testId("positions-table")}').dataset.rows;`), String(n));
      const drawn = await program.execute(`return [...document.querySelectorAll('${testId("position-row")}')].map((r) => r.children[8].textContent);`);
      assert.ok(drawn.length <= n && (drawn.length > 0 || n === 0), `${quality}: ${drawn.length} rows drawn of ${n}`);
      if (quality !== "all") assert.ok(drawn.every((q) => q === quality), `${quality}: ${drawn}`);
    }
  });

  it("exports the CSV exactly as export_csv writes it", async () => {
    const exported = join(folders.root, "export-ui.csv");
    const reference = join(folders.root, "export-core.csv");
    await program.invoke("plugin:dialog|automation_answers", { answers: [exported] });
    // The user has scrolled down the table; the button is above the fold.
    await program.execute(`const main = document.querySelector(".app-main"); main.scrollTop = main.scrollHeight;`);
    await pressOutOfView(program, "export-button");
    await program.waitFor(`document.querySelector('${testId("export-message")}')`);
    await assertInView(program, "export-button");
    const answer = await program.invoke("export_csv", { request: { path: reference, positions: result.camera_positions } });
    assert.ok(answer.ok, answer.error);
    assert.deepEqual(readFileSync(exported), readFileSync(reference));
  });

  // Two days off: a file of the next day still holds the last records of the flight day.
  it("a navigation file of another day stops the run at the validation stage with the core's text", async () => {
    const otherDay = simulateFlight(join(folders.root, "other-day"), ["--nav_day_offset", "2"]);
    await program.execute(`document.querySelector('${testId("new-project-button")}').click();`);
    await program.invoke("plugin:dialog|automation_answers", { answers: [otherDay.rover, otherDay.base, [otherDay.nav], otherDay.mrk] });
    for (const card of ["rover", "base", "nav", "mrk"]) {
      await program.execute(`document.querySelector('${testId(`file-card-${card}-button`)}').click();`);
      await program.waitFor(`document.querySelector('${testId(`file-card-${card}`)}').dataset.status === 'loaded'`);
    }
    await program.execute(`document.querySelector('${testId("continue-button")}').click();`);
    await program.waitFor(`document.querySelector('${testId("run-button")}')`);
    await program.execute(`document.querySelector('${testId("run-button")}').click();`);
    await program.waitFor(`document.querySelector('${testId("failure-box")}')`, 60000);
    const request = {
      rover_obs: otherDay.rover, base_obs: otherDay.base, nav_files: [otherDay.nav], mrk_file: otherDay.mrk,
      elevation_mask: null, frequency_mode: null, filter_type: null, satellite_systems: null, glonass_ar: null, base_station: null,
    };
    const coreAnswer = await program.invoke("run_ppk", { request });
    assert.ok(coreAnswer.error);
    assert.match(await text(program, "failure-box"), new RegExp(coreAnswer.error.slice(0, 40).replace(/[.*+?^${}()|[\]\\]/g, "\\$&")));
    assert.equal(await text(program, "failure-stage"), "Этап, на котором остановились: Валидация");
    await program.screenshot(join(SCREENSHOTS, "failure.png"));
  });
});
