// One region of the offline maps dialog: its name, size or progress, and what can be done with it.
import { download_percent, format_map_size, type CatalogRegion, type MapsModelUser } from "./mapsModel";

// A region without a digest in the catalogue could never be checked after its download, which the core
// therefore refuses: the row says so instead of offering it.
export const NO_DIGEST_HINT = "В перечне нет контрольной суммы этой карты — нажмите «Обновить перечень»";

export function OfflineRegionRow({ region, model, installed }: { region: CatalogRegion; model: MapsModelUser; installed: boolean }) {
  const downloading = model.state?.downloading.includes(region.id) ?? false;
  const progress = model.progress.get(region.id);
  const percent = download_percent(progress);
  return (
    <li className="region-row" data-testid={`region-${region.id}`}>
      <div className="region-name-cell">
        <span className="region-name" title={region.name}>
          {region.name}
        </span>
        {downloading && (
          <span className="region-bar">
            <span className="region-bar-fill" style={{ width: `${percent}%` }} />
          </span>
        )}
      </div>
      <span className="region-size">
        {downloading && progress ? `${format_map_size(progress.received)} / ${format_map_size(region.size)}` : format_map_size(region.size)}
      </span>
      <span className="region-actions">
        {downloading ? (
          <button type="button" className="btn btn-small" onClick={() => void model.cancel(region.id)}>
            Остановить
          </button>
        ) : installed ? (
          <>
            <span className="region-installed" aria-label="установлено">
              ✓
            </span>
            <button type="button" className="btn btn-small" onClick={() => void model.remove(region.id)}>
              Удалить
            </button>
          </>
        ) : region.sha256 === "" ? (
          <button type="button" className="btn btn-small" disabled title={NO_DIGEST_HINT} aria-label={`Скачать: ${NO_DIGEST_HINT}`}>
            Скачать
          </button>
        ) : (
          <button type="button" className="btn btn-small btn-primary" onClick={() => void model.download(region.id)}>
            Скачать
          </button>
        )}
      </span>
    </li>
  );
}
