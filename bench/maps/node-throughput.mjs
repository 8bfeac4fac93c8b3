// node node-throughput.mjs ARCHIVE REQUESTS THREADS
//
// The reference PMTiles reader (npm "pmtiles") serves every request of REQUESTS once, spread over
// THREADS worker threads, each with its own reader over the same file (one reader a thread is how
// a Node server would scale). Prints tiles per second and tiles per CPU-second of the process.
import { readFileSync } from "node:fs";
import { Worker, isMainThread, parentPort, workerData } from "node:worker_threads";
import { fileURLToPath } from "node:url";
import { PMTiles } from "../../tools/pmtiles-diff/node_modules/pmtiles/dist/esm/index.js";
import { NodeFileSource } from "../../tools/pmtiles-diff/node-file-source.mjs";

const concurrency = 32;  // requests in flight per worker, so that file reads overlap

async function serve({ archive, requests, first, step }) {
  const reader = new PMTiles(new NodeFileSource(archive));
  let tiles = 0;
  let bytes = 0;
  let failures = 0;
  const mine = [];
  for (let i = first; i < requests.length; i += step) mine.push(requests[i]);
  for (let start = 0; start < mine.length; start += concurrency) {
    const answers = await Promise.all(
      mine.slice(start, start + concurrency).map(([z, x, y]) =>
        reader.getZxy(z, x, y).then(
          (tile) => tile,
          () => null,
        ),
      ),
    );
    for (const tile of answers) {
      if (tile === null) failures++;
      else if (tile !== undefined && tile.data.byteLength > 0) {
        tiles++;
        bytes += tile.data.byteLength;
      }
    }
  }
  await reader.source.close();
  return { tiles, bytes, failures };
}

function readRequests(path) {
  return readFileSync(path, "utf8")
    .split("\n")
    .filter((line) => line.length > 0)
    .map((line) => line.split(" ").map(Number));
}

if (isMainThread) {
  const [archive, requestsPath, threadsText] = process.argv.slice(2);
  const threads = Number(threadsText);
  const count = readRequests(requestsPath).length;
  // Workers start and read the list first; the clock runs only while they serve.
  const workers = Array.from(
    { length: threads },
    (_, first) => new Worker(fileURLToPath(import.meta.url), { workerData: { archive, requestsPath, first, step: threads } }),
  );
  const next = (worker) =>
    new Promise((resolve, reject) => {
      worker.once("message", resolve);
      worker.once("error", reject);
    });
  await Promise.all(workers.map(next));
  const cpuBefore = process.cpuUsage();
  const wallBefore = process.hrtime.bigint();
  const done = workers.map(next);
  for (const worker of workers) worker.postMessage("go");
  const results = await Promise.all(done);
  const wall = Number(process.hrtime.bigint() - wallBefore) / 1e9;
  const cpuUsed = process.cpuUsage(cpuBefore);
  const cpu = (cpuUsed.user + cpuUsed.system) / 1e6;
  for (const worker of workers) await worker.terminate();
  const sum = (key) => results.reduce((total, r) => total + r[key], 0);
  console.log(
    `npm pmtiles: ${count} requests, ${sum("tiles")} tiles, ${sum("bytes")} bytes, ` +
      `${sum("failures")} failures, ${threads} threads, ${wall.toFixed(3)} s wall, ${cpu.toFixed(3)} s CPU, ` +
      `${(count / wall).toFixed(0)} tiles/s, ${(count / cpu).toFixed(0)} tiles per CPU-second`,
  );
} else {
  const requests = readRequests(workerData.requestsPath);
  parentPort.postMessage("ready");
  parentPort.once("message", async () => {
    parentPort.postMessage(await serve({ ...workerData, requests }));
  });
}
