import { describe, expect, it } from "vitest";
import { base_difference, base_points } from "./baseComparison";
import { format_degrees, format_signed, local_enu_difference } from "./geodesy";
import type { BaseInfo } from "../types";

describe("local_enu_difference", () => {
  // Published lengths of a degree on WGS-84: of latitude 110 574.3 m at the equator and 111 694.0 m at
  // the pole; of longitude at the equator 2πa/360 = 111 319.49 m.
  it.each([
    ["one degree of latitude at the equator", [-0.5, 0, 0, 0.5, 0, 0], { dn: 110574.3, de: 0, du: 0 }, 0.1],
    ["one degree of latitude at the pole", [89, 0, 0, 90, 0, 0], { dn: 111694.0, de: 0, du: 0 }, 20],
    ["one degree of longitude at the equator", [0, 10, 0, 0, 11, 0], { dn: 0, de: 111319.49, du: 0 }, 0.01],
    ["a height step only", [55, 37, 180, 55, 37, 150.5], { dn: 0, de: 0, du: -29.5 }, 1e-9],
  ] as const)("%s", (_, [lat1, lon1, h1, lat2, lon2, h2], expected, tolerance) => {
    const d = local_enu_difference(lat1, lon1, h1, lat2, lon2, h2);
    expect(Math.abs(d.dn - expected.dn)).toBeLessThan(tolerance);
    expect(Math.abs(d.de - expected.de)).toBeLessThan(tolerance);
    expect(Math.abs(d.du - expected.du)).toBeLessThan(tolerance);
  });

  it("is antisymmetric and shrinks the east step with the cosine of the latitude", () => {
    const there = local_enu_difference(60, 30, 100, 60.001, 30.002, 110);
    const back = local_enu_difference(60.001, 30.002, 110, 60, 30, 100);
    expect(back.dn).toBeCloseTo(-there.dn, 9);
    expect(back.de).toBeCloseTo(-there.de, 9);
    const equator = local_enu_difference(0, 30, 0, 0, 30.002, 0).de;
    expect(there.de / equator).toBeCloseTo(0.5, 2);
  });
});

describe("number formats", () => {
  it.each([
    [1.23456, 3, "+1.235"],
    [-0.5, 3, "-0.500"],
    [0, 3, "0.000"],
    [12, 1, "+12.0"],
  ])("format_signed(%d, %d) is %s", (x, decimals, text) => {
    expect(format_signed(x, decimals)).toBe(text);
  });

  it("format_signed uses three decimals unless told", () => {
    expect(format_signed(2)).toBe("+2.000");
  });

  it("format_degrees writes eight decimals and the sign of degrees", () => {
    expect(format_degrees(55.123456789)).toBe("55.12345679°");
    expect(format_degrees(-37)).toBe("-37.00000000°");
  });
});

// Metres of one degree of latitude at 55° by the usual series for WGS-84,
// 111 132.954 − 559.822 cos 2φ + 1.175 cos 4φ: 111 323.52 m. Places a point a given distance north.
const METRES_PER_DEGREE_AT_55 = 111323.52;

function manualBase(northMetres: number, upMetres: number): BaseInfo {
  return {
    latitude: 55 + northMetres / METRES_PER_DEGREE_AT_55,
    longitude: 37,
    height: 150 + upMetres,
    position_source: "manual",
    antenna_height: 1.5,
    antenna_source: "manual",
    header_latitude: 55,
    header_longitude: 37,
    header_height: 150,
  };
}

describe("manual base against the header position", () => {
  it.each([
    ["12 m north", 12, 0, true],
    ["8 m north and 15 m up", 8, 15, false],
    ["9.9 m north and 20.5 m down", 9.9, -20.5, true],
    ["on the header position", 0, 0, false],
  ])("%s: warning %s", (_, north, up, warning) => {
    const d = base_difference(base_points(manualBase(north, up))!);
    expect(d.dn).toBeCloseTo(north, 2);
    expect(d.du).toBeCloseTo(up, 9);
    expect(d.space).toBeCloseTo(Math.hypot(north, up), 2);
    expect(d.warning).toBe(warning);
  });

  it("compares only a manual base with both positions known", () => {
    expect(base_points({ ...manualBase(1, 0), position_source: "rinex_header" })).toBeNull();
    expect(base_points({ ...manualBase(1, 0), header_height: null })).toBeNull();
    expect(base_points({ ...manualBase(1, 0), latitude: null })).toBeNull();
  });
});
