// Where the CSV export proposes to save: beside the camera-event file (or the rover file), named
// after the flight.
import type { WorkflowFiles } from "../store/AppStore";

export function suggest_export_path(files: Pick<WorkflowFiles, "mrkFile" | "roverObs">): string {
  const path = files.mrkFile ?? files.roverObs;
  if (path === null) return "ppk_result.csv";
  const separator = path.includes("\\") ? "\\" : "/";
  const cut = path.lastIndexOf(separator);
  const name = path.slice(Math.max(path.lastIndexOf("\\"), path.lastIndexOf("/")) + 1);
  const base = name.replace(/\.[^.]+$/, "").replace(/_timestamp$/i, "") || "ppk_result";
  // A bare file name has no folder to keep.
  return cut < 0 ? `${base}_PPK.csv` : `${path.slice(0, cut)}${separator}${base}_PPK.csv`;
}
