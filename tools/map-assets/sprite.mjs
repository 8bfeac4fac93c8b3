// Writes the map sprite "light" (and its double-resolution variant): every icon the basemap layers
// name, drawn from the Maki icon set (CC0), plus the road shields, which are plain rounded boxes
// sized for one to five characters.
//
// usage: node sprite.mjs --out <folder>
import { Resvg } from "@resvg/resvg-js";
import { PNG } from "pngjs";
import potpack from "potpack";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { options } from "./args.mjs";

const require = createRequire(import.meta.url);
const MAKI = dirname(require.resolve("@mapbox/maki/package.json"));

const ICON_COLOUR = "#5f7782";
// Sprite name (as the basemap layers ask for it) → Maki icon.
export const MAKI_ICONS = {
  beach: "beach",
  forest: "park-alt1",
  marina: "harbor",
  park: "park",
  peak: "mountain",
  zoo: "zoo",
  garden: "garden",
  bench: "picnic-site",
  aerodrome: "airport",
  train_station: "rail",
  bus_stop: "bus",
  ferry_terminal: "ferry",
  stadium: "stadium",
  university: "college",
  library: "library",
  school: "school",
  animal: "animal-shelter",
  toilets: "toilet",
  drinking_water: "drinking-water",
  post_office: "post",
  building: "building",
  townhall: "town-hall",
  restaurant: "restaurant",
  fast_food: "fast-food",
  cafe: "cafe",
  bar: "bar",
  supermarket: "grocery",
  convenience: "convenience",
  books: "shop",
  beauty: "hairdresser",
  electronics: "mobile-phone",
  clothes: "clothing-store",
  attraction: "attraction",
  museum: "museum",
  theatre: "theatre",
  artwork: "art-gallery",
  arrow: "arrow",
  capital: "star",
  townspot: "circle-stroked",
};
// Smaller marks for places and one-way arrows; points of interest at Maki's own 15 px.
const ICON_SIZE = { townspot: 9, capital: 13, arrow: 11 };
const SHIELD_NETWORKS = ["generic_shield", "US:I", "NL:S-road"];
const SHIELD_LENGTHS = [1, 2, 3, 4, 5];

function makiSvg(icon) {
  const svg = readFileSync(join(MAKI, "icons", `${icon}.svg`), "utf8");
  // Maki draws in black; colour every shape with the icon colour.
  return svg.replace("<svg ", `<svg fill="${ICON_COLOUR}" `);
}

function shieldSvg(chars) {
  const width = 8 + chars * 6;
  return {
    width,
    svg: `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="14" viewBox="0 0 ${width} 14"><rect x="0.5" y="0.5" width="${width - 1}" height="13" rx="2.5" fill="#ffffff" stroke="#9aa9b0"/></svg>`,
  };
}

function render(svg, width, ratio) {
  const png = new Resvg(svg, { fitTo: { mode: "width", value: Math.round(width * ratio) } }).render();
  return { width: png.width, height: png.height, pixels: png.pixels };
}

export function spriteSources() {
  const sources = Object.entries(MAKI_ICONS).map(([name, icon]) => ({ name, svg: makiSvg(icon), width: ICON_SIZE[name] ?? 15 }));
  for (const network of SHIELD_NETWORKS) {
    for (const chars of SHIELD_LENGTHS) {
      const { svg, width } = shieldSvg(chars);
      sources.push({ name: `${network === "generic_shield" ? "generic_shield-" : `${network}-`}${chars}char`, svg, width });
    }
  }
  return sources;
}

function writeSprite(folder, suffix, ratio) {
  const images = spriteSources().map((s) => ({ name: s.name, ...render(s.svg, s.width, ratio) }));
  const boxes = images.map((image) => ({ w: image.width + 2, h: image.height + 2, image }));
  const { w, h } = potpack(boxes);
  const sheet = new PNG({ width: w, height: h });
  sheet.data.fill(0);
  const index = {};
  for (const box of boxes) {
    const { image } = box;
    const x0 = box.x + 1;
    const y0 = box.y + 1;
    for (let y = 0; y < image.height; y++) {
      const from = y * image.width * 4;
      Buffer.from(image.pixels).copy(sheet.data, ((y0 + y) * w + x0) * 4, from, from + image.width * 4);
    }
    index[image.name] = { width: image.width, height: image.height, x: x0, y: y0, pixelRatio: ratio };
  }
  const sorted = Object.fromEntries(Object.entries(index).sort(([a], [b]) => (a < b ? -1 : 1)));
  writeFileSync(join(folder, `light${suffix}.json`), JSON.stringify(sorted, null, 1) + "\n");
  writeFileSync(join(folder, `light${suffix}.png`), PNG.sync.write(sheet));
  return images.length;
}

const o = options(process.argv.slice(2), ["out"]);
mkdirSync(o.out, { recursive: true });
const count = writeSprite(o.out, "", 1);
writeSprite(o.out, "@2x", 2);
writeFileSync(
  join(o.out, "LICENSE-maki-icons.md"),
  "# Значки карты\n\nЗначки точек интереса и населённых пунктов взяты из набора Maki (Mapbox), " +
    "пакет npm @mapbox/maki; рамки дорожных номеров нарисованы программой сборки.\n\n```text\n" +
    readFileSync(join(MAKI, "LICENSE.txt"), "utf8").trim() +
    "\n```\n",
);
console.log(`sprite light: ${count} icons at 1x and 2x`);
