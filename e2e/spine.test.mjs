// The program's spine end to end: the page from the app scheme, command calls and their error
// texts, events from the core, framework permissions, the tile scheme, single instance and a
// refused configuration. Uses the test build with commands of its own (kestrivon-ppk-e2e).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { after, before, describe, it } from "node:test";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { PAGE, Program, freshFolders, programEnv, programWindows, runDirect } from "./harness.mjs";

describe("the program's spine", () => {
  let program;
  before(async () => {
    program = await Program.start({ binary: "kestrivon-ppk-e2e" });
  });
  after(async () => {
    await program.stop();
    program.cleanUp();
  });

  it("serves the embedded page from the app scheme", async () => {
    const [href, title, lang, roots] = await program.execute(
      "return [location.href, document.title, document.documentElement.lang, document.querySelectorAll('#root').length];",
    );
    assert.deepEqual([href, title, lang, roots], [PAGE, "Kestrivon PPK", "ru", 1]);
  });

  it("keeps the declared order of keys in answers", async () => {
    const keys = await program.executeAsync(
      "Promise.all([1, 2, 3, 4, 5].map(() => window.kestrivon.invoke('legal_notices'))).then((all) => done(all.map((v) => Object.keys(v).join(','))));",
    );
    assert.deepEqual(keys, Array(5).fill("version,third_party,rtklib_license,eula"));
  });

  it("answers commands from the main thread and from tasks", async () => {
    assert.deepEqual(await program.invoke("test_echo", { text: "привет" }), { ok: { text: "привет" } });
    assert.deepEqual(await program.invoke("test_task_echo", { text: "задача" }), { ok: { text: "задача" } });
    assert.deepEqual(await program.invoke("test_fail"), { error: "Ошибка команды" });
  });

  it("rejects unknown commands and wrong arguments with the framework's texts", async () => {
    const cases = [
      ["foo", {}, "Command foo not found"],
      ["Test_echo", { text: "a" }, "Command Test_echo not found"],
      ["test_echo", { text: 5 }, "invalid args `text` for command `test_echo`: invalid type: integer `5`, expected a string"],
      ["test_echo", {}, "invalid args `text` for command `test_echo`: command test_echo missing required key text"],
      ["test_task_echo", { text: [1] }, "invalid args `text` for command `test_task_echo`: invalid type: sequence, expected a string"],
    ];
    for (const [cmd, args, text] of cases) assert.deepEqual(await program.invoke(cmd, args), { error: text }, cmd);
  });

  it("survives messages that are not calls, not objects or carry bytes", async () => {
    const answers = await program.executeAsync(`
      const post = (m) => window.webkit.messageHandlers.kestrivon.postMessage(m).then((v) => ({ ok: JSON.parse(v) }), (e) => ({ error: e.message }));
      Promise.all([
        post("not a call"),
        post({ cmd: 5 }),
        post({ cmd: "test_echo", args: "text" }),
        post({ cmd: "test_echo", args: null }),
        post({ cmd: "test_echo", args: new Uint8Array([1, 2, 3]) }),
        post({ cmd: "test_echo", args: { text: "ещё жив" } }),
      ]).then(done);`);
    assert.deepEqual(answers, [
      { error: "invalid IPC message: expected an object with a `cmd` text" },
      { error: "invalid IPC message: expected an object with a `cmd` text" },
      { error: "invalid args `text` for command `test_echo`: command test_echo missing required key text" },
      { error: "invalid args `text` for command `test_echo`: command test_echo missing required key text" },
      { error: "invalid args `text` for command `test_echo`: command test_echo expected a value for key text but the IPC call used a bytes payload" },
      { ok: { text: "ещё жив" } },
    ]);
  });

  it("answers every call exactly once, also when its arguments have no JSON form", async () => {
    const answers = await program.executeAsync(`
      const deep = (n) => { let v = 1; for (let i = 0; i < n; i += 1) v = [v]; return v; };
      const cyclic = {}; cyclic.self = cyclic;
      const calls = [
        ["test_echo", { text: () => 1 }],
        ["test_echo", { text: Symbol("s") }],
        ["test_echo", { text: deep(200000) }],
        ["test_echo", { text: deep(600) }],
        ["test_echo", { text: "\ud800" }],
        ["test_echo", cyclic],
        ["test_task_echo", { text: () => 1 }],
        ["test_echo", "text"],
        ["test_echo", { text: "ещё жив" }],
      ];
      const settled = (p) => p.then((v) => ({ ok: v }), (e) => ({ error: e }));
      const timeout = new Promise((r) => setTimeout(() => r("pending"), 5000));
      Promise.all(calls.map(([cmd, args]) => Promise.race([settled(window.kestrivon.invoke(cmd, args)), timeout]))).then(done);`);
    const prefix = "invalid args `text` for command `test_echo`: ";
    const cannot = "the arguments cannot be written as JSON: ";
    assert.equal(answers[0].error, prefix + cannot + "a function has no JSON form");
    assert.equal(answers[1].error, prefix + cannot + "a symbol has no JSON form");
    assert.ok(answers[2].error?.startsWith(prefix + cannot), JSON.stringify(answers[2]));
    assert.equal(answers[3].error, prefix + "invalid JSON: array nested deeper than 512 levels");
    assert.match(answers[4].error, /^invalid args `text` for command `test_echo`: invalid JSON at byte \d+: .*surrogate/);
    assert.ok(answers[5].error?.startsWith(prefix + cannot), JSON.stringify(answers[5]));
    assert.equal(answers[6].error, "invalid args `text` for command `test_task_echo`: " + cannot + "a function has no JSON form");
    assert.equal(answers[7].error, prefix + "command test_echo missing required key text");
    assert.deepEqual(answers[8], { ok: { text: "ещё жив" } });
  });

  it("delivers events emitted by the core from a worker thread, in order, to current listeners only", async () => {
    const seen = await program.executeAsync(`
      const seen = [];
      window.kestrivon.listen("ppk:progress", (p) => seen.push(p)).then(async (unlisten) => {
        await window.kestrivon.invoke("test_emit", { event: "ppk:progress", count: 20 });
        await new Promise((r) => setTimeout(r, 300));
        unlisten();
        await window.kestrivon.invoke("test_emit", { event: "ppk:progress", count: 1 });
        await new Promise((r) => setTimeout(r, 300));
        done(seen);
      });`);
    assert.deepEqual(seen, Array.from({ length: 20 }, (_, n) => ({ n })));
  });

  it("grants framework commands by permission and refuses the others", async () => {
    assert.deepEqual(await program.invoke("plugin:window|title"), { ok: "Kestrivon PPK" });
    assert.deepEqual(await program.invoke("plugin:app|version"), { ok: "0.3.0" });
    assert.deepEqual(await program.invoke("plugin:window|set_title", { title: "x" }), {
      error: 'plugin:window|set_title not allowed on window "main"',
    });
    assert.deepEqual(await program.invoke("plugin:window|minimize"), {
      error: 'plugin:window|minimize not allowed on window "main"',
    });
    assert.equal(await program.execute("return document.title;"), "Kestrivon PPK");
  });

  it("serves the tile scheme through its handler, from the page and from a worker", async () => {
    const fromPage = await program.executeAsync(`
      Promise.all(["/status/200", "/status/404", "/status/500"].map((p) =>
        fetch("pmt://localhost" + p).then(async (r) => [r.status, r.headers.get("content-type"), await r.text()])
      )).then(done, (e) => done(String(e)));`);
    assert.deepEqual(fromPage, [
      [200, "text/plain", "/status/200"],
      [404, "text/plain", "/status/404"],
      [500, "text/plain", "/status/500"],
    ]);
    const fromWorker = await program.executeAsync(`
      const code = 'fetch("pmt://localhost/status/404").then((r) => r.text().then((t) => postMessage([r.status, t])), (e) => postMessage(String(e)));';
      const worker = new Worker(URL.createObjectURL(new Blob([code], { type: "text/javascript" })));
      worker.onmessage = (m) => done(m.data);`);
    assert.deepEqual(fromWorker, [404, "/status/404"]);
  });

  it("keeps one instance: a second start restores and presents the minimized window and ends with 0", async () => {
    const before = await programWindows();
    assert.equal(before.length, 1);
    const id = before[0].trim().split(/\s+/)[0];
    const mapState = () => execFileSync("xwininfo", ["-id", id], { encoding: "utf8" }).match(/Map State: (\w+)/)[1];
    const focused = () => {
      try {
        return Number(execFileSync("xdotool", ["getwindowfocus"], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }).trim());
      } catch {
        return null; // no window has the focus
      }
    };
    // Without a window manager an unmapped top-level window is an iconified one to GTK.
    execFileSync("xdotool", ["windowunmap", "--sync", id]);
    await program.waitFor("document.visibilityState === 'hidden'");
    assert.equal(mapState(), "IsUnMapped");
    assert.notEqual(focused(), Number(id));
    const second = await runDirect("kestrivon-ppk-e2e", {
      args: ["/some/file.obs", "--unknown"],
      env: programEnv(program.folders),
    });
    assert.equal(second.code, 0, second.stderr);
    assert.deepEqual(await programWindows(), before);
    await program.waitFor("document.visibilityState === 'visible'");
    assert.equal(mapState(), "IsViewable");
    assert.equal(focused(), Number(id));
    assert.deepEqual(await program.invoke("test_echo", { text: "всё ещё" }), { ok: { text: "всё ещё" } });
  });
});

describe("start-up failures", () => {
  it("an invalid built-in configuration ends the process with 101 and says why", async () => {
    const folders = freshFolders();
    const result = await runDirect("kestrivon-ppk-invalid-config", { env: programEnv(folders) });
    assert.equal(result.code, 101);
    assert.match(result.stderr, /^creation of the generated configuration failed: invalid version text "0\.3"\n$/m);
  });

  it("an event loop that cannot run ends the process with 101 and the framework's text", async () => {
    // A session bus whose policy lets no one own the program's name: the application cannot register.
    const folders = freshFolders();
    const config = join(folders.root, "session.conf");
    writeFileSync(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=${folders.tmp}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <policy context="mandatory">
    <deny own="com.kestrivon.ppk"/>
  </policy>
</busconfig>
`);
    const result = await runDirect("kestrivon-ppk-e2e", { env: programEnv(folders), wrapper: ["dbus-run-session", `--config-file=${config}`, "--"] });
    assert.equal(result.code, 101, result.stderr);
    assert.match(result.stderr, /^error while running Kestrivon PPK: .*com\.kestrivon\.ppk/m);
  });

  it("no display ends the process with 101 and the framework's text", async () => {
    const folders = freshFolders();
    const env = programEnv(folders, { DISPLAY: "", WAYLAND_DISPLAY: "" });
    const result = await runDirect("kestrivon-ppk-e2e", { env });
    assert.equal(result.code, 101);
    assert.match(result.stderr, /error while running Kestrivon PPK: cannot open a display/);
  });
});

describe("file dialogs in automation mode", () => {
  it("answer from the queue the test filled, in order", async () => {
    const program = await Program.start({ binary: "kestrivon-ppk-e2e" });
    try {
      assert.deepEqual(await program.invoke("plugin:dialog|automation_answers", { answers: [["/a.obs", "/b.nav"], null, "/out.csv"] }), { ok: null });
      assert.deepEqual(await program.invoke("plugin:dialog|open", { options: { multiple: true } }), { ok: ["/a.obs", "/b.nav"] });
      assert.deepEqual(await program.invoke("plugin:dialog|open", { options: {} }), { ok: null });
      assert.deepEqual(await program.invoke("plugin:dialog|save", { options: {} }), { ok: "/out.csv" });
    } finally {
      await program.stop();
      program.cleanUp();
    }
  });
});
