import type * as GeoJSON from "geojson";
import { Geodesic } from "geographiclib-geodesic";
import { describe, expect, it } from "vitest";
import { bare_map_point, format_distance, ruler_features, ruler_segments, ruler_vertex_label, vincenty_distance, type RulerVertex } from "./ruler";

const reference = (lat1: number, lon1: number, lat2: number, lon2: number) => Geodesic.WGS84.Inverse(lat1, lon1, lat2, lon2).s12 as number;

describe("vincenty_distance", () => {
  // Karney's geodesics as the independent reference; Vincenty agrees to well under a millimetre
  // wherever its iteration converges.
  it.each([
    ["two photos 17 m apart", 55.75, 37.6, 55.7501, 37.6002],
    ["a flight line of 1.2 km", 54.1234567, 38.7654321, 54.1301, 38.7802],
    ["Moscow to Vladivostok", 55.75, 37.6, 43.1, 131.9],
    ["across the equator and the date line", -12.5, 170.25, 8.75, -160.5],
    ["near-antipodal: Wellington to Salamanca", -41.32, 174.81, 40.96, -5.5],
    ["near-antipodal on the equator side", 10, 20, -9.5, -160.8],
  ])("%s", (_name, lat1, lon1, lat2, lon2) => {
    const d = vincenty_distance(lat1, lon1, lat2, lon2);
    expect(Math.abs(d - reference(lat1, lon1, lat2, lon2))).toBeLessThan(1e-3);
    expect(vincenty_distance(lat2, lon2, lat1, lon1)).toBeCloseTo(d, 6);
  });

  it("equal points are 0 m apart", () => {
    expect(vincenty_distance(55.75, 37.6, 55.75, 37.6)).toBe(0);
    expect(format_distance(vincenty_distance(55.75, 37.6, 55.75, 37.6))).toBe("0.000 м");
  });

  it("a quarter meridian is the published 10 001 965.729 m", () => {
    expect(vincenty_distance(0, 0, 90, 0)).toBeCloseTo(10001965.729, 3);
  });

  it("gives a finite distance for exactly antipodal points on the equator without converging", () => {
    const d = vincenty_distance(0, 0, 0.5, 179.7);
    expect(Number.isFinite(d)).toBe(true);
    expect(d).toBeGreaterThan(19.9e6);
    expect(d).toBeLessThan(20.01e6);
  });
});

describe("format_distance", () => {
  it.each([
    [1500, "1.500 км"],
    [999.5, "999.500 м"],
    [1000, "1.000 км"],
    [0, "0.000 м"],
    [6437303.8736, "6437.304 км"],
  ])("%s m → %s", (metres, text) => {
    expect(format_distance(metres)).toBe(text);
  });
});

const photo = (kind: RulerVertex["kind"], title: string, latitude = 55.75, longitude = 37.6, height = 180): RulerVertex => ({
  kind,
  title,
  latitude,
  longitude,
  height,
});

describe("ruler_vertex_label", () => {
  it.each([
    [bare_map_point(37.6, 55.75), "точка карты"],
    [photo("base_rinex", "База · из заголовка RINEX"), "база RINEX"],
    [photo("base_manual", "База · введена вручную"), "база (ввод)"],
    [photo("mrk", "#12 DJI_0012.JPG · навигационный центр (MRK)"), "#12 MRK"],
    [photo("ppk", "#7 DJI_0007.JPG · уточнённый центр"), "#7"],
  ])("%o → %s", (vertex, label) => {
    expect(ruler_vertex_label(vertex)).toBe(label);
  });
});

describe("ruler segments and data", () => {
  const a = photo("ppk", "#1 a.jpg · уточнённый центр", 55.75, 37.6, 180);
  const b = photo("mrk", "#2 b.jpg · навигационный центр (MRK)", 55.7501, 37.6002, 183.5);

  it("a segment between photos has plan, rise and slope distance", () => {
    const [segment] = ruler_segments([a, b]);
    expect(segment.from).toBe("#1");
    expect(segment.to).toBe("#2 MRK");
    expect(segment.plan).toBeCloseTo(reference(55.75, 37.6, 55.7501, 37.6002), 3);
    expect(segment.rise).toBeCloseTo(3.5, 9);
    expect(segment.slope).toBeCloseTo(Math.hypot(segment.plan, 3.5), 9);
  });

  it("a segment to a bare map point has no height difference", () => {
    const [segment] = ruler_segments([a, bare_map_point(37.61, 55.76)]);
    expect(segment.to).toBe("точка карты");
    expect(segment.rise).toBeNull();
    expect(segment.slope).toBeNull();
  });

  it("one vertex gives a point only; three give a line and two labels at the midpoints", () => {
    expect(ruler_features([a]).features).toHaveLength(1);
    const c = photo("ppk", "#3 c.jpg", 55.751, 37.601, 181);
    const features = ruler_features([a, b, c]).features;
    expect(features.filter((f) => f.geometry.type === "Point" && !f.properties?.label)).toHaveLength(3);
    expect(features.filter((f) => f.geometry.type === "LineString")).toHaveLength(1);
    const labels = features.filter((f) => f.properties?.label);
    expect(labels.map((f) => f.properties?.label)).toEqual([
      format_distance(vincenty_distance(a.latitude, a.longitude, b.latitude, b.longitude)),
      format_distance(vincenty_distance(b.latitude, b.longitude, c.latitude, c.longitude)),
    ]);
    expect((labels[0].geometry as GeoJSON.Point).coordinates).toEqual([(37.6 + 37.6002) / 2, (55.75 + 55.7501) / 2]);
  });
});
