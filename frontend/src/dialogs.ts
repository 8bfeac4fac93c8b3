// The system's file dialogs, reached through the desktop layer's dialog plugin.
import { invoke } from "./bridge";

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title: string;
  filters: FileFilter[];
  multiple: boolean;
}

export interface SaveDialogOptions {
  title: string;
  filters: FileFilter[];
  defaultPath: string;
}

/** The open dialog: null when cancelled, one path, or a list of paths when several may be chosen. */
export function openFileDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return invoke<string | string[] | null>("plugin:dialog|open", { options });
}

/** The save dialog: the chosen path, or null when cancelled. */
export function saveFileDialog(options: SaveDialogOptions): Promise<string | null> {
  return invoke<string | null>("plugin:dialog|save", { options });
}

/** The file name of a path: the text after its last "\" or "/", or the whole path when that is empty. */
export function fileName(path: string): string {
  const name = path.slice(Math.max(path.lastIndexOf("\\"), path.lastIndexOf("/")) + 1);
  return name === "" ? path : name;
}
