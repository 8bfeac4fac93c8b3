// The card of one input: what it is, the chosen file (or a hint), and the button that chooses it.
import type { ReactNode } from "react";
import { fileName } from "../dialogs";

/** Why the inputs cannot be changed now. */
export const INPUTS_LOCKED = "Идёт обработка: файлы можно будет изменить, когда она закончится.";

export function FilePickCard({
  testId,
  label,
  marker,
  line,
  lineIsPath,
  loaded,
  icon,
  buttonLabel,
  locked,
  onPick,
  children,
}: {
  testId: string;
  label: string;
  /** Shown after the label while something is chosen: the status dot, or the number of files. */
  marker: ReactNode;
  /** The second line: the chosen file's name, or the hint. */
  line: string;
  lineIsPath: boolean;
  loaded: boolean;
  icon: ReactNode;
  buttonLabel: string;
  /** While a run is in flight the inputs stay as the run took them. */
  locked: boolean;
  onPick: () => void;
  children?: ReactNode;
}) {
  return (
    <div className={`file-card${loaded ? " file-card-loaded" : ""}`} data-testid={testId} data-status={loaded ? "loaded" : "empty"}>
      <div className="file-card-head">
        <span className="file-card-icon">{icon}</span>
        <div className="file-card-text">
          <div className="file-card-label">
            {label}
            {loaded && marker}
          </div>
          <div className={`file-card-name${lineIsPath ? " mono" : ""}`} title={lineIsPath ? line : undefined} data-testid={`${testId}-name`}>
            {line}
          </div>
        </div>
        <button
          type="button"
          className={`btn btn-small${loaded ? "" : " btn-primary"}`}
          disabled={locked}
          title={locked ? INPUTS_LOCKED : undefined}
          onClick={onPick}
          data-testid={`${testId}-button`}
        >
          {buttonLabel}
        </button>
      </div>
      {children}
    </div>
  );
}

/**
 * What the program found in a chosen file that it reads on the spot (the camera-event file): still
 * reading, read, or unreadable. A file it does not read before the run is simply chosen.
 */
export type FileCheck = "chosen" | "checking" | "failed";

const STATUS_DOTS: Record<FileCheck, { className: string; label: string }> = {
  chosen: { className: "status-dot", label: "файл выбран" },
  checking: { className: "status-dot status-dot-checking", label: "файл читается" },
  failed: { className: "status-dot status-dot-failed", label: "файл не прочитан" },
};

/** The card of an input of one file. */
export function SingleFileCard({
  path,
  hint,
  check = "chosen",
  ...card
}: {
  testId: string;
  label: string;
  hint: string;
  path: string | null;
  check?: FileCheck;
  icon: ReactNode;
  locked: boolean;
  onPick: () => void;
}) {
  const loaded = path !== null;
  const dot = STATUS_DOTS[check];
  return (
    <FilePickCard
      {...card}
      loaded={loaded}
      marker={<span className={dot.className} aria-label={dot.label} data-testid={`${card.testId}-check`} data-check={check} />}
      line={loaded ? fileName(path) : hint}
      lineIsPath={loaded}
      buttonLabel={loaded ? "Изменить" : "Выбрать"}
    />
  );
}
