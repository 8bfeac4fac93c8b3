import type * as GeoJSON from "geojson";
import { describe, expect, it } from "vitest";
import { QUALITY_FILTERS } from "../results/positions";
import { mark, position } from "./mapFixtures";
import { build_run_overlays, initial_visibility, POSITION_SOURCES, shown_key, visibility_changes, type RunOverlays, type ShownKey } from "./overlays";

// In the table's order (sorted by height, say): index 3 Fix, 1 Single, 2 Float, 4 Fix, 5 DGPS.
const positions = [
  position(3, "Fix", 55.702, 37.502),
  position(1, "Single", 55.7, 37.5),
  position(2, "Float", 55.701, 37.501),
  position(4, "Fix", 55.703, 37.503),
  position(5, "DGPS", 55.704, 37.504),
];
// Index 3 twice (the last counts); index 2 and 5 without a mark.
const marks = [mark(1, 55.70001, 37.5, 280), mark(3, 55.7, 37.4, 0), mark(3, 55.70201, 37.502, 280), mark(4, 55.70301, 37.503, 280)];

const coordinates = (f: GeoJSON.Feature) => (f.geometry as GeoJSON.Point | GeoJSON.LineString | GeoJSON.MultiLineString).coordinates;

/** The places of the features each source shows after the states are applied in turn to overlays that start with none. */
function drawn(overlays: RunOverlays, ...steps: ReturnType<typeof visibility_changes>[]): Record<string, number[]> {
  const hidden = new Set<string>();
  for (const changes of steps) {
    for (const { source, id, hidden: h } of changes) {
      if (h) hidden.add(`${source}/${id}`);
      else hidden.delete(`${source}/${id}`);
    }
  }
  return Object.fromEntries(
    POSITION_SOURCES.map((source) => [
      source,
      overlays.data[source].features.flatMap((f, place) => (hidden.has(`${source}/${f.id as number}`) ? [] : [place])),
    ]),
  );
}

describe("build_run_overlays", () => {
  const overlays = build_run_overlays(positions, marks);

  it("draws every position in the table's order and each recorded position that belongs to one; one feature id per quality", () => {
    expect(overlays.data.ppk.features.map((f) => [f.id, f.properties, coordinates(f)])).toEqual([
      [0, { i: 3, q: "Fix" }, [37.502, 55.702]],
      [1, { i: 1, q: "Single" }, [37.5, 55.7]],
      [2, { i: 2, q: "Float" }, [37.501, 55.701]],
      [0, { i: 4, q: "Fix" }, [37.503, 55.703]],
      [3, { i: 5, q: "DGPS" }, [37.504, 55.704]],
    ]);
    expect(overlays.data.mrk.features.map((f) => [f.id, f.properties, coordinates(f)])).toEqual([
      [0, { i: 3, q: "Fix" }, [37.502, 55.70201]],
      [1, { i: 1, q: "Single" }, [37.5, 55.70001]],
      [0, { i: 4, q: "Fix" }, [37.503, 55.70301]],
    ]);
  });

  it("draws the shifts from each mark to its position, one line set per quality", () => {
    expect(overlays.data.shifts.features.map((f) => [f.id, f.properties?.q, coordinates(f)])).toEqual([
      [
        0,
        "Fix",
        [
          [
            [37.502, 55.70201],
            [37.502, 55.702],
          ],
          [
            [37.503, 55.70301],
            [37.503, 55.703],
          ],
        ],
      ],
      [
        1,
        "Single",
        [
          [
            [37.5, 55.70001],
            [37.5, 55.7],
          ],
        ],
      ],
    ]);
  });

  it("draws the track in index order through all positions and through each quality's own", () => {
    expect(overlays.data.track.features.map((f) => [f.properties?.f, coordinates(f)])).toEqual([
      [
        "all",
        [
          [37.5, 55.7],
          [37.501, 55.701],
          [37.502, 55.702],
          [37.503, 55.703],
          [37.504, 55.704],
        ],
      ],
      [
        "Fix",
        [
          [37.502, 55.702],
          [37.503, 55.703],
        ],
      ],
      ["Single", [[37.5, 55.7]]],
      ["Float", [[37.501, 55.701]]],
      ["DGPS", [[37.504, 55.704]]],
    ]);
    expect(overlays.bounds.get("all")).toEqual([
      [37.5, 55.7],
      [37.504, 55.704],
    ]);
    expect(overlays.bounds.get("Fix")).toEqual([
      [37.502, 55.702],
      [37.503, 55.703],
    ]);
    expect(overlays.bounds.has("None")).toBe(false);
  });

  it("without positions draws nothing and has nothing to fit", () => {
    const empty = build_run_overlays([], marks);
    expect(POSITION_SOURCES.map((s) => empty.data[s].features.length)).toEqual([0, 0, 0, 0]);
    expect(empty.bounds.size).toBe(0);
  });
});

describe("shown_key", () => {
  it.each([
    ["all", "all"],
    ["Fix", "Fix"],
    ["Float", "Float"],
    ["None", "None"],
  ] as const)("on a mixed flight the filter %s shows %s", (filter, key) => {
    expect(shown_key(build_run_overlays(positions, marks), filter)).toBe(key);
  });

  it("a quality that holds every position shows the same as all", () => {
    const allFix = build_run_overlays([position(1, "Fix"), position(2, "Fix")], null);
    expect(shown_key(allFix, "Fix")).toBe("all");
    expect(shown_key(allFix, "Float")).toBe("Float");
  });
});

describe("filter changes", () => {
  const overlays = build_run_overlays(positions, marks);

  it.each<[ShownKey, Record<string, number[]>]>([
    // DGPS positions are shown only with all; an empty quality shows none at all.
    ["all", { ppk: [0, 1, 2, 3, 4], track: [0], mrk: [0, 1, 2], shifts: [0, 1] }],
    ["Fix", { ppk: [0, 3], track: [1], mrk: [0, 2], shifts: [0] }],
    ["Single", { ppk: [1], track: [2], mrk: [1], shifts: [1] }],
    ["Float", { ppk: [2], track: [3], mrk: [], shifts: [] }],
    ["None", { ppk: [], track: [], mrk: [], shifts: [] }],
  ])("freshly loaded overlays showing %s", (key, expected) => {
    expect(drawn(overlays, initial_visibility(overlays, key))).toEqual(expected);
  });

  it("from any filter to any other, the changes show exactly what the new filter shows from the start", () => {
    const keys = QUALITY_FILTERS.map((f) => shown_key(overlays, f));
    for (const from of keys) {
      for (const to of keys) {
        const expected = drawn(overlays, initial_visibility(overlays, to));
        expect(drawn(overlays, initial_visibility(overlays, from), visibility_changes(overlays, from, to)), `${from} → ${to}`).toEqual(expected);
      }
    }
  });

  it("sets one state per quality whose visibility changes, however many photos it holds, and none when the filter shows the same", () => {
    expect(visibility_changes(overlays, "Fix", "Fix")).toEqual([]);
    expect(visibility_changes(overlays, "Fix", "Single")).toEqual([
      { source: "ppk", id: 0, hidden: true },
      { source: "ppk", id: 1, hidden: false },
      { source: "track", id: 1, hidden: true },
      { source: "track", id: 2, hidden: false },
      { source: "mrk", id: 0, hidden: true },
      { source: "mrk", id: 1, hidden: false },
      { source: "shifts", id: 0, hidden: true },
      { source: "shifts", id: 1, hidden: false },
    ]);
    const many = build_run_overlays(
      Array.from({ length: 1000 }, (_, k) => position(k, k % 10 === 0 ? "Float" : "Fix")),
      null,
    );
    expect(visibility_changes(many, "all", "Float")).toHaveLength(3);
  });
});
