// A hand-entered base against the position in the base file's header.
import type { BaseInfo } from "../types";
import { local_enu_difference, type EnuDifference } from "./geodesy";

export interface BaseDifference extends EnuDifference {
  plan: number;
  space: number;
  /** Further apart than a single-point header position ever is: more than 10 m across or 20 m up. */
  warning: boolean;
}

export interface BasePoints {
  header: { latitude: number; longitude: number; height: number };
  manual: { latitude: number; longitude: number; height: number };
}

/** Both positions of a manual base whose file header also gives one; null otherwise. */
export function base_points(base: BaseInfo): BasePoints | null {
  const { latitude, longitude, height, header_latitude, header_longitude, header_height } = base;
  if (base.position_source !== "manual") return null;
  if (latitude === null || longitude === null || height === null) return null;
  if (header_latitude === null || header_longitude === null || header_height === null) return null;
  return {
    header: { latitude: header_latitude, longitude: header_longitude, height: header_height },
    manual: { latitude, longitude, height },
  };
}

/** The manual position minus the header position. */
export function base_difference({ header, manual }: BasePoints): BaseDifference {
  const d = local_enu_difference(
    header.latitude,
    header.longitude,
    header.height,
    manual.latitude,
    manual.longitude,
    manual.height,
  );
  const plan = Math.sqrt(d.dn * d.dn + d.de * d.de);
  const space = Math.sqrt(plan * plan + d.du * d.du);
  return { ...d, plan, space, warning: plan > 10 || Math.abs(d.du) > 20 };
}
