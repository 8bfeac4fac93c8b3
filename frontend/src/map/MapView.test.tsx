// The map tab of the results with MapLibre stood in for by a recorder of the calls it gets: what a
// quality filter change asks of the map.
import { act, fireEvent, render, screen } from "@testing-library/react";
import type { Map as MapLibreMap } from "maplibre-gl";
import { afterEach, describe, expect, it, vi } from "vitest";
import { invoke } from "../bridge";
import { ResultsView } from "../results/ResultsView";
import { AppStoreProvider, createAppStore } from "../store/AppStore";
import type { CameraPosEntry, FixQuality, MrkInfo } from "../types";
import { base, mark, position } from "./mapFixtures";
import { spot_at_point } from "./MapView";

const recorded = vi.hoisted(() => ({ maps: [] as Array<Record<string, unknown>> }));

vi.mock("maplibre-gl", async () => {
  const { vi } = await import("vitest");
  class RecordingMap {
    handlers = new Map<string, Array<(event?: unknown) => void>>();
    sources: Record<string, { setData: ReturnType<typeof vi.fn>; setTiles: ReturnType<typeof vi.fn> }> = {};
    layers: Record<string, { visibility: string }> = {};
    setFeatureState = vi.fn();
    removeFeatureState = vi.fn();
    setFilter = vi.fn();
    setPaintProperty = vi.fn();
    fitBounds = vi.fn();
    setLayoutProperty = vi.fn((id: string, _name: string, value: string) => {
      this.layers[id].visibility = value;
    });
    touchZoomRotate = { disableRotation: () => {} };
    constructor() {
      recorded.maps.push(this as unknown as Record<string, unknown>);
    }
    on(event: string, handler: (event?: unknown) => void) {
      this.handlers.set(event, [...(this.handlers.get(event) ?? []), handler]);
      return this;
    }
    fire(event: string) {
      for (const handler of this.handlers.get(event) ?? []) handler();
    }
    addControl() {}
    addImage() {}
    addSource(name: string) {
      this.sources[name] = { setData: vi.fn(), setTiles: vi.fn() };
    }
    addLayer(layer: { id: string }) {
      this.layers[layer.id] = { visibility: "visible" };
    }
    getSource(name: string) {
      return this.sources[name];
    }
    getLayer(id: string) {
      return this.layers[id];
    }
    getLayoutProperty(id: string) {
      return this.layers[id].visibility;
    }
    getCenter() {
      return { lng: 37.6, lat: 55.75 };
    }
    getZoom() {
      return 4;
    }
    getCanvas() {
      return { style: {} };
    }
    remove() {}
  }
  return { Map: RecordingMap, NavigationControl: class {}, ScaleControl: class {}, setWorkerUrl: () => {} };
});
vi.mock("./mapStyle", async (original) => ({ ...(await original<typeof import("./mapStyle")>()), make_base_icon: () => ({}) }));
vi.mock("../bridge", () => ({ invoke: vi.fn(() => new Promise(() => {})), listen: vi.fn(() => Promise.resolve(() => {})) }));

interface Recorder {
  sources: Record<string, { setData: ReturnType<typeof vi.fn> }>;
  setFeatureState: ReturnType<typeof vi.fn>;
  setFilter: ReturnType<typeof vi.fn>;
  setPaintProperty: ReturnType<typeof vi.fn>;
  setLayoutProperty: ReturnType<typeof vi.fn>;
  fitBounds: ReturnType<typeof vi.fn>;
  fire: (event: string) => void;
}

afterEach(() => {
  recorded.maps.length = 0;
  vi.mocked(invoke).mockClear();
});

/** The results of these positions on the map tab, once the map's style has loaded. */
function showMap(positions: CameraPosEntry[], mrk: MrkInfo | null): Recorder {
  const store = createAppStore();
  store.setMrkResult(mrk);
  store.setPpkResult({
    camera_positions: positions,
    statistics: { total_epochs: 10, fix_count: 0, float_count: 0, single_count: 0, fix_rate: 0, rms_horizontal: 0, rms_vertical: 0, camera_count: positions.length },
    base: base({}),
  });
  store.setView("results");
  render(
    <AppStoreProvider store={store}>
      <ResultsView />
    </AppStoreProvider>,
  );
  fireEvent.click(screen.getByTestId("tab-map"));
  const map = recorded.maps[0] as unknown as Recorder;
  act(() => map.fire("load"));
  return map;
}

const chooseFilter = (value: string) => fireEvent.change(screen.getByTestId("quality-filter"), { target: { value } });

/** Every call that would make MapLibre draw anew, counted. */
const work = (map: Recorder) => ({
  data: Object.values(map.sources).reduce((n, s) => n + s.setData.mock.calls.length, 0),
  states: map.setFeatureState.mock.calls.length,
  filters: map.setFilter.mock.calls.length,
  paint: map.setPaintProperty.mock.calls.length,
  layout: map.setLayoutProperty.mock.calls.length,
  fits: map.fitBounds.mock.calls.length,
});

const mixed = (["Fix", "Float", "Fix", "Single", "Fix"] as FixQuality[]).map((q, k) => position(k + 1, q, 55.7 + k * 1e-3, 37.5 + k * 1e-3));
const mrk: MrkInfo = {
  count: mixed.length,
  marks: mixed.map((p) => mark(p.index, p.latitude + 1e-5, p.longitude, 280)),
  model: "Matrice 350 RTK",
  camera: null,
  firmware: null,
};

describe("the map follows the quality filter", () => {
  it("gets the run's overlays once, with every position, and fits them", () => {
    const map = showMap(mixed, mrk);
    expect(map.sources.ppk.setData).toHaveBeenCalledTimes(1);
    expect(map.sources.ppk.setData.mock.calls[0][0].features).toHaveLength(5);
    expect(map.sources.mrk.setData.mock.calls[0][0].features).toHaveLength(5);
    expect(map.setFeatureState).not.toHaveBeenCalledWith(expect.objectContaining({ source: "ppk" }), expect.anything());
    expect(map.fitBounds).toHaveBeenCalledTimes(1);
    expect(map.fitBounds.mock.calls[0][0]).toEqual([
      [37.5, 55.7],
      [37.504, 55.704],
    ]);
  });

  it("a filter change hides and shows features, sends no data, and fits what is shown", () => {
    const map = showMap(mixed, mrk);
    const before = work(map);
    chooseFilter("Float");
    const after = work(map);
    expect([after.data, after.filters, after.paint, after.layout]).toEqual([before.data, before.filters, before.paint, before.layout]);
    // The ppk points of each quality share one feature id; Float's are shown, the others hidden.
    const ppkIds = map.sources.ppk.setData.mock.calls[0][0].features.map((f: { id: number; properties: { q: string } }) => [f.properties.q, f.id]);
    const idOf = new Map<string, number>(ppkIds);
    const ppkStates = map.setFeatureState.mock.calls.filter(([target]) => target.source === "ppk").map(([target, state]) => [target.id, state.hidden]);
    expect(ppkStates.sort()).toEqual([
      [idOf.get("Fix"), true],
      [idOf.get("Single"), true],
    ]);
    expect(map.fitBounds).toHaveBeenCalledTimes(before.fits + 1);
    expect(map.fitBounds.mock.lastCall![0]).toEqual([
      [37.501, 55.701],
      [37.501, 55.701],
    ]);
  });

  it("a filter without positions hides them all and leaves the view where it was", () => {
    const map = showMap(mixed, mrk);
    const fits = map.fitBounds.mock.calls.length;
    chooseFilter("None");
    const ppkStates = map.setFeatureState.mock.calls.filter(([target]) => target.source === "ppk").map(([, state]) => state.hidden);
    // One state for each quality of the flight (Fix, Float, Single), each hiding it.
    expect(ppkStates).toEqual([true, true, true]);
    expect(map.fitBounds).toHaveBeenCalledTimes(fits);
  });

  it("a filter that shows the same positions refits the view to them and asks nothing else of the map", () => {
    const allFix = mixed.map((p) => ({ ...p, fix_quality: "Fix" as FixQuality }));
    const map = showMap(allFix, null);
    const before = work(map);
    const firstFit = map.fitBounds.mock.calls[0];
    for (const value of ["Fix", "all", "Fix"]) chooseFilter(value);
    expect(work(map)).toEqual({ ...before, fits: before.fits + 3 });
    expect(map.fitBounds.mock.calls.slice(-3)).toEqual([firstFit, firstFit, firstFit]);
    chooseFilter("Float");
    expect(work(map).states).toBeGreaterThan(before.states);
    // Nothing to show: the view stays where the last filter put it.
    expect(map.fitBounds).toHaveBeenCalledTimes(before.fits + 3);
  });
});

describe("spot_at_point", () => {
  const positions = [position(1, "Fix"), position(2, "Float")];
  // The topmost feature first, as MapLibre answers.
  const featuresUnderPointer = [
    { layer: { id: "ppk" }, properties: { i: 2, q: "Float" } },
    { layer: { id: "ppk" }, properties: { i: 1, q: "Fix" } },
  ];
  const map = {
    getLayer: () => ({}),
    getLayoutProperty: () => "visible",
    queryRenderedFeatures: () => featuresUnderPointer,
  } as unknown as MapLibreMap;

  it.each([
    ["all", "#2 DJI_2.JPG · уточнённый центр"],
    ["Fix", "#1 DJI_1.JPG · уточнённый центр"],
    ["Single", null],
  ])("with %s shown describes the topmost shown position", (shown, title) => {
    const spot = spot_at_point(map, 100, 100, { positions, shown, marks: new Map(), bases: [] });
    expect(spot?.title ?? null).toBe(title);
  });
});
