// A PMTiles source over a local file, read with positional reads (Node's fs).
import { open } from "node:fs/promises";

export class NodeFileSource {
  constructor(path) {
    this.path = path;
    this.handle = null;
  }

  getKey() {
    return this.path;
  }

  async getBytes(offset, length) {
    if (this.handle === null) this.handle = await open(this.path, "r");
    const buffer = Buffer.alloc(length);
    let filled = 0;
    while (filled < length) {
      const { bytesRead } = await this.handle.read(buffer, filled, length - filled, offset + filled);
      if (bytesRead === 0) break;
      filled += bytesRead;
    }
    const data = buffer.buffer.slice(buffer.byteOffset, buffer.byteOffset + filled);
    return { data };
  }

  async close() {
    if (this.handle !== null) await this.handle.close();
  }
}
