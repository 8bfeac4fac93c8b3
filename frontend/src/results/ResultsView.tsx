// The third screen: the run's statistics, the base station, the comparison with the drone's own
// positions, and the table of camera positions with its filter, sort and CSV export.
import { useMemo, useState } from "react";
import { invoke } from "../bridge";
import { saveFileDialog } from "../dialogs";
import { ArrowLeftIcon, CameraIcon, ChartIcon, CheckCircleIcon, ClockIcon, DownloadIcon, LayersIcon, PlusIcon, TargetIcon } from "../shell/icons";
import { ViewHeading } from "../shell/ViewHeading";
import { useAppActions, useAppStore } from "../store/AppStore";
import type { ExportRequest, PpkResult } from "../types";
import { MapView } from "../map/MapView";
import { BaseStationCard } from "./BaseStationCard";
import { suggest_export_path } from "./exportPath";
import { MrkPpkComparison } from "./MrkPpkComparison";
import { PositionsTable } from "./PositionsTable";
import {
  count_by_filter,
  filter_label,
  fix_rate_tone,
  next_sort,
  QUALITY_FILTERS,
  shown_positions,
  type QualityFilter,
  type SortKey,
  type SortOrder,
} from "./positions";
import { StatCard } from "./StatCard";
import "./results.css";

const groupDigits = new Intl.NumberFormat();

function StatTiles({ statistics }: { statistics: PpkResult["statistics"] }) {
  const { total_epochs, fix_rate, fix_count, float_count, single_count, camera_count } = statistics;
  return (
    <div className="stat-tiles">
      <StatCard testId="stat-epochs" label="Эпохи траектории" value={groupDigits.format(total_epochs)} icon={<ClockIcon size={18} />} tone="plain" />
      <StatCard testId="stat-fix-rate" label="Fix rate" value={`${fix_rate.toFixed(1)}%`} icon={<TargetIcon size={18} />} tone={fix_rate_tone(fix_rate)} />
      <StatCard
        testId="stat-counts"
        label="Fix / Float / Single"
        value={`${fix_count} / ${float_count} / ${single_count}`}
        icon={<LayersIcon size={18} />}
        tone="plain"
      />
      <StatCard testId="stat-cameras" label="Камер обработано" value={String(camera_count)} icon={<CameraIcon size={18} />} tone="plain" />
    </div>
  );
}

function Results({ result }: { result: PpkResult }) {
  const store = useAppActions();
  const mrkResult = useAppStore((state) => state.mrkResult);
  const [order, setOrder] = useState<SortOrder>({ key: "index", ascending: true });
  const [filter, setFilter] = useState<QualityFilter>("all");
  const [exportMessage, setExportMessage] = useState<string | null>(null);
  const [tab, setTab] = useState<"table" | "map">("table");

  const positions = result.camera_positions;
  const counts = useMemo(() => count_by_filter(positions), [positions]);
  const shown = useMemo(() => shown_positions(positions, filter, order), [positions, filter, order]);
  // The map gets every position in the table's order once and follows the filter itself.
  const mapPositions = useMemo(() => (tab === "map" ? shown_positions(positions, "all", order) : []), [tab, positions, order]);
  const hasMarks = mrkResult !== null;

  const exportCsv = async () => {
    setExportMessage(null);
    let path: string | null;
    try {
      path = await saveFileDialog({
        title: "Сохранить CSV",
        filters: [{ name: "CSV", extensions: ["csv"] }],
        defaultPath: suggest_export_path(store.getState().files),
      });
    } catch (error) {
      setExportMessage(`Не удалось открыть диалог сохранения: ${error}`);
      return;
    }
    if (typeof path !== "string") return;
    const request: ExportRequest = { path, positions };
    try {
      setExportMessage(await invoke<string>("export_csv", { request }));
    } catch (error) {
      setExportMessage(`Ошибка: ${error}`);
    }
  };

  return (
    <section className="results-view" data-testid="results-view">
      <ViewHeading icon={<ChartIcon size={22} />} title="Результаты PPK" subtitle={`${result.statistics.camera_count} позиций камеры`}>
        <button type="button" className="btn" onClick={() => store.setView("processing")} data-testid="back-button">
          <ArrowLeftIcon size={16} />
          Назад
        </button>
        <button type="button" className="btn" onClick={() => store.reset()} data-testid="new-project-button">
          <PlusIcon size={16} />
          Новый проект
        </button>
      </ViewHeading>

      <StatTiles statistics={result.statistics} />
      <BaseStationCard base={result.base} />
      {hasMarks && <MrkPpkComparison marks={mrkResult.marks} positions={positions} />}

      <div className="card positions-card">
        <div className="tab-bar" role="tablist">
          {(["table", "map"] as const).map((id) => (
            <button
              key={id}
              type="button"
              role="tab"
              aria-selected={tab === id}
              className={`tab${tab === id ? " tab-selected" : ""}`}
              onClick={() => setTab(id)}
              data-testid={`tab-${id}`}
            >
              {id === "table" ? "Таблица" : "Карта"}
            </button>
          ))}
        </div>

        <div className="filter-row">
          <label className="filter-label" htmlFor="quality-filter">
            Фильтр:
          </label>
          <select
            id="quality-filter"
            className="select filter-select"
            value={filter}
            data-testid="quality-filter"
            onChange={(event) => setFilter(event.target.value as QualityFilter)}
          >
            {QUALITY_FILTERS.map((option) => (
              <option key={option} value={option}>
                {filter_label(option, counts[option])}
              </option>
            ))}
          </select>
          <span className="shown-count" data-testid="shown-count">
            {shown.length} из {positions.length}
          </span>
          <button type="button" className="btn btn-primary export-button" onClick={exportCsv} data-testid="export-button">
            <DownloadIcon size={16} />
            Экспорт CSV
          </button>
        </div>

        {exportMessage !== null && (
          <div className="tinted-box export-message" data-testid="export-message">
            <span className="tinted-box-icon">
              <CheckCircleIcon size={20} />
            </span>
            <span className="export-message-text">{exportMessage}</span>
          </div>
        )}

        {tab === "map" && <MapView positions={mapPositions} filter={filter} marks={mrkResult?.marks ?? null} base={result.base} />}
        <div hidden={tab === "map"}>
          <PositionsTable positions={shown} order={order} onSort={(key: SortKey) => setOrder((current) => next_sort(current, key))} />
        </div>
      </div>
    </section>
  );
}

export function ResultsView() {
  const result = useAppStore((state) => state.ppkResult);
  return result ? <Results result={result} /> : null;
}
