// The offline maps dialog: the region catalogue by federal district, downloads, removal,
// installation from files and a fresh catalogue from the server.
import { useState } from "react";
import { openFileDialog } from "../dialogs";
import { CloseIcon, WarningIcon } from "../shell/icons";
import { district_groups, format_map_size, group_count, group_open, other_maps } from "./mapsModel";
import { OfflineRegionRow } from "./OfflineRegionRow";
import { useMapsModel } from "./useMapsModel";

export function OfflineMapsDialog({ onClose }: { onClose: () => void }) {
  const model = useMapsModel();
  const [search, setSearch] = useState("");
  const [choices, setChoices] = useState<Record<string, boolean>>({});
  const [busy, setBusy] = useState(false);

  const state = model.state;
  const installedIds = new Set(state?.installed.map((m) => m.id) ?? []);
  const groups = district_groups(state, search);
  const others = other_maps(state);
  const installedBytes = (state?.installed ?? []).reduce((sum, m) => sum + m.size, 0);

  const installFromFiles = async () => {
    let chosen: string | string[] | null;
    try {
      chosen = await openFileDialog({ title: "Карты для установки", filters: [{ name: "Карты PMTiles", extensions: ["pmtiles"] }], multiple: true });
    } catch {
      return;
    }
    const paths = chosen === null ? [] : Array.isArray(chosen) ? chosen : [chosen];
    if (paths.length === 0) return;
    setBusy(true);
    await model.importFiles(paths);
    setBusy(false);
  };

  const refresh = async () => {
    setBusy(true);
    await model.refreshCatalog();
    setBusy(false);
  };

  return (
    <div
      className="backdrop maps-backdrop"
      data-testid="maps-dialog-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div className="dialog maps-dialog" role="dialog" aria-modal="true" aria-labelledby="maps-dialog-title" data-testid="maps-dialog">
        <div className="dialog-header maps-dialog-header">
          <div>
            <h2 className="dialog-title" id="maps-dialog-title">
              Офлайн-карты
            </h2>
            <p className="maps-dialog-intro">
              Обзорная карта России и СНГ встроена в программу. Подробная карта — дороги, здания, реки — ставится по субъектам: скачайте с
              сервера Kestrivon или установите файлы с флешки.
            </p>
          </div>
          <button type="button" className="icon-button" aria-label="Закрыть" onClick={onClose} data-testid="maps-dialog-close">
            ✕
          </button>
        </div>

        <div className="maps-toolbar">
          <input
            type="search"
            className="input maps-search"
            placeholder="Найти субъект"
            value={search}
            onChange={(event) => setSearch(event.target.value)}
            data-testid="maps-search"
          />
          <button type="button" className="btn btn-small" disabled={busy} onClick={() => void installFromFiles()} data-testid="maps-install-files">
            Установить из файлов…
          </button>
          <button
            type="button"
            className="btn btn-small"
            disabled={busy}
            title="Получить свежий перечень карт с сервера"
            onClick={() => void refresh()}
            data-testid="maps-refresh"
          >
            Обновить перечень
          </button>
        </div>

        {model.error !== null && (
          <div className="error-box maps-error" role="alert" data-testid="maps-error">
            <span className="error-box-icon">
              <WarningIcon size={18} />
            </span>
            <div className="error-box-text maps-error-text">{model.error}</div>
            <button type="button" className="icon-button" aria-label="Закрыть" onClick={() => model.clearError()}>
              <CloseIcon size={14} />
            </button>
          </div>
        )}

        <div className="maps-list" data-testid="maps-list">
          {groups.length === 0 && (
            <p className="maps-empty" data-testid="maps-empty">
              {search.length > 0 ? "Ничего не найдено." : "Перечень карт пуст — нажмите «Обновить перечень»."}
            </p>
          )}
          {groups.map((group) => {
            const open = group_open(choices[group.district], search, group.installed);
            return (
              <section key={group.district} className="district" data-testid="district">
                <button
                  type="button"
                  className="district-head"
                  aria-expanded={open}
                  onClick={() => setChoices((current) => ({ ...current, [group.district]: !open }))}
                >
                  <span className="district-name">
                    {open ? "▾" : "▸"} {group.district} федеральный округ
                  </span>
                  <span className="district-count">{group_count(group)}</span>
                </button>
                {open && (
                  <ul className="region-list">
                    {group.regions.map((region) => (
                      <OfflineRegionRow key={region.id} region={region} model={model} installed={installedIds.has(region.id)} />
                    ))}
                  </ul>
                )}
              </section>
            );
          })}
          {others.length > 0 && (
            <section className="district other-maps" data-testid="other-maps">
              <h3 className="other-maps-title">Другие карты</h3>
              <ul className="region-list">
                {others.map((map) => (
                  <li key={map.id} className="region-row">
                    <span className="region-name">{map.id}</span>
                    <span className="region-size">{format_map_size(map.size)}</span>
                    <span className="region-actions">
                      <button type="button" className="btn btn-small" onClick={() => void model.remove(map.id)}>
                        Удалить
                      </button>
                    </span>
                  </li>
                ))}
              </ul>
            </section>
          )}
        </div>

        <div className="maps-footer">
          <span className="maps-folder" title={state?.folder ?? ""}>
            Папка карт: {state?.folder ?? ""}
          </span>
          <span className="maps-installed" data-testid="maps-installed">
            Установлено: {format_map_size(installedBytes)} · © участники OpenStreetMap
          </span>
        </div>
      </div>
    </div>
  );
}
