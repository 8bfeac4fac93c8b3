// The current error of the import and processing screens; the results screen reports its own.
import { useAppActions, useAppStore } from "../store/AppStore";
import { CloseIcon, WarningIcon } from "./icons";

export function ErrorBox() {
  const error = useAppStore((state) => state.error);
  const view = useAppStore((state) => state.view);
  const { setError } = useAppActions();
  if (error === null || view === "results") return null;
  return (
    <div className="error-box" role="alert">
      <span className="error-box-icon">
        <WarningIcon size={20} />
      </span>
      <div className="error-box-body">
        <div className="error-box-title">Ошибка</div>
        <div className="error-box-text">{error}</div>
      </div>
      <button type="button" className="icon-button" aria-label="Закрыть" onClick={() => setError(null)}>
        <CloseIcon size={16} />
      </button>
    </div>
  );
}
