// The heading of a workflow screen: an icon, the title, one line under it and the screen's buttons.
import type { ReactNode } from "react";

export function ViewHeading({
  icon,
  title,
  subtitle,
  children,
}: {
  icon: ReactNode;
  title: string;
  subtitle: string;
  children?: ReactNode;
}) {
  return (
    <div className="view-heading">
      <span className="view-heading-icon">{icon}</span>
      <div className="view-heading-text">
        <h1 className="view-title">{title}</h1>
        <p className="view-subtitle">{subtitle}</p>
      </div>
      {children && <div className="view-heading-actions">{children}</div>}
    </div>
  );
}
