// Where the user stands in the workflow. Display only: no step can be chosen from here.
import { Fragment } from "react";
import type { View } from "../store/AppStore";

export const STEPS: ReadonlyArray<{ view: View; label: string }> = [
  { view: "import", label: "Импорт" },
  { view: "processing", label: "Обработка" },
  { view: "results", label: "Результаты" },
];

export function StepIndicator({ view }: { view: View }) {
  const current = STEPS.findIndex((step) => step.view === view);
  return (
    <ol className="steps" aria-label="Этапы работы">
      {STEPS.map((step, r) => {
        const state = r < current ? "done" : r === current ? "current" : "todo";
        return (
          <Fragment key={step.view}>
            {r > 0 && <li aria-hidden="true" className={`step-connector${r < current ? " step-connector-done" : ""}`} />}
            <li className={`step step-${state}`} aria-current={state === "current" ? "step" : undefined}>
              <span className="step-circle">{r < current ? "✓" : r + 1}</span>
              <span className="step-label">{step.label}</span>
            </li>
          </Fragment>
        );
      })}
    </ol>
  );
}
