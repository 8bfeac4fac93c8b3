import { describe, expect, it } from "vitest";
import type { CameraPosEntry, MrkMark } from "../types";
import { pair_marks_with_positions, summarize_differences } from "./comparison";

function mark(index: number, latitude: number, height = 100): MrkMark {
  return { index, filename: "", latitude, longitude: 37, height, std_n: 1, std_e: 1, std_d: 2, satellites: 20 };
}

function position(index: number, latitude: number, height = 100): CameraPosEntry {
  return {
    index,
    filename: `IMG_${index}`,
    latitude,
    longitude: 37,
    height,
    std_n: 0.01,
    std_e: 0.01,
    std_d: 0.02,
    fix_quality: "Fix",
    yaw: null,
    pitch: null,
    roll: null,
  };
}

describe("pair_marks_with_positions", () => {
  it("pairs by index in the positions' order, the last of repeated marks counting", () => {
    const marks = [mark(2, 55), mark(1, 55), mark(2, 55.00001), mark(9, 55)];
    const pairs = pair_marks_with_positions(marks, [position(1, 55, 101.5), position(2, 55.00001), position(3, 55)]);
    expect(pairs.map((p) => [p.index, p.filename])).toEqual([
      [1, "IMG_1"],
      [2, "IMG_2"],
    ]);
    expect(pairs[0]).toMatchObject({ dn: 0, de: 0, du: 1.5, plan: 0 });
    expect(pairs[1].plan).toBe(0); // paired with the last mark of index 2, not the first
  });

  it("gives the horizontal distance of the north and east steps", () => {
    const [pair] = pair_marks_with_positions([mark(1, 55)], [{ ...position(1, 55.0001), longitude: 37.0001 }]);
    expect(pair.dn).toBeGreaterThan(11);
    expect(pair.de).toBeGreaterThan(6);
    expect(pair.plan).toBeCloseTo(Math.hypot(pair.dn, pair.de), 12);
  });

  it("finds no pairs without matching indices", () => {
    expect(pair_marks_with_positions([mark(5, 55)], [position(1, 55)])).toEqual([]);
  });
});

describe("summarize_differences", () => {
  it.each([
    ["signed values", [1, -3, 2], { mean: 0, rms: Math.sqrt(14 / 3), largest: -3 }],
    ["equal magnitudes: the first wins", [-2, 2, 1], { mean: 1 / 3, rms: Math.sqrt(3), largest: -2 }],
    ["an empty list", [], { mean: 0, rms: 0, largest: 0 }],
    ["one value", [0.25], { mean: 0.25, rms: 0.25, largest: 0.25 }],
  ])("%s", (_, values, summary) => {
    const result = summarize_differences(values);
    expect(result.mean).toBeCloseTo(summary.mean, 12);
    expect(result.rms).toBeCloseTo(summary.rms, 12);
    expect(result.largest).toBe(summary.largest);
  });
});
