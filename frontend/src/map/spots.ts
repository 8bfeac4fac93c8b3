// What the results map tells about what it draws: the bases, the descriptions shown in the tooltip,
// the box of the positions.
import type * as GeoJSON from "geojson";
import { format_signed, local_enu_difference } from "../results/geodesy";
import type { BaseInfo, CameraPosEntry, MrkMark } from "../types";

export type SpotKind = "ppk" | "mrk" | "base_rinex" | "base_manual";

/** A point the map can describe; height is NaN for a bare map point. */
export interface MapSpot {
  kind: SpotKind;
  title: string;
  latitude: number;
  longitude: number;
  height: number;
  extra?: string[];
}

export const QUALITY_COLOURS: Record<string, string> = { Fix: "#059669", Float: "#D97706", Single: "#EA580C" };
export const OTHER_QUALITY_COLOUR = "#74A0A9";
export const MRK_COLOUR = "#7C3AED";
export const TRACK_COLOUR = "#1884B4";
export const BASE_COLOURS: Record<"base_rinex" | "base_manual", string> = { base_rinex: "#0C425A", base_manual: "#DC2626" };
export const RULER_COLOUR = "#0C425A";

/** The marks by index; of several marks with one index the last counts. */
export function marks_by_index(marks: readonly MrkMark[] | null): Map<number, MrkMark> {
  const byIndex = new Map<number, MrkMark>();
  for (const mark of marks ?? []) byIndex.set(mark.index, mark);
  return byIndex;
}

/** The base station(s) the map shows: the base file's header position, then a hand-entered one. */
export function base_spots(base: BaseInfo): MapSpot[] {
  const spots: MapSpot[] = [];
  if (base.header_latitude !== null && base.header_longitude !== null && base.header_height !== null) {
    spots.push({
      kind: "base_rinex",
      title: "База · из заголовка RINEX",
      latitude: base.header_latitude,
      longitude: base.header_longitude,
      height: base.header_height,
      extra: [base.position_source === "rinex_header" ? "принята в расчёт" : "в расчёт не пошла"],
    });
  }
  if (base.position_source === "manual" && base.latitude !== null && base.longitude !== null && base.height !== null) {
    spots.push({
      kind: "base_manual",
      title: "База · введена вручную",
      latitude: base.latitude,
      longitude: base.longitude,
      height: base.height,
      extra: ["принята в расчёт"],
    });
  }
  return spots;
}

export function ppk_spot(position: CameraPosEntry, mark: MrkMark | undefined): MapSpot {
  const extra = [
    `${position.fix_quality} · σN ${position.std_n.toFixed(3)} · σE ${position.std_e.toFixed(3)} · σD ${position.std_d.toFixed(3)} м`,
  ];
  if (mark) {
    const d = local_enu_difference(mark.latitude, mark.longitude, mark.height, position.latitude, position.longitude, position.height);
    extra.push(`от навигационного: dN ${format_signed(d.dn)} · dE ${format_signed(d.de)} · dH ${format_signed(d.du)} м`);
  }
  return {
    kind: "ppk",
    title: `#${position.index} ${position.filename} · уточнённый центр`,
    latitude: position.latitude,
    longitude: position.longitude,
    height: position.height,
    extra,
  };
}

export function mrk_spot(mark: MrkMark): MapSpot {
  return {
    kind: "mrk",
    title: `#${mark.index} ${mark.filename} · навигационный центр (MRK)`,
    latitude: mark.latitude,
    longitude: mark.longitude,
    height: mark.height,
  };
}

/** The base spots as map points, with the properties `kind` and `i` (the place in the list). */
export function bases_collection(bases: readonly MapSpot[]): GeoJSON.FeatureCollection {
  return {
    type: "FeatureCollection",
    features: bases.map((spot, i) => ({ type: "Feature", properties: { kind: spot.kind, i }, geometry: { type: "Point", coordinates: [spot.longitude, spot.latitude] } })),
  };
}

/** [[west, south], [east, north]] of the positions, or null without positions. */
export function positions_bounds(positions: readonly CameraPosEntry[]): [[number, number], [number, number]] | null {
  if (positions.length === 0) return null;
  let west = Infinity;
  let south = Infinity;
  let east = -Infinity;
  let north = -Infinity;
  for (const p of positions) {
    west = Math.min(west, p.longitude);
    east = Math.max(east, p.longitude);
    south = Math.min(south, p.latitude);
    north = Math.max(north, p.latitude);
  }
  return [
    [west, south],
    [east, north],
  ];
}

export const TOOLTIP_WIDTH = 360;

/** Where the hover tooltip stands in the map container. */
export function tooltip_position(x: number, y: number, containerWidth: number | null): { left: number; top: number } {
  const width = containerWidth && containerWidth > 0 ? containerWidth : 800;
  return { left: Math.min(x + 14, width - 370), top: y + 14 };
}
