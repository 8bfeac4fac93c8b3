// One statistics tile: a small label, a large value, an icon, and a colour that grades the value.
import type { CSSProperties, ReactNode } from "react";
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
  // The value's length lets the style sheet shrink a long value (large counts) to the tile's width.
  const style = { "--chars": Math.max(value.length, 8) } as CSSProperties;
  return (
    <div className={`stat-card stat-${tone}`} data-testid={testId} data-tone={tone}>
      <div className="stat-head">
        <span className="stat-label">{label}</span>
        <span className="stat-icon">{icon}</span>
      </div>
      <div className="stat-value" data-testid={`${testId}-value`} style={style}>
        {value}
      </div>
    </div>
  );
}
