// The card of one input: what it is, the chosen file (or a hint), and the button that chooses it.
import type { ReactNode } from "react";
import { fileName } from "../dialogs";

export function FilePickCard({
  testId,
  label,
  hint,
  path,
  icon,
  onPick,
}: {
  testId: string;
  label: string;
  hint: string;
  path: string | null;
  icon: ReactNode;
  onPick: () => void;
}) {
  const loaded = path !== null;
  return (
    <div className={`file-card${loaded ? " file-card-loaded" : ""}`} data-testid={testId} data-status={loaded ? "loaded" : "empty"}>
      <div className="file-card-head">
        <span className="file-card-icon">{icon}</span>
        <div className="file-card-text">
          <div className="file-card-label">
            {label}
            {loaded && <span className="status-dot" aria-label="файл выбран" />}
          </div>
          <div className={`file-card-name${loaded ? " mono" : ""}`} title={path ?? undefined} data-testid={`${testId}-name`}>
            {loaded ? fileName(path) : hint}
          </div>
        </div>
        <button
          type="button"
          className={`btn btn-small${loaded ? "" : " btn-primary"}`}
          onClick={onPick}
          data-testid={`${testId}-button`}
        >
          {loaded ? "Изменить" : "Выбрать"}
        </button>
      </div>
    </div>
  );
}
