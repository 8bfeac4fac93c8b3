import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  district_groups,
  download_percent,
  format_map_size,
  group_count,
  group_open,
  is_detail_covered,
  MapsModelUser,
  other_maps,
  resetMapsModelForPage,
  type CatalogRegion,
  type MapsState,
} from "./mapsModel";

const region = (id: string, name: string, district: string, bounds: [number, number, number, number] = [0, 0, 1, 1]): CatalogRegion => ({
  id,
  name,
  district,
  file: `${id}.pmtiles`,
  size: 10 * 1048576,
  sha256: "",
  bounds,
});

const state = (regions: CatalogRegion[], installed: string[] = [], extra: MapsState["installed"] = []): MapsState => ({
  catalog: { built: "2026-09-24", regions },
  installed: [
    ...installed.map((id) => ({ id, size: 1048576, bounds: regions.find((r) => r.id === id)!.bounds, max_zoom: 14 })),
    ...extra,
  ],
  downloading: [],
  has_overview: true,
  folder: "/home/u/.local/share/com.kestrivon.ppk/maps",
});

describe("format_map_size", () => {
  it.each([
    [1073741824, "1.0 ГБ"],
    [500 * 1048576, "500 МБ"],
    [1023.6 * 1048576, "1024 МБ"],
    [0, "0 МБ"],
    [7895285850, "7.4 ГБ"],
  ])("%d bytes → %s", (bytes, text) => {
    expect(format_map_size(bytes)).toBe(text);
  });
});

describe("is_detail_covered", () => {
  const s = state([region("belgorod", "Белгородская область", "Центральный", [35.2338, 49.7536, 39.3199, 51.4699]), region("chukotka", "Чукотский автономный округ", "Дальневосточный", [-180.05, 61.7646, 180.05, 71.65])], ["belgorod", "chukotka"]);
  it.each([
    [36.5, 50.6, true],
    [35.2338, 49.7536, true], // the edges belong to the region
    [39.32, 50.6, false],
    [37.6, 55.75, false],
    [-175, 65, true], // across the 180th meridian
  ])("(%d, %d) → %s", (lon, lat, covered) => {
    expect(is_detail_covered(s, lon, lat)).toBe(covered);
  });
  it("is false without a state", () => {
    expect(is_detail_covered(null, 36.5, 50.6)).toBe(false);
  });
});

describe("district groups", () => {
  const regions = [
    region("ingushetia", "Республика Ингушетия", "Северо-Кавказский"),
    region("belgorod", "Белгородская область", "Центральный"),
    region("moscow", "Москва и Московская область", "Центральный"),
    region("bryansk", "Брянская область", "Центральный"),
    region("kaluga", "Калужская область", "Центральный"),
    region("tula", "Тульская область", "Центральный"),
    region("sirius", "Территория Сириус", "Особая территория"),
    region("yakutia", "Республика Саха (Якутия)", "Дальневосточный"),
  ];

  it("orders groups by district, unknown districts first, regions in catalogue order", () => {
    const groups = district_groups(state(regions), "");
    expect(groups.map((g) => g.district)).toEqual(["Особая территория", "Центральный", "Северо-Кавказский", "Дальневосточный"]);
    expect(groups[1].regions.map((r) => r.id)).toEqual(["belgorod", "moscow", "bryansk", "kaluga", "tula"]);
  });

  it("counts installed maps: two of five open the group without a search", () => {
    const [, central] = district_groups(state(regions, ["moscow", "tula"]), "");
    expect(group_count(central)).toBe("установлено 2 из 5");
    expect(group_open(undefined, "", central.installed)).toBe(true);
    const [unknown] = district_groups(state(regions, ["moscow", "tula"]), "");
    expect(group_count(unknown)).toBe("1");
    expect(group_open(undefined, "", unknown.installed)).toBe(false);
  });

  it("searches names in any letter case and opens every group with a match", () => {
    const groups = district_groups(state(regions), "  РЕСПУБЛИКА ");
    expect(groups.map((g) => [g.district, g.regions.map((r) => r.id)])).toEqual([
      ["Северо-Кавказский", ["ingushetia"]],
      ["Дальневосточный", ["yakutia"]],
    ]);
    expect(groups.every((g) => group_open(undefined, "  РЕСПУБЛИКА ", g.installed))).toBe(true);
    expect(district_groups(state(regions), "якут")[0].regions[0].id).toBe("yakutia");
  });

  it("a user's choice wins over the defaults", () => {
    expect(group_open(false, "обл", 3)).toBe(false);
    expect(group_open(true, "", 0)).toBe(true);
    expect(group_open(undefined, " ", 0)).toBe(true);
  });

  it("finds nothing without a state or a match", () => {
    expect(district_groups(null, "")).toEqual([]);
    expect(district_groups(state(regions), "нет такого")).toEqual([]);
  });

  it("lists installed maps of no catalogue region as other maps", () => {
    const s = state(regions, ["moscow"], [{ id: "my-area", size: 5, bounds: [0, 0, 1, 1], max_zoom: 12 }]);
    expect(other_maps(s).map((m) => m.id)).toEqual(["my-area"]);
  });
});

describe("download_percent", () => {
  it.each([
    [undefined, 0],
    [{ id: "a", received: 50, total: 0 }, 0],
    [{ id: "a", received: 25, total: 100 }, 25],
    [{ id: "a", received: 150, total: 100 }, 100],
  ])("%o → %d", (progress, percent) => {
    expect(download_percent(progress)).toBe(percent);
  });
});

describe("MapsModelUser", () => {
  const answers: Record<string, (args: Record<string, unknown>) => unknown> = {};
  const calls: [string, unknown][] = [];
  const initial = state([region("moscow", "Москва и Московская область", "Центральный")]);

  beforeEach(() => {
    resetMapsModelForPage();
    calls.length = 0;
    answers.maps_state = () => initial;
    window.webkit = {
      messageHandlers: {
        kestrivon: {
          postMessage: async ({ cmd, args }: { cmd: string; args: Record<string, unknown> }) => {
            calls.push([cmd, args]);
            const answer = answers[cmd];
            if (!answer) throw `Command ${cmd} not found`;
            return JSON.stringify(answer(args));
          },
        },
      },
    } as never;
  });
  afterEach(() => {
    delete window.webkit;
  });

  it("reads the state once and hands every published state to all users", async () => {
    const a = new MapsModelUser(() => {});
    await vi.waitFor(() => expect(a.state).toEqual(initial));
    const b = new MapsModelUser(() => {});
    expect(b.state).toEqual(initial);
    expect(calls.filter(([c]) => c === "maps_state")).toHaveLength(1);
    const removed = { ...initial, installed: [] };
    answers.maps_remove = () => removed;
    expect(await b.remove("moscow")).toBe(true);
    expect(a.state).toBe(b.state);
    a.leave();
    b.leave();
  });

  it("a failed download shows its text in the user's own error box and reads the state again", async () => {
    const a = new MapsModelUser(() => {});
    const other = new MapsModelUser(() => {});
    await vi.waitFor(() => expect(a.state).not.toBeNull());
    let seenDuring: string[] = [];
    answers.maps_download = () => {
      seenDuring = other.state!.downloading;
      throw "Скачивание остановлено.";
    };
    expect(await a.download("moscow")).toBe(false);
    expect(seenDuring).toEqual(["moscow"]);
    expect(a.error).toBe("Скачивание остановлено.");
    expect(other.error).toBeNull();
    expect(a.state!.downloading).toEqual([]);
    expect(calls.map(([c]) => c).slice(-2)).toEqual(["maps_download", "maps_state"]);
    a.clearError();
    expect(a.error).toBeNull();
  });

  it("a failed stop request is not shown", async () => {
    const a = new MapsModelUser(() => {});
    await a.cancel("moscow");
    expect(a.error).toBeNull();
  });
});
