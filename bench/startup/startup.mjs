// Start-up time: from starting the program to the load event of its page, under Xvfb.
// Usage: node bench/startup/startup.mjs [runs]   (inside dbus-run-session and xvfb-run; see bench/run.sh)
import { Program } from "../../e2e/harness.mjs";

const runs = Number(process.argv[2] ?? 10);
const times = [];
for (let i = 0; i < runs; i += 1) {
  const program = await Program.start({ binary: "kestrivon-ppk", navigate: false });
  // The window loads its page as soon as it is created; wait for that load to finish.
  await program.waitFor("performance.timing.loadEventEnd > 0 && location.protocol === 'app:'");
  const loadEnd = await program.execute("return performance.timing.loadEventEnd;");
  times.push(loadEnd - program.startedAt);
  await program.stop();
  program.cleanUp();
}
times.sort((a, b) => a - b);
const median = times[Math.floor(times.length / 2)];
console.log(`start-up to page load (ms) over ${runs} runs: min ${times[0]}, median ${median}, max ${times.at(-1)}`);
