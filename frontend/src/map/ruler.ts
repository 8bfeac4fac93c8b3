// Distances of the map ruler: Vincenty's inverse formula on the WGS-84 ellipsoid, the distance text
// and the names of the ruler's points.
import type * as GeoJSON from "geojson";
import type { MapSpot } from "./spots";

// WGS-84
const A = 6378137; // semi-major axis a, metres
const F = 1 / 298.257223563; // flattening f
const B = A * (1 - F); // semi-minor axis b, metres

const RAD = Math.PI / 180;
const MAX_PASSES = 200;
const LAMBDA_TOLERANCE = 1e-12;

/**
 * The ellipsoidal distance in metres between two points given in degrees (Vincenty's inverse
 * formula). Near-antipodal points that do not converge keep the values of the last pass.
 */
export function vincenty_distance(lat1: number, lon1: number, lat2: number, lon2: number): number {
  if (lat1 === lat2 && lon1 === lon2) return 0;
  const L = (lon2 - lon1) * RAD;
  const U1 = Math.atan((1 - F) * Math.tan(lat1 * RAD));
  const U2 = Math.atan((1 - F) * Math.tan(lat2 * RAD));
  const sinU1 = Math.sin(U1);
  const cosU1 = Math.cos(U1);
  const sinU2 = Math.sin(U2);
  const cosU2 = Math.cos(U2);

  let lambda = L;
  let sinSigma = 0;
  let cosSigma = 0;
  let sigma = 0;
  let cos2Alpha = 0;
  let cos2SigmaM = 0;
  for (let pass = 0; pass < MAX_PASSES; pass++) {
    const sinLambda = Math.sin(lambda);
    const cosLambda = Math.cos(lambda);
    sinSigma = Math.sqrt((cosU2 * sinLambda) ** 2 + (cosU1 * sinU2 - sinU1 * cosU2 * cosLambda) ** 2);
    if (sinSigma === 0) return 0;
    cosSigma = sinU1 * sinU2 + cosU1 * cosU2 * cosLambda;
    sigma = Math.atan2(sinSigma, cosSigma);
    const sinAlpha = (cosU1 * cosU2 * sinLambda) / sinSigma;
    cos2Alpha = 1 - sinAlpha * sinAlpha;
    cos2SigmaM = cos2Alpha === 0 ? 0 : cosSigma - (2 * sinU1 * sinU2) / cos2Alpha;
    const C = (F / 16) * cos2Alpha * (4 + F * (4 - 3 * cos2Alpha));
    const next =
      L + (1 - C) * F * sinAlpha * (sigma + C * sinSigma * (cos2SigmaM + C * cosSigma * (-1 + 2 * cos2SigmaM * cos2SigmaM)));
    const converged = Math.abs(next - lambda) < LAMBDA_TOLERANCE;
    lambda = next;
    if (converged) break;
  }

  const u2 = (cos2Alpha * (A * A - B * B)) / (B * B);
  const bigA = 1 + (u2 / 16384) * (4096 + u2 * (-768 + u2 * (320 - 175 * u2)));
  const bigB = (u2 / 1024) * (256 + u2 * (-128 + u2 * (74 - 47 * u2)));
  const deltaSigma =
    bigB *
    sinSigma *
    (cos2SigmaM +
      (bigB / 4) *
        (cosSigma * (-1 + 2 * cos2SigmaM * cos2SigmaM) -
          (bigB / 6) * cos2SigmaM * (-3 + 4 * sinSigma * sinSigma) * (-3 + 4 * cos2SigmaM * cos2SigmaM)));
  return B * bigA * (sigma - deltaSigma);
}

/** Metres as "1.500 км" from a kilometre on, "999.500 м" below. */
export function format_distance(metres: number): string {
  return metres >= 1000 ? `${(metres / 1000).toFixed(3)} км` : `${metres.toFixed(3)} м`;
}

/** A ruler point: a spot of the map, or a bare map point (kind "ppk", no title, height NaN). */
export type RulerVertex = MapSpot;

export function bare_map_point(longitude: number, latitude: number): RulerVertex {
  return { kind: "ppk", title: "", latitude, longitude, height: Number.NaN };
}

/** The short name of a ruler point in the segment list. */
export function ruler_vertex_label(vertex: RulerVertex): string {
  if (vertex.title === "") return "точка карты";
  switch (vertex.kind) {
    case "base_rinex":
      return "база RINEX";
    case "base_manual":
      return "база (ввод)";
    case "mrk":
      return `${firstWord(vertex.title)} MRK`;
    default:
      return firstWord(vertex.title);
  }
}

function firstWord(text: string): string {
  return text.trim().split(/\s+/)[0] ?? "";
}

/** One segment of the ruler panel. */
export interface RulerSegment {
  from: string;
  to: string;
  plan: number;
  /** Height difference b − a and slope distance, or null when a height is unknown. */
  rise: number | null;
  slope: number | null;
}

export function ruler_segments(vertices: readonly RulerVertex[]): RulerSegment[] {
  const segments: RulerSegment[] = [];
  for (let i = 1; i < vertices.length; i++) {
    const a = vertices[i - 1];
    const b = vertices[i];
    const plan = vincenty_distance(a.latitude, a.longitude, b.latitude, b.longitude);
    const known = Number.isFinite(a.height) && Number.isFinite(b.height);
    const rise = known ? b.height - a.height : null;
    segments.push({
      from: ruler_vertex_label(a),
      to: ruler_vertex_label(b),
      plan,
      rise,
      slope: rise === null ? null : Math.sqrt(plan * plan + rise * rise),
    });
  }
  return segments;
}

/** The GeoJSON of the `ruler` source: the points, the line and one label per segment. */
export function ruler_features(vertices: readonly RulerVertex[]): GeoJSON.FeatureCollection {
  const features: GeoJSON.Feature[] = vertices.map((v) => ({
    type: "Feature",
    properties: {},
    geometry: { type: "Point", coordinates: [v.longitude, v.latitude] },
  }));
  if (vertices.length >= 2) {
    features.push({
      type: "Feature",
      properties: {},
      geometry: { type: "LineString", coordinates: vertices.map((v) => [v.longitude, v.latitude]) },
    });
    for (let i = 1; i < vertices.length; i++) {
      const a = vertices[i - 1];
      const b = vertices[i];
      features.push({
        type: "Feature",
        properties: { label: format_distance(vincenty_distance(a.latitude, a.longitude, b.latitude, b.longitude)) },
        geometry: { type: "Point", coordinates: [(a.longitude + b.longitude) / 2, (a.latitude + b.latitude) / 2] },
      });
    }
  }
  return { type: "FeatureCollection", features };
}
