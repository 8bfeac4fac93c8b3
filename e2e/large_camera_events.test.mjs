// A camera-event file of 60 MB (450,000 marks, under the 64 MB cap) chosen in the real program: its
// preview is parsed on a worker, and the window's other commands are answered meanwhile.
import assert from "node:assert/strict";
import { closeSync, openSync, writeSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { Program, freshFolders } from "./harness.mjs";

const MARKS = 450_000;

// DJI's layout, 2 April 2005 from 00:00:15.5 GPS time on, one mark every 0.1 s.
function writeCameraEvents(path) {
  const fd = openSync(path, "w");
  let chunk = "";
  for (let i = 0; i < MARKS; i++) {
    const tow = (518415.5 + 0.1 * i).toFixed(6);
    chunk += `${i + 1}\t${tow}\t[1316]\t   -12,N\t    34,E\t   183,V\t35.16087253,Lat\t139.61383680,Lon\t69.871,Ellh\t0.010000, 0.010000, 0.020000\t50,Q\n`;
    if (chunk.length > 1 << 20) {
      writeSync(fd, chunk);
      chunk = "";
    }
  }
  writeSync(fd, chunk);
  closeSync(fd);
}

describe("a camera-event file of 60 MB", () => {
  const folders = freshFolders();
  const mrk = join(folders.root, "Timestamp.MRK");
  let program;

  before(async () => {
    writeCameraEvents(mrk);
    program = await Program.start({ folders });
    await program.request("POST", program.session("/timeouts"), { script: 240000 });
  });
  after(async () => {
    await program.stop();
    program.cleanUp();
  });

  it("is parsed while the small commands are answered", async () => {
    // The preview's marks stay in the page: only their count comes back.
    const answers = await program.executeAsync(
      `const start = performance.now();
       let order = 0;
       const timed = (promise, shape) => promise.then(
         (v) => ({ ok: shape(v), ms: performance.now() - start, order: order++ }),
         (e) => ({ error: e, ms: performance.now() - start, order: order++ }));
       Promise.all([
         timed(window.kestrivon.invoke("parse_mrk", { path: arguments[0] }), (v) => ({ count: v.count, marks: v.marks.length })),
         timed(window.kestrivon.invoke("eula_state", {}), (v) => v),
         timed(window.kestrivon.invoke("legal_notices", {}), (v) => v.version),
       ]).then(done);`,
      [mrk],
    );
    console.log(`answered after (ms): ${answers.map((a) => Math.round(a.ms)).join(", ")}`);
    assert.deepEqual(answers[0].ok, { count: MARKS, marks: MARKS });
    assert.equal(answers[1].ok.accepted, false);
    assert.ok(answers[2].ok.length > 0);
    assert.ok(answers[1].order < answers[0].order && answers[2].order < answers[0].order, JSON.stringify(answers.map((a) => a.order)));
  });
});
