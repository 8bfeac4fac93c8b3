// The footer's update check: a button with a circular-arrows icon that spins while checking, and the
// up-to-date note beside it.
import { useUpdateState, type UpdaterModel } from "./UpdaterModel";
import "./update.css";

function CircularArrowsIcon({ spinning }: { spinning: boolean }) {
  return (
    <svg
      className={spinning ? "update-icon spinning" : "update-icon"}
      width={12}
      height={12}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={2}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      <path d="M21 12a9 9 0 0 1-15.5 6.2L3 16M3 12a9 9 0 0 1 15.5-6.2L21 8" />
      <path d="M21 3v5h-5M3 21v-5h5" />
    </svg>
  );
}

export function UpdateCheckButton({ model }: { model: UpdaterModel }) {
  const { stage } = useUpdateState(model);
  const checking = stage === "checking";
  return (
    <>
      <button
        type="button"
        className="link-button update-check"
        disabled={checking || stage === "downloading"}
        onClick={() => void model.check()}
      >
        <CircularArrowsIcon spinning={checking} />
        {checking ? "Проверка…" : "Проверить обновления"}
      </button>
      {stage === "uptodate" && <span className="update-note">У вас последняя версия</span>}
    </>
  );
}
