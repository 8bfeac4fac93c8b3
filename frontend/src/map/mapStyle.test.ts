import { afterEach, describe, expect, it } from "vitest";
import type { LayerSpecification } from "maplibre-gl";
import { build_map_style, OVERLAY_LAYERS, tile_url } from "./mapStyle";

// The layer ids of the pinned basemap release, in order; a different release changes the map.
const BASEMAP_IDS =
  "background, earth, landcover, landuse_park, landuse_urban_green, landuse_hospital, landuse_industrial, landuse_school, landuse_beach, landuse_zoo, landuse_aerodrome, roads_runway, roads_taxiway, landuse_runway, water, water_stream, water_river, landuse_pedestrian, landuse_pier, roads_tunnels_other_casing, roads_tunnels_minor_casing, roads_tunnels_link_casing, roads_tunnels_major_casing, roads_tunnels_highway_casing, roads_tunnels_other, roads_tunnels_minor, roads_tunnels_link, roads_tunnels_major, roads_tunnels_highway, buildings, roads_pier, roads_minor_service_casing, roads_minor_casing, roads_link_casing, roads_major_casing_late, roads_highway_casing_late, roads_other, roads_link, roads_minor_service, roads_minor, roads_major_casing_early, roads_major, roads_highway_casing_early, roads_highway, roads_rail, boundaries_country, boundaries, roads_bridges_other_casing, roads_bridges_link_casing, roads_bridges_minor_casing, roads_bridges_major_casing, roads_bridges_other, roads_bridges_minor, roads_bridges_link, roads_bridges_major, roads_bridges_highway_casing, roads_bridges_highway, address_label, water_waterway_label, roads_oneway, roads_labels_minor, water_label_ocean, earth_label_islands, water_label_lakes, roads_shields, roads_labels_major, pois, places_subplace, places_region, places_locality, places_country".split(
    ", ",
  );
const WITHOUT_COUNTRY = BASEMAP_IDS.filter((id) => id !== "boundaries_country");
const LATE_IN_OVERVIEW = /^(places_|roads_|pois|water_label|water_waterway_label|earth_label|address_label|landuse_)/;

const style = build_map_style("app://localhost");
const layers = style.layers as LayerSpecification[];
const overview = layers.filter((l) => "source" in l && l.source === "overview" || l.id === "background");
const detail = layers.filter((l) => l.id.startsWith("detail_"));

describe("build_map_style", () => {
  it("takes glyphs and the sprite from the page's own assets", () => {
    expect(style.version).toBe(8);
    expect(style.glyphs).toBe("app://localhost/map/fonts/{fontstack}/{range}.pbf");
    expect(style.sprite).toBe("app://localhost/map/sprites/light");
  });

  it("has the overview source up to zoom 7 and the detail source from 8 to 14", () => {
    expect(style.sources).toEqual({
      overview: { type: "vector", tiles: ["pmt://localhost/overview/{z}/{x}/{y}"], maxzoom: 7, attribution: "© участники OpenStreetMap" },
      detail: { type: "vector", tiles: ["pmt://localhost/detail/{z}/{x}/{y}"], minzoom: 8, maxzoom: 14 },
    });
  });

  it("lays the overview basemap without country borders under the detail basemap without background", () => {
    expect(layers.map((l) => l.id)).toEqual([...WITHOUT_COUNTRY, ...WITHOUT_COUNTRY.filter((id) => id !== "background").map((id) => `detail_${id}`)]);
    expect(overview.map((l) => l.id)).toEqual(WITHOUT_COUNTRY);
    expect(detail.every((l) => "source" in l && l.source === "detail")).toBe(true);
    expect(layers.filter((l) => l.type === "background")).toHaveLength(1);
  });

  it("draws only settled borders below country level", () => {
    for (const id of ["boundaries", "detail_boundaries"]) {
      const layer = layers.find((l) => l.id === id) as LayerSpecification & { filter: unknown };
      expect(layer.type).toBe("line");
      expect(layer.filter).toEqual(["all", [">", ["get", "kind_detail"], 2], ["!=", ["get", "disputed"], true]]);
    }
  });

  it("ends the overview's labels, roads and land use at zoom 9 and leaves the detail's alone", () => {
    for (const layer of overview) {
      expect(layer.maxzoom, layer.id).toBe(LATE_IN_OVERVIEW.test(layer.id) ? 9 : undefined);
    }
    const roads = detail.find((l) => l.id === "detail_roads_highway");
    expect(roads?.maxzoom).toBeUndefined();
    expect(overview.find((l) => l.id === "earth")?.maxzoom).toBeUndefined();
  });

  it("labels in Russian with the three font stacks of the assets", () => {
    const fonts = new Set<string>();
    const text = JSON.stringify(layers);
    // Devanagari fonts are named only for names in that script, which these maps do not carry.
    for (const match of text.matchAll(/Noto Sans [A-Za-z]+/g)) if (match[0] !== "Noto Sans Devanagari") fonts.add(match[0]);
    expect([...fonts].sort()).toEqual(["Noto Sans Italic", "Noto Sans Medium", "Noto Sans Regular"]);
    expect(text).toContain("name:ru");
  });
});

describe("tile_url", () => {
  afterEach(() => {
    delete (globalThis as { __KESTRIVON_BROWSER_MOCK__?: unknown }).__KESTRIVON_BROWSER_MOCK__;
  });

  it("uses the program's pmt scheme", () => {
    expect(tile_url("detail")).toBe("pmt://localhost/detail/{z}/{x}/{y}");
  });

  it("uses the development server's path in the browser mock", () => {
    globalThis.__KESTRIVON_BROWSER_MOCK__ = true;
    expect(tile_url("overview")).toBe(`${window.location.origin}/__pmt/overview/{z}/{x}/{y}`);
  });
});

describe("overlay layers", () => {
  it("draw track, shifts, marks, positions, bases, then the ruler", () => {
    expect(OVERLAY_LAYERS.map((l) => [l.id, l.type, "source" in l ? l.source : ""])).toEqual([
      ["track", "line", "track"],
      ["shifts", "line", "shifts"],
      ["mrk", "circle", "mrk"],
      ["ppk", "circle", "ppk"],
      ["bases", "symbol", "bases"],
      ["ruler_line", "line", "ruler"],
      ["ruler_points", "circle", "ruler"],
      ["ruler_labels", "symbol", "ruler"],
    ]);
  });
});
