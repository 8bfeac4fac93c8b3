// The workflow's shared state: which screen is shown, the chosen inputs and the last results. It lives
// in memory only and starts afresh with every page load; the screens keep their own settings.
import { createContext, createElement, useContext, useSyncExternalStore, type ReactNode } from "react";
import type { MrkInfo, PpkProgress, PpkResult } from "../types";

export type View = "import" | "processing" | "results";

export interface WorkflowFiles {
  roverObs: string | null;
  baseObs: string | null;
  navFiles: string[];
  mrkFile: string | null;
}

export interface AppState {
  view: View;
  files: WorkflowFiles;
  mrkResult: MrkInfo | null;
  ppkResult: PpkResult | null;
  progress: PpkProgress | null;
  isProcessing: boolean;
  error: string | null;
}

export interface AppActions {
  setView(view: View): void;
  setFile<K extends keyof WorkflowFiles>(key: K, value: WorkflowFiles[K]): void;
  setMrkResult(result: MrkInfo | null): void;
  setPpkResult(result: PpkResult | null): void;
  setProgress(progress: PpkProgress | null): void;
  setIsProcessing(isProcessing: boolean): void;
  setError(error: string | null): void;
  reset(): void;
}

export interface AppStore extends AppActions {
  getState(): AppState;
  subscribe(listener: () => void): () => void;
}

export function initialState(): AppState {
  return {
    view: "import",
    files: { roverObs: null, baseObs: null, navFiles: [], mrkFile: null },
    mrkResult: null,
    ppkResult: null,
    progress: null,
    isProcessing: false,
    error: null,
  };
}

export function createAppStore(): AppStore {
  let state = initialState();
  const listeners = new Set<() => void>();

  const update = (change: Partial<AppState>) => {
    state = { ...state, ...change };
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
    setView: (view) => update({ view }),
    setFile: (key, value) => update({ files: { ...state.files, [key]: value } }),
    setMrkResult: (mrkResult) => update({ mrkResult }),
    setPpkResult: (ppkResult) => update({ ppkResult }),
    setProgress: (progress) => update({ progress }),
    setIsProcessing: (isProcessing) => update({ isProcessing }),
    setError: (error) => update({ error }),
    reset: () => update(initialState()),
  };
}

const AppStoreContext = createContext<AppStore | null>(null);

export function AppStoreProvider({ store, children }: { store: AppStore; children?: ReactNode }) {
  return createElement(AppStoreContext.Provider, { value: store }, children);
}

/** The store of the surrounding provider; its actions are stable for the page's lifetime. */
export function useAppActions(): AppStore {
  const store = useContext(AppStoreContext);
  if (!store) throw new Error("useAppActions outside AppStoreProvider");
  return store;
}

/** A value read from the store; the component is redrawn whenever the store changes it. */
export function useAppStore<T>(select: (state: AppState) => T): T {
  const store = useAppActions();
  return useSyncExternalStore(store.subscribe, () => select(store.getState()));
}
