// The update strip under the header: the offered release, the download, the installed release
// waiting for a restart, or the failure.
import { useAppStore } from "../store/AppStore";
import { BannerStrip } from "./BannerStrip";
import { useUpdateState, type UpdaterModel } from "./UpdaterModel";

export const RESTART_DURING_RUN_TOOLTIP = "Дождитесь окончания расчёта";

export function UpdateBanner({ model }: { model: UpdaterModel }) {
  const { stage, version, notes, progress, error } = useUpdateState(model);
  const isProcessing = useAppStore((state) => state.isProcessing);

  switch (stage) {
    case "failed":
      return (
        <BannerStrip tone="warn" onClose={model.dismiss}>
          <span>{error}</span>
        </BannerStrip>
      );
    case "available":
      return (
        <BannerStrip tone="accent" onClose={model.dismiss}>
          <span>
            <strong>Доступна версия {version}</strong>
            {notes ? <span className="banner-notes"> — {notes}</span> : null}
          </span>
          <button type="button" className="banner-button" onClick={() => void model.install()}>
            Обновить
          </button>
        </BannerStrip>
      );
    case "downloading": {
      const percent = progress === null ? null : Math.round(progress * 100);
      return (
        <BannerStrip tone="accent">
          <div className="banner-download">
            <span>Загрузка обновления{percent === null ? "…" : ` — ${percent}%`}</span>
            <div className="banner-bar" aria-hidden="true">
              <div className="banner-bar-fill" style={{ width: `${percent ?? 40}%` }} />
            </div>
          </div>
        </BannerStrip>
      );
    }
    case "ready":
      return (
        <BannerStrip tone="accent">
          <span>
            <strong>Версия {version} установлена.</strong>{" "}
            {isProcessing ? "Идёт расчёт — программа перезапустится, когда вы закончите." : "Нужен перезапуск."}
          </span>
          <button
            type="button"
            className="banner-button"
            disabled={isProcessing}
            title={isProcessing ? RESTART_DURING_RUN_TOOLTIP : undefined}
            onClick={() => void model.restart()}
          >
            Перезапустить
          </button>
        </BannerStrip>
      );
    default:
      return null;
  }
}
