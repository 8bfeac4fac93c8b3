// The workflow's screens, one per step (import of the flight files, processing, results). Each step
// registers its screen component here.
import type { WorkflowScreens } from "./shell/WorkflowScreen";

export const workflowScreens: WorkflowScreens = {};
