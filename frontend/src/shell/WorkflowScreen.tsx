// The screen of the current workflow step. Each step's screen is mounted afresh whenever its step is
// shown and dropped when another is, so its own settings start from their defaults on every visit;
// only the store carries data between steps.
import type { ComponentType } from "react";
import { useAppStore, type View } from "../store/AppStore";

export type WorkflowScreens = Partial<Record<View, ComponentType>>;

export function WorkflowScreen({ screens }: { screens: WorkflowScreens }) {
  const view = useAppStore((state) => state.view);
  const Screen = screens[view];
  return Screen ? <Screen key={view} /> : null;
}
