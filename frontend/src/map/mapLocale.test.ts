import { describe, expect, it } from "vitest";
// The English table of the pinned MapLibre, as its source states it (the package does not export it).
import defaultLocaleSource from "../../node_modules/maplibre-gl/src/ui/default_locale.ts?raw";
import { MAP_LOCALE } from "./mapLocale";

describe("MAP_LOCALE", () => {
  it("gives every text of the pinned MapLibre a Russian one", () => {
    const keys = [...defaultLocaleSource.matchAll(/'([A-Za-z]+\.[A-Za-z]+)':/g)].map((m) => m[1]);
    expect(keys.length).toBeGreaterThan(20);
    expect(Object.keys(MAP_LOCALE).sort()).toEqual(keys.sort());
    for (const [key, text] of Object.entries(MAP_LOCALE)) {
      expect(text, key).toMatch(/[а-яё]/i);
      expect(text.replace(/MapLibre|Ctrl/g, ""), key).not.toMatch(/[a-z]/i); // Latin only in proper names
    }
    expect(MAP_LOCALE["NavigationControl.ZoomIn"]).toBe("Приблизить");
    expect(MAP_LOCALE["NavigationControl.ZoomOut"]).toBe("Отдалить");
  });
});
