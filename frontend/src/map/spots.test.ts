import type * as GeoJSON from "geojson";
import { describe, expect, it } from "vitest";
import type { BaseInfo, CameraPosEntry, MrkMark } from "../types";
import { base_spots, overlay_data, positions_bounds, ppk_spot, tooltip_position } from "./spots";

const base = (overrides: Partial<BaseInfo>): BaseInfo => ({
  latitude: 55.68,
  longitude: 37.47,
  height: 181.5,
  position_source: "rinex_header",
  antenna_height: 1.5,
  antenna_source: "rinex_header",
  header_latitude: 55.68,
  header_longitude: 37.47,
  header_height: 181.5,
  ...overrides,
});

const position = (index: number, fix_quality: CameraPosEntry["fix_quality"], latitude = 55.7, longitude = 37.5): CameraPosEntry => ({
  index,
  filename: `DJI_${index}.JPG`,
  latitude,
  longitude,
  height: 280,
  std_n: 0.0104,
  std_e: 0.0096,
  std_d: 0.02149,
  fix_quality,
  yaw: null,
  pitch: null,
  roll: null,
});

const mark = (index: number, latitude: number, longitude: number, height: number): MrkMark => ({
  index,
  filename: `DJI_${index}.JPG`,
  latitude,
  longitude,
  height,
  std_n: 0,
  std_e: 0,
  std_d: 0,
  satellites: null,
});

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

describe("overlay_data", () => {
  const positions = [position(3, "Fix", 55.702, 37.502), position(1, "Single", 55.7, 37.5), position(2, "Float", 55.701, 37.501)];
  const marks = [mark(1, 55.70001, 37.5, 280), mark(3, 55.7, 37.4, 0), mark(3, 55.70201, 37.502, 280)];

  it("draws every position, the track in index order, and marks and shifts where a mark exists (the last of one index)", () => {
    const data = overlay_data(positions, marks, base_spots(base({})));
    expect(data.ppk.features.map((f) => f.properties)).toEqual([
      { i: 3, q: "Fix" },
      { i: 1, q: "Single" },
      { i: 2, q: "Float" },
    ]);
    expect((data.track.features[0].geometry as GeoJSON.LineString).coordinates).toEqual([
      [37.5, 55.7],
      [37.501, 55.701],
      [37.502, 55.702],
    ]);
    expect(data.mrk.features.map((f) => [f.properties?.i, (f.geometry as GeoJSON.Point).coordinates])).toEqual([
      [3, [37.502, 55.70201]],
      [1, [37.5, 55.70001]],
    ]);
    expect(data.shifts.features).toHaveLength(2);
    expect(data.bases.features.map((f) => f.properties)).toEqual([{ kind: "base_rinex", i: 0 }]);
  });

  it("an empty list empties the position overlays and keeps the bases", () => {
    const data = overlay_data([], marks, base_spots(base({})));
    expect([data.ppk, data.track, data.mrk, data.shifts].map((c) => c.features.length)).toEqual([0, 0, 0, 0]);
    expect(data.bases.features).toHaveLength(1);
    expect(positions_bounds([])).toBeNull();
    expect(positions_bounds(positions)).toEqual([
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
