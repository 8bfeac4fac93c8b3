// The four inputs of a flight and the open dialogs that choose them.
import type { OpenDialogOptions } from "../dialogs";
import type { WorkflowFiles } from "../store/AppStore";
// The extensions of each open dialog's filter. The desktop layer matches each as "*.{extension}" in
// any letter case; a digit class such as "[0-9][0-9]o" takes RINEX 2 names of every year. The RINEX
// lists hold the gzip form of each name, which the run unpacks, and the compressions it refuses
// (Hatanaka, .Z, ZIP, TAR), so that a user who picks one reads why at once. Its tests match these
// same lists against file names.
import dialogExtensions from "./dialogExtensions.json";

function singleFile(title: string, extensions: string[]): OpenDialogOptions {
  return { title, filters: [{ name: title, extensions }], multiple: false };
}

export const ROVER_DIALOG = singleFile("Observation ровера", dialogExtensions.observation);
export const BASE_DIALOG = singleFile("Observation базы", dialogExtensions.observation);
export const MRK_DIALOG = singleFile("DJI MRK файл", dialogExtensions.cameraEvents);
export const NAVIGATION_DIALOG: OpenDialogOptions = {
  title: "Навигационные файлы",
  filters: [{ name: "Navigation", extensions: dialogExtensions.navigation }],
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
