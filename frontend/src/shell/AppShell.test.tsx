import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { invoke } from "../bridge";
import { ENGINE, RIGHTS_HOLDER, SUPPORT_CONTACT } from "../product";
import { createAppStore, useAppActions } from "../store/AppStore";
import { AppShell } from "./AppShell";

vi.mock("../bridge", () => ({ invoke: vi.fn() }));
const mockedInvoke = vi.mocked(invoke);
afterEach(() => mockedInvoke.mockReset());

const notices = {
  version: "0.3.0",
  third_party: "# Сторонние компоненты",
  rtklib_license: "Copyright (c) 2007-2020, T. Takasu",
  eula: "ЛИЦЕНЗИОННОЕ СОГЛАШЕНИЕ",
};

// A screen with a setting of its own, to see whether it starts afresh.
function CountingScreen() {
  const [clicks, setClicks] = useState(0);
  const { setView } = useAppActions();
  return (
    <div>
      <button onClick={() => setClicks(clicks + 1)}>нажато {clicks}</button>
      <button onClick={() => setView("results")}>к результатам</button>
    </div>
  );
}
function ResultsScreen() {
  const { setView } = useAppActions();
  return <button onClick={() => setView("processing")}>назад</button>;
}

async function mainLayout(legalNotices: () => Promise<unknown> = () => Promise.resolve(notices)) {
  mockedInvoke.mockImplementation(((cmd: string) =>
    cmd === "eula_state" ? Promise.resolve({ accepted: true, text: "" }) : legalNotices()) as typeof invoke);
  const store = createAppStore();
  render(<AppShell store={store} screens={{ processing: CountingScreen, results: ResultsScreen }} />);
  await screen.findByRole("banner");
  await act(async () => {}); // let the layout's store subscriptions settle before the test changes the store
  return store;
}

describe("AppShell", () => {
  it("shows the header, the steps and the footer with the version once the agreement stands", async () => {
    await mainLayout();
    expect(screen.getByAltText("Kestrivon")).toBeTruthy();
    expect(screen.getByText("PPK")).toBeTruthy();
    expect(screen.getByText("Пост-обработка GNSS аэрофотосъёмки")).toBeTruthy();
    expect(screen.getByText("Импорт").closest("li")!.getAttribute("aria-current")).toBe("step");
    expect(screen.getByText("Kestrivon PPK v0.3.0")).toBeTruthy();
  });

  it("shows the error on the import and processing screens, not on results, and closing clears it", async () => {
    const store = await mainLayout();
    act(() => store.setError("Файл не найден: /x.obs\nПроверьте путь."));
    expect(screen.getByRole("alert").textContent).toContain("Ошибка");
    expect(screen.getByText(/Файл не найден/).textContent).toBe("Файл не найден: /x.obs\nПроверьте путь.");
    act(() => store.setView("processing"));
    expect(screen.getByRole("alert")).toBeTruthy();
    act(() => store.setView("results"));
    expect(screen.queryByRole("alert")).toBeNull();
    act(() => store.setView("import"));
    fireEvent.click(screen.getByRole("button", { name: "Закрыть" }));
    expect(store.getState().error).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("creates a step's screen anew each time it is shown", async () => {
    const store = await mainLayout();
    act(() => store.setView("processing"));
    fireEvent.click(screen.getByText("нажато 0"));
    expect(screen.getByText("нажато 1")).toBeTruthy();
    fireEvent.click(screen.getByText("к результатам"));
    expect(screen.getByText("Результаты").closest("li")!.getAttribute("aria-current")).toBe("step");
    fireEvent.click(screen.getByText("назад"));
    expect(screen.getByText("нажато 0")).toBeTruthy();
  });
});

describe("AboutDialog", () => {
  it("shows the version, the rights holder and the three texts", async () => {
    await mainLayout();
    fireEvent.click(screen.getByRole("button", { name: "О программе" }));
    const dialog = screen.getByRole("dialog");
    expect(await screen.findByText("0.3.0")).toBeTruthy();
    expect(mockedInvoke).toHaveBeenCalledWith("legal_notices");
    expect(screen.getAllByRole("tab").map((t) => t.textContent)).toEqual([
      "О программе",
      "Соглашение",
      "RTKLIB",
      "Сторонние компоненты",
    ]);
    expect(RIGHTS_HOLDER && SUPPORT_CONTACT).toBeTruthy();
    expect(dialog.textContent).toContain(`Правообладатель${RIGHTS_HOLDER}`);
    expect(dialog.textContent).toContain(`Поддержка${SUPPORT_CONTACT}`);
    expect(dialog.textContent).toContain("Copyright (c) 2007-2020, T. Takasu, All rights reserved.");
    // The engine the program runs, named with its version (the build takes it from RTKLIB's header).
    expect(ENGINE).toMatch(/^RTKLIB \d+\.\d+\.\d+ b\d+$/);
    expect(dialog.textContent).toContain(`Выполняются библиотекой ${ENGINE} (собрана из исходного кода пакета Debian)`);
    expect(dialog.textContent).not.toContain("demo5");
    for (const [tab, text] of [
      ["Соглашение", notices.eula],
      ["RTKLIB", notices.rtklib_license],
      ["Сторонние компоненты", notices.third_party],
    ]) {
      fireEvent.click(screen.getByRole("tab", { name: tab }));
      expect(screen.getByRole("tab", { name: tab }).getAttribute("aria-selected")).toBe("true");
      expect(screen.getByRole("tabpanel").textContent).toBe(text);
    }
    expect(mockedInvoke.mock.calls.filter(([cmd]) => cmd === "legal_notices")).toHaveLength(1);
  });

  it("without notices shows «…» and «Загрузка…»", async () => {
    await mainLayout(() => Promise.reject("нет ответа"));
    fireEvent.click(screen.getByRole("button", { name: "О программе" }));
    await act(async () => {});
    expect(screen.getByText("…")).toBeTruthy();
    fireEvent.click(screen.getByRole("tab", { name: "RTKLIB" }));
    expect(screen.getByRole("tabpanel").textContent).toBe("Загрузка…");
  });

  it("closes by the backdrop, by Escape and by its button, not by a click inside", async () => {
    await mainLayout();
    const open = () => fireEvent.click(screen.getByRole("button", { name: "О программе" }));

    open();
    fireEvent.click(screen.getByRole("dialog"));
    expect(screen.queryByRole("dialog")).toBeTruthy();
    fireEvent.click(screen.getByTestId("about-backdrop"));
    expect(screen.queryByRole("dialog")).toBeNull();

    open();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();

    open();
    fireEvent.click(screen.getByRole("button", { name: "Закрыть" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    await act(async () => {});
  });
});
