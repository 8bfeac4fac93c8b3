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
  yaw: number;
  pitch: number;
  roll: number;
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

/** Answer of `run_ppk`. */
export interface PpkResult {
  camera_positions: CameraPosEntry[];
  statistics: PpkStatistics;
  base: BaseInfo;
}
