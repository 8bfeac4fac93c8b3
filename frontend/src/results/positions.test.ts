import { describe, expect, it } from "vitest";
import type { CameraPosEntry, FixQuality } from "../types";
import { suggest_export_path } from "./exportPath";
import { count_by_filter, fix_rate_tone, fixed, next_sort, shown_positions, source_label } from "./positions";

function entry(index: number, fix_quality: FixQuality, height: number, std_n = 0.01): CameraPosEntry {
  return {
    index,
    filename: `DJI_${index}.JPG`,
    latitude: 55,
    longitude: 37,
    height,
    std_n,
    std_e: 0.01,
    std_d: 0.02,
    fix_quality,
    yaw: null,
    pitch: null,
    roll: null,
  };
}

const result = [
  entry(1, "Single", 120.5, 0.8),
  entry(2, "Fix", 118.25, 0.01),
  entry(3, "Float", 120.5, 0.12),
  entry(4, "DGPS", 119, 0.4),
  entry(5, "Fix", 117, 0.01),
  entry(6, "None", 121, 2),
];
const indices = (list: CameraPosEntry[]) => list.map((p) => p.index);

describe("filter and sort", () => {
  it("counts each quality over all positions; DGPS only under all", () => {
    expect(count_by_filter(result)).toEqual({ all: 6, Fix: 2, Float: 1, Single: 1, None: 1 });
  });

  it.each([
    ["index", true, "all", [1, 2, 3, 4, 5, 6]],
    ["index", false, "all", [6, 5, 4, 3, 2, 1]],
    ["height", true, "all", [5, 2, 4, 1, 3, 6]], // 1 and 3 share 120.5 and keep their order
    ["height", false, "all", [6, 1, 3, 4, 2, 5]], // ...also descending
    ["std_n", true, "all", [2, 5, 3, 4, 1, 6]],
    ["fix_quality", true, "all", [4, 2, 5, 3, 6, 1]], // DGPS, Fix, Float, None, Single
    ["fix_quality", false, "all", [1, 6, 3, 2, 5, 4]],
    ["height", false, "Fix", [2, 5]],
    ["index", true, "None", [6]],
  ] as const)("by %s ascending %s with filter %s", (key, ascending, filter, expected) => {
    expect(indices(shown_positions(result, filter, { key, ascending }))).toEqual(expected);
  });

  it("leaves the result's own order alone", () => {
    shown_positions(result, "all", { key: "height", ascending: false });
    expect(indices(result)).toEqual([1, 2, 3, 4, 5, 6]);
  });

  it("flips the sorted column and sorts another ascending", () => {
    expect(next_sort({ key: "index", ascending: true }, "index")).toEqual({ key: "index", ascending: false });
    expect(next_sort({ key: "index", ascending: false }, "height")).toEqual({ key: "height", ascending: true });
  });
});

describe("formats and labels", () => {
  it.each([
    [80, "green"],
    [79.95, "amber"],
    [50, "amber"],
    [49.9, "red"],
    [0, "red"],
    [100, "green"],
  ] as const)("a fix rate of %d is %s", (rate, tone) => {
    expect(fix_rate_tone(rate)).toBe(tone);
  });

  it("writes 79.95 % as 80.0 %", () => {
    expect(`${fixed(79.95, 1)}%`).toBe("80.0%");
  });

  it("writes numbers the core could not give as a dash", () => {
    expect(fixed(null, 3)).toBe("—");
    expect(fixed(-0.00004, 4)).toBe("-0.0000");
  });

  it.each([
    ["manual", "введено вручную"],
    ["rinex_header", "из заголовка RINEX базы"],
    ["averaged", "усреднено по одиночным решениям"],
    ["none", "не задана"],
    ["toString", "toString"],
    ["gnss", "gnss"],
  ])("labels the source %s", (source, label) => {
    expect(source_label(source)).toBe(label);
  });
});

describe("suggest_export_path", () => {
  it.each([
    [
      "beside a Windows camera-event file",
      { mrkFile: "D:\\Flight\\DJI_202401011200_Timestamp.MRK", roverObs: "D:\\Flight\\rover.obs" },
      "D:\\Flight\\DJI_202401011200_PPK.csv",
    ],
    [
      "beside a camera-event file, suffix in another case",
      { mrkFile: "/home/u/flight 1/DJI_202401011200_TIMESTAMP.mrk", roverObs: null },
      "/home/u/flight 1/DJI_202401011200_PPK.csv",
    ],
    ["from the rover without a camera-event file", { mrkFile: null, roverObs: "/data/day2/rover.24o" }, "/data/day2/rover_PPK.csv"],
    ["without both", { mrkFile: null, roverObs: null }, "ppk_result.csv"],
    ["a camera-event file named _Timestamp.MRK", { mrkFile: "/f/_Timestamp.MRK", roverObs: null }, "/f/ppk_result_PPK.csv"],
    ["only the final extension goes", { mrkFile: "/f/a.b.c", roverObs: null }, "/f/a.b_PPK.csv"],
    ["a name without extension", { mrkFile: "/f/flight", roverObs: null }, "/f/flight_PPK.csv"],
    ["a file in the root folder", { mrkFile: "/Timestamp.MRK", roverObs: null }, "/Timestamp_PPK.csv"],
    ["a bare file name", { mrkFile: "Timestamp.MRK", roverObs: null }, "Timestamp_PPK.csv"],
  ])("%s", (_, files, path) => {
    expect(suggest_export_path(files)).toBe(path);
  });
});
