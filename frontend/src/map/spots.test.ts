import { describe, expect, it } from "vitest";
import { base, mark, position } from "./mapFixtures";
import { base_spots, bases_collection, positions_bounds, ppk_spot, tooltip_position } from "./spots";

describe("base_spots", () => {
  it("shows the header position used in the run", () => {
    expect(base_spots(base({}))).toEqual([
      { kind: "base_rinex", title: "База · из заголовка RINEX", latitude: 55.68, longitude: 37.47, height: 181.5, extra: ["принята в расчёт"] },
    ]);
  });

  it("shows a hand-entered base beside the header position that was not used", () => {
    const spots = base_spots(base({ position_source: "manual", latitude: 55.69, longitude: 37.48, height: 182 }));
    expect(spots.map((s) => [s.kind, s.extra])).toEqual([
      ["base_rinex", ["в расчёт не пошла"]],
      ["base_manual", ["принята в расчёт"]],
    ]);
    expect(spots[1]).toMatchObject({ title: "База · введена вручную", latitude: 55.69, longitude: 37.48, height: 182 });
  });

  it("shows nothing without a header position or a complete hand-entered one", () => {
    expect(base_spots(base({ header_latitude: null, position_source: "averaged" }))).toEqual([]);
    expect(base_spots(base({ header_height: null, position_source: "manual", height: null }))).toEqual([]);
  });
});

describe("ppk_spot", () => {
  it("without a mark has the quality line only", () => {
    const spot = ppk_spot(position(7, "Fix"), undefined);
    expect(spot.title).toBe("#7 DJI_7.JPG · уточнённый центр");
    expect(spot.extra).toEqual(["Fix · σN 0.010 · σE 0.010 · σD 0.021 м"]);
  });

  it("with a mark tells the shift from the recorded position", () => {
    // One metre north, half a metre west and 0.25 m lower in the mark than in the result.
    const p = position(3, "Float");
    const m = mark(3, 55.7 - 1 / 111_360, 37.5 + 0.5 / 62_900, 279.75);
    const [, shift] = ppk_spot(p, m).extra!;
    expect(shift).toMatch(/^от навигационного: dN \+1\.00\d · dE -0\.50\d · dH \+0\.250 м$/);
  });
});

describe("bases_collection and positions_bounds", () => {
  it("draws each base spot with its kind and place, and boxes the positions", () => {
    expect(bases_collection(base_spots(base({}))).features.map((f) => [f.properties, f.geometry])).toEqual([
      [{ kind: "base_rinex", i: 0 }, { type: "Point", coordinates: [37.47, 55.68] }],
    ]);
    expect(positions_bounds([])).toBeNull();
    expect(positions_bounds([position(3, "Fix", 55.702, 37.502), position(1, "Single", 55.7, 37.5), position(2, "Float", 55.701, 37.501)])).toEqual([
      [37.5, 55.7],
      [37.502, 55.702],
    ]);
  });
});

describe("tooltip_position", () => {
  it.each([
    [100, 50, 1000, { left: 114, top: 64 }],
    [900, 50, 1000, { left: 630, top: 64 }],
    [600, 10, null, { left: 430, top: 24 }],
  ])("pointer at (%d, %d) in a map %s px wide", (x, y, width, expected) => {
    expect(tooltip_position(x, y, width)).toEqual(expected);
  });
});
