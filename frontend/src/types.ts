// Records exchanged with the core, as the commands answer them (JSON keys as sent).

export interface EulaState {
  accepted: boolean;
  text: string;
}

export interface LegalNotices {
  version: string;
  third_party: string;
  rtklib_license: string;
  eula: string;
}

/** One camera event of the previewed camera-event file. */
export interface MrkMark {
  index: number;
  filename: string;
  latitude: number;
  longitude: number;
  height: number;
  std_n: number;
  std_e: number;
  std_d: number;
  satellites: number | null;
}

/** Answer of `parse_mrk`. */
export interface MrkInfo {
  count: number;
  marks: MrkMark[];
  model: string;
  camera: string | null;
  firmware: string | null;
}

/** Payload of the `ppk:progress` event. */
export interface PpkProgress {
  stage: string;
  percent: number;
  message: string;
}

export type FixQuality = "Fix" | "Float" | "Single" | "DGPS" | "None";

/** One photo's refined position. */
export interface CameraPosEntry {
  index: number;
  filename: string;
  latitude: number;
  longitude: number;
  height: number;
  std_n: number;
  std_e: number;
  std_d: number;
  fix_quality: FixQuality;
  /** Camera attitude; null when the flight has none (always so for now). */
  yaw: number | null;
  pitch: number | null;
  roll: number | null;
}

export interface PpkStatistics {
  total_epochs: number;
  fix_count: number;
  float_count: number;
  single_count: number;
  fix_rate: number;
  rms_horizontal: number;
  rms_vertical: number;
  camera_count: number;
}

export interface BaseInfo {
  latitude: number | null;
  longitude: number | null;
  height: number | null;
  position_source: string;
  antenna_height: number;
  antenna_source: string;
  header_latitude: number | null;
  header_longitude: number | null;
  header_height: number | null;
}

/** Manually entered base position: geodetic (degrees, ellipsoidal metres) or ECEF (metres). */
export type BaseCoordinates =
  | { format: "geodetic"; lat: number; lon: number; height: number }
  | { format: "ecef"; x: number; y: number; z: number };

/** A manually entered base station: its position and the antenna height above it. */
export interface BaseStation {
  coordinates: BaseCoordinates;
  antenna_height: number;
}

/** Argument `request` of `run_ppk`; the keys in the order the core declares them. */
export interface PpkRequest {
  rover_obs: string;
  base_obs: string;
  nav_files: string[];
  mrk_file: string;
  elevation_mask: number;
  frequency_mode: FrequencyMode;
  filter_type: FilterType;
  satellite_systems: SatelliteSystem[];
  glonass_ar: GlonassAr;
  base_station: BaseStation | null;
}

export type FrequencyMode = "L1" | "L1L2" | "L1L2L5";
export type FilterType = "combined" | "forward" | "backward";
/** Constellation letters: G GPS, R GLONASS, E Galileo, C BeiDou. */
export type SatelliteSystem = "G" | "R" | "E" | "C";
export type GlonassAr = "fixhold" | "on" | "autocal" | "off";

/** Argument `request` of `export_csv`. */
export interface ExportRequest {
  path: string;
  positions: CameraPosEntry[];
}

/** Answer of `run_ppk`. */
export interface PpkResult {
  camera_positions: CameraPosEntry[];
  statistics: PpkStatistics;
  base: BaseInfo;
}
