// Reading the hand-entered base station: decimal texts, degrees-minutes-seconds, and the value the
// form hands to the run (a BaseStation or null when the entry is not complete).
import type { BaseStation } from "../types";

export type InputFormat = "deg" | "dms" | "ecef";

/** Hemisphere of a degrees-minutes-seconds angle: +1 north or east, −1 south or west. */
export type Hemisphere = 1 | -1;

export interface DmsTexts {
  degrees: string;
  minutes: string;
  seconds: string;
  sign: Hemisphere;
}

/** Everything the form holds; every text starts empty and survives a change of format. */
export interface BaseFormState {
  enabled: boolean;
  format: InputFormat;
  latDeg: string;
  lonDeg: string;
  latDms: DmsTexts;
  lonDms: DmsTexts;
  height: string;
  x: string;
  y: string;
  z: string;
  antennaHeight: string;
}

export function initialBaseForm(): BaseFormState {
  const emptyDms = (): DmsTexts => ({ degrees: "", minutes: "", seconds: "", sign: 1 });
  return {
    enabled: false,
    format: "deg",
    latDeg: "",
    lonDeg: "",
    latDms: emptyDms(),
    lonDms: emptyDms(),
    height: "",
    x: "",
    y: "",
    z: "",
    antennaHeight: "",
  };
}

// Optional sign, digits with an optional fraction (or a bare fraction), optional exponent.
const DECIMAL = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;

function readDecimal(text: string): number | null {
  if (!DECIMAL.test(text)) return null;
  const value = Number(text);
  return Number.isFinite(value) ? value : null;
}

/** A decimal number typed by hand; a decimal comma is accepted. Null when empty or not a number. */
export function parse_decimal(text: string): number | null {
  const trimmed = text.trim().replace(",", ".");
  return trimmed === "" ? null : readDecimal(trimmed);
}

/**
 * Degrees, minutes and seconds to signed decimal degrees. An empty part reads as 0; a comma is not a
 * decimal separator here. Null unless every part is a number, none is negative and minutes and
 * seconds stay below 60.
 */
export function dms_to_degrees(degrees: string, minutes: string, seconds: string, sign: Hemisphere): number | null {
  const part = (text: string) => {
    const trimmed = text.trim();
    return trimmed === "" ? 0 : readDecimal(trimmed);
  };
  const d = part(degrees);
  const m = part(minutes);
  const s = part(seconds);
  if (d === null || m === null || s === null) return null;
  if (d < 0 || m < 0 || s < 0 || m >= 60 || s >= 60) return null;
  return sign * (d + m / 60 + s / 3600);
}

/** An angle as "{d}° {m}′ {s}″" of its magnitude, seconds with five decimals. */
export function format_dms(angle: number): string {
  const a = Math.abs(angle);
  const d = Math.trunc(a);
  const minutes = (a - d) * 60;
  const m = Math.trunc(minutes);
  const s = (minutes - m) * 60;
  return `${d}° ${m}′ ${s.toFixed(5)}″`;
}

function geodeticOf(form: BaseFormState): { lat: number | null; lon: number | null } {
  if (form.format === "dms") {
    const { latDms: la, lonDms: lo } = form;
    return {
      lat: dms_to_degrees(la.degrees, la.minutes, la.seconds, la.sign),
      lon: dms_to_degrees(lo.degrees, lo.minutes, lo.seconds, lo.sign),
    };
  }
  return { lat: parse_decimal(form.latDeg), lon: parse_decimal(form.lonDeg) };
}

/** The base station the form describes, or null when it is off or not completely and validly filled. */
export function base_station_value(form: BaseFormState): BaseStation | null {
  if (!form.enabled) return null;
  const antenna_height = form.antennaHeight.trim() === "" ? 0 : parse_decimal(form.antennaHeight);
  if (antenna_height === null) return null;
  if (form.format === "ecef") {
    const x = parse_decimal(form.x);
    const y = parse_decimal(form.y);
    const z = parse_decimal(form.z);
    if (x === null || y === null || z === null) return null;
    return { coordinates: { format: "ecef", x, y, z }, antenna_height };
  }
  const { lat, lon } = geodeticOf(form);
  const height = parse_decimal(form.height);
  if (lat === null || lon === null || height === null) return null;
  return { coordinates: { format: "geodetic", lat, lon, height }, antenna_height };
}

/**
 * The complete geodetic entry repeated in the other notation: as degrees-minutes-seconds with the
 * hemispheres after decimal degrees, as decimal degrees after degrees-minutes-seconds. Null for ECEF
 * and while the entry is not complete.
 */
export function echo_line(form: BaseFormState, value: BaseStation | null): string | null {
  if (value === null || value.coordinates.format !== "geodetic" || form.format === "ecef") return null;
  const { lat, lon } = value.coordinates;
  if (form.format === "deg") {
    const north = lat < 0 ? "ю.ш." : "с.ш.";
    const east = lon < 0 ? "з.д." : "в.д.";
    return `То же самое: ${format_dms(lat)} ${north}, ${format_dms(lon)} ${east}`;
  }
  return `То же самое: ${lat.toFixed(8)}°, ${lon.toFixed(8)}°`;
}
