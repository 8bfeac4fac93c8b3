// Screenshots of the three workflow screens in their main states, for looking at the layout.
// Usage: node bench/views/screens.mjs [folder] [name part]   (after `npm run build` in frontend/;
// needs Chromium at /usr/bin/chromium, which the set-up does not install: a tool for development only)
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Browser } from "./browser.mjs";

const out = process.argv[2] ?? "/tmp/kestrivon-screens";
mkdirSync(out, { recursive: true });

async function chooseInputs(browser) {
  for (const card of ["file-card-rover", "file-card-base", "file-card-nav", "file-card-mrk"]) {
    await browser.click(`${card}-button`);
    await browser.waitFor(`document.querySelector('[data-testid="${card}"]').dataset.status === "loaded"`);
  }
  await browser.waitFor("document.querySelector('[data-testid=mrk-preview]')");
}

async function toProcessing(browser) {
  await chooseInputs(browser);
  await browser.click("continue-button");
  await browser.waitFor("document.querySelector('[data-testid=processing-panel]')");
}

async function toResults(browser) {
  await toProcessing(browser);
  await browser.click("run-button");
  await browser.waitFor("document.querySelector('[data-testid=results-view]')", 20000);
}

const shots = {
  "1-import-empty": async (b) => {
    await b.open();
  },
  "2-import-chosen": async (b) => {
    await b.open();
    await chooseInputs(b);
  },
  "3-processing": async (b) => {
    await b.open();
    await toProcessing(b);
  },
  "4-processing-base-deg": async (b) => {
    await b.open();
    await toProcessing(b);
    await b.click("base-form-toggle");
    await b.type("base-lat", "55,0987912345");
    await b.type("base-lon", "38.7412012345");
    await b.type("base-height", "149.877");
    await b.type("base-antenna-height", "1.8");
  },
  "5-processing-base-dms-incomplete": async (b) => {
    await b.open();
    await toProcessing(b);
    await b.click("system-chip-R");
    await b.click("base-form-toggle");
    await b.click("base-format-dms");
    await b.type("base-lat-dms-degrees", "55");
    await b.type("base-lat-dms-minutes", "5");
    await b.type("base-lat-dms-seconds", "55.6484");
  },
  "6-processing-running": async (b) => {
    await b.open("run=hold&step=60");
    await toProcessing(b);
    await b.click("run-button");
    await b.waitFor("document.querySelector('[data-testid=progress-box]')?.dataset.stage === 'rtklib'");
    await new Promise((resolve) => setTimeout(resolve, 700));
  },
  "7-processing-failed": async (b) => {
    await b.open("run=fail&step=60");
    await toProcessing(b);
    await b.click("run-button");
    await b.waitFor("document.querySelector('[data-testid=failure-stage]')");
  },
  "8-results": async (b) => {
    await b.open("step=20");
    await toResults(b);
  },
  "9-results-compared": async (b) => {
    await b.open("step=20");
    await toResults(b);
    await b.click("mrk-comparison-toggle");
    await b.click("mrk-per-photo-toggle");
    await b.click("sort-height");
    await b.click("export-button");
    await b.waitFor("document.querySelector('[data-testid=export-message]')");
  },
  "10-results-averaged-1024": async (b) => {
    await b.open("step=20&base=averaged&photos=30");
    await toResults(b);
    await b.evaluate(`(() => {
      const select = document.querySelector('[data-testid=quality-filter]');
      Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, "Float");
      select.dispatchEvent(new Event("change", { bubbles: true }));
    })()`);
  },
};

const only = process.argv[3];
for (const [name, scene] of Object.entries(shots)) {
  if (only && !name.includes(only)) continue;
  // The results run long: they are shown a window at a time, not as one page.
  const results = name.includes("results");
  const browser = await Browser.start(name.endsWith("1024") ? { width: 1024, height: 900 } : { width: 1280, height: results ? 1000 : 800 });
  try {
    await scene(browser);
    await new Promise((resolve) => setTimeout(resolve, 400));
    writeFileSync(join(out, `${name}.png`), await browser.screenshot(!results && !name.includes("running")));
    console.log(`${name}.png`);
    if (results) {
      await browser.evaluate("document.querySelector('.app-main').scrollTop = document.querySelector('[data-testid=positions-table]').offsetTop + 1500");
      await new Promise((resolve) => setTimeout(resolve, 300));
      writeFileSync(join(out, `${name}-scrolled.png`), await browser.screenshot(false));
    }
  } catch (error) {
    console.error(`${name}: ${error.message}`);
  } finally {
    await browser.close();
  }
}
