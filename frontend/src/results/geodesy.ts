// Small geodetic and number-format functions shared by the results table and the map.

// WGS-84
const A = 6378137; // semi-major axis a, metres
const F = 1 / 298.257223563; // flattening f
const E2 = F * (2 - F); // first eccentricity squared e²

const RAD = Math.PI / 180;

/** A difference of two positions in the local frame: north, east and up, metres. */
export interface EnuDifference {
  dn: number;
  de: number;
  du: number;
}

/**
 * The second point minus the first (degrees and ellipsoidal metres) as north, east, up in metres,
 * using the meridian and prime-vertical radii of curvature at the mean latitude.
 */
export function local_enu_difference(
  lat1: number,
  lon1: number,
  h1: number,
  lat2: number,
  lon2: number,
  h2: number,
): EnuDifference {
  const phiM = ((lat1 + lat2) / 2) * RAD;
  const sinPhi = Math.sin(phiM);
  const w = Math.sqrt(1 - E2 * sinPhi * sinPhi);
  const m = (A * (1 - E2)) / (w * w * w); // meridian radius of curvature M
  const n = A / w; // prime-vertical radius of curvature N
  const hm = (h1 + h2) / 2;
  return {
    dn: (lat2 - lat1) * RAD * (m + hm),
    de: (lon2 - lon1) * RAD * (n + hm) * Math.cos(phiM),
    du: h2 - h1,
  };
}

/** x with the given decimals and a "+" before positive values. */
export function format_signed(x: number, decimals = 3): string {
  const text = x.toFixed(decimals);
  return x > 0 ? `+${text}` : text;
}

/** x degrees with eight decimals and the degree sign. */
export function format_degrees(x: number): string {
  return `${x.toFixed(8)}°`;
}
