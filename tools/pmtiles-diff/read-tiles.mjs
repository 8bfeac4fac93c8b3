// node read-tiles.mjs ARCHIVE REQUESTS OUT
//
// Reads every tile named in REQUESTS (one "z x y" a line) with the reference PMTiles reader and
// writes OUT: per request one byte (0 no tile, 1 tile, 2 error), the tile's length as a 32-bit
// little-endian number, and the tile's bytes.
import { readFile, writeFile } from "node:fs/promises";
import { PMTiles } from "pmtiles";
import { NodeFileSource } from "./node-file-source.mjs";

const [archivePath, requestsPath, outPath] = process.argv.slice(2);
if (!outPath) {
  console.error("usage: node read-tiles.mjs ARCHIVE REQUESTS OUT");
  process.exit(2);
}
const requests = (await readFile(requestsPath, "utf8"))
  .split("\n")
  .filter((line) => line.length > 0)
  .map((line) => line.split(" ").map(Number));

const source = new NodeFileSource(archivePath);
const archive = new PMTiles(source);
const answers = new Array(requests.length);
const batch = 256;
for (let first = 0; first < requests.length; first += batch) {
  const part = requests.slice(first, first + batch);
  const tiles = await Promise.all(
    part.map(([z, x, y]) =>
      archive.getZxy(z, x, y).then(
        (tile) => (tile === undefined ? { kind: 0, bytes: Buffer.alloc(0) } : { kind: 1, bytes: Buffer.from(tile.data) }),
        () => ({ kind: 2, bytes: Buffer.alloc(0) }),
      ),
    ),
  );
  tiles.forEach((tile, i) => (answers[first + i] = tile));
}
await source.close();

const chunks = [];
for (const { kind, bytes } of answers) {
  const head = Buffer.alloc(5);
  head.writeUInt8(kind, 0);
  head.writeUInt32LE(bytes.length, 1);
  chunks.push(head, bytes);
}
await writeFile(outPath, Buffer.concat(chunks));
