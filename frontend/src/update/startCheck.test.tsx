import { render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { invoke } from "../bridge";
import { AppShell } from "../shell/AppShell";
import { createAppStore } from "../store/AppStore";
import { createUpdaterModel } from "./UpdaterModel";

vi.mock("../bridge", () => ({ invoke: vi.fn() }));

describe("the silent check at start", () => {
  it("runs while the agreement gate is on screen; the offer shows once the main layout does", async () => {
    type EulaState = { accepted: boolean; text: string };
    let accept!: (state: EulaState) => void;
    vi.mocked(invoke).mockImplementation(((cmd: string) =>
      cmd === "eula_state" ? new Promise<EulaState>((resolve) => (accept = resolve)) : new Promise(() => {})) as typeof invoke);
    const check = vi.fn(async () => ({ version: "0.4.0", notes: "Новые карты", downloadAndInstall: async () => {} }));
    const updater = createUpdaterModel({ check, restart: async () => {} });
    render(<AppShell store={createAppStore()} screens={{}} updater={updater} />);
    expect(screen.getByText("Загрузка…")).toBeTruthy();
    await vi.waitFor(() => expect(updater.getState().stage).toBe("available"));
    expect(check).toHaveBeenCalledTimes(1);
    expect(screen.queryByText("Доступна версия 0.4.0")).toBeNull();
    accept({ accepted: true, text: "" });
    expect(await screen.findByText("Доступна версия 0.4.0")).toBeTruthy();
    expect(check).toHaveBeenCalledTimes(1);
  });
});
