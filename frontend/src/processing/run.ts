// One PPK run as the processing screen starts it. The run belongs to the store, not to the screen:
// when the user steps back during a run it goes on, keeps the store's progress current, and still
// moves to the results or reports its failure when the core answers.
import { invoke, listen } from "../bridge";
import type { AppStore } from "../store/AppStore";
import type { PpkProgress, PpkRequest, PpkResult } from "../types";

function errorText(error: unknown): string {
  return typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
}

/**
 * Runs `run_ppk` with the request. Progress events are listened to from before the call until after
 * its answer, so that the first ones, sent as soon as the core starts, are not lost. `onFailure`
 * receives the stage the run had reached when it failed.
 */
export async function run_processing(
  store: AppStore,
  request: PpkRequest,
  onFailure: (lastStage: string) => void,
): Promise<void> {
  store.setIsProcessing(true);
  store.setError(null);
  store.setProgress({ stage: "start", percent: 0, message: "Запуск..." });
  let lastStage = "start";

  let unlisten: () => void;
  try {
    unlisten = await listen<PpkProgress>("ppk:progress", (progress) => {
      lastStage = progress.stage;
      store.setProgress(progress);
    });
  } catch (error) {
    // Without the progress events the run is not started at all.
    store.setProgress(null);
    store.setError(errorText(error));
    store.setIsProcessing(false);
    return;
  }

  try {
    const result = await invoke<PpkResult>("run_ppk", { request });
    store.setPpkResult(result);
    store.setProgress(null);
    store.setView("results");
  } catch (error) {
    store.setProgress(null);
    onFailure(lastStage);
    store.setError(errorText(error));
  } finally {
    unlisten();
    store.setIsProcessing(false);
  }
}
