import { describe, expect, it } from "vitest";
import {
  base_station_value,
  dms_to_degrees,
  echo_line,
  format_dms,
  initialBaseForm,
  parse_decimal,
  type BaseFormState,
} from "./baseStation";

describe("parse_decimal", () => {
  it.each([
    ["12,345", 12.345],
    ["  55.75123456 ", 55.75123456],
    ["-180.5", -180.5],
    ["+7", 7],
    ["1e3", 1000],
    ["2.5E-2", 0.025],
    ["5.", 5],
    [",5", 0.5],
  ])("reads %j as %d", (text, value) => {
    expect(parse_decimal(text)).toBe(value);
  });

  it.each(["", "   ", "12,3,4", "12.3.4", "abc", "12 345", "1e999", "Infinity", "NaN", "0x10", "-", "."])(
    "finds no number in %j",
    (text) => {
      expect(parse_decimal(text)).toBeNull();
    },
  );
});

describe("dms_to_degrees", () => {
  it.each([
    [["55", "45", "20.97"], 1, 55 + 45 / 60 + 20.97 / 3600],
    [["37", "37", "02.28"], -1, -(37 + 37 / 60 + 2.28 / 3600)],
    [["55", "", ""], 1, 55],
    [["", "", ""], 1, 0],
    [[" 10 ", " 30 ", " 0 "], 1, 10.5],
    [["200", "0", "0"], 1, 200], // degrees have no upper limit here
    [["0", "59.999", "59.999"], 1, 59.999 / 60 + 59.999 / 3600],
  ] as const)("reads %j with sign %d", (parts, sign, value) => {
    expect(dms_to_degrees(parts[0], parts[1], parts[2], sign)).toBeCloseTo(value, 12);
  });

  it.each([
    ["55", "60", "0"],
    ["55", "0", "60"],
    ["-55", "0", "0"],
    ["55", "-1", "0"],
    ["55", "0", "-0.5"],
    ["55", "45", "20,97"],
    ["55°", "0", "0"],
  ])("has no value for %j %j %j", (d, m, s) => {
    expect(dms_to_degrees(d, m, s, 1)).toBeNull();
  });
});

describe("format_dms", () => {
  it.each([
    [55.75582500, "55° 45′ 20.97000″"],
    [-37.6173, "37° 37′ 2.28000″"],
    [0, "0° 0′ 0.00000″"],
    [180, "180° 0′ 0.00000″"],
  ])("writes %d as %s", (angle, text) => {
    expect(format_dms(angle)).toBe(text);
  });
});

function form(change: Partial<BaseFormState>): BaseFormState {
  return { ...initialBaseForm(), enabled: true, ...change };
}

describe("base_station_value", () => {
  it("is null until the box is ticked, whatever the fields hold", () => {
    expect(base_station_value({ ...form({ latDeg: "55", lonDeg: "37", height: "180" }), enabled: false })).toBeNull();
  });

  it.each<[string, Partial<BaseFormState>, unknown]>([
    [
      "decimal degrees with a comma, empty antenna height",
      { latDeg: "55,75123456", lonDeg: "37.62345678", height: "180.345" },
      { coordinates: { format: "geodetic", lat: 55.75123456, lon: 37.62345678, height: 180.345 }, antenna_height: 0 },
    ],
    [
      "degrees, minutes, seconds in the southern and western hemispheres",
      {
        format: "dms",
        latDms: { degrees: "33", minutes: "30", seconds: "", sign: -1 },
        lonDms: { degrees: "70", minutes: "", seconds: "36", sign: -1 },
        height: "520",
        antennaHeight: "1,8",
      },
      { coordinates: { format: "geodetic", lat: -33.5, lon: -(70 + 36 / 3600), height: 520 }, antenna_height: 1.8 },
    ],
    [
      "a wholly empty degrees row reads as 0°",
      { format: "dms", height: "0" },
      { coordinates: { format: "geodetic", lat: 0, lon: 0, height: 0 }, antenna_height: 0 },
    ],
    [
      "ECEF",
      { format: "ecef", x: "2845123.456", y: "2164567,890", z: "5268901.234", antennaHeight: " 2 " },
      { coordinates: { format: "ecef", x: 2845123.456, y: 2164567.89, z: 5268901.234 }, antenna_height: 2 },
    ],
  ])("%s", (_, change, value) => {
    expect(base_station_value(form(change))).toEqual(value);
  });

  it.each<[string, Partial<BaseFormState>]>([
    ["an empty latitude in decimal degrees", { latDeg: "", lonDeg: "37", height: "180" }],
    ["an empty height", { latDeg: "55", lonDeg: "37", height: "" }],
    ["letters in the antenna height", { latDeg: "55", lonDeg: "37", height: "180", antennaHeight: "1.5м" }],
    [
      "60 minutes",
      { format: "dms", latDms: { degrees: "55", minutes: "60", seconds: "", sign: 1 }, height: "180" },
    ],
    ["a missing Z", { format: "ecef", x: "1", y: "2", z: "" }],
  ])("is null with %s", (_, change) => {
    expect(base_station_value(form(change))).toBeNull();
  });

  it("keeps every text when the format changes", () => {
    const deg = form({ latDeg: "55", lonDeg: "37", height: "180", x: "1", y: "2", z: "3" });
    expect(base_station_value({ ...deg, format: "ecef" })?.coordinates).toEqual({ format: "ecef", x: 1, y: 2, z: 3 });
    expect(base_station_value({ ...deg, format: "ecef" })).not.toBeNull();
    expect(base_station_value(deg)?.coordinates).toEqual({ format: "geodetic", lat: 55, lon: 37, height: 180 });
  });
});

describe("echo_line", () => {
  it("repeats decimal degrees as degrees, minutes, seconds with the hemispheres", () => {
    const state = form({ latDeg: "-55.755825", lonDeg: "-37.6173", height: "180" });
    expect(echo_line(state, base_station_value(state))).toBe(
      "То же самое: 55° 45′ 20.97000″ ю.ш., 37° 37′ 2.28000″ з.д.",
    );
    const north = form({ latDeg: "0", lonDeg: "37.5", height: "180" });
    expect(echo_line(north, base_station_value(north))).toBe("То же самое: 0° 0′ 0.00000″ с.ш., 37° 30′ 0.00000″ в.д.");
  });

  it("repeats degrees, minutes, seconds as decimal degrees", () => {
    const state = form({
      format: "dms",
      latDms: { degrees: "55", minutes: "45", seconds: "20.97", sign: 1 },
      lonDms: { degrees: "37", minutes: "37", seconds: "02.28", sign: -1 },
      height: "180",
    });
    expect(echo_line(state, base_station_value(state))).toBe("То же самое: 55.75582500°, -37.61730000°");
  });

  it("is absent for ECEF and for an incomplete entry", () => {
    const ecef = form({ format: "ecef", x: "1", y: "2", z: "3" });
    expect(echo_line(ecef, base_station_value(ecef))).toBeNull();
    const incomplete = form({ latDeg: "55" });
    expect(echo_line(incomplete, base_station_value(incomplete))).toBeNull();
  });
});
