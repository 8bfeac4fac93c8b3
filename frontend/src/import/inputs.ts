// The four inputs of a flight and the open dialogs that choose them.
import type { OpenDialogOptions } from "../dialogs";
import type { WorkflowFiles } from "../store/AppStore";

const OBSERVATION_EXTENSIONS = ["obs", "rnx", "23o", "24o", "o", "OBS", "RNX", "23O", "24O", "O"];

const NAVIGATION_EXTENSIONS = [
  "nav", "23p", "23n", "23g", "rnx", "p", "n", "g",
  "NAV", "23P", "23N", "23G", "RNX", "P", "N", "G",
];

function singleFile(title: string, extensions: string[]): OpenDialogOptions {
  return { title, filters: [{ name: title, extensions }], multiple: false };
}

export const ROVER_DIALOG = singleFile("Observation ровера", OBSERVATION_EXTENSIONS);
export const BASE_DIALOG = singleFile("Observation базы", OBSERVATION_EXTENSIONS);
export const MRK_DIALOG = singleFile("DJI MRK файл", ["MRK", "mrk"]);
export const NAVIGATION_DIALOG: OpenDialogOptions = {
  title: "Навигационные файлы",
  filters: [{ name: "Navigation", extensions: NAVIGATION_EXTENSIONS }],
  multiple: true,
};

/** The navigation list after a choice: the new paths not yet listed, appended in the dialog's order. */
export function add_navigation_files(listed: string[], chosen: string[]): string[] {
  const files = [...listed];
  for (const path of chosen) if (!files.includes(path)) files.push(path);
  return files;
}

/** Processing can start once every input is chosen (a camera-event file that failed to preview counts). */
export function inputs_complete(files: WorkflowFiles): boolean {
  return files.roverObs !== null && files.baseObs !== null && files.mrkFile !== null && files.navFiles.length > 0;
}

/** The preview's second line: the drone model, then the camera and the firmware when given. */
export function mrk_summary(model: string, camera: string | null, firmware: string | null): string {
  let line = model;
  if (camera) line += ` · ${camera}`;
  if (firmware) line += ` · FW ${firmware}`;
  return line;
}
