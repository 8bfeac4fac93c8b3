// The refined camera positions against the positions the camera-event file recorded.
import type { CameraPosEntry, MrkMark } from "../types";
import { local_enu_difference } from "./geodesy";

/** One photo's refined position minus its recorded one, metres. */
export interface MarkDifference {
  index: number;
  filename: string;
  dn: number;
  de: number;
  du: number;
  /** Horizontal distance √(dn² + de²). */
  plan: number;
}

/**
 * Pairs every position that has a mark of the same index (the last such mark when several share it)
 * with that mark, in the positions' order.
 */
export function pair_marks_with_positions(marks: MrkMark[], positions: CameraPosEntry[]): MarkDifference[] {
  const byIndex = new Map<number, MrkMark>();
  for (const mark of marks) byIndex.set(mark.index, mark);
  const pairs: MarkDifference[] = [];
  for (const position of positions) {
    const mark = byIndex.get(position.index);
    if (!mark) continue;
    const { dn, de, du } = local_enu_difference(
      mark.latitude,
      mark.longitude,
      mark.height,
      position.latitude,
      position.longitude,
      position.height,
    );
    pairs.push({ index: position.index, filename: position.filename, dn, de, du, plan: Math.sqrt(dn * dn + de * de) });
  }
  return pairs;
}

export interface DifferenceSummary {
  mean: number;
  rms: number;
  /** The value of largest magnitude, with its sign; the first of equal magnitudes. */
  largest: number;
}

export function summarize_differences(values: number[]): DifferenceSummary {
  const n = values.length || 1;
  let sum = 0;
  let squares = 0;
  let largest = 0;
  for (const value of values) {
    sum += value;
    squares += value * value;
    if (Math.abs(value) > Math.abs(largest)) largest = value;
  }
  return { mean: sum / n, rms: Math.sqrt(squares / n), largest };
}
