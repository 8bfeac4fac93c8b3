// The update flow's state: checking for a newer signed release, offering it, downloading and
// installing it with progress, and restarting on request. One model per page.
import { useSyncExternalStore } from "react";
import { classify_update_error } from "./classifyUpdateError";
import type { PendingUpdate, UpdaterBackend } from "./updaterBackend";

export type UpdateStage = "idle" | "checking" | "uptodate" | "available" | "downloading" | "ready" | "failed";

export interface UpdateState {
  stage: UpdateStage;
  version: string | null;
  notes: string | null;
  /** Share downloaded, 0 to 1; null while the size is not announced. */
  progress: number | null;
  error: string | null;
}

export const UP_TO_DATE_MS = 6000;

export interface UpdaterModel {
  getState(): UpdateState;
  subscribe(listener: () => void): () => void;
  /** An explicit check (`silent` for the one at start, whose failures are not shown). */
  check(options?: { silent?: boolean }): Promise<void>;
  install(): Promise<void>;
  restart(): Promise<void>;
  dismiss(): void;
}

export function createUpdaterModel(backend: UpdaterBackend, upToDateMs = UP_TO_DATE_MS): UpdaterModel {
  let state: UpdateState = { stage: "idle", version: null, notes: null, progress: null, error: null };
  let pending: PendingUpdate | null = null;
  let upToDateTimer: ReturnType<typeof setTimeout> | undefined;
  let latestCheck = 0;
  const listeners = new Set<() => void>();

  const update = (change: Partial<UpdateState>) => {
    const previous = state.stage;
    state = { ...state, ...change };
    if (state.stage !== previous) {
      clearTimeout(upToDateTimer);
      upToDateTimer = undefined;
      if (state.stage === "uptodate") {
        upToDateTimer = setTimeout(() => {
          upToDateTimer = undefined;
          if (state.stage === "uptodate") update({ stage: "idle" });
        }, upToDateMs);
      }
    }
    for (const listener of [...listeners]) listener();
  };

  return {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },

    async check({ silent = false } = {}) {
      const ticket = ++latestCheck;
      if (!silent) update({ stage: "checking", error: null });
      let found: PendingUpdate | null;
      try {
        found = await backend.check();
      } catch (error) {
        // Only the latest check speaks; a silent one never shows its failure.
        if (ticket === latestCheck && !silent) update({ stage: "failed", error: classify_update_error(error) });
        return;
      }
      if (ticket !== latestCheck) return;
      if (found === null) {
        pending = null;
        update({ stage: silent ? "idle" : "uptodate", error: null });
        return;
      }
      pending = found;
      update({ stage: "available", version: found.version, notes: found.notes ?? null, progress: null, error: null });
    },

    async install() {
      const update_ = pending;
      if (!update_) return;
      update({ stage: "downloading", progress: null, error: null });
      let total = 0;
      let received = 0;
      try {
        await update_.downloadAndInstall((event) => {
          if (event.event === "Started") {
            total = event.data.contentLength ?? 0;
            update({ progress: total > 0 ? 0 : null });
          } else if (event.event === "Progress") {
            received += event.data.chunkLength;
            if (total > 0) update({ progress: Math.min(received / total, 1) });
          } else {
            update({ progress: 1 });
          }
        });
      } catch (error) {
        update({ stage: "failed", error: classify_update_error(error) });
        return;
      }
      update({ stage: "ready", progress: 1 });
    },

    async restart() {
      try {
        await backend.restart();
      } catch {
        // A refused restart shows nothing; the "ready" strip stays.
      }
    },

    dismiss() {
      update({ stage: "idle", error: null });
    },
  };
}

export function useUpdateState(model: UpdaterModel): UpdateState {
  return useSyncExternalStore(model.subscribe, model.getState);
}
