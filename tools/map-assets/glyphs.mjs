// Writes the glyph ranges of the map's three font stacks as signed-distance-field protobufs, the
// format MapLibre loads from "{fontstack}/{range}.pbf": 24 px glyphs, a 3 px buffer, radius 8.
//
// usage: node glyphs.mjs --fonts <folder with NotoSans-*.ttf> --copyright <Debian copyright file> --out <folder>
import TinySDF from "@mapbox/tiny-sdf";
import { createCanvas, GlobalFonts } from "@napi-rs/canvas";
import opentype from "opentype.js";
import { PbfWriter } from "pbf";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { options } from "./args.mjs";

const STACKS = [
  { name: "Noto Sans Regular", file: "NotoSans-Regular.ttf" },
  { name: "Noto Sans Medium", file: "NotoSans-Medium.ttf" },
  { name: "Noto Sans Italic", file: "NotoSans-Italic.ttf" },
];
// Latin, Latin Extended, Greek and Coptic, Cyrillic, Cyrillic Supplement, Latin Extended Additional,
// General Punctuation, Letterlike Symbols.
const RANGES = [0, 256, 768, 1024, 1280, 7680, 8192, 8448];
const FONT_SIZE = 24;
const BUFFER = 3;
const RADIUS = 8;
// MapLibre places a glyph by its top measured from a line 26 px above the baseline at 24 px.
const TOP_ORIGIN = 26;

class NodeSDF extends TinySDF {
  _createCanvas(size) {
    return createCanvas(size, size);
  }
}

function glyphMessage(glyph, pbf) {
  pbf.writeVarintField(1, glyph.id);
  if (glyph.bitmap.length > 0) pbf.writeBytesField(2, glyph.bitmap);
  pbf.writeVarintField(3, glyph.width);
  pbf.writeVarintField(4, glyph.height);
  pbf.writeSVarintField(5, glyph.left);
  pbf.writeSVarintField(6, glyph.top);
  pbf.writeVarintField(7, glyph.advance);
}

function rangePbf(stackName, start, glyphs) {
  const pbf = new PbfWriter();
  pbf.writeMessage(1, (_, p) => {
    p.writeStringField(1, stackName);
    p.writeStringField(2, `${start}-${start + 255}`);
    for (const glyph of glyphs) p.writeMessage(3, glyphMessage, glyph);
  });
  return pbf.finish();
}

/** The OFL text of the Noto fonts, taken from the licence paragraph of Debian's copyright file. */
export function oflText(copyright) {
  const lines = copyright.split("\n");
  const at = lines.findIndex((line, i) => line === "License: OFL-1.1" && (lines[i + 1] ?? "").startsWith(" PREAMBLE"));
  if (at < 0) throw new Error("the copyright file has no OFL-1.1 licence paragraph");
  const body = [];
  for (const line of lines.slice(at + 1)) {
    if (!line.startsWith(" ")) break;
    body.push(line === " ." ? "" : line.slice(1));
  }
  return (
    "Copyright 2010-2020 Google Inc., 2015-2020 Google LLC (Noto fonts).\n\n" +
    "This Font Software is licensed under the SIL Open Font License, Version 1.1.\n" +
    "This license is copied below, and is also available with a FAQ at: https://openfontlicense.org\n\n" +
    "SIL OPEN FONT LICENSE Version 1.1 - 26 February 2007\n\n" +
    body.join("\n").trim() +
    "\n"
  );
}

const o = options(process.argv.slice(2), ["fonts", "copyright", "out"]);
for (const stack of STACKS) {
  const path = join(o.fonts, stack.file);
  const font = opentype.parse(readFileSync(path).buffer);
  const family = `kestrivon-${stack.file}`;
  GlobalFonts.registerFromPath(path, family);
  const sdf = new NodeSDF({ fontSize: FONT_SIZE, buffer: BUFFER, radius: RADIUS, cutoff: 0.25, fontFamily: `"${family}"` });
  const folder = join(o.out, stack.name);
  mkdirSync(folder, { recursive: true });
  let count = 0;
  for (const start of RANGES) {
    const glyphs = [];
    for (let id = start; id < start + 256; id++) {
      if (font.charToGlyphIndex(String.fromCodePoint(id)) === 0) continue; // not in the font
      const g = sdf.draw(String.fromCodePoint(id));
      glyphs.push({
        id,
        bitmap: g.glyphWidth > 0 && g.glyphHeight > 0 ? Buffer.from(g.data) : Buffer.alloc(0),
        width: g.glyphWidth,
        height: g.glyphHeight,
        left: g.glyphLeft,
        top: g.glyphTop - TOP_ORIGIN,
        advance: Math.round(g.glyphAdvance),
      });
    }
    count += glyphs.length;
    writeFileSync(join(folder, `${start}-${start + 255}.pbf`), rangePbf(stack.name, start, glyphs));
  }
  console.log(`${stack.name}: ${count} glyphs in ${RANGES.length} ranges`);
}
writeFileSync(join(o.out, "OFL.txt"), oflText(readFileSync(o.copyright, "utf8")));
