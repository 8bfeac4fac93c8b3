// Headless Chromium over the DevTools protocol, showing the built front end (frontend/dist) with the
// stand-in core of mock-core.js. Used by the screenshot and timing scripts beside it.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";

const HERE = new URL(".", import.meta.url).pathname;
const DIST = join(HERE, "../../frontend/dist");
const WebSocket = createRequire(join(HERE, "../../frontend/package.json"))("ws");
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Serves the bundle, with the stand-in core put into the page before the bundle's script. */
export function serve() {
  const server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url, "http://x").pathname);
    try {
      if (path === "/mock-core.js") {
        response.writeHead(200, { "content-type": TYPES[".js"] });
        return response.end(readFileSync(join(HERE, "mock-core.js")));
      }
      const file = join(DIST, normalize(path === "/" ? "/index.html" : path));
      if (!file.startsWith(DIST)) throw new Error("outside");
      let body = readFileSync(file);
      if (file.endsWith("index.html")) body = String(body).replace("<head>", '<head><script src="/mock-core.js"></script>');
      response.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

export class Browser {
  static async start({ width = 1280, height = 800 } = {}) {
    const server = await serve();
    const profile = mkdtempSync(join(tmpdir(), "kestrivon-chromium-"));
    const chromium = spawn(
      "/usr/bin/chromium",
      ["--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars", "--remote-debugging-port=0",
        `--user-data-dir=${profile}`, `--window-size=${width},${height}`, "--lang=ru-RU", "about:blank"],
      { stdio: ["ignore", "ignore", "pipe"] },
    );
    const endpoint = await new Promise((resolve, reject) => {
      let text = "";
      chromium.stderr.on("data", (chunk) => {
        text += chunk;
        const match = text.match(/DevTools listening on (ws:\/\/\S+)/);
        if (match) resolve(match[1]);
      });
      chromium.on("exit", () => reject(new Error(`chromium ended: ${text}`)));
    });
    const browser = new Browser(server, chromium, profile);
    await browser.#connect(endpoint, width, height);
    return browser;
  }

  #id = 0;
  #pending = new Map();

  constructor(server, chromium, profile) {
    this.server = server;
    this.chromium = chromium;
    this.profile = profile;
  }

  async #connect(endpoint, width, height) {
    this.socket = new WebSocket(endpoint, { perMessageDeflate: false });
    await new Promise((resolve, reject) => {
      this.socket.once("open", resolve);
      this.socket.once("error", reject);
    });
    this.socket.on("message", (data) => {
      const message = JSON.parse(data);
      const pending = this.#pending.get(message.id);
      if (!pending) return;
      this.#pending.delete(message.id);
      if (message.error) pending.reject(new Error(message.error.message));
      else pending.resolve(message.result);
    });
    const { targetId } = await this.send("Target.createTarget", { url: "about:blank" });
    const { sessionId } = await this.send("Target.attachToTarget", { targetId, flatten: true });
    this.sessionId = sessionId;
    await this.send("Emulation.setDeviceMetricsOverride", { width, height, deviceScaleFactor: 1, mobile: false }, sessionId);
    await this.send("Page.enable", {}, sessionId);
  }

  send(method, params = {}, sessionId) {
    const id = ++this.#id;
    this.socket.send(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }));
    return new Promise((resolve, reject) => this.#pending.set(id, { resolve, reject }));
  }

  /** Opens the page with the stand-in core's settings. */
  async open(query = "") {
    const { port } = this.server.address();
    await this.send("Page.navigate", { url: `http://127.0.0.1:${port}/index.html?${query}` }, this.sessionId);
    await this.waitFor("document.querySelector('.app-shell') !== null");
  }

  /** Evaluates an expression in the page (awaiting a promise) and returns its value. */
  async evaluate(expression) {
    const answer = await this.send(
      "Runtime.evaluate",
      { expression, awaitPromise: true, returnByValue: true },
      this.sessionId,
    );
    if (answer.exceptionDetails) throw new Error(answer.exceptionDetails.exception?.description ?? "page error");
    return answer.result.value;
  }

  async waitFor(condition, timeout = 15000) {
    const end = Date.now() + timeout;
    while (Date.now() < end) {
      if (await this.evaluate(`Boolean(${condition})`)) return;
      await sleep(25);
    }
    throw new Error(`timed out waiting for ${condition}`);
  }

  click(testId) {
    return this.evaluate(`document.querySelector('[data-testid="${testId}"]').click()`);
  }

  /** Fills the text field of that test id as if typed. */
  type(testId, text) {
    return this.evaluate(`(() => {
      const input = document.querySelector('[data-testid="${testId}"]');
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, ${JSON.stringify(text)});
      input.dispatchEvent(new Event("input", { bubbles: true }));
    })()`);
  }

  /** A PNG of the window; with `fullPage` the window first grows until the whole main area shows. */
  async screenshot(fullPage = true) {
    const { width, height } = await this.evaluate("({ width: innerWidth, height: innerHeight })");
    const extra = fullPage
      ? await this.evaluate("(() => { const m = document.querySelector('.app-main'); return m.scrollHeight - m.clientHeight; })()")
      : 0;
    const resize = (h) =>
      this.send("Emulation.setDeviceMetricsOverride", { width, height: h, deviceScaleFactor: 1, mobile: false }, this.sessionId);
    if (extra > 0) {
      await resize(height + extra);
      await sleep(300);
    }
    const { data } = await this.send("Page.captureScreenshot", { format: "png" }, this.sessionId);
    if (extra > 0) await resize(height);
    return Buffer.from(data, "base64");
  }

  async close() {
    this.socket.close();
    this.chromium.kill();
    this.server.close();
    await sleep(200);
    rmSync(this.profile, { recursive: true, force: true });
  }
}
