// Reads a GNU gettext message catalogue (.mo): original text → translation.
import { readFileSync } from "node:fs";

export function readMo(path) {
  const data = readFileSync(path);
  const magic = data.readUInt32LE(0);
  const read = magic === 0x950412de ? (at) => data.readUInt32LE(at) : magic === 0xde120495 ? (at) => data.readUInt32BE(at) : null;
  if (!read) throw new Error(`${path} is not a gettext catalogue`);
  const count = read(8);
  const originals = read(12);
  const translations = read(16);
  const text = (table, i) => {
    const length = read(table + i * 8);
    const offset = read(table + i * 8 + 4);
    return data.toString("utf8", offset, offset + length);
  };
  const map = new Map();
  for (let i = 0; i < count; i++) {
    const original = text(originals, i);
    if (original === "") continue; // the catalogue's own header
    map.set(original.split("\0")[0], text(translations, i).split("\0")[0]);
  }
  return map;
}
