import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { invoke, listen } from "../bridge";
import { workflowScreens } from "../screens";
import { WorkflowScreen } from "../shell/WorkflowScreen";
import { AppStoreProvider, createAppStore, type AppStore } from "../store/AppStore";
import type { PpkProgress, PpkRequest, PpkResult } from "../types";

vi.mock("../bridge", () => ({ invoke: vi.fn(), listen: vi.fn() }));
const mockedInvoke = vi.mocked(invoke);
const mockedListen = vi.mocked(listen);

const result: PpkResult = {
  camera_positions: [],
  statistics: {
    total_epochs: 0,
    fix_count: 0,
    float_count: 0,
    single_count: 0,
    fix_rate: 0,
    rms_horizontal: 0,
    rms_vertical: 0,
    camera_count: 0,
  },
  base: {
    latitude: null,
    longitude: null,
    height: null,
    position_source: "averaged",
    antenna_height: 0,
    antenna_source: "none",
    header_latitude: null,
    header_longitude: null,
    header_height: null,
  },
};

// A core whose run answers when the test says, and whose event subscription is confirmed on request.
let log: string[];
let emit: (progress: PpkProgress) => void;
let answer: { resolve: (value: unknown) => void; reject: (reason: unknown) => void };
let confirmSubscription: () => void;
let requests: PpkRequest[];

beforeEach(() => {
  log = [];
  requests = [];
  mockedListen.mockImplementation(((event: string, callback: (p: PpkProgress) => void) => {
    log.push(`listen ${event}`);
    emit = (progress) => act(() => callback(progress));
    return new Promise((resolve) => {
      confirmSubscription = () => resolve(() => log.push(`unlisten ${event}`));
    });
  }) as typeof listen);
  mockedInvoke.mockImplementation(((cmd: string, args: { request: PpkRequest }) => {
    log.push(cmd);
    requests.push(args.request);
    return new Promise<unknown>((resolve, reject) => {
      answer = { resolve, reject };
    });
  }) as typeof invoke);
});
afterEach(() => {
  mockedInvoke.mockReset();
  mockedListen.mockReset();
});

function show(): AppStore {
  const store = createAppStore();
  store.setFile("roverObs", "/f/rover.24o");
  store.setFile("baseObs", "/f/base.24o");
  store.setFile("navFiles", ["/f/a.24n", "/g/b.24g"]);
  store.setFile("mrkFile", "/f/T.MRK");
  store.setView("processing");
  render(
    <AppStoreProvider store={store}>
      <WorkflowScreen screens={workflowScreens} />
    </AppStoreProvider>,
  );
  return store;
}

const runButton = () => screen.getByTestId("run-button") as HTMLButtonElement;

async function startRun() {
  await act(async () => {
    fireEvent.click(runButton());
  });
  await act(async () => confirmSubscription());
}

describe("ProcessingPanel run", () => {
  it("subscribes to progress and waits for the subscription before it calls run_ppk with the default request", async () => {
    show();
    await act(async () => {
      fireEvent.click(runButton());
    });
    expect(log).toEqual(["listen ppk:progress"]);
    expect(screen.getByTestId("progress-stage").textContent).toBe("Подготовка");
    expect(screen.getByTestId("progress-percent").textContent).toBe("0%");
    expect(screen.getByTestId("progress-message").textContent).toBe("Запуск...");
    await act(async () => confirmSubscription());
    expect(log).toEqual(["listen ppk:progress", "run_ppk"]);
    expect(JSON.stringify(requests[0])).toBe(
      JSON.stringify({
        rover_obs: "/f/rover.24o",
        base_obs: "/f/base.24o",
        nav_files: ["/f/a.24n", "/g/b.24g"],
        mrk_file: "/f/T.MRK",
        elevation_mask: 15,
        frequency_mode: "L1L2",
        filter_type: "combined",
        satellite_systems: ["G", "R", "E", "C"],
        glonass_ar: "fixhold",
        base_station: null,
      }),
    );
  });

  it("shows each progress event, disables the options, and moves to the results on success", async () => {
    const store = show();
    await startRun();
    expect(runButton().disabled).toBe(true);
    expect(runButton().textContent).toBe("Обработка...");
    expect((screen.getByTestId("elevation-mask") as HTMLInputElement).disabled).toBe(true);
    expect((screen.getByTestId("system-chip-G") as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByTestId("base-form-toggle") as HTMLInputElement).disabled).toBe(true);
    expect((screen.getByTestId("back-button") as HTMLButtonElement).disabled).toBe(false);

    emit({ stage: "validate", percent: 8, message: "Проверка навигационных файлов..." });
    expect(screen.getByTestId("progress-stage").textContent).toBe("Валидация");
    expect(screen.getByTestId("progress-percent").textContent).toBe("8%");
    emit({ stage: "parse", percent: 14.5, message: "Чтение MRK" });
    expect(screen.getByTestId("progress-percent").textContent).toBe("15%");
    expect(screen.getByTestId("progress-bar").style.width).toBe("14.5%");
    emit({ stage: "done", percent: 100, message: "Готово" });
    expect(screen.getByTestId("progress-percent").textContent).toBe("100%");
    expect(screen.getByTestId("progress-stage").textContent).toBe("Готово");

    await act(async () => answer.resolve(result));
    expect(store.getState()).toMatchObject({ view: "results", ppkResult: result, progress: null, isProcessing: false });
    expect(log.at(-1)).toBe("unlisten ppk:progress");
  });

  it("on failure shows the core's text and the stage reached, removes the progress and releases the events", async () => {
    const store = show();
    await startRun();
    emit({ stage: "validate", percent: 5, message: "..." });
    emit({ stage: "rtklib", percent: 20, message: "Обработка RTKLIB" });
    const text = "RTKLIB не нашёл ни одного решения.\n\nПодробный технический лог: /tmp/rtklib_1.log";
    await act(async () => answer.reject(text));
    expect(screen.queryByTestId("progress-box")).toBeNull();
    const failure = screen.getByTestId("failure-box");
    expect(failure.querySelector(".failure-title")!.textContent).toBe("Обработка остановлена");
    expect(failure.querySelector(".failure-text")!.textContent).toBe(text);
    expect(screen.getByTestId("failure-stage").textContent).toBe("Этап, на котором остановились: RTKLIB");
    expect(store.getState()).toMatchObject({ view: "processing", error: text, isProcessing: false, progress: null });
    expect(log.at(-1)).toBe("unlisten ppk:progress");
    expect(runButton().disabled).toBe(false);
    expect(runButton().textContent).toBe("Запустить PPK обработку");

    // A new run clears the failure.
    await startRun();
    expect(screen.queryByTestId("failure-box")).toBeNull();
  });

  it("goes on when the user steps back: a return shows the running state, a failure leaves no stage line", async () => {
    const store = show();
    await startRun();
    emit({ stage: "rtklib", percent: 20, message: "Обработка RTKLIB" });
    fireEvent.click(screen.getByTestId("back-button"));
    expect(store.getState()).toMatchObject({ view: "import", isProcessing: true });
    act(() => store.setView("processing"));
    expect(runButton().disabled).toBe(true);
    expect(screen.getByTestId("progress-stage").textContent).toBe("RTKLIB");
    expect(screen.getByTestId("progress-percent").textContent).toBe("20%");

    await act(async () => answer.reject("Ошибка RTKLIB"));
    expect(screen.getByTestId("failure-box").textContent).toContain("Ошибка RTKLIB");
    expect(screen.queryByTestId("failure-stage")).toBeNull();
  });

  it("moves to the results after a success that came while the user was on the import screen", async () => {
    const store = show();
    await startRun();
    fireEvent.click(screen.getByTestId("back-button"));
    await act(async () => answer.resolve(result));
    expect(store.getState()).toMatchObject({ view: "results", ppkResult: result, isProcessing: false });
  });

  it("does not start the run when the progress events cannot be listened to", async () => {
    mockedListen.mockImplementation((() => Promise.reject("Связь с программой недоступна")) as typeof listen);
    const store = show();
    await act(async () => {
      fireEvent.click(runButton());
    });
    expect(log).toEqual([]);
    expect(store.getState()).toMatchObject({ isProcessing: false, progress: null, error: "Связь с программой недоступна" });
  });
});

describe("ProcessingPanel options", () => {
  it("sends the chosen options; GLONASS switched off and on goes to the end of the list", async () => {
    show();
    fireEvent.change(screen.getByTestId("elevation-mask"), { target: { value: "10" } });
    expect(screen.getByTestId("elevation-mask-value").textContent).toBe("10°");
    fireEvent.change(screen.getByTestId("frequency-mode"), { target: { value: "L1L2L5" } });
    fireEvent.change(screen.getByTestId("filter-type"), { target: { value: "forward" } });
    fireEvent.change(screen.getByTestId("glonass-ar"), { target: { value: "autocal" } });
    fireEvent.click(screen.getByTestId("system-chip-R"));
    expect(screen.queryByTestId("glonass-ar")).toBeNull();
    fireEvent.click(screen.getByTestId("system-chip-R"));
    expect(screen.getByTestId("system-chip-R").getAttribute("aria-pressed")).toBe("true");
    await startRun();
    expect(requests[0]).toMatchObject({
      elevation_mask: 10,
      frequency_mode: "L1L2L5",
      filter_type: "forward",
      satellite_systems: ["G", "E", "C", "R"],
      glonass_ar: "autocal",
    });
  });

  it("runs with no constellation at all, sending the hidden GLONASS choice", async () => {
    show();
    for (const letter of ["G", "R", "E", "C"]) fireEvent.click(screen.getByTestId(`system-chip-${letter}`));
    expect(runButton().disabled).toBe(false);
    await startRun();
    expect(requests[0]).toMatchObject({ satellite_systems: [], glonass_ar: "fixhold" });
  });

  it("sends the hand-entered base and shows its notices", async () => {
    show();
    fireEvent.click(screen.getByTestId("base-form-toggle"));
    expect(screen.getByTestId("base-incomplete").textContent).toBe("Заполните все поля — иначе координаты базы будут взяты из RINEX.");
    fireEvent.change(screen.getByTestId("base-lat"), { target: { value: "55,75582500" } });
    fireEvent.change(screen.getByTestId("base-lon"), { target: { value: "37.6173" } });
    fireEvent.change(screen.getByTestId("base-height"), { target: { value: "180.345" } });
    expect(screen.queryByTestId("base-incomplete")).toBeNull();
    expect(screen.getByTestId("base-echo").textContent).toBe("То же самое: 55° 45′ 20.97000″ с.ш., 37° 37′ 2.28000″ в.д.");
    expect(screen.getByText("эллипсоидальной").tagName).toBe("STRONG");

    fireEvent.change(screen.getByTestId("base-antenna-height"), { target: { value: "1.5 м" } });
    expect(screen.getByTestId("base-incomplete")).toBeTruthy();
    expect(screen.queryByTestId("base-echo")).toBeNull();
    fireEvent.change(screen.getByTestId("base-antenna-height"), { target: { value: "1,52" } });

    // Another format keeps the texts; ECEF has no echo and no note on the height.
    fireEvent.click(screen.getByTestId("base-format-ecef"));
    expect(screen.queryByText("эллипсоидальной")).toBeNull();
    fireEvent.click(screen.getByTestId("base-format-deg"));
    expect((screen.getByTestId("base-lat") as HTMLInputElement).value).toBe("55,75582500");

    await startRun();
    expect(requests[0].base_station).toEqual({
      coordinates: { format: "geodetic", lat: 55.755825, lon: 37.6173, height: 180.345 },
      antenna_height: 1.52,
    });
  });

  it("starts again from the defaults when the screen is shown again", async () => {
    const store = show();
    fireEvent.click(screen.getByTestId("system-chip-G"));
    fireEvent.click(screen.getByTestId("base-form-toggle"));
    act(() => store.setView("import"));
    act(() => store.setView("processing"));
    expect(screen.getByTestId("system-chip-G").getAttribute("aria-pressed")).toBe("true");
    expect((screen.getByTestId("base-form-toggle") as HTMLInputElement).checked).toBe(false);
  });
});
