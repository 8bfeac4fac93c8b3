// The processing options of one run, their choices as the screen offers them, and the request built
// from them and the chosen files.
import type { WorkflowFiles } from "../store/AppStore";
import type { BaseStation, FilterType, FrequencyMode, GlonassAr, PpkRequest, SatelliteSystem } from "../types";

export interface ProcessingOptions {
  elevationMask: number;
  frequencyMode: FrequencyMode;
  filterType: FilterType;
  /** In the order the constellations were switched on. */
  satelliteSystems: SatelliteSystem[];
  glonassAr: GlonassAr;
  baseStation: BaseStation | null;
}

export function defaultOptions(): ProcessingOptions {
  return {
    elevationMask: 15,
    frequencyMode: "L1L2",
    filterType: "combined",
    satelliteSystems: ["G", "R", "E", "C"],
    glonassAr: "fixhold",
    baseStation: null,
  };
}

export const ELEVATION_MASK_RANGE = { min: 5, max: 30, step: 1 } as const;

export const FREQUENCY_MODES: ReadonlyArray<{ value: FrequencyMode; label: string }> = [
  { value: "L1", label: "L1 (одночастотный)" },
  { value: "L1L2", label: "L1 + L2 (двухчастотный)" },
  { value: "L1L2L5", label: "L1 + L2 + L5 (трёхчастотный)" },
];

export const FILTER_TYPES: ReadonlyArray<{ value: FilterType; label: string }> = [
  { value: "combined", label: "Combined (F+B)" },
  { value: "forward", label: "Forward" },
  { value: "backward", label: "Backward" },
];

/** The constellation chips in the order they are shown. */
export const CONSTELLATIONS: ReadonlyArray<{ value: SatelliteSystem; label: string }> = [
  { value: "G", label: "GPS" },
  { value: "E", label: "Galileo" },
  { value: "C", label: "BeiDou" },
  { value: "R", label: "ГЛОНАСС" },
];

export const GLONASS_AR_MODES: ReadonlyArray<{ value: GlonassAr; label: string }> = [
  { value: "fixhold", label: "Fix-and-hold (рекомендуется)" },
  { value: "on", label: "Включить сразу" },
  { value: "autocal", label: "Автокалибровка" },
  { value: "off", label: "Выключить" },
];

/** Switches one constellation: switched on it goes to the end, switched off it leaves the list. */
export function toggle_system(systems: SatelliteSystem[], system: SatelliteSystem): SatelliteSystem[] {
  return systems.includes(system) ? systems.filter((s) => s !== system) : [...systems, system];
}

/** The run request, with every key present and in the core's order. */
export function build_request(files: WorkflowFiles, options: ProcessingOptions): PpkRequest {
  return {
    rover_obs: files.roverObs ?? "",
    base_obs: files.baseObs ?? "",
    nav_files: files.navFiles,
    mrk_file: files.mrkFile ?? "",
    elevation_mask: options.elevationMask,
    frequency_mode: options.frequencyMode,
    filter_type: options.filterType,
    satellite_systems: options.satelliteSystems,
    glonass_ar: options.glonassAr,
    base_station: options.baseStation,
  };
}

const STAGE_LABELS: Record<string, string> = {
  validate: "Валидация",
  parse: "Парсинг",
  rtklib: "RTKLIB",
  interpolation: "Интерполяция",
  done: "Готово",
};

/** The name of a run stage as the user reads it. */
export function stage_label(stage: string): string {
  return Object.hasOwn(STAGE_LABELS, stage) ? STAGE_LABELS[stage] : "Подготовка";
}

/** The percent badge: the nearest whole percent, halves up. */
export function percent_badge(percent: number): string {
  return `${Math.floor(percent + 0.5)}%`;
}
