import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { UPDATE_NETWORK_MESSAGE, UPDATE_SIGNATURE_MESSAGE } from "./classifyUpdateError";
import { createUpdaterModel, type UpdateState } from "./UpdaterModel";
import type { DownloadEvent, PendingUpdate, UpdaterBackend } from "./updaterBackend";

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** A release whose download is driven step by step by the test. */
function release(version = "0.4.0", notes: string | null = "Новые карты") {
  let emit: (event: DownloadEvent) => void = () => {};
  const done = deferred<void>();
  const update: PendingUpdate = {
    version,
    notes,
    downloadAndInstall: vi.fn(async (onEvent) => {
      emit = onEvent;
      return done.promise;
    }),
  };
  return { update, emit: (event: DownloadEvent) => emit(event), done };
}

function backend(check: () => Promise<PendingUpdate | null>): UpdaterBackend & { restart: ReturnType<typeof vi.fn> } {
  return { check: vi.fn(check), restart: vi.fn(async () => {}) };
}

const idle: UpdateState = { stage: "idle", version: null, notes: null, progress: null, error: null };

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("UpdaterModel check", () => {
  it("silent: no update stays idle, a failure changes nothing, a release is offered", async () => {
    const none = createUpdaterModel(backend(async () => null));
    await none.check({ silent: true });
    expect(none.getState()).toEqual(idle);

    const failing = createUpdaterModel(backend(async () => Promise.reject("network error (curl): Timeout was reached")));
    await failing.check({ silent: true });
    expect(failing.getState()).toEqual(idle);

    const offered = createUpdaterModel(backend(async () => release("0.4.0", null).update));
    await offered.check({ silent: true });
    expect(offered.getState()).toEqual({ stage: "available", version: "0.4.0", notes: null, progress: null, error: null });
  });

  it("explicit: checking, then up to date for 6000 ms, then idle", async () => {
    const answer = deferred<PendingUpdate | null>();
    const model = createUpdaterModel(backend(() => answer.promise));
    const checking = model.check();
    expect(model.getState().stage).toBe("checking");
    answer.resolve(null);
    await checking;
    expect(model.getState().stage).toBe("uptodate");
    vi.advanceTimersByTime(5999);
    expect(model.getState().stage).toBe("uptodate");
    vi.advanceTimersByTime(1);
    expect(model.getState()).toEqual(idle);
  });

  it("a new stage before 6000 ms cancels the up-to-date timer", async () => {
    let next: PendingUpdate | null = null;
    const model = createUpdaterModel(backend(async () => next));
    await model.check();
    vi.advanceTimersByTime(3000);
    next = release().update;
    await model.check();
    expect(model.getState().stage).toBe("available");
    vi.advanceTimersByTime(10000);
    expect(model.getState().stage).toBe("available");
  });

  it("explicit failure: failed with the classified text; dismiss returns to idle; a check again offers the release", async () => {
    let fail = true;
    const r = release();
    const model = createUpdaterModel(backend(async () => (fail ? Promise.reject(new Error("DNS resolution failed")) : r.update)));
    await model.check();
    expect(model.getState()).toMatchObject({ stage: "failed", error: UPDATE_NETWORK_MESSAGE });
    model.dismiss();
    expect(model.getState()).toMatchObject({ stage: "idle", error: null });
    fail = false;
    await model.check();
    model.dismiss();
    expect(model.getState().stage).toBe("idle");
    await model.check();
    expect(model.getState()).toMatchObject({ stage: "available", version: "0.4.0", notes: "Новые карты" });
  });

  it("an explicit check keeps version and notes while checking and clears the error", async () => {
    const answer = deferred<PendingUpdate | null>();
    let first = true;
    const model = createUpdaterModel(backend(() => (first ? Promise.resolve(release("0.5.0").update) : answer.promise)));
    await model.check({ silent: true });
    first = false;
    void model.check();
    expect(model.getState()).toMatchObject({ stage: "checking", version: "0.5.0", notes: "Новые карты", error: null });
    answer.resolve(null);
  });

  it("a silent check that answers after an explicit one began is not applied", async () => {
    const silent = deferred<PendingUpdate | null>();
    const explicit = deferred<PendingUpdate | null>();
    const answers = [silent.promise, explicit.promise];
    const model = createUpdaterModel(backend(() => answers.shift()!));
    const first = model.check({ silent: true });
    const second = model.check();
    explicit.resolve(null);
    await second;
    silent.resolve(release().update);
    await first;
    expect(model.getState().stage).toBe("uptodate");
  });
});

describe("UpdaterModel install", () => {
  it("without a pending release nothing happens", async () => {
    const model = createUpdaterModel(backend(async () => null));
    await model.install();
    expect(model.getState()).toEqual(idle);
  });

  it("announced length: progress from 0 to 1, capped, then ready", async () => {
    const r = release();
    const model = createUpdaterModel(backend(async () => r.update));
    await model.check({ silent: true });
    const installing = model.install();
    expect(model.getState()).toMatchObject({ stage: "downloading", progress: null, error: null });
    r.emit({ event: "Started", data: { contentLength: 200 } });
    expect(model.getState().progress).toBe(0);
    r.emit({ event: "Progress", data: { chunkLength: 50 } });
    expect(model.getState().progress).toBe(0.25);
    r.emit({ event: "Progress", data: { chunkLength: 250 } });
    expect(model.getState().progress).toBe(1);
    r.emit({ event: "Finished" });
    r.done.resolve();
    await installing;
    expect(model.getState()).toMatchObject({ stage: "ready", version: "0.4.0", progress: 1 });
  });

  it("unannounced length: progress stays null until the finish", async () => {
    const r = release();
    const model = createUpdaterModel(backend(async () => r.update));
    await model.check({ silent: true });
    const installing = model.install();
    r.emit({ event: "Started", data: {} });
    r.emit({ event: "Progress", data: { chunkLength: 4096 } });
    expect(model.getState().progress).toBeNull();
    r.emit({ event: "Finished" });
    expect(model.getState().progress).toBe(1);
    r.done.resolve();
    await installing;
    expect(model.getState().stage).toBe("ready");
  });

  it("a refused package ends failed with the signature message", async () => {
    const r = release();
    const model = createUpdaterModel(backend(async () => r.update));
    await model.check({ silent: true });
    const installing = model.install();
    r.done.reject("signature check failed: the package was signed with another key");
    await installing;
    expect(model.getState()).toMatchObject({ stage: "failed", error: UPDATE_SIGNATURE_MESSAGE });
  });

  it("restart asks the process plugin and swallows its failure", async () => {
    const b = backend(async () => null);
    b.restart.mockRejectedValueOnce("not allowed");
    const model = createUpdaterModel(b);
    await model.restart();
    expect(b.restart).toHaveBeenCalledTimes(1);
    expect(model.getState()).toEqual(idle);
  });
});
