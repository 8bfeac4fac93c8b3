import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, onTestFinished, vi } from "vitest";
import { invoke } from "../bridge";
import { AppStoreProvider, createAppStore, type AppStore } from "../store/AppStore";
import type { BaseInfo, CameraPosEntry, FixQuality, MrkInfo, PpkResult } from "../types";
import { ResultsView } from "./ResultsView";

vi.mock("../bridge", () => ({ invoke: vi.fn(), listen: vi.fn() }));
const mockedInvoke = vi.mocked(invoke);
afterEach(() => mockedInvoke.mockReset());

function entry(index: number, fix_quality: FixQuality, height: number): CameraPosEntry {
  return {
    index,
    filename: index === 3 ? "" : `DJI_${index}.JPG`,
    latitude: 55.1 + index * 1e-5,
    longitude: 38.75,
    height,
    std_n: 0.0123456,
    std_e: 0.01,
    std_d: 0.02,
    fix_quality,
    yaw: null,
    pitch: null,
    roll: null,
  };
}

const positions = [entry(1, "Single", 121.5), entry(2, "Fix", 118.25), entry(3, "Float", 120), entry(4, "DGPS", 119), entry(5, "Fix", 117)];

const headerBase: BaseInfo = {
  latitude: 55.0987654321,
  longitude: 38.7412345678,
  height: 148.217,
  position_source: "rinex_header",
  antenna_height: 1.5432,
  antenna_source: "rinex_header",
  header_latitude: 55.0987654321,
  header_longitude: 38.7412345678,
  header_height: 148.217,
};

function makeResult(change: { fix_rate?: number; base?: BaseInfo } = {}): PpkResult {
  return {
    camera_positions: positions,
    statistics: {
      total_epochs: 12345,
      fix_count: 9870,
      float_count: 2000,
      single_count: 400,
      fix_rate: change.fix_rate ?? 79.95,
      rms_horizontal: 0,
      rms_vertical: 0,
      camera_count: positions.length,
    },
    base: change.base ?? headerBase,
  };
}

function show(result: PpkResult = makeResult(), mrk: MrkInfo | null = null): AppStore {
  const store = createAppStore();
  store.setFile("roverObs", "D:\\Flight\\rover.24o");
  store.setFile("mrkFile", "D:\\Flight\\DJI_202401011200_Timestamp.MRK");
  store.setMrkResult(mrk);
  store.setPpkResult(result);
  store.setView("results");
  render(
    <AppStoreProvider store={store}>
      <ResultsView />
    </AppStoreProvider>,
  );
  return store;
}

/** React reports rows that share a key (which it may then draw twice or drop) on the console. */
function watchReactErrors() {
  const spy = vi.spyOn(console, "error").mockImplementation(() => {});
  onTestFinished(() => spy.mockRestore());
  return spy;
}

const shownIndices = () => screen.getAllByTestId("position-row").map((row) => Number(row.dataset.index));

describe("ResultsView statistics", () => {
  it.each([
    [80, "80.0%", "green"],
    [79.95, "80.0%", "amber"],
    [50, "50.0%", "amber"],
    [49.9, "49.9%", "red"],
  ])("a fix rate of %d reads %s on a %s tile", (fix_rate, text, tone) => {
    show(makeResult({ fix_rate }));
    expect(screen.getByTestId("stat-fix-rate-value").textContent).toBe(text);
    expect(screen.getByTestId("stat-fix-rate").dataset.tone).toBe(tone);
  });

  it("shows the counts, the camera total and the heading", () => {
    show();
    expect(screen.getByTestId("stat-epochs-value").textContent).toBe(new Intl.NumberFormat().format(12345));
    expect(screen.getByTestId("stat-counts-value").textContent).toBe("9870 / 2000 / 400");
    expect(screen.getByTestId("stat-cameras-value").textContent).toBe("5");
    expect(screen.getByText("5 позиций камеры")).toBeTruthy();
    expect(screen.getByText("Результаты PPK")).toBeTruthy();
  });
});

describe("ResultsView table", () => {
  it("writes the columns in their formats", () => {
    show();
    const cells = within(screen.getAllByTestId("position-row")[2])
      .getAllByRole("cell")
      .map((cell) => cell.textContent);
    expect(cells).toEqual(["3", "—", "55.10003000", "38.75000000", "120.000", "0.0123", "0.0100", "0.0200", "Float"]);
    const badge = screen.getAllByTestId("position-row")[2].querySelector(".badge")!;
    expect(badge.className).toContain("badge-amber");
  });

  it("sorts stably by the clicked column and flips on the second click", () => {
    show();
    expect(screen.getByTestId("sort-index").textContent).toBe("# ↑");
    fireEvent.click(screen.getByTestId("sort-fix_quality"));
    expect(shownIndices()).toEqual([4, 2, 5, 3, 1]); // DGPS, Fix, Fix, Float, Single
    expect(screen.getByTestId("sort-fix_quality").textContent).toBe("Качество ↑");
    expect(screen.getByTestId("sort-index").textContent).toBe("#");
    fireEvent.click(screen.getByTestId("sort-fix_quality"));
    expect(shownIndices()).toEqual([1, 3, 2, 5, 4]);
    expect(screen.getByTestId("sort-fix_quality").textContent).toBe("Качество ↓");
    fireEvent.click(screen.getByTestId("sort-height"));
    expect(shownIndices()).toEqual([5, 2, 4, 3, 1]);
  });

  it("filters by quality with counts over all positions", () => {
    show();
    const options = within(screen.getByTestId("quality-filter")).getAllByRole("option");
    expect(options.map((o) => [o.getAttribute("value"), o.textContent])).toEqual([
      ["all", "Все (5)"],
      ["Fix", "Fix (2)"],
      ["Float", "Float (1)"],
      ["Single", "Single (1)"],
      ["None", "None (0)"],
    ]);
    fireEvent.change(screen.getByTestId("quality-filter"), { target: { value: "Fix" } });
    expect(shownIndices()).toEqual([2, 5]);
    expect(screen.getByTestId("shown-count").textContent).toBe("2 из 5");
    fireEvent.change(screen.getByTestId("quality-filter"), { target: { value: "None" } });
    expect(screen.queryAllByTestId("position-row")).toHaveLength(0);
    expect(screen.getByTestId("shown-count").textContent).toBe("0 из 5");
  });

  // Camera-event files may repeat an index; each position is still one row of its own.
  it("keeps one row per position when indices repeat, through sorting and filtering", () => {
    const reactErrors = watchReactErrors();
    const repeated = [entry(1, "Fix", 120), entry(2, "Float", 118), entry(2, "Fix", 121), entry(3, "Float", 119)];
    show({ ...makeResult(), camera_positions: repeated });
    const rowTexts = () => screen.getAllByTestId("position-row").map((row) => `${row.dataset.index} ${row.children[4].textContent} ${row.children[8].textContent}`);
    expect(rowTexts()).toEqual(["1 120.000 Fix", "2 118.000 Float", "2 121.000 Fix", "3 119.000 Float"]);
    fireEvent.click(screen.getByTestId("sort-height"));
    expect(rowTexts()).toEqual(["2 118.000 Float", "3 119.000 Float", "1 120.000 Fix", "2 121.000 Fix"]);
    fireEvent.click(screen.getByTestId("sort-height"));
    expect(rowTexts()).toEqual(["2 121.000 Fix", "1 120.000 Fix", "3 119.000 Float", "2 118.000 Float"]);
    fireEvent.change(screen.getByTestId("quality-filter"), { target: { value: "Fix" } });
    expect(rowTexts()).toEqual(["2 121.000 Fix", "1 120.000 Fix"]);
    expect(screen.getByTestId("shown-count").textContent).toBe("2 из 4");
    fireEvent.change(screen.getByTestId("quality-filter"), { target: { value: "Float" } });
    expect(rowTexts()).toEqual(["3 119.000 Float", "2 118.000 Float"]);
    fireEvent.change(screen.getByTestId("quality-filter"), { target: { value: "all" } });
    fireEvent.click(screen.getByTestId("sort-index"));
    expect(rowTexts()).toEqual(["1 120.000 Fix", "2 118.000 Float", "2 121.000 Fix", "3 119.000 Float"]);
    expect(reactErrors).not.toHaveBeenCalled();
  });

  it("has two tabs, the table first and chosen", () => {
    show();
    expect(screen.getAllByRole("tab").map((tab) => [tab.textContent, tab.getAttribute("aria-selected")])).toEqual([
      ["Таблица", "true"],
      ["Карта", "false"],
    ]);
  });
});

describe("ResultsView export", () => {
  function core(save: () => Promise<unknown>, exportCsv: (request: unknown) => Promise<unknown>) {
    mockedInvoke.mockImplementation(((cmd: string, args: { request?: unknown }) =>
      cmd === "plugin:dialog|save" ? save() : exportCsv(args.request)) as typeof invoke);
  }
  const exportNow = () =>
    act(async () => {
      fireEvent.click(screen.getByTestId("export-button"));
    });

  it("asks where to save beside the camera-event file and writes every position in the result's order", async () => {
    const exportCsv = vi.fn(async () => "Экспортировано 5 позиций в D:\\Flight\\out.csv");
    core(async () => "D:\\Flight\\out.csv", exportCsv);
    show();
    fireEvent.change(screen.getByTestId("quality-filter"), { target: { value: "None" } });
    fireEvent.click(screen.getByTestId("sort-height"));
    await exportNow();
    expect(mockedInvoke.mock.calls[0]).toEqual([
      "plugin:dialog|save",
      { options: { title: "Сохранить CSV", filters: [{ name: "CSV", extensions: ["csv"] }], defaultPath: "D:\\Flight\\DJI_202401011200_PPK.csv" } },
    ]);
    expect(exportCsv).toHaveBeenCalledWith({ path: "D:\\Flight\\out.csv", positions });
    expect(screen.getByTestId("export-message").textContent).toBe("Экспортировано 5 позиций в D:\\Flight\\out.csv");
  });

  it.each([
    ["a cancelled dialog ends silently", () => Promise.resolve(null), () => Promise.resolve("unused"), null],
    ["a dialog that fails", () => Promise.reject("GTK недоступен"), () => Promise.resolve("unused"), "Не удалось открыть диалог сохранения: GTK недоступен"],
    [
      "a failed export",
      () => Promise.resolve("/ro/out.csv"),
      () => Promise.reject("Не удалось записать файл: Permission denied (os error 13)"),
      "Ошибка: Не удалось записать файл: Permission denied (os error 13)",
    ],
  ])("%s", async (_, save, exportCsv, message) => {
    core(save, exportCsv);
    show();
    await exportNow();
    if (message === null) expect(screen.queryByTestId("export-message")).toBeNull();
    else expect(screen.getByTestId("export-message").textContent).toBe(message);
  });

  it("clears the last message when a new export starts", async () => {
    let answerSave: (path: string | null) => void = () => {};
    core(
      () => new Promise((resolve) => (answerSave = resolve)),
      async () => "Экспортировано 5 позиций в /x.csv",
    );
    show();
    await exportNow();
    await act(async () => answerSave("/x.csv"));
    expect(screen.getByTestId("export-message")).toBeTruthy();
    await exportNow();
    expect(screen.queryByTestId("export-message")).toBeNull();
  });
});

// Metres of one degree of latitude at 55°, by the usual WGS-84 series (see geodesy tests).
const NORTH = 1 / 111323.52;

describe("ResultsView base station", () => {
  it("shows a header position with its antenna height and no comparison", () => {
    show();
    expect(screen.getByTestId("base-position").textContent).toBe("55.09876543°, 38.74123457° · 148.217 м над эллипсоидом");
    expect(screen.getByTestId("base-position-source").textContent).toBe("из заголовка RINEX базы");
    expect(screen.getByTestId("base-antenna").textContent).toBe("1.5432 м");
    expect(screen.queryByTestId("base-comparison")).toBeNull();
    expect(screen.queryByTestId("base-averaged-note")).toBeNull();
  });

  it("shows an averaged base without coordinates, with the note; an antenna height of 0 was not used", () => {
    show(makeResult({ base: { ...headerBase, latitude: null, longitude: null, height: null, position_source: "averaged", antenna_height: 0, antenna_source: "none", header_latitude: null, header_longitude: null, header_height: null } }));
    expect(screen.getByTestId("base-position").textContent).toBe("Считаны программой из наблюдений базы");
    expect(screen.getByTestId("base-position-source").textContent).toBe("усреднено по одиночным решениям");
    expect(screen.getByTestId("base-antenna").textContent).toBe("не учитывалась");
    expect(screen.getByText("координата отнесена к фазовому центру антенны")).toBeTruthy();
    expect(screen.getByTestId("base-averaged-note").textContent).toMatch(/^В заголовке базы координаты не оказалось/);
  });

  it.each([
    ["12 m north", 12, 0, true],
    ["8 m north and 15 m up", 8, 15, false],
  ])("compares a manual base %s with the header: warning %s", (_, north, up, warning) => {
    const base: BaseInfo = {
      ...headerBase,
      latitude: 55 + north * NORTH,
      longitude: 38,
      height: 150 + up,
      position_source: "manual",
      antenna_source: "manual",
      header_latitude: 55,
      header_longitude: 38,
      header_height: 150,
    };
    show(makeResult({ base }));
    const comparison = screen.getByTestId("base-comparison");
    const rows = within(comparison).getAllByRole("row").map((row) => row.textContent);
    expect(rows[1]).toBe("▲ Заголовок RINEX55.00000000°38.00000000°150.000 м");
    expect(rows[2]).toContain("▲ Введена вручную в расчёте");
    const line = screen.getByTestId("base-difference");
    expect(line.textContent).toBe(
      `Ручная относительно заголовка: dN +${north.toFixed(3)} · dE 0.000 · dH ${up > 0 ? "+" : ""}${up.toFixed(3)} м · в плане ${north.toFixed(3)} м · в пространстве ${Math.hypot(north, up).toFixed(3)} м`,
    );
    expect(line.className.includes("warning")).toBe(warning);
    expect(screen.queryByTestId("base-warning") !== null).toBe(warning);
  });
});

describe("ResultsView comparison with the camera-event positions", () => {
  const mark = (index: number, dLatMetres: number, dHeight: number) => ({
    index,
    filename: "",
    latitude: 55.1 + index * 1e-5 - dLatMetres * NORTH,
    longitude: 38.75,
    height: [121.5, 118.25, 120, 119, 117][index - 1] - dHeight,
    std_n: 1,
    std_e: 1,
    std_d: 2,
    satellites: 20,
  });

  it("is absent without a camera-event preview or without matching marks", () => {
    show(makeResult(), null);
    expect(screen.queryByTestId("mrk-comparison")).toBeNull();
  });

  it("is absent when no position has a mark", () => {
    show(makeResult(), { count: 1, marks: [mark(9, 1, 0)], model: "M", camera: null, firmware: null });
    expect(screen.queryByTestId("mrk-comparison")).toBeNull();
  });

  it("summarises the differences and opens to the statistics and each photo", () => {
    const marks = [mark(1, 1, 0.5), mark(2, -3, -1), mark(4, 2.5, 0)];
    show(makeResult(), { count: 3, marks, model: "M", camera: null, firmware: null });
    const toggle = screen.getByTestId("mrk-comparison-toggle");
    expect(toggle.textContent).toBe("▸ Навигационные центры (MRK) и уточнённые (PPK)в плане: среднее 2.167 м · макс 3.000 м");
    fireEvent.click(toggle);
    expect(screen.getByText(/^Разность «уточнённый минус навигационный» по 3 снимкам, метры\./)).toBeTruthy();
    const rows = within(screen.getByTestId("mrk-summary-table"))
      .getAllByRole("row")
      .map((row) => within(row).queryAllByRole("cell").map((cell) => cell.textContent));
    expect(rows.slice(1)).toEqual([
      ["dN, север", "+0.167", "2.327", "-3.000"],
      ["dE, восток", "0.000", "0.000", "0.000"],
      ["dH, высота", "-0.167", "0.645", "-1.000"],
      ["В плане", "+2.167", "2.327", "+3.000"],
    ]);
    expect(screen.getByTestId("mrk-per-photo-toggle").textContent).toBe("▸ По каждому снимку");
    fireEvent.click(screen.getByTestId("mrk-per-photo-toggle"));
    expect(screen.getByTestId("mrk-per-photo-toggle").textContent).toBe("▾ Скрыть по снимкам");
    const photoRows = within(screen.getByTestId("mrk-per-photo"))
      .getAllByRole("row")
      .slice(1)
      .map((row) => row.textContent);
    expect(photoRows).toEqual([
      "1DJI_1.JPG+1.0000.000+0.5001.000",
      "2DJI_2.JPG-3.0000.000-1.0003.000",
      "4DJI_4.JPG+2.5000.0000.0002.500",
    ]);
  });
});

describe("ResultsView comparison with repeated indices", () => {
  // The marks sit 1 m south of index 1, 2 m south of the last mark of index 2, 4 m south of index 3.
  const at = (index: number, metresSouth: number, latitude: number) => ({
    index, filename: "", latitude: latitude - metresSouth * NORTH, longitude: 38.75, height: 100, std_n: 1, std_e: 1, std_d: 2, satellites: 20,
  });
  const position = (index: number, latitude: number, filename: string): CameraPosEntry => ({
    ...entry(index, "Fix", 100), latitude, filename,
  });
  const photoRows = () =>
    within(screen.getByTestId("mrk-per-photo"))
      .getAllByRole("row")
      .slice(1)
      .map((row) => row.textContent);

  it("pairs every position with the last mark of its index, one row each, also when the result changes", () => {
    const reactErrors = watchReactErrors();
    const marks = [at(1, 1, 55.1), at(2, 9, 55.2), at(2, 2, 55.2), at(3, 4, 55.3)];
    const first = [position(1, 55.1, "A.JPG"), position(2, 55.2, "B.JPG"), position(3, 55.3, "C.JPG")];
    const store = show({ ...makeResult(), camera_positions: first }, { count: 4, marks, model: "M", camera: null, firmware: null });
    fireEvent.click(screen.getByTestId("mrk-comparison-toggle"));
    fireEvent.click(screen.getByTestId("mrk-per-photo-toggle"));
    expect(photoRows()).toEqual([
      "1A.JPG+1.0000.0000.0001.000",
      "2B.JPG+2.0000.0000.0002.000",
      "3C.JPG+4.0000.0000.0004.000",
    ]);
    // Two photos of index 2 (the file repeats it), the first one moved 1 m north.
    const second = [position(2, 55.2 + NORTH, "B1.JPG"), position(2, 55.2, "B2.JPG"), position(1, 55.1, "A.JPG"), position(2, 55.2, "B3.JPG")];
    act(() => store.setPpkResult({ ...makeResult(), camera_positions: second }));
    expect(photoRows()).toEqual([
      "2B1.JPG+3.0000.0000.0003.000",
      "2B2.JPG+2.0000.0000.0002.000",
      "1A.JPG+1.0000.0000.0001.000",
      "2B3.JPG+2.0000.0000.0002.000",
    ]);
    expect(screen.getByTestId("mrk-comparison-summary").textContent).toBe("в плане: среднее 2.000 м · макс 3.000 м");
    expect(reactErrors).not.toHaveBeenCalled();
  });
});

describe("ResultsView buttons", () => {
  it("goes back to the processing screen, or starts a new project from nothing", () => {
    const store = show();
    fireEvent.click(screen.getByTestId("back-button"));
    expect(store.getState().view).toBe("processing");
    act(() => store.setView("results"));
    fireEvent.click(screen.getByTestId("new-project-button"));
    expect(store.getState()).toMatchObject({ view: "import", ppkResult: null, mrkResult: null, files: { roverObs: null } });
  });
});
