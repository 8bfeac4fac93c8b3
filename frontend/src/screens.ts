// The workflow's screens, one per step (import of the flight files, processing, results).
import { ImportPanel } from "./import/ImportPanel";
import { ProcessingPanel } from "./processing/ProcessingPanel";
import { ResultsView } from "./results/ResultsView";
import type { WorkflowScreens } from "./shell/WorkflowScreen";

export const workflowScreens: WorkflowScreens = {
  import: ImportPanel,
  processing: ProcessingPanel,
  results: ResultsView,
};
