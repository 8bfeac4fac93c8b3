import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { invoke } from "../bridge";
import { AppStoreProvider, createAppStore } from "../store/AppStore";
import type { MrkInfo } from "../types";
import { ImportPanel } from "./ImportPanel";

vi.mock("../bridge", () => ({ invoke: vi.fn(), listen: vi.fn() }));
const mockedInvoke = vi.mocked(invoke);
afterEach(() => mockedInvoke.mockReset());

const mrk: MrkInfo = { count: 3, marks: [], model: "Matrice 350 RTK", camera: "Zenmuse P1", firmware: "10.01" };

/** The core answers each dialog by its title and each parse_mrk by its path. */
function core(dialogs: Record<string, unknown[]>, mrkAnswers: Record<string, MrkInfo | string> = {}) {
  mockedInvoke.mockImplementation((async (cmd: string, args: { options?: { title: string }; path?: string }) => {
    if (cmd === "plugin:dialog|open") return dialogs[args.options!.title].shift() ?? null;
    if (cmd === "parse_mrk") {
      const answer = mrkAnswers[args.path!];
      if (typeof answer === "string") throw answer;
      return answer;
    }
    throw `Command ${cmd} not found`;
  }) as typeof invoke);
}

function show() {
  const store = createAppStore();
  render(
    <AppStoreProvider store={store}>
      <ImportPanel />
    </AppStoreProvider>,
  );
  return store;
}

async function pick(card: string) {
  await act(async () => {
    fireEvent.click(screen.getByTestId(`${card}-button`));
  });
}

const continueButton = () => screen.getByRole("button", { name: "Далее: Настройки обработки →" }) as HTMLButtonElement;

describe("ImportPanel", () => {
  it("opens each dialog with its title, filters in order and multiple choice for navigation", async () => {
    core({ "Observation ровера": [], "Observation базы": [], "Навигационные файлы": [], "DJI MRK файл": [] });
    show();
    for (const card of ["file-card-rover", "file-card-base", "file-card-nav", "file-card-mrk"]) await pick(card);
    // The listed extensions in their order, then the patterns of every year's RINEX 2 names (navigation:
    // every constellation's letter), their gzip forms, and the compressions the run refuses.
    const obs = [
      "obs", "rnx", "23o", "24o", "o", "OBS", "RNX", "23O", "24O", "O", "[0-9][0-9]o", "[0-9][0-9]O",
      "obs.gz", "rnx.gz", "o.gz", "[0-9][0-9]o.gz",
      "crx", "crx.gz", "[0-9][0-9]d", "[0-9][0-9]d.gz", "Z", "zip", "tar", "tar.gz",
    ];
    expect(mockedInvoke.mock.calls).toEqual([
      ["plugin:dialog|open", { options: { title: "Observation ровера", filters: [{ name: "Observation ровера", extensions: obs }], multiple: false } }],
      ["plugin:dialog|open", { options: { title: "Observation базы", filters: [{ name: "Observation базы", extensions: obs }], multiple: false } }],
      [
        "plugin:dialog|open",
        {
          options: {
            title: "Навигационные файлы",
            filters: [
              {
                name: "Navigation",
                extensions: [
                  "nav", "23p", "23n", "23g", "rnx", "p", "n", "g", "NAV", "23P", "23N", "23G", "RNX", "P", "N", "G",
                  "[0-9][0-9]p", "[0-9][0-9]n", "[0-9][0-9]g", "[0-9][0-9]h", "[0-9][0-9]l", "[0-9][0-9]f", "[0-9][0-9]q",
                  "[0-9][0-9]P", "[0-9][0-9]N", "[0-9][0-9]G", "[0-9][0-9]H", "[0-9][0-9]L", "[0-9][0-9]F", "[0-9][0-9]Q",
                  "nav.gz", "rnx.gz", "p.gz", "n.gz", "g.gz",
                  "[0-9][0-9]p.gz", "[0-9][0-9]n.gz", "[0-9][0-9]g.gz", "[0-9][0-9]h.gz", "[0-9][0-9]l.gz", "[0-9][0-9]f.gz", "[0-9][0-9]q.gz",
                  "Z", "zip", "tar", "tar.gz",
                ],
              },
            ],
            multiple: true,
          },
        },
      ],
      ["plugin:dialog|open", { options: { title: "DJI MRK файл", filters: [{ name: "DJI MRK файл", extensions: ["MRK", "mrk"] }], multiple: false } }],
    ]);
    // Every dialog was cancelled: nothing is chosen.
    expect(screen.getByText("RINEX-файл наблюдений дрона")).toBeTruthy();
    expect(screen.getAllByRole("button", { name: "Выбрать" })).toHaveLength(4);
    expect(continueButton().disabled).toBe(true);
  });

  it("shows a chosen file by its name, with the status dot and the button to change it", async () => {
    core({ "Observation ровера": ["C:\\Полёт\\rover.24o", "/data/second/rover2.obs"] });
    const store = show();
    await pick("file-card-rover");
    const card = screen.getByTestId("file-card-rover");
    expect(within(card).getByText("rover.24o")).toBeTruthy();
    expect(within(card).getByLabelText("файл выбран")).toBeTruthy();
    expect(within(card).getByRole("button").textContent).toBe("Изменить");
    await pick("file-card-rover");
    expect(store.getState().files.roverObs).toBe("/data/second/rover2.obs");
    expect(within(card).getByText("rover2.obs")).toBeTruthy();
  });

  it("collects navigation files from several choices without repeats and removes one on request", async () => {
    core({ "Навигационные файлы": [["/a/x.24n", "/a/y.24g"], ["/b/z.rnx", "/a/x.24n", "/b/z.rnx"]] });
    const store = show();
    await pick("file-card-nav");
    await pick("file-card-nav");
    expect(store.getState().files.navFiles).toEqual(["/a/x.24n", "/a/y.24g", "/b/z.rnx"]);
    expect(screen.getByTestId("nav-count").textContent).toBe("3");
    expect(screen.getByText("Можно добавлять файлы из разных папок")).toBeTruthy();
    expect(screen.getByTestId("file-card-nav-button").textContent).toBe("Добавить ещё");
    const rows = screen.getAllByTestId("nav-file");
    expect(rows.map((row) => row.querySelector(".nav-file-name")!.textContent)).toEqual(["x.24n", "y.24g", "z.rnx"]);

    fireEvent.click(within(rows[1]).getByTitle("Убрать файл"));
    expect(store.getState().files.navFiles).toEqual(["/a/x.24n", "/b/z.rnx"]);
    for (const row of screen.getAllByTestId("nav-file")) fireEvent.click(within(row).getByRole("button", { name: /Убрать/ }));
    expect(store.getState().files.navFiles).toEqual([]);
    expect(screen.getByText("Файлы эфемерид спутников")).toBeTruthy();
    expect(screen.queryByTestId("nav-count")).toBeNull();
  });

  it("enables the continue button once all four inputs are chosen, also when the preview failed", async () => {
    core(
      {
        "Observation ровера": ["/f/r.obs"],
        "Observation базы": ["/f/b.obs"],
        "Навигационные файлы": [["/f/n.nav"]],
        "DJI MRK файл": ["/f/broken.MRK"],
      },
      { "/f/broken.MRK": "Не удалось прочитать MRK файл: line 3: bad field" },
    );
    const store = show();
    for (const card of ["file-card-rover", "file-card-base", "file-card-nav"]) await pick(card);
    expect(continueButton().disabled).toBe(true);
    await pick("file-card-mrk");
    expect(store.getState().error).toBe("Не удалось прочитать MRK файл: line 3: bad field");
    expect(store.getState().files.mrkFile).toBe("/f/broken.MRK");
    expect(screen.queryByTestId("mrk-preview")).toBeNull();
    // Chosen, but not the mark of a good file.
    expect(within(screen.getByTestId("file-card-mrk")).getByLabelText("файл не прочитан")).toBeTruthy();
    expect(within(screen.getByTestId("file-card-mrk")).queryByLabelText("файл выбран")).toBeNull();
    expect(continueButton().disabled).toBe(false);
    fireEvent.click(continueButton());
    expect(store.getState().view).toBe("processing");
  });

  it("previews the camera-event file; a failed preview removes it and a good one clears the error", async () => {
    core(
      { "DJI MRK файл": ["/f/good.MRK", "/f/bad.MRK", "/f/plain.MRK"], "Observation ровера": ["/f/r.obs"] },
      {
        "/f/good.MRK": mrk,
        "/f/bad.MRK": "Файл MRK пуст",
        "/f/plain.MRK": { ...mrk, count: 1, model: "Unknown DJI Model", camera: null, firmware: "" },
      },
    );
    const store = show();
    const check = () => screen.getByTestId("file-card-mrk-check").dataset.check;
    await pick("file-card-mrk");
    expect(screen.getByTestId("mrk-preview").textContent).toBe("3 меток камерыMatrice 350 RTK · Zenmuse P1 · FW 10.01");
    expect(check()).toBe("chosen");
    await pick("file-card-rover"); // another input leaves the preview alone
    expect(screen.getByTestId("mrk-preview")).toBeTruthy();
    await pick("file-card-mrk");
    expect(screen.queryByTestId("mrk-preview")).toBeNull();
    expect(store.getState().error).toBe("Файл MRK пуст");
    expect(check()).toBe("failed");
    await pick("file-card-mrk");
    expect(store.getState().error).toBeNull();
    expect(screen.getByTestId("mrk-preview").textContent).toBe("1 меток камерыUnknown DJI Model");
    expect(check()).toBe("chosen");
  });

  it("marks the camera-event file as being read until its preview answers", async () => {
    let answer: (info: MrkInfo) => void = () => {};
    mockedInvoke.mockImplementation((async (cmd: string) => {
      if (cmd === "plugin:dialog|open") return "/f/slow.MRK";
      return new Promise<MrkInfo>((resolve) => (answer = resolve));
    }) as typeof invoke);
    show();
    await pick("file-card-mrk");
    const dot = within(screen.getByTestId("file-card-mrk")).getByLabelText("файл читается");
    expect(dot.dataset.check).toBe("checking");
    await act(async () => answer(mrk));
    expect(within(screen.getByTestId("file-card-mrk")).getByLabelText("файл выбран")).toBeTruthy();
  });

  it("locks the inputs while a run is in flight and explains why; they open again when it ends", async () => {
    core({ "Observation ровера": ["/other/r.obs"], "Навигационные файлы": [["/other/n.nav"]] });
    const store = createAppStore();
    store.setFile("roverObs", "/f/r.obs");
    store.setFile("baseObs", "/f/b.obs");
    store.setFile("navFiles", ["/f/n1.nav", "/f/n2.nav"]);
    store.setFile("mrkFile", "/f/t.MRK");
    store.setIsProcessing(true);
    const before = store.getState().files;
    render(
      <AppStoreProvider store={store}>
        <ImportPanel />
      </AppStoreProvider>,
    );
    expect(screen.getByTestId("inputs-locked").textContent).toBe("Идёт обработка: файлы можно будет изменить, когда она закончится.");
    const controls = () => [
      ...["rover", "base", "nav", "mrk"].map((card) => screen.getByTestId(`file-card-${card}-button`)),
      ...screen.getAllByTitle("Убрать файл"),
    ] as HTMLButtonElement[];
    expect(controls()).toHaveLength(6);
    expect(controls().every((button) => button.disabled)).toBe(true);
    for (const button of controls()) fireEvent.click(button);
    await act(async () => {});
    expect(mockedInvoke).not.toHaveBeenCalled();
    expect(store.getState().files).toBe(before);
    // The way to the running screen stays open.
    expect(continueButton().disabled).toBe(false);

    act(() => store.setIsProcessing(false));
    expect(screen.queryByTestId("inputs-locked")).toBeNull();
    expect(controls().some((button) => button.disabled)).toBe(false);
    await pick("file-card-rover");
    expect(store.getState().files.roverObs).toBe("/other/r.obs");
  });

  it("drops a dialog's answer that arrives after a run has started", async () => {
    let answerDialog: (value: unknown) => void = () => {};
    mockedInvoke.mockImplementation((() => new Promise<unknown>((resolve) => (answerDialog = resolve))) as typeof invoke);
    const store = show();
    for (const [card, answer] of [["file-card-mrk", "/other/t.MRK"], ["file-card-nav", ["/other/n.nav"]]] as const) {
      await pick(card);
      act(() => store.setIsProcessing(true));
      await act(async () => answerDialog(answer));
      expect(store.getState().files).toEqual({ roverObs: null, baseObs: null, navFiles: [], mrkFile: null });
      act(() => store.setIsProcessing(false));
    }
    expect(mockedInvoke).toHaveBeenCalledTimes(2); // the two dialogs; no preview of the dropped file
  });

  it("shows the inputs and the preview as they were when the screen comes back", () => {
    const store = createAppStore();
    store.setFile("baseObs", "/f/base.24o");
    store.setFile("navFiles", ["/f/n.nav"]);
    store.setMrkResult(mrk);
    render(
      <AppStoreProvider store={store}>
        <ImportPanel />
      </AppStoreProvider>,
    );
    expect(screen.getByText("base.24o")).toBeTruthy();
    expect(screen.getByText("n.nav")).toBeTruthy();
    expect(screen.getByTestId("mrk-preview")).toBeTruthy();
  });
});
