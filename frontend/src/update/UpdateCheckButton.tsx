// The footer's update check: a button with a circular-arrows icon that spins while checking, and the
// up-to-date note beside it.
import { RefreshIcon } from "../shell/icons";
import { useUpdateState, type UpdaterModel } from "./UpdaterModel";
import "./update.css";

export function UpdateCheckButton({ model }: { model: UpdaterModel }) {
  const { stage } = useUpdateState(model);
  const checking = stage === "checking";
  return (
    <>
      <button
        type="button"
        className="update-check"
        disabled={checking || stage === "downloading"}
        onClick={() => void model.check()}
      >
        <RefreshIcon size={12} className={checking ? "update-icon spinning" : "update-icon"} />
        {checking ? "Проверка…" : "Проверить обновления"}
      </button>
      {stage === "uptodate" && <span className="update-note">У вас последняя версия</span>}
    </>
  );
}
