// Small results for the map's tests: a base, camera positions and recorded positions near Moscow.
import type { BaseInfo, CameraPosEntry, MrkMark } from "../types";

export const base = (overrides: Partial<BaseInfo>): BaseInfo => ({
  latitude: 55.68,
  longitude: 37.47,
  height: 181.5,
  position_source: "rinex_header",
  antenna_height: 1.5,
  antenna_source: "rinex_header",
  header_latitude: 55.68,
  header_longitude: 37.47,
  header_height: 181.5,
  ...overrides,
});

export const position = (index: number, fix_quality: CameraPosEntry["fix_quality"], latitude = 55.7, longitude = 37.5): CameraPosEntry => ({
  index,
  filename: `DJI_${index}.JPG`,
  latitude,
  longitude,
  height: 280,
  std_n: 0.0104,
  std_e: 0.0096,
  std_d: 0.02149,
  fix_quality,
  yaw: null,
  pitch: null,
  roll: null,
});

export const mark = (index: number, latitude: number, longitude: number, height: number): MrkMark => ({
  index,
  filename: `DJI_${index}.JPG`,
  latitude,
  longitude,
  height,
  std_n: 0,
  std_e: 0,
  std_d: 0,
  satellites: null,
});
