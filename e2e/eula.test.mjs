// The agreement gate, the acceptance record and the About dialog in the real program.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, describe, it } from "node:test";
import { Program, freshFolders, installCopy } from "./harness.mjs";

const SCREENSHOTS = process.env.KESTRIVON_SCREENSHOT_DIR ?? join(process.cwd(), "e2e-screenshots");
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

describe("the licence agreement", () => {
  const folders = freshFolders();
  const install = installCopy(folders);
  const record = join(folders.data, "com.kestrivon.ppk", "eula-accepted.json");
  let program;

  const start = async () => {
    program = await Program.start({ path: install.launcher, folders });
    await program.waitFor("document.querySelector('.gate, .app-header')");
  };
  const stop = async () => {
    await program.stop();
    program = null;
  };
  after(async () => {
    if (program) await stop();
  });

  it("is shown at the first start, and accepting needs reading to the end", async () => {
    await start();
    assert.equal(await program.execute("return Boolean(document.querySelector('.gate'));"), true);
    const acceptDisabled = "return [...document.querySelectorAll('.gate button')].find((b) => b.textContent.includes('Принимаю')).disabled;";
    assert.equal(await program.execute(acceptDisabled), true);
    await program.execute("const t = document.querySelector('[data-testid=eula-text]'); t.scrollTop = t.scrollHeight / 2;");
    await sleep(200);
    assert.equal(await program.execute(acceptDisabled), true, "half-way is not the end");
    await program.execute("const t = document.querySelector('[data-testid=eula-text]'); t.scrollTop = t.scrollHeight;");
    await program.waitFor("!document.querySelector('.gate .btn-primary').disabled");
  });

  it("accepting shows the main layout and writes the record for this text", async () => {
    await program.click(".gate .btn-primary");
    await program.waitFor("document.querySelector('.app-header') && document.querySelector('.app-footer')");
    assert.match(await program.execute("return document.querySelector('.app-footer').textContent;"), /0\.3\.0/);
    mkdirSync(SCREENSHOTS, { recursive: true });
    await program.screenshot(join(SCREENSHOTS, "main-layout.png"));

    assert.ok(existsSync(record));
    const text = readFileSync(record, "utf8");
    const eula = readFileSync(join(install.resources, "EULA-ru.txt"));
    const digest = createHash("sha256").update(eula).digest("hex");
    assert.match(
      text,
      new RegExp(`^\\{\\n  "text_hash": "${digest}",\\n  "accepted_at": "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{3}|\\.\\d{6}|\\.\\d{9})?\\+00:00",\\n  "app_version": "0\\.3\\.0"\\n\\}$`),
    );
    await stop();
  });

  it("a restart goes straight to the main layout", async () => {
    await start();
    assert.equal(await program.execute("return Boolean(document.querySelector('.app-header')) && !document.querySelector('.gate');"), true);
    await stop();
  });

  it("About shows the version and the three installed texts", async () => {
    await start();
    await program.click(".app-footer .link-button");
    await program.waitFor("document.querySelector('[role=dialog]')");
    await program.waitFor("document.querySelector('[role=tabpanel]').textContent.includes('0.3.0')");
    const tabText = async (label) => {
      await program.execute(
        "[...document.querySelectorAll('[role=tab]')].find((t) => t.textContent === arguments[0]).click();",
        [label],
      );
      await program.waitFor("!document.querySelector('[role=tabpanel]').textContent.includes('Загрузка…')");
      return program.execute("return document.querySelector('[role=tabpanel]').textContent;");
    };
    const eula = readFileSync(join(install.resources, "EULA-ru.txt"), "utf8");
    assert.equal(await tabText("Соглашение"), eula);
    assert.equal(await tabText("RTKLIB"), readFileSync(join(install.resources, "RTKLIB-LICENSE.txt"), "utf8"));
    assert.equal(await tabText("Сторонние компоненты"), readFileSync(join(install.resources, "THIRD-PARTY.md"), "utf8"));
    await program.screenshot(join(SCREENSHOTS, "about.png"));
    await stop();
  });

  it("one changed byte of the agreement asks again", async () => {
    const path = join(install.resources, "EULA-ru.txt");
    writeFileSync(path, Buffer.concat([readFileSync(path), Buffer.from("\n")]));
    await start();
    assert.equal(await program.execute("return Boolean(document.querySelector('.gate'));"), true);
  });

  it("declining ends the program with exit code 0", async () => {
    try {
      await program.click(".gate .btn:not(.btn-primary)");
    } catch {
      // the program may end before the driver answers the click
    }
    for (let i = 0; i < 100 && install.exitCode() === null; i += 1) await sleep(50);
    assert.equal(install.exitCode(), 0);
    await stop();
  });
});
