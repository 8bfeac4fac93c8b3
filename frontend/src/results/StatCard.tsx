// One statistics tile: a small label, a large value, an icon, and a colour that grades the value.
import type { ReactNode } from "react";
import type { Tone } from "./positions";

export function StatCard({
  label,
  value,
  icon,
  tone,
  testId,
}: {
  label: string;
  value: string;
  icon: ReactNode;
  tone: Tone;
  testId: string;
}) {
  return (
    <div className={`stat-card stat-${tone}`} data-testid={testId} data-tone={tone}>
      <div className="stat-text">
        <div className="stat-label">{label}</div>
        <div className="stat-value" data-testid={`${testId}-value`}>
          {value}
        </div>
      </div>
      <span className="stat-icon">{icon}</span>
    </div>
  );
}
