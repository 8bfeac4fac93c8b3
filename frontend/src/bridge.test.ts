import { afterEach, describe, expect, it, vi } from "vitest";
import { installBridge, invoke, listen } from "./bridge";

function withHandler(postMessage: (message: unknown) => Promise<unknown>) {
  window.webkit = { messageHandlers: { kestrivon: { postMessage } } };
}

afterEach(() => {
  delete window.webkit;
});

describe("invoke", () => {
  it("posts the command with its arguments and resolves with the answer", async () => {
    const post = vi.fn().mockResolvedValue('{"accepted":true,"text":"x"}');
    withHandler(post);
    const state = await invoke<Record<string, unknown>>("eula_state");
    expect(Object.keys(state)).toEqual(["accepted", "text"]);
    expect(state).toEqual({ accepted: true, text: "x" });
    expect(post).toHaveBeenCalledWith({ cmd: "eula_state", args: {} });
  });

  it("rejects with the error text itself", async () => {
    withHandler(() => Promise.reject(new Error("Command foo not found")));
    await expect(invoke("foo")).rejects.toBe("Command foo not found");
  });
});

describe("listen", () => {
  it("delivers events to current listeners only", async () => {
    installBridge();
    const seen: unknown[] = [];
    const unlisten = await listen("ppk:progress", (p) => seen.push(p));
    window.__kestrivonEvent!("ppk:progress", { percent: 5 });
    window.__kestrivonEvent!("maps:progress", { id: "x" });
    unlisten();
    window.__kestrivonEvent!("ppk:progress", { percent: 10 });
    expect(seen).toEqual([{ percent: 5 }]);
  });
});
