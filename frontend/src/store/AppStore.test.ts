import { describe, expect, it, vi } from "vitest";
import type { MrkInfo, PpkProgress, PpkResult } from "../types";
import { createAppStore, initialState } from "./AppStore";

const mrk: MrkInfo = { count: 0, marks: [], model: "Unknown DJI Model", camera: null, firmware: null };
const progress: PpkProgress = { stage: "rtklib", percent: 40, message: "Обработка" };
const result = { camera_positions: [], statistics: {}, base: {} } as unknown as PpkResult;

describe("AppStore", () => {
  it("starts on the import screen with nothing chosen", () => {
    expect(createAppStore().getState()).toEqual({
      view: "import",
      files: { roverObs: null, baseObs: null, navFiles: [], mrkFile: null },
      mrkResult: null,
      ppkResult: null,
      progress: null,
      isProcessing: false,
      error: null,
    });
  });

  it("setFile replaces one input and keeps the other three", () => {
    const store = createAppStore();
    store.setFile("roverObs", "/flight/rover.obs");
    store.setFile("navFiles", ["/a.nav", "/b.nav"]);
    store.setFile("mrkFile", "/flight/Timestamp.MRK");
    store.setFile("roverObs", "/flight/rover2.obs");
    expect(store.getState().files).toEqual({
      roverObs: "/flight/rover2.obs",
      baseObs: null,
      navFiles: ["/a.nav", "/b.nav"],
      mrkFile: "/flight/Timestamp.MRK",
    });
  });

  it.each([
    ["setView", (s: ReturnType<typeof createAppStore>) => s.setView("results"), { view: "results" }],
    ["setMrkResult", (s: ReturnType<typeof createAppStore>) => s.setMrkResult(mrk), { mrkResult: mrk }],
    ["setPpkResult", (s: ReturnType<typeof createAppStore>) => s.setPpkResult(result), { ppkResult: result }],
    ["setProgress", (s: ReturnType<typeof createAppStore>) => s.setProgress(progress), { progress }],
    ["setIsProcessing", (s: ReturnType<typeof createAppStore>) => s.setIsProcessing(true), { isProcessing: true }],
    ["setError", (s: ReturnType<typeof createAppStore>) => s.setError("Файл не найден"), { error: "Файл не найден" }],
  ] as const)("%s replaces only its field and notifies readers", (_name, act, change) => {
    const store = createAppStore();
    const listener = vi.fn();
    store.subscribe(listener);
    act(store);
    expect(store.getState()).toEqual({ ...initialState(), ...change });
    expect(listener).toHaveBeenCalledTimes(1);
  });

  it("reset puts every field back, the screen and the running flag included", () => {
    const store = createAppStore();
    store.setView("results");
    store.setFile("baseObs", "/base.obs");
    store.setFile("navFiles", ["/x.nav"]);
    store.setMrkResult(mrk);
    store.setPpkResult(result);
    store.setProgress(progress);
    store.setIsProcessing(true);
    store.setError("x");
    store.reset();
    expect(store.getState()).toEqual(initialState());
  });

  it("a reader that unsubscribed is no longer told", () => {
    const store = createAppStore();
    const listener = vi.fn();
    const unsubscribe = store.subscribe(listener);
    store.setError("a");
    unsubscribe();
    store.setError("b");
    expect(listener).toHaveBeenCalledTimes(1);
  });

  it("stores are independent and a change makes a new state object", () => {
    const a = createAppStore();
    const b = createAppStore();
    const before = a.getState();
    a.setView("processing");
    expect(a.getState()).not.toBe(before);
    expect(before.view).toBe("import");
    expect(b.getState().view).toBe("import");
  });
});
