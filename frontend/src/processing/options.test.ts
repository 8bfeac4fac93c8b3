import { describe, expect, it } from "vitest";
import { build_request, defaultOptions, percent_badge, stage_label, toggle_system } from "./options";

describe("processing options", () => {
  it("builds the default request with all ten keys in the core's order", () => {
    const request = build_request(
      { roverObs: "/f/rover.obs", baseObs: "/f/base.obs", navFiles: ["/f/a.nav", "/g/b.nav"], mrkFile: "/f/T.MRK" },
      defaultOptions(),
    );
    expect(JSON.stringify(request)).toBe(
      JSON.stringify({
        rover_obs: "/f/rover.obs",
        base_obs: "/f/base.obs",
        nav_files: ["/f/a.nav", "/g/b.nav"],
        mrk_file: "/f/T.MRK",
        elevation_mask: 15,
        frequency_mode: "L1L2",
        filter_type: "combined",
        satellite_systems: ["G", "R", "E", "C"],
        glonass_ar: "fixhold",
        base_station: null,
      }),
    );
  });

  it("keeps constellations in the order they were switched on", () => {
    let systems = defaultOptions().satelliteSystems;
    systems = toggle_system(systems, "R");
    expect(systems).toEqual(["G", "E", "C"]);
    systems = toggle_system(systems, "R");
    expect(systems).toEqual(["G", "E", "C", "R"]);
    for (const s of ["G", "E", "C", "R"] as const) systems = toggle_system(systems, s);
    expect(systems).toEqual([]);
  });

  it.each([
    ["validate", "Валидация"],
    ["parse", "Парсинг"],
    ["rtklib", "RTKLIB"],
    ["interpolation", "Интерполяция"],
    ["done", "Готово"],
    ["start", "Подготовка"],
    ["constructor", "Подготовка"],
  ])("names the stage %s %s", (stage, label) => {
    expect(stage_label(stage)).toBe(label);
  });

  it.each([
    [0, "0%"],
    [8, "8%"],
    [14.5, "15%"],
    [14.49, "14%"],
    [99.6, "100%"],
    [100, "100%"],
  ])("shows %d percent as %s", (percent, badge) => {
    expect(percent_badge(percent)).toBe(badge);
  });
});
