// Small real map archives for tests: Mapbox vector tiles written directly (a few features per
// tile) and packed by pmtiles-pack.
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { BIN_DIR } from "./harness.mjs";

const EXTENT = 4096;

class ProtoWriter {
  bytes = [];
  varint(v) {
    let n = BigInt(v);
    do {
      let byte = Number(n & 0x7fn);
      n >>= 7n;
      if (n > 0n) byte |= 0x80;
      this.bytes.push(byte);
    } while (n > 0n);
  }
  tag(field, wire) {
    this.varint((field << 3) | wire);
  }
  lengthDelimited(field, bytes) {
    this.tag(field, 2);
    this.varint(bytes.length);
    this.bytes.push(...bytes);
  }
  string(field, text) {
    this.lengthDelimited(field, [...Buffer.from(text, "utf8")]);
  }
  packed(field, values) {
    const inner = new ProtoWriter();
    for (const v of values) inner.varint(v);
    this.lengthDelimited(field, inner.bytes);
  }
}

const zigzag = (n) => (n << 1) ^ (n >> 31);

// Geometry commands of one ring or line in tile coordinates.
function commands(points, close) {
  const out = [(1 & 7) | (1 << 3), zigzag(points[0][0]), zigzag(points[0][1])];
  out.push((2 & 7) | ((points.length - 1) << 3));
  for (let i = 1; i < points.length; i++) out.push(zigzag(points[i][0] - points[i - 1][0]), zigzag(points[i][1] - points[i - 1][1]));
  if (close) out.push((7 & 7) | (1 << 3));
  return out;
}

/** One layer: features are {type: 2 (line) or 3 (polygon), points, properties} in tile coordinates. */
function layer(name, features) {
  const keys = [];
  const values = [];
  const w = new ProtoWriter();
  w.tag(15, 0);
  w.varint(2);
  w.string(1, name);
  for (const f of features) {
    const fw = new ProtoWriter();
    const tags = [];
    for (const [k, v] of Object.entries(f.properties)) {
      if (!keys.includes(k)) keys.push(k);
      const key = JSON.stringify(v);
      if (!values.includes(key)) values.push(key);
      tags.push(keys.indexOf(k), values.indexOf(key));
    }
    fw.packed(2, tags);
    fw.tag(3, 0);
    fw.varint(f.type);
    fw.packed(4, commands(f.points, f.type === 3));
    w.lengthDelimited(2, fw.bytes);
  }
  for (const k of keys) w.string(3, k);
  for (const v of values) {
    const vw = new ProtoWriter();
    const value = JSON.parse(v);
    if (typeof value === "string") vw.string(1, value);
    else {
      vw.tag(6, 0); // uint
      vw.varint(value);
    }
    w.lengthDelimited(4, vw.bytes);
  }
  w.tag(5, 0);
  w.varint(EXTENT);
  return w.bytes;
}

function tileBytes(layers) {
  const w = new ProtoWriter();
  for (const l of layers) w.lengthDelimited(3, l);
  return Buffer.from(w.bytes);
}

const column = (lon, z) => ((lon + 180) / 360) * 2 ** z;
const row = (lat, z) => ((1 - Math.asinh(Math.tan((lat * Math.PI) / 180)) / Math.PI) / 2) * 2 ** z;

/**
 * Writes a detail archive over [west, south, east, north] for zooms 8–14: every tile holds land
 * and a highway crossing it from its west edge to its east edge through the tile's middle.
 */
export function writeDetailArchive(path, [west, south, east, north], workDir) {
  const records = [];
  let tiles = 0;
  for (let z = 8; z <= 14; z++) {
    for (let x = Math.floor(column(west, z)); x <= Math.floor(column(east, z)); x++) {
      for (let y = Math.floor(row(north, z)); y <= Math.floor(row(south, z)); y++) {
        const earth = layer("earth", [{ type: 3, points: [[0, 0], [0, EXTENT], [EXTENT, EXTENT], [EXTENT, 0], [0, 0]], properties: { kind: "earth" } }]);
        const roads = layer("roads", [
          { type: 2, points: [[-64, EXTENT / 2], [EXTENT + 64, EXTENT / 2]], properties: { kind: "highway", kind_detail: "motorway", min_zoom: 3 } },
        ]);
        const body = tileBytes([earth, roads]);
        const head = Buffer.alloc(13);
        head.writeUInt8(z, 0);
        head.writeUInt32LE(x, 1);
        head.writeUInt32LE(y, 5);
        head.writeUInt32LE(body.length, 9);
        records.push(head, body);
        tiles++;
      }
    }
  }
  const stream = join(workDir, "detail.tiles");
  writeFileSync(stream, Buffer.concat(records));
  execFileSync(join(BIN_DIR, "pmtiles-pack"), ["--in", stream, "--out", path, "--min-zoom", "8", "--max-zoom", "14", "--bounds", `${west},${south},${east},${north}`]);
  return tiles;
}
