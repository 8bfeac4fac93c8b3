import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { invoke, listen } from "../bridge";
import { resetMapsModelForPage, type CatalogRegion, type MapsState } from "./mapsModel";
import { OfflineMapsDialog } from "./OfflineMapsDialog";
import { NO_DIGEST_HINT } from "./OfflineRegionRow";
import { RulerPanel } from "./RulerPanel";
import { bare_map_point } from "./ruler";

vi.mock("../bridge", () => ({ invoke: vi.fn(), listen: vi.fn() }));
const mockedInvoke = vi.mocked(invoke);
const mockedListen = vi.mocked(listen);

const region = (id: string, name: string, district: string, size = 100 * 1048576, sha256 = "ab".repeat(32)): CatalogRegion => ({
  id,
  name,
  district,
  file: `${id}.pmtiles`,
  size,
  sha256,
  bounds: [0, 0, 1, 1],
});

const mapsState: MapsState = {
  catalog: {
    built: "2026-09-24",
    regions: [
      region("belgorod", "Белгородская область", "Центральный", 56862645),
      region("moscow", "Москва и Московская область", "Центральный"),
      region("ingushetia", "Республика Ингушетия", "Северо-Кавказский", 7851181),
      region("yakutia", "Республика Саха (Якутия)", "Дальневосточный", 471630969),
    ],
  },
  installed: [
    { id: "moscow", size: 536870912, bounds: [0, 0, 1, 1], max_zoom: 14 },
    { id: "my-area", size: 536870912, bounds: [0, 0, 1, 1], max_zoom: 12 },
  ],
  downloading: [],
  has_overview: true,
  folder: "/home/user/.local/share/com.kestrivon.ppk/maps",
};

let progress: ((payload: unknown) => void) | null = null;

beforeEach(() => {
  resetMapsModelForPage();
  mockedListen.mockImplementation(async (_event, callback) => {
    progress = callback as (payload: unknown) => void;
    return () => {};
  });
});
afterEach(() => {
  mockedInvoke.mockReset();
  mockedListen.mockReset();
});

async function show(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  mockedInvoke.mockImplementation((async (cmd: string, args: Record<string, unknown>) => {
    const answer = answers[cmd];
    if (!answer) throw `Command ${cmd} not found`;
    return answer(args);
  }) as typeof invoke);
  const onClose = vi.fn();
  render(<OfflineMapsDialog onClose={onClose} />);
  await screen.findAllByTestId("district");
  return onClose;
}

const heads = () => screen.getAllByTestId("district").map((d) => d.querySelector(".district-head")!.textContent);

describe("OfflineMapsDialog", () => {
  it("groups by district in order; a group with an installed map is open and counts it", async () => {
    await show({ maps_state: () => mapsState });
    expect(heads()).toEqual(["▾ Центральный федеральный округустановлено 1 из 2", "▸ Северо-Кавказский федеральный округ1", "▸ Дальневосточный федеральный округ1"]);
    const moscow = screen.getByTestId("region-moscow");
    expect(moscow.textContent).toContain("✓");
    expect(within(moscow).getByRole("button").textContent).toBe("Удалить");
    expect(within(screen.getByTestId("region-belgorod")).getByText("54 МБ")).toBeTruthy();
    expect(screen.queryByTestId("region-yakutia")).toBeNull();
    expect(within(screen.getByTestId("other-maps")).getByText("my-area")).toBeTruthy();
    expect(screen.getByTestId("maps-installed").textContent).toBe("Установлено: 1.0 ГБ · © участники OpenStreetMap");
  });

  it("opens every group that matches a search in any letter case, and a click closes one", async () => {
    await show({ maps_state: () => mapsState });
    fireEvent.change(screen.getByTestId("maps-search"), { target: { value: "РЕСПУБЛИКА" } });
    expect(heads()).toEqual(["▾ Северо-Кавказский федеральный округ1", "▾ Дальневосточный федеральный округ1"]);
    expect(screen.getByTestId("region-yakutia")).toBeTruthy();
    fireEvent.click(screen.getAllByTestId("district")[1].querySelector(".district-head")!);
    expect(screen.queryByTestId("region-yakutia")).toBeNull();
    fireEvent.change(screen.getByTestId("maps-search"), { target: { value: " " } });
    expect(screen.queryByTestId("region-belgorod")).not.toBeNull();
    fireEvent.change(screen.getByTestId("maps-search"), { target: { value: "атлантида" } });
    expect(screen.getByTestId("maps-empty").textContent).toBe("Ничего не найдено.");
  });

  it("follows a download: progress bar, stop, and the core's stop message", async () => {
    let finish: (value: unknown) => void = () => {};
    await show({
      maps_state: () => mapsState,
      maps_download: () => new Promise((_resolve, reject) => (finish = reject)),
      maps_cancel: () => null,
    });
    fireEvent.click(within(screen.getAllByTestId("district")[2].querySelector(".district-head")!.parentElement!).getByRole("button"));
    fireEvent.click(within(screen.getByTestId("region-yakutia")).getByText("Скачать"));
    await screen.findByText("Остановить");
    act(() => progress?.({ id: "yakutia", received: 235815484, total: 471630968 }));
    expect(screen.getByTestId("region-yakutia").textContent).toContain("225 МБ / 450 МБ");
    expect((screen.getByTestId("region-yakutia").querySelector(".region-bar-fill") as HTMLElement).style.width).toBe("50%");
    fireEvent.click(screen.getByText("Остановить"));
    expect(mockedInvoke).toHaveBeenCalledWith("maps_cancel", { id: "yakutia" });
    await act(async () => finish("Скачивание остановлено."));
    expect((await screen.findByTestId("maps-error")).textContent).toContain("Скачивание остановлено.");
    expect(within(screen.getByTestId("region-yakutia")).getByText("Скачать")).toBeTruthy();
  });

  it("a region without a digest offers no download and says to refresh the list", async () => {
    const withoutDigest = { ...mapsState, catalog: { ...mapsState.catalog, regions: [region("tver", "Тверская область", "Центральный", 0, "")] } };
    await show({ maps_state: () => withoutDigest, maps_download: () => mapsState });
    fireEvent.click(screen.getAllByTestId("district")[0].querySelector(".district-head")!);
    const button = within(screen.getByTestId("region-tver")).getByText("Скачать") as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(button.title).toBe(NO_DIGEST_HINT);
    fireEvent.click(button);
    expect(mockedInvoke).not.toHaveBeenCalledWith("maps_download", expect.anything());
  });

  it("an empty catalogue asks for a refresh; the backdrop itself closes the dialog", async () => {
    mockedInvoke.mockImplementation((async () => ({ ...mapsState, catalog: { built: "", regions: [] }, installed: [] })) as typeof invoke);
    const onClose = vi.fn();
    render(<OfflineMapsDialog onClose={onClose} />);
    expect((await screen.findByTestId("maps-empty")).textContent).toBe("Перечень карт пуст — нажмите «Обновить перечень».");
    fireEvent.mouseDown(screen.getByTestId("maps-dialog"));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.mouseDown(screen.getByTestId("maps-dialog-backdrop"));
    expect(onClose).toHaveBeenCalledOnce();
  });

  it("a cancelled file dialog installs nothing", async () => {
    await show({ maps_state: () => mapsState, "plugin:dialog|open": () => null });
    fireEvent.click(screen.getByTestId("maps-install-files"));
    await act(async () => {});
    expect(mockedInvoke.mock.calls.map(([cmd]) => cmd)).toEqual(["maps_state", "plugin:dialog|open"]);
  });

  it("installs the chosen files and keeps the buttons disabled meanwhile", async () => {
    let done: (value: unknown) => void = () => {};
    await show({
      maps_state: () => mapsState,
      "plugin:dialog|open": () => ["/media/usb/belgorod.pmtiles"],
      maps_import: () => new Promise((resolve) => (done = resolve)),
    });
    fireEvent.click(screen.getByTestId("maps-install-files"));
    await vi.waitFor(() => expect((screen.getByTestId("maps-refresh") as HTMLButtonElement).disabled).toBe(true));
    expect(mockedInvoke).toHaveBeenCalledWith("maps_import", { paths: ["/media/usb/belgorod.pmtiles"] });
    await act(async () => done({ ...mapsState, installed: [...mapsState.installed, { id: "belgorod", size: 56862645, bounds: [0, 0, 1, 1], max_zoom: 14 }] }));
    expect((screen.getByTestId("maps-refresh") as HTMLButtonElement).disabled).toBe(false);
    expect(heads()[0]).toContain("установлено 2 из 2");
  });
});

describe("RulerPanel", () => {
  const photo = (index: number, latitude: number, height: number) => ({
    kind: "ppk" as const,
    title: `#${index} DJI_${index}.JPG · уточнённый центр`,
    latitude,
    longitude: 37.5,
    height,
  });

  it("asks for two points until there are two, with the buttons disabled while empty", () => {
    const { rerender } = render(<RulerPanel vertices={[]} onRemoveLast={() => {}} onClear={() => {}} />);
    expect(screen.getByText("Поставьте хотя бы две точки.")).toBeTruthy();
    expect((screen.getByTestId("ruler-clear") as HTMLButtonElement).disabled).toBe(true);
    rerender(<RulerPanel vertices={[photo(1, 55.7, 180)]} onRemoveLast={() => {}} onClear={() => {}} />);
    expect((screen.getByTestId("ruler-clear") as HTMLButtonElement).disabled).toBe(false);
    expect(screen.getByText("Поставьте хотя бы две точки.")).toBeTruthy();
  });

  it("lists segments with plan, rise and slope distance, dashes for a bare point, and the total", () => {
    render(<RulerPanel vertices={[photo(1, 55.7, 180), photo(2, 55.701, 183), bare_map_point(37.5, 55.702)]} onRemoveLast={() => {}} onClear={() => {}} />);
    const rows = [...screen.getByTestId("ruler-table").querySelectorAll("tbody tr")].map((tr) => [...tr.children].map((td) => td.textContent));
    expect(rows[0][0]).toBe("#1 → #2");
    expect(rows[0][1]).toMatch(/^111\.\d{3} м$/);
    expect(rows[0][2]).toBe("+3.000 м");
    expect(rows[1]).toEqual(["#2 → точка карты", rows[1][1], "—", "—"]);
    expect(rows[2][0]).toBe("Всего");
    expect(rows).toHaveLength(3);
  });
});
