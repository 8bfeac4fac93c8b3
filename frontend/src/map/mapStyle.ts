// The style of the results map: the basemap of the two tile sources (the overview built into the
// program and the installed detailed regions), the overlays of the results and the ruler.
import { layers as basemapLayers, namedFlavor } from "@protomaps/basemaps";
import type { LayerSpecification, StyleSpecification } from "maplibre-gl";
import { HIDDEN_STATE } from "./overlays";
import { BASE_COLOURS, MRK_COLOUR, OTHER_QUALITY_COLOUR, QUALITY_COLOURS, RULER_COLOUR, TRACK_COLOUR } from "./spots";

export type TileSourceName = "overview" | "detail";

export const FONT_STACKS = ["Noto Sans Regular", "Noto Sans Medium", "Noto Sans Italic"] as const;
export const GLYPH_RANGES = ["0-255", "256-511", "768-1023", "1024-1279", "1280-1535", "7680-7935", "8192-8447", "8448-8703"] as const;
export const OSM_ATTRIBUTION = "© участники OpenStreetMap";

/** Below this zoom labels, roads and land use come from the overview; from it on from the detail. */
const OVERVIEW_LABELS_MAX_ZOOM = 9;
const OVERVIEW_ONLY_PREFIXES = ["places_", "roads_", "pois", "water_label", "water_waterway_label", "earth_label", "address_label", "landuse_"];

declare global {
  // Set by the development page that runs outside the program, with a server that answers /__pmt/.
  var __KESTRIVON_BROWSER_MOCK__: unknown;
  var __map: unknown;
}

export function is_browser_mock(): boolean {
  return typeof globalThis.__KESTRIVON_BROWSER_MOCK__ !== "undefined";
}

/** The page's own scheme and host. Built from both, since a page of a custom scheme such as app:// has an opaque `origin`. */
function page_origin(): string {
  const location = globalThis.location;
  return location ? `${location.protocol}//${location.host}` : "";
}

/** The tile URL template of a source: the program's `pmt` scheme, or the development server's. */
export function tile_url(source: TileSourceName): string {
  if (is_browser_mock()) return `${page_origin()}/__pmt/${source}/{z}/{x}/{y}`;
  return `pmt://localhost/${source}/{z}/{x}/{y}`;
}

/** Country borders are not drawn; other borders only when settled (not disputed) and below country level. */
function apply_boundary_rule(layers: LayerSpecification[]): LayerSpecification[] {
  return layers
    .filter((layer) => !layer.id.endsWith("boundaries_country"))
    .map((layer) =>
      layer.type === "line" && layer.id.endsWith("boundaries")
        ? { ...layer, filter: ["all", [">", ["get", "kind_detail"], 2], ["!=", ["get", "disputed"], true]] }
        : layer,
    );
}

function apply_overview_rule(layers: LayerSpecification[]): LayerSpecification[] {
  return layers.map((layer) =>
    OVERVIEW_ONLY_PREFIXES.some((prefix) => layer.id.startsWith(prefix)) ? { ...layer, maxzoom: OVERVIEW_LABELS_MAX_ZOOM } : layer,
  );
}

function generated_layers(source: TileSourceName): LayerSpecification[] {
  return basemapLayers(source, namedFlavor("light"), { lang: "ru" }) as LayerSpecification[];
}

/** An opacity that a position overlay's feature loses while the quality filter hides it. */
function unless_hidden(opacity: number) {
  return ["case", ["boolean", ["feature-state", HIDDEN_STATE], false], 0, opacity] as never;
}

const QUALITY_FILL = ["match", ["get", "q"], "Fix", QUALITY_COLOURS.Fix, "Float", QUALITY_COLOURS.Float, "Single", QUALITY_COLOURS.Single, OTHER_QUALITY_COLOUR];

/** The result and ruler overlays, in drawing order. */
export const OVERLAY_LAYERS: LayerSpecification[] = [
  { id: "track", type: "line", source: "track", paint: { "line-color": TRACK_COLOUR, "line-width": 1.5, "line-opacity": unless_hidden(0.6) } },
  { id: "shifts", type: "line", source: "shifts", paint: { "line-color": MRK_COLOUR, "line-width": 1.2, "line-opacity": unless_hidden(0.8) } },
  {
    id: "mrk",
    type: "circle",
    source: "mrk",
    paint: {
      "circle-radius": ["interpolate", ["linear"], ["zoom"], 12, 2.5, 18, 6],
      "circle-color": "#FFFFFF",
      "circle-stroke-color": MRK_COLOUR,
      "circle-stroke-width": 1.5,
      "circle-opacity": unless_hidden(1),
      "circle-stroke-opacity": unless_hidden(1),
    },
  },
  {
    id: "ppk",
    type: "circle",
    source: "ppk",
    paint: {
      "circle-radius": ["interpolate", ["linear"], ["zoom"], 12, 3, 18, 7],
      "circle-color": QUALITY_FILL as never,
      "circle-stroke-color": "#FFFFFF",
      "circle-stroke-width": 1.2,
      "circle-opacity": unless_hidden(1),
      "circle-stroke-opacity": unless_hidden(1),
    },
  },
  {
    id: "bases",
    type: "symbol",
    source: "bases",
    layout: { "icon-image": ["get", "kind"], "icon-allow-overlap": true, "icon-ignore-placement": true },
  },
  {
    id: "ruler_line",
    type: "line",
    source: "ruler",
    filter: ["==", ["geometry-type"], "LineString"],
    paint: { "line-color": RULER_COLOUR, "line-width": 2, "line-dasharray": [2, 1] },
  },
  {
    id: "ruler_points",
    type: "circle",
    source: "ruler",
    filter: ["all", ["==", ["geometry-type"], "Point"], ["!", ["has", "label"]]],
    paint: { "circle-radius": 4, "circle-color": RULER_COLOUR, "circle-stroke-color": "#FFFFFF", "circle-stroke-width": 1.5 },
  },
  {
    id: "ruler_labels",
    type: "symbol",
    source: "ruler",
    filter: ["has", "label"],
    layout: {
      "text-field": ["get", "label"],
      "text-font": ["Noto Sans Medium"],
      "text-size": 12,
      "text-allow-overlap": true,
      "text-offset": [0, -0.9],
    },
    paint: { "text-color": RULER_COLOUR, "text-halo-color": "#FFFFFF", "text-halo-width": 2 },
  },
];

export const OVERLAY_SOURCES = ["track", "shifts", "mrk", "ppk", "bases", "ruler"] as const;

export { BASE_COLOURS };

/** The map style: basemap of the overview under the basemap of the detailed regions. */
export function build_map_style(origin: string = page_origin()): StyleSpecification {
  const overview = apply_overview_rule(apply_boundary_rule(generated_layers("overview")));
  const detail = apply_boundary_rule(generated_layers("detail"))
    .filter((layer) => layer.type !== "background")
    .map((layer) => ({ ...layer, id: `detail_${layer.id}` }));
  return {
    version: 8,
    glyphs: `${origin}/map/fonts/{fontstack}/{range}.pbf`,
    sprite: `${origin}/map/sprites/light`,
    sources: {
      overview: { type: "vector", tiles: [tile_url("overview")], maxzoom: 7, attribution: OSM_ATTRIBUTION },
      detail: { type: "vector", tiles: [tile_url("detail")], minzoom: 8, maxzoom: 14 },
    },
    layers: [...overview, ...detail],
  };
}

/**
 * The base-station triangle: 44 × 44 pixels, a white outline 4 px wide under the coloured fill, for
 * registration with pixel ratio 2.
 */
export function make_base_icon(colour: string, canvas: HTMLCanvasElement = document.createElement("canvas")): ImageData {
  canvas.width = 44;
  canvas.height = 44;
  const context = canvas.getContext("2d");
  if (!context) throw new Error("canvas 2d context unavailable");
  context.beginPath();
  context.moveTo(22, 4);
  context.lineTo(40, 38);
  context.lineTo(4, 38);
  context.closePath();
  context.strokeStyle = "#FFFFFF";
  context.lineWidth = 4;
  context.lineJoin = "round";
  context.stroke();
  context.fillStyle = colour;
  context.fill();
  return context.getImageData(0, 0, 44, 44);
}
