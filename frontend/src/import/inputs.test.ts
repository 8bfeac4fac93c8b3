import { describe, expect, it } from "vitest";
import { BASE_DIALOG, NAVIGATION_DIALOG, ROVER_DIALOG } from "./inputs";

// The compressions a run refuses by name; their files are listed so that choosing one shows why.
const REFUSED = ["crx", "[0-9][0-9]d", "z", "zip", "tar"];

function listed(extensions: string[]): Set<string> {
  return new Set(extensions.map((e) => e.toLowerCase()));
}

describe("the RINEX dialogs", () => {
  it.each([
    ["rover", ROVER_DIALOG],
    ["base", BASE_DIALOG],
    ["navigation", NAVIGATION_DIALOG],
  ])("the %s dialog lists the gzip form of every name it accepts", (_, dialog) => {
    const extensions = listed(dialog.filters[0].extensions);
    const plain = [...extensions].filter((e) => !e.endsWith(".gz") && !REFUSED.includes(e));
    expect(plain.length).toBeGreaterThan(3);
    const missing = plain.filter((e) => !/^[0-9][0-9][a-z]$/.test(e) && !extensions.has(`${e}.gz`));
    expect(missing).toEqual([]);
    // A year written out ("23o") is one of the digit class's names, whose gzip form is listed.
    for (const e of plain.filter((e) => /^[0-9][0-9][a-z]$/.test(e))) {
      expect(extensions.has(`[0-9][0-9]${e[2]}.gz`), e).toBe(true);
    }
    for (const refused of ["z", "zip", "tar", "tar.gz"]) expect(extensions.has(refused), refused).toBe(true);
  });

  it("the observation dialogs list the Hatanaka names the run refuses", () => {
    for (const dialog of [ROVER_DIALOG, BASE_DIALOG]) {
      const extensions = listed(dialog.filters[0].extensions);
      for (const hatanaka of ["crx", "crx.gz", "[0-9][0-9]d", "[0-9][0-9]d.gz"]) expect(extensions.has(hatanaka), hatanaka).toBe(true);
    }
  });
});
