// Sorting the results table by height, timed in the page: from the click until the frame after the
// re-sorted table was committed. Shared by the results benchmarks.

/** Page script for Program.executeAsync: { committed, painted, changed }. */
export const MEASURE_SORT = `
  const first = () => document.querySelector('[data-testid=position-row]').dataset.index;
  const before = first();
  const start = performance.now();
  document.querySelector('[data-testid=sort-height]').click();
  const committed = performance.now() - start;
  requestAnimationFrame(() => setTimeout(() => done({ committed, painted: performance.now() - start, changed: first() !== before }), 0));`;

/** Four sorts in a row (each click flips the order); throws when a click left the table as it was. */
export async function timeSorts(program, clicks = 4) {
  const timings = [];
  for (let click = 0; click < clicks; click += 1) {
    const timing = await program.executeAsync(MEASURE_SORT);
    if (!timing.changed) throw new Error("the sort did not change the table");
    timings.push(timing);
  }
  return timings;
}
