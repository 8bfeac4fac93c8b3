// The front end's one view of the offline maps: the core's maps state shared by every component
// that needs it, each of them a user with its own download progress and error text; and the rules
// of the offline maps dialog.
import { invoke, listen } from "../bridge";

export interface CatalogRegion {
  id: string;
  name: string;
  district: string;
  file: string;
  size: number;
  sha256: string;
  bounds: [number, number, number, number];
}

export interface InstalledMap {
  id: string;
  size: number;
  bounds: [number, number, number, number];
  max_zoom: number;
}

export interface MapsState {
  catalog: { built: string; regions: CatalogRegion[] };
  installed: InstalledMap[];
  downloading: string[];
  has_overview: boolean;
  folder: string;
}

export interface MapsProgress {
  id: string;
  received: number;
  total: number;
}

/** The state shared by all users of one page, and the users to tell when it changes. */
const shared: { state: MapsState | null; users: Set<MapsModelUser> } = { state: null, users: new Set() };

function publish(state: MapsState): void {
  shared.state = state;
  for (const user of [...shared.users]) user.receive(state);
}

/** Forgets the shared state (a new page starts without one). */
export function resetMapsModelForPage(): void {
  shared.state = null;
  shared.users.clear();
}

/** One user of the maps state: its copy of the state, its progress table and its error text. */
export class MapsModelUser {
  state: MapsState | null = shared.state;
  progress: ReadonlyMap<string, MapsProgress> = new Map();
  error: string | null = null;
  private readonly onChange: () => void;
  private unlisten: (() => void) | null = null;
  private removed = false;

  constructor(onChange: () => void) {
    this.onChange = onChange;
    shared.users.add(this);
    if (shared.state === null) {
      invoke<MapsState>("maps_state").then(publish, (error) => this.setError(String(error)));
    }
    listen<MapsProgress>("maps:progress", (payload) => {
      const next = new Map(this.progress);
      next.set(payload.id, payload);
      this.progress = next;
      this.changed();
    }).then((stop) => {
      if (this.removed) stop();
      else this.unlisten = stop;
    });
  }

  /** Leaves the users and stops listening to the progress. */
  leave(): void {
    this.removed = true;
    shared.users.delete(this);
    this.unlisten?.();
    this.unlisten = null;
  }

  receive(state: MapsState): void {
    this.state = state;
    this.changed();
  }

  clearError(): void {
    this.setError(null);
  }

  private setError(text: string | null): void {
    this.error = text;
    this.changed();
  }

  private changed(): void {
    if (!this.removed) this.onChange();
  }

  /** Runs a maps command; on failure shows its text and reads the state again. */
  private async run(command: string, args: Record<string, unknown>): Promise<boolean> {
    this.setError(null);
    try {
      publish(await invoke<MapsState>(command, args));
      return true;
    } catch (error) {
      this.setError(String(error));
      try {
        publish(await invoke<MapsState>("maps_state"));
      } catch {
        // the error box already tells what went wrong
      }
      return false;
    }
  }

  async download(id: string): Promise<boolean> {
    if (shared.state) publish({ ...shared.state, downloading: [...shared.state.downloading, id] });
    try {
      return await this.run("maps_download", { id });
    } finally {
      const next = new Map(this.progress);
      next.delete(id);
      this.progress = next;
      this.changed();
    }
  }

  async cancel(id: string): Promise<void> {
    try {
      await invoke("maps_cancel", { id });
    } catch {
      // a failed stop request is not shown: the download goes on and tells its own end
    }
  }

  importFiles(paths: string[]): Promise<boolean> {
    return this.run("maps_import", { paths });
  }

  remove(id: string): Promise<boolean> {
    return this.run("maps_remove", { id });
  }

  refreshCatalog(): Promise<boolean> {
    return this.run("maps_refresh_catalog", {});
  }
}

/** "500 МБ" below a gibibyte, "1.0 ГБ" from one on. */
export function format_map_size(bytes: number): string {
  const mib = bytes / 1048576;
  return mib >= 1024 ? `${(mib / 1024).toFixed(1)} ГБ` : `${Math.round(mib)} МБ`;
}

/** True when an installed region's bounds hold the point; false without a state. */
export function is_detail_covered(state: MapsState | null, longitude: number, latitude: number): boolean {
  if (!state) return false;
  return state.installed.some(({ bounds: [west, south, east, north] }) => west <= longitude && longitude <= east && south <= latitude && latitude <= north);
}

export const DISTRICTS = ["Центральный", "Северо-Западный", "Южный", "Северо-Кавказский", "Приволжский", "Уральский", "Сибирский", "Дальневосточный"];

export interface DistrictGroup {
  district: string;
  regions: CatalogRegion[];
  installed: number;
}

/** The catalogue's regions matching the search, grouped by district in display order. */
export function district_groups(state: MapsState | null, search: string): DistrictGroup[] {
  const needle = search.trim().toLowerCase();
  const installedIds = new Set(state?.installed.map((m) => m.id) ?? []);
  const groups = new Map<string, DistrictGroup>();
  for (const region of state?.catalog.regions ?? []) {
    if (!region.name.toLowerCase().includes(needle)) continue;
    let group = groups.get(region.district);
    if (!group) {
      group = { district: region.district, regions: [], installed: 0 };
      groups.set(region.district, group);
    }
    group.regions.push(region);
    if (installedIds.has(region.id)) group.installed++;
  }
  const place = (district: string) => {
    const at = DISTRICTS.indexOf(district);
    return at < 0 ? -1 : at;
  };
  // Array.prototype.sort is stable: unknown districts keep the order of their first appearance.
  return [...groups.values()].sort((a, b) => place(a.district) - place(b.district));
}

/** Whether a group is open: the user's choice, else while searching or when it has installed maps. */
export function group_open(choice: boolean | undefined, search: string, installed: number): boolean {
  if (choice !== undefined) return choice;
  return search.length > 0 || installed > 0;
}

/** The text on the right of a group's head. */
export function group_count(group: DistrictGroup): string {
  return group.installed > 0 ? `установлено ${group.installed} из ${group.regions.length}` : String(group.regions.length);
}

/** Installed maps whose id is no region of the catalogue. */
export function other_maps(state: MapsState | null): InstalledMap[] {
  if (!state) return [];
  const known = new Set(state.catalog.regions.map((r) => r.id));
  return state.installed.filter((m) => !known.has(m.id));
}

/** The percentage of a running download: 0 without progress or a known total. */
export function download_percent(progress: MapsProgress | undefined): number {
  if (!progress || progress.total <= 0) return 0;
  return Math.min(100, (progress.received / progress.total) * 100);
}
