import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { AppStoreProvider, createAppStore } from "../store/AppStore";
import { RESTART_DURING_RUN_TOOLTIP, UpdateBanner } from "./UpdateBanner";
import { UpdateCheckButton } from "./UpdateCheckButton";
import type { UpdaterModel, UpdateState } from "./UpdaterModel";

/** A model standing in one state, recording the operations called. */
function modelAt(state: Partial<UpdateState>): UpdaterModel & { set(change: Partial<UpdateState>): void } {
  let current: UpdateState = { stage: "idle", version: null, notes: null, progress: null, error: null, ...state };
  const listeners = new Set<() => void>();
  return {
    getState: () => current,
    subscribe: (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    check: vi.fn(async () => {}),
    install: vi.fn(async () => {}),
    restart: vi.fn(async () => {}),
    dismiss: vi.fn(),
    set(change) {
      current = { ...current, ...change };
      listeners.forEach((listener) => listener());
    },
  };
}

function show(model: UpdaterModel, isProcessing = false) {
  const store = createAppStore();
  store.setIsProcessing(isProcessing);
  const view = render(
    <AppStoreProvider store={store}>
      <UpdateBanner model={model} />
    </AppStoreProvider>,
  );
  return { store, ...view };
}

afterEach(() => vi.clearAllMocks());

describe("UpdateBanner", () => {
  it.each(["idle", "checking", "uptodate"] as const)("shows no strip while %s", (stage) => {
    const { container } = show(modelAt({ stage }));
    expect(container.innerHTML).toBe("");
  });

  it("failed: warn strip with the text, closable", () => {
    const model = modelAt({ stage: "failed", error: "Подпись обновления неверна. Файл повреждён или подменён — установка отменена." });
    const { container } = show(model);
    expect(container.querySelector(".banner-warn")!.textContent).toContain("Подпись обновления неверна.");
    fireEvent.click(screen.getByRole("button", { name: "Закрыть" }));
    expect(model.dismiss).toHaveBeenCalled();
  });

  it("available: accent strip with the version, the notes and Обновить; closable", () => {
    const model = modelAt({ stage: "available", version: "0.4.0", notes: "Новые карты" });
    const { container } = show(model);
    expect(container.querySelector(".banner-accent strong")!.textContent).toBe("Доступна версия 0.4.0");
    expect(container.querySelector(".banner-notes")!.textContent).toBe(" — Новые карты");
    fireEvent.click(screen.getByRole("button", { name: "Обновить" }));
    expect(model.install).toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Закрыть" }));
    expect(model.dismiss).toHaveBeenCalled();
  });

  it("available without notes shows no dash", () => {
    const { container } = show(modelAt({ stage: "available", version: "0.4.0", notes: "" }));
    expect(container.querySelector(".banner-notes")).toBeNull();
    expect(container.textContent).not.toContain("—");
  });

  it("downloading: percentage and bar, or an ellipsis and a 40 % bar; not closable", () => {
    const model = modelAt({ stage: "downloading", progress: 0.426 });
    const { container } = show(model);
    expect(screen.getByText("Загрузка обновления — 43%")).toBeTruthy();
    expect((container.querySelector(".banner-bar-fill") as HTMLElement).style.width).toBe("43%");
    expect(screen.queryByRole("button", { name: "Закрыть" })).toBeNull();
    act(() => model.set({ progress: null }));
    expect(screen.getByText("Загрузка обновления…")).toBeTruthy();
    expect((container.querySelector(".banner-bar-fill") as HTMLElement).style.width).toBe("40%");
  });

  it("ready: restart enabled without a run, disabled with its tooltip during a run, and enabled again after it", () => {
    const model = modelAt({ stage: "ready", version: "0.4.0", progress: 1 });
    const { store, container } = show(model, true);
    const restart = screen.getByRole("button", { name: "Перезапустить" }) as HTMLButtonElement;
    expect(container.textContent).toBe(
      "Версия 0.4.0 установлена. Идёт расчёт — программа перезапустится, когда вы закончите.Перезапустить",
    );
    expect(restart.disabled).toBe(true);
    expect(restart.title).toBe(RESTART_DURING_RUN_TOOLTIP);
    fireEvent.click(restart);
    expect(model.restart).not.toHaveBeenCalled();
    act(() => store.setIsProcessing(false));
    expect(container.textContent).toBe("Версия 0.4.0 установлена. Нужен перезапуск.Перезапустить");
    expect(restart.disabled).toBe(false);
    expect(restart.title).toBe("");
    expect(model.restart).not.toHaveBeenCalled();
    expect(screen.queryByRole("button", { name: "Закрыть" })).toBeNull();
    fireEvent.click(restart);
    expect(model.restart).toHaveBeenCalledTimes(1);
  });
});

describe("UpdateCheckButton", () => {
  it("checks explicitly; spins and reads Проверка… while checking; disabled while checking or downloading", () => {
    const model = modelAt({ stage: "idle" });
    const { container } = render(<UpdateCheckButton model={model} />);
    const button = screen.getByRole("button") as HTMLButtonElement;
    expect(button.textContent).toBe("Проверить обновления");
    expect(container.querySelector(".spinning")).toBeNull();
    fireEvent.click(button);
    expect(model.check).toHaveBeenCalledWith();
    act(() => model.set({ stage: "checking" }));
    expect(button.textContent).toBe("Проверка…");
    expect(button.disabled).toBe(true);
    expect(container.querySelector(".spinning")).not.toBeNull();
    act(() => model.set({ stage: "downloading" }));
    expect(button.disabled).toBe(true);
    expect(button.textContent).toBe("Проверить обновления");
    act(() => model.set({ stage: "uptodate" }));
    expect(button.disabled).toBe(false);
    expect(screen.getByText("У вас последняя версия")).toBeTruthy();
    act(() => model.set({ stage: "idle" }));
    expect(screen.queryByText("У вас последняя версия")).toBeNull();
  });
});
