import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { View } from "../store/AppStore";
import { StepIndicator } from "./StepIndicator";

function steps() {
  return ["Импорт", "Обработка", "Результаты"].map((label) => {
    const item = screen.getByText(label).closest("li")!;
    return { state: item.className.replace("step step-", ""), circle: item.querySelector(".step-circle")!.textContent };
  });
}

function connectors() {
  return [...document.querySelectorAll(".step-connector")].map((c) => c.classList.contains("step-connector-done"));
}

describe("StepIndicator", () => {
  it.each<[View, string[], string[], boolean[]]>([
    ["import", ["current", "todo", "todo"], ["1", "2", "3"], [false, false]],
    // A connector lights up once the step after it has been passed.
    ["processing", ["done", "current", "todo"], ["✓", "2", "3"], [false, false]],
    ["results", ["done", "done", "current"], ["✓", "✓", "3"], [true, false]],
  ])("on %s", (view, states, circles, passed) => {
    render(<StepIndicator view={view} />);
    expect(steps().map((s) => s.state)).toEqual(states);
    expect(steps().map((s) => s.circle)).toEqual(circles);
    expect(connectors()).toEqual(passed);
    const current = ["Импорт", "Обработка", "Результаты"][states.indexOf("current")];
    expect(screen.getByText(current).closest("li")!.getAttribute("aria-current")).toBe("step");
  });

  it("offers nothing to click", () => {
    render(<StepIndicator view="processing" />);
    expect(screen.queryAllByRole("button")).toHaveLength(0);
    expect(screen.queryAllByRole("link")).toHaveLength(0);
  });
});
