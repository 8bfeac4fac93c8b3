import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { invoke } from "../bridge";
import { EulaGate } from "./EulaGate";

vi.mock("../bridge", () => ({ invoke: vi.fn() }));
const mockedInvoke = vi.mocked(invoke);

// jsdom lays nothing out: the box's sizes are set by each test.
let contentHeight = 0;
let visibleHeight = 0;
beforeEach(() => {
  vi.spyOn(HTMLElement.prototype, "scrollHeight", "get").mockImplementation(() => contentHeight);
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockImplementation(() => visibleHeight);
});
afterEach(() => {
  vi.restoreAllMocks();
  mockedInvoke.mockReset();
});

type Answer = { resolve: (value: unknown) => void; reject: (reason: unknown) => void };

// Commands answer when the test says so.
function pendingCommands() {
  const calls: Record<string, Answer[]> = {};
  mockedInvoke.mockImplementation(
    (cmd: string) =>
      new Promise((resolve, reject) => {
        (calls[cmd] ??= []).push({ resolve, reject });
      }) as never,
  );
  return calls;
}

async function showAgreement(content: number, visible: number) {
  contentHeight = content;
  visibleHeight = visible;
  const calls = pendingCommands();
  const onAccepted = vi.fn();
  render(<EulaGate onAccepted={onAccepted} />);
  await act(async () => calls.eula_state[0].resolve({ accepted: false, text: "Текст соглашения" }));
  return { calls, onAccepted, box: screen.getByTestId("eula-text"), accept: screen.getByRole("button", { name: "Принимаю" }) };
}

function scrollTo(box: HTMLElement, top: number) {
  box.scrollTop = top;
  fireEvent.scroll(box);
}

describe("EulaGate", () => {
  it("lets an earlier acceptance through without showing the text", async () => {
    const calls = pendingCommands();
    const onAccepted = vi.fn();
    render(<EulaGate onAccepted={onAccepted} />);
    expect(screen.getByText("Загрузка…")).toBeTruthy();
    await act(async () => calls.eula_state[0].resolve({ accepted: true, text: "Текст соглашения" }));
    expect(onAccepted).toHaveBeenCalledTimes(1);
    expect(screen.queryByText("Текст соглашения")).toBeNull();
    expect(screen.getByText("Загрузка…")).toBeTruthy();
  });

  it("keeps loading when the state cannot be read", async () => {
    const calls = pendingCommands();
    render(<EulaGate onAccepted={vi.fn()} />);
    await act(async () => calls.eula_state[0].reject("Command eula_state not found"));
    expect(screen.getByText("Загрузка…")).toBeTruthy();
    expect(screen.queryByRole("button")).toBeNull();
  });

  it("enables «Принимаю» only within 24 px of the end, and keeps it enabled", async () => {
    const { box, accept } = await showAgreement(2000, 400);
    expect(screen.getByText("Пролистайте текст до конца, чтобы продолжить.")).toBeTruthy();
    expect(accept).toHaveProperty("disabled", true);

    scrollTo(box, 2000 - 400 - 25);
    expect(accept).toHaveProperty("disabled", true);
    scrollTo(box, 2000 - 400 - 24);
    expect(accept).toHaveProperty("disabled", false);
    expect(screen.getByText("Продолжая, вы принимаете условия соглашения.")).toBeTruthy();

    scrollTo(box, 0);
    expect(accept).toHaveProperty("disabled", false);
  });

  it.each([
    [300, 400],
    [400, 400],
  ])("a text of %i px in a box of %i px counts as read at once", async (content, visible) => {
    const { accept } = await showAgreement(content, visible);
    expect(accept).toHaveProperty("disabled", false);
  });

  it("accepts once the core has recorded it, and stays for another try when it fails", async () => {
    const { calls, onAccepted, accept } = await showAgreement(100, 400);

    fireEvent.click(accept);
    expect(accept).toHaveProperty("disabled", true); // while the call is in flight
    await act(async () => calls.eula_accept[0].reject("No space left on device (os error 28)"));
    expect(onAccepted).not.toHaveBeenCalled();
    expect(accept).toHaveProperty("disabled", false);
    expect(screen.queryByText(/os error/)).toBeNull();

    fireEvent.click(accept);
    await act(async () => calls.eula_accept[1].resolve(null));
    expect(onAccepted).toHaveBeenCalledTimes(1);
    expect(mockedInvoke).toHaveBeenCalledWith("eula_accept");
  });

  it("«Не принимаю» ends the program with exit code 0, also before the text was read", async () => {
    const { accept } = await showAgreement(2000, 400);
    expect(accept).toHaveProperty("disabled", true);
    fireEvent.click(screen.getByRole("button", { name: "Не принимаю" }));
    expect(mockedInvoke).toHaveBeenCalledWith("plugin:process|exit", { code: 0 });
  });
});
