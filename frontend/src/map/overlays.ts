// The position overlays of one run on the map. Their data go to MapLibre once; the quality filter
// then only hides and shows features through their feature state, which MapLibre applies on the
// main thread to the tiles it has, so a filter change sends no data to its worker and lays out no
// tile again. A filter that shows the same positions as the one applied sets no feature state.
import type * as GeoJSON from "geojson";
import type { CameraPosEntry, MrkMark } from "../types";
import type { QualityFilter } from "../results/positions";
import { marks_by_index, positions_bounds } from "./spots";

/** The overlay sources that follow the filter. */
export const POSITION_SOURCES = ["ppk", "track", "mrk", "shifts"] as const;
export type PositionSource = (typeof POSITION_SOURCES)[number];

/** The feature-state key that hides an overlay feature; the overlay layers draw such a feature fully transparent. */
export const HIDDEN_STATE = "hidden";

/**
 * What a filter shows: "all" positions, or those of one quality text. Two filters that show the same
 * positions have the same key: a quality that holds every position shows "all".
 */
export type ShownKey = string;

type Bounds = [[number, number], [number, number]];

/** The id of features of one source that are shown or hidden together, with the key that decides it. */
interface FeatureGroup {
  /** A quality text (ppk, mrk, shifts: shown under "all" and under that quality), or a shown key (track: shown only under it). */
  key: string;
  id: number;
}

export interface RunOverlays {
  data: Record<PositionSource, GeoJSON.FeatureCollection>;
  groups: Record<PositionSource, FeatureGroup[]>;
  /** The number of positions of each quality text. */
  counts: ReadonlyMap<string, number>;
  total: number;
  /** The box of the positions each shown key shows (absent: it shows none). */
  bounds: ReadonlyMap<ShownKey, Bounds>;
}

type Coordinates = [number, number];

function grouped<T>(items: readonly T[], key: (item: T) => string): Map<string, T[]> {
  const groups = new Map<string, T[]>();
  for (const item of items) {
    const k = key(item);
    const group = groups.get(k);
    if (group) group.push(item);
    else groups.set(k, [item]);
  }
  return groups;
}

/**
 * The overlays of a run's positions (in the order the map draws them, later ones on top) and the
 * recorded positions: one point per position and per recorded position (properties `i` index and `q`
 * quality), the shifts as one line set per quality, and the track through the positions in index
 * order once for every key a filter can show.
 *
 * A feature id names what the filter hides or shows as one: the points and shifts of one quality
 * share an id, so a filter change sets a handful of feature states however many photos there are.
 */
export function build_run_overlays(positions: readonly CameraPosEntry[], marks: readonly MrkMark[] | null): RunOverlays {
  const byIndex = marks_by_index(marks);
  const byQuality = grouped(positions, (p) => p.fix_quality);
  const qualityId = new Map([...byQuality.keys()].map((q, id) => [q, id]));
  const ppk: GeoJSON.Feature[] = [];
  const mrk: GeoJSON.Feature[] = [];
  const shiftLines = new Map<string, Coordinates[][]>();
  for (const p of positions) {
    const q = p.fix_quality;
    const id = qualityId.get(q)!;
    ppk.push({ type: "Feature", id, properties: { i: p.index, q }, geometry: { type: "Point", coordinates: [p.longitude, p.latitude] } });
    const mark = byIndex.get(p.index);
    if (!mark) continue;
    mrk.push({ type: "Feature", id, properties: { i: p.index, q }, geometry: { type: "Point", coordinates: [mark.longitude, mark.latitude] } });
    const lines = shiftLines.get(q) ?? [];
    lines.push([
      [mark.longitude, mark.latitude],
      [p.longitude, p.latitude],
    ]);
    shiftLines.set(q, lines);
  }

  const counts = new Map([...byQuality].map(([q, list]) => [q, list.length]));
  // The track of each key a filter can show: "all", and each quality that holds some positions but not all.
  const shownSets = new Map<ShownKey, readonly CameraPosEntry[]>();
  if (positions.length > 0) shownSets.set("all", positions);
  for (const [q, list] of byQuality) if (list.length < positions.length) shownSets.set(q, list);

  const track: GeoJSON.Feature[] = [];
  const trackGroups: FeatureGroup[] = [];
  const bounds = new Map<ShownKey, Bounds>();
  for (const [key, list] of shownSets) {
    const id = track.length;
    const inIndexOrder = [...list].sort((a, b) => a.index - b.index);
    track.push({ type: "Feature", id, properties: { f: key }, geometry: { type: "LineString", coordinates: inIndexOrder.map((p) => [p.longitude, p.latitude]) } });
    trackGroups.push({ key, id });
    bounds.set(key, positions_bounds(list)!);
  }

  const shifts: GeoJSON.Feature[] = [...shiftLines].map(([q, lines]) => ({
    type: "Feature",
    id: qualityId.get(q)!,
    properties: { q },
    geometry: { type: "MultiLineString", coordinates: lines },
  }));
  // The qualities a source holds, each with its one id.
  const qualityGroups = (features: GeoJSON.Feature[]): FeatureGroup[] =>
    [...new Set(features.map((f) => String(f.properties!.q)))].map((key) => ({ key, id: qualityId.get(key)! }));

  return {
    data: {
      ppk: { type: "FeatureCollection", features: ppk },
      track: { type: "FeatureCollection", features: track },
      mrk: { type: "FeatureCollection", features: mrk },
      shifts: { type: "FeatureCollection", features: shifts },
    },
    groups: { ppk: qualityGroups(ppk), track: trackGroups, mrk: qualityGroups(mrk), shifts: qualityGroups(shifts) },
    counts,
    total: positions.length,
    bounds,
  };
}

/** The key of what the filter shows on these overlays. */
export function shown_key(overlays: RunOverlays, filter: QualityFilter): ShownKey {
  if (filter === "all") return "all";
  return overlays.total > 0 && overlays.counts.get(filter) === overlays.total ? "all" : filter;
}

/** Whether a position (or recorded position) of the quality text is shown under the key. */
export function quality_shown(key: ShownKey, quality: string): boolean {
  return key === "all" || key === quality;
}

function group_shown(source: PositionSource, key: ShownKey, groupKey: string): boolean {
  return source === "track" ? groupKey === key : quality_shown(key, groupKey);
}

export interface VisibilityChange {
  source: PositionSource;
  id: number;
  hidden: boolean;
}

/** The feature states to set when the overlays go from showing `from` to showing `to`: only the features whose visibility differs. */
export function visibility_changes(overlays: RunOverlays, from: ShownKey, to: ShownKey): VisibilityChange[] {
  if (from === to) return [];
  const changes: VisibilityChange[] = [];
  for (const source of POSITION_SOURCES) {
    for (const group of overlays.groups[source]) {
      const shown = group_shown(source, to, group.key);
      if (shown === group_shown(source, from, group.key)) continue;
      changes.push({ source, id: group.id, hidden: !shown });
    }
  }
  return changes;
}

/** The feature states that make freshly loaded overlays, which hide nothing, show `key`. */
export function initial_visibility(overlays: RunOverlays, key: ShownKey): VisibilityChange[] {
  const changes: VisibilityChange[] = [];
  for (const source of POSITION_SOURCES) {
    for (const group of overlays.groups[source]) {
      if (!group_shown(source, key, group.key)) changes.push({ source, id: group.id, hidden: true });
    }
  }
  return changes;
}
