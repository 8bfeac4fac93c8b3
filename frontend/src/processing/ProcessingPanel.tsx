// The second screen: the processing options, the optional hand-entered base, and the run with its
// progress and, when it fails, the core's explanation.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { ArrowLeftIcon, CheckCircleIcon, PlayIcon, SlidersIcon, WarningIcon } from "../shell/icons";
import { ViewHeading } from "../shell/ViewHeading";
import { useAppActions, useAppStore } from "../store/AppStore";
import type { BaseStation } from "../types";
import { BaseStationForm } from "./BaseStationForm";
import {
  build_request,
  CONSTELLATIONS,
  defaultOptions,
  ELEVATION_MASK_RANGE,
  FILTER_TYPES,
  FREQUENCY_MODES,
  GLONASS_AR_MODES,
  percent_badge,
  stage_label,
  toggle_system,
  type ProcessingOptions,
} from "./options";
import { run_processing } from "./run";
import "./processing.css";

function OptionCard({ title, hint, children }: { title: string; hint: string; children: ReactNode }) {
  return (
    <div className="card option-card">
      <h2 className="card-title">{title}</h2>
      <div className="option-control">{children}</div>
      <p className="card-hint">{hint}</p>
    </div>
  );
}

function OptionSelect<T extends string>({
  label,
  value,
  choices,
  disabled,
  testId,
  onChange,
}: {
  label?: string;
  value: T;
  choices: ReadonlyArray<{ value: T; label: string }>;
  disabled: boolean;
  testId: string;
  onChange: (value: T) => void;
}) {
  return (
    <select
      className="select"
      aria-label={label}
      value={value}
      disabled={disabled}
      data-testid={testId}
      onChange={(event) => onChange(event.target.value as T)}
    >
      {choices.map((choice) => (
        <option key={choice.value} value={choice.value}>
          {choice.label}
        </option>
      ))}
    </select>
  );
}

function ProgressBox() {
  const progress = useAppStore((state) => state.progress);
  if (progress === null) return null;
  const done = progress.stage === "done";
  const width = Math.min(100, Math.max(0, progress.percent));
  return (
    <div className="progress-box" data-testid="progress-box" data-stage={progress.stage} aria-live="polite">
      <div className="progress-head">
        {done ? (
          <span className="progress-done">
            <CheckCircleIcon size={20} />
          </span>
        ) : (
          <span className="spinner spinner-small" aria-hidden="true" />
        )}
        <span className="progress-stage" data-testid="progress-stage">
          {stage_label(progress.stage)}
        </span>
        <span className="progress-percent" data-testid="progress-percent">
          {percent_badge(progress.percent)}
        </span>
      </div>
      <div className="progress-track">
        <div className="progress-bar" data-testid="progress-bar" style={{ width: `${width}%` }} />
      </div>
      <div className="progress-message" data-testid="progress-message">
        {progress.message}
      </div>
    </div>
  );
}

function FailureBox({ failedStage }: { failedStage: string | null }) {
  const error = useAppStore((state) => state.error);
  if (error === null) return null;
  return (
    <div className="failure-box" data-testid="failure-box">
      <span className="failure-icon">
        <WarningIcon size={20} />
      </span>
      <div className="failure-body">
        <div className="failure-title">Обработка остановлена</div>
        <div className="failure-text">{error}</div>
        {failedStage !== null && (
          <div className="failure-stage" data-testid="failure-stage">
            Этап, на котором остановились: {stage_label(failedStage)}
          </div>
        )}
      </div>
    </div>
  );
}

export function ProcessingPanel() {
  const store = useAppActions();
  const isProcessing = useAppStore((state) => state.isProcessing);
  const [options, setOptions] = useState<ProcessingOptions>(defaultOptions);
  const [failedStage, setFailedStage] = useState<string | null>(null);
  const set = (change: Partial<ProcessingOptions>) => setOptions((current) => ({ ...current, ...change }));
  const setBaseStation = useCallback(
    (baseStation: BaseStation | null) => setOptions((current) => ({ ...current, baseStation })),
    [],
  );

  const start = () => {
    setFailedStage(null);
    void run_processing(store, build_request(store.getState().files, options), setFailedStage);
  };

  const glonass = options.satelliteSystems.includes("R");

  // The progress appears below the options, above the run button: keep both in view during a run.
  const runButton = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (isProcessing) runButton.current?.scrollIntoView?.({ block: "nearest", behavior: "smooth" });
  }, [isProcessing]);

  return (
    <section className="processing-panel" data-testid="processing-panel">
      <ViewHeading icon={<SlidersIcon size={22} />} title="Настройки PPK обработки" subtitle="Параметры RTKLIB">
        <button type="button" className="btn" onClick={() => store.setView("import")} data-testid="back-button">
          <ArrowLeftIcon size={16} />
          Назад
        </button>
      </ViewHeading>

      <div className="option-cards">
        <OptionCard title="Маска возвышения" hint="Рекомендуется: 10°–15° для дронов">
          <div className="slider-row">
            <input
              type="range"
              className="slider"
              aria-label="Маска возвышения"
              min={ELEVATION_MASK_RANGE.min}
              max={ELEVATION_MASK_RANGE.max}
              step={ELEVATION_MASK_RANGE.step}
              value={options.elevationMask}
              disabled={isProcessing}
              data-testid="elevation-mask"
              onChange={(event) => set({ elevationMask: Number(event.target.value) })}
            />
            <span className="slider-value" data-testid="elevation-mask-value">
              {options.elevationMask}°
            </span>
          </div>
        </OptionCard>
        <OptionCard title="Частоты GNSS" hint="L1+L2 — стандарт для PPK">
          <OptionSelect
            label="Частоты GNSS"
            value={options.frequencyMode}
            choices={FREQUENCY_MODES}
            disabled={isProcessing}
            testId="frequency-mode"
            onChange={(frequencyMode) => set({ frequencyMode })}
          />
        </OptionCard>
        <OptionCard title="Тип фильтра" hint="Combined — максимальная точность">
          <OptionSelect
            label="Тип фильтра"
            value={options.filterType}
            choices={FILTER_TYPES}
            disabled={isProcessing}
            testId="filter-type"
            onChange={(filterType) => set({ filterType })}
          />
        </OptionCard>
      </div>

      <div className="card constellations">
        <h2 className="card-title">Созвездия</h2>
        <div className="chips">
          {CONSTELLATIONS.map(({ value, label }) => {
            const on = options.satelliteSystems.includes(value);
            return (
              <button
                key={value}
                type="button"
                className={`chip${on ? " chip-on" : ""}`}
                aria-pressed={on}
                disabled={isProcessing}
                data-testid={`system-chip-${value}`}
                onClick={() => set({ satelliteSystems: toggle_system(options.satelliteSystems, value) })}
              >
                {label}
              </button>
            );
          })}
        </div>
        {glonass && (
          <div className="glonass-section">
            <label className="field glonass-field">
              <span className="field-label">Неоднозначности ГЛОНАСС</span>
              <OptionSelect
                value={options.glonassAr}
                choices={GLONASS_AR_MODES}
                disabled={isProcessing}
                testId="glonass-ar"
                onChange={(glonassAr) => set({ glonassAr })}
              />
            </label>
            <p className="field-note">
              Fix-and-hold вводит ГЛОНАСС в разрешение неоднозначностей после того, как остальные созвездия дали устойчивое
              решение. Это снимает влияние межканальных задержек у приёмников разных производителей.
            </p>
          </div>
        )}
      </div>

      <BaseStationForm disabled={isProcessing} onChange={setBaseStation} />

      <ProgressBox />
      <FailureBox failedStage={failedStage} />

      <div className="view-actions">
        <button ref={runButton} type="button" className="btn btn-primary btn-large run-button" disabled={isProcessing} onClick={start} data-testid="run-button">
          {isProcessing ? (
            <>
              <span className="spinner spinner-small" aria-hidden="true" />
              Обработка...
            </>
          ) : (
            <>
              <PlayIcon size={16} />
              Запустить PPK обработку
            </>
          )}
        </button>
      </div>
    </section>
  );
}
