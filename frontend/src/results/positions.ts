// The list of camera positions as the table shows it: the quality filter, the sort and the number
// formats of its columns.
import type { CameraPosEntry } from "../types";

export type QualityFilter = "all" | "Fix" | "Float" | "Single" | "None";

export const QUALITY_FILTERS: readonly QualityFilter[] = ["all", "Fix", "Float", "Single", "None"];

export type SortKey = "index" | "height" | "std_n" | "fix_quality";

export interface SortOrder {
  key: SortKey;
  ascending: boolean;
}

/** How many positions each filter option lets through. */
export function count_by_filter(positions: CameraPosEntry[]): Record<QualityFilter, number> {
  const counts: Record<QualityFilter, number> = { all: positions.length, Fix: 0, Float: 0, Single: 0, None: 0 };
  for (const { fix_quality } of positions) {
    if (fix_quality !== "DGPS") counts[fix_quality] += 1;
  }
  return counts;
}

export function filter_label(filter: QualityFilter, count: number): string {
  return `${filter === "all" ? "Все" : filter} (${count})`;
}

// A number the core could not write (null) sorts after every number.
function numberOf(value: number | null): number {
  return typeof value === "number" && !Number.isNaN(value) ? value : Number.POSITIVE_INFINITY;
}

function compareNumbers(a: number | null, b: number | null): number {
  const x = numberOf(a);
  const y = numberOf(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

const collator = new Intl.Collator();

/**
 * The positions of the filter's quality, sorted; positions that compare equal keep the result's
 * order, in either direction.
 */
export function shown_positions(positions: CameraPosEntry[], filter: QualityFilter, order: SortOrder): CameraPosEntry[] {
  const shown = filter === "all" ? positions.slice() : positions.filter((p) => p.fix_quality === filter);
  const key = order.key;
  const compare =
    key === "fix_quality"
      ? (a: CameraPosEntry, b: CameraPosEntry) => collator.compare(a.fix_quality, b.fix_quality)
      : (a: CameraPosEntry, b: CameraPosEntry) => compareNumbers(a[key], b[key]);
  const direction = order.ascending ? 1 : -1;
  // Array sort is stable, and reversing the comparison (rather than the list) keeps ties in order.
  return shown.sort((a, b) => direction * compare(a, b));
}

/** The order after a click on a sortable header: the same column flips, another sorts ascending. */
export function next_sort(order: SortOrder, key: SortKey): SortOrder {
  return order.key === key ? { key, ascending: !order.ascending } : { key, ascending: true };
}

/** A number with fixed decimals; a value the core wrote as null reads "—". */
export function fixed(value: number | null, decimals: number): string {
  return typeof value === "number" && Number.isFinite(value) ? value.toFixed(decimals) : "—";
}

export type Tone = "green" | "amber" | "red" | "plain";

/** The colour of the fix-rate tile. */
export function fix_rate_tone(fixRate: number): Tone {
  return fixRate >= 80 ? "green" : fixRate >= 50 ? "amber" : "red";
}

/** The badge colour of a quality text. */
export function quality_tone(quality: string): "green" | "amber" | "orange" | "neutral" {
  switch (quality) {
    case "Fix":
      return "green";
    case "Float":
      return "amber";
    case "Single":
      return "orange";
    default:
      return "neutral";
  }
}

const SOURCE_LABELS: Record<string, string> = {
  manual: "введено вручную",
  rinex_header: "из заголовка RINEX базы",
  averaged: "усреднено по одиночным решениям",
  none: "не задана",
};

/** Where the base position or antenna height came from, in words; an unknown source as it is. */
export function source_label(source: string): string {
  return Object.hasOwn(SOURCE_LABELS, source) ? SOURCE_LABELS[source] : source;
}
