// Entry of the base station's own coordinates, in decimal degrees, degrees-minutes-seconds or ECEF.
// The form reports its value (a BaseStation, or null while it is off or incomplete) whenever it changes.
import { useEffect, useRef, useState } from "react";
import type { BaseStation } from "../types";
import {
  base_station_value,
  echo_line,
  initialBaseForm,
  type BaseFormState,
  type DmsTexts,
  type Hemisphere,
  type InputFormat,
} from "./baseStation";

const FORMATS: ReadonlyArray<{ value: InputFormat; label: string }> = [
  { value: "deg", label: "Широта и долгота в градусах (WGS-84)" },
  { value: "dms", label: "Градусы, минуты, секунды (WGS-84)" },
  { value: "ecef", label: "X, Y, Z геоцентрические (метры)" },
];

function TextField({
  label,
  placeholder,
  value,
  disabled,
  testId,
  onChange,
}: {
  label: string;
  placeholder: string;
  value: string;
  disabled: boolean;
  testId: string;
  onChange: (text: string) => void;
}) {
  return (
    <label className="field">
      <span className="field-label">{label}</span>
      <input
        className="input"
        type="text"
        inputMode="decimal"
        spellCheck={false}
        autoComplete="off"
        placeholder={placeholder}
        value={value}
        disabled={disabled}
        data-testid={testId}
        onChange={(event) => onChange(event.target.value)}
      />
    </label>
  );
}

function DmsRow({
  label,
  placeholders,
  hemispheres,
  value,
  disabled,
  testId,
  onChange,
}: {
  label: string;
  placeholders: [string, string, string];
  hemispheres: [string, string];
  value: DmsTexts;
  disabled: boolean;
  testId: string;
  onChange: (value: DmsTexts) => void;
}) {
  const part = (key: "degrees" | "minutes" | "seconds", index: number, unit: string, name: string) => (
    <>
      <input
        className={`input dms-${key}`}
        type="text"
        inputMode="decimal"
        spellCheck={false}
        autoComplete="off"
        aria-label={`${label}: ${name}`}
        placeholder={placeholders[index]}
        value={value[key]}
        disabled={disabled}
        data-testid={`${testId}-${key}`}
        onChange={(event) => onChange({ ...value, [key]: event.target.value })}
      />
      <span className="dms-unit">{unit}</span>
    </>
  );
  return (
    <div className="field">
      <span className="field-label">{label}</span>
      <div className="dms-row">
        {part("degrees", 0, "°", "градусы")}
        {part("minutes", 1, "′", "минуты")}
        {part("seconds", 2, "″", "секунды")}
        <select
          className="select dms-hemisphere"
          aria-label={`${label}: полушарие`}
          value={value.sign}
          disabled={disabled}
          data-testid={`${testId}-sign`}
          onChange={(event) => onChange({ ...value, sign: Number(event.target.value) as Hemisphere })}
        >
          <option value={1}>{hemispheres[0]}</option>
          <option value={-1}>{hemispheres[1]}</option>
        </select>
      </div>
    </div>
  );
}

export function BaseStationForm({
  disabled,
  onChange,
}: {
  disabled: boolean;
  onChange: (value: BaseStation | null) => void;
}) {
  const [form, setForm] = useState<BaseFormState>(initialBaseForm);
  const set = (change: Partial<BaseFormState>) => setForm((current) => ({ ...current, ...change }));

  const value = base_station_value(form);
  const valueText = JSON.stringify(value);
  const reported = useRef("null");
  useEffect(() => {
    if (valueText === reported.current) return;
    reported.current = valueText;
    onChange(JSON.parse(valueText) as BaseStation | null);
  }, [valueText, onChange]);

  const echo = echo_line(form, value);
  const geodetic = form.format !== "ecef";

  return (
    <div className="card base-form" data-testid="base-form">
      <label className="base-form-head">
        <input
          type="checkbox"
          className="checkbox"
          checked={form.enabled}
          disabled={disabled}
          data-testid="base-form-toggle"
          onChange={(event) => set({ enabled: event.target.checked })}
        />
        <span>
          <span className="card-title">Координаты базовой станции вручную</span>
          <span className="card-hint base-form-note">
            Без галочки координаты берутся из заголовка RINEX базы. Там обычно лежит одиночное решение с точностью в
            метры — на столько же сместится и вся съёмка.
          </span>
        </span>
      </label>

      {form.enabled && (
        <div className="base-form-body">
          <div className="field">
            <span className="caps-label">ФОРМАТ ВВОДА</span>
            <div className="format-options" role="radiogroup" aria-label="Формат ввода">
              {FORMATS.map((option) => (
                <label key={option.value} className={`format-option${form.format === option.value ? " format-option-selected" : ""}`}>
                  <input
                    type="radio"
                    name="base-format"
                    value={option.value}
                    checked={form.format === option.value}
                    disabled={disabled}
                    data-testid={`base-format-${option.value}`}
                    onChange={() => set({ format: option.value })}
                  />
                  {option.label}
                </label>
              ))}
            </div>
          </div>

          {form.format === "deg" && (
            <div className="field-grid">
              <TextField label="ШИРОТА, °" placeholder="55.75123456" value={form.latDeg} disabled={disabled} testId="base-lat" onChange={(latDeg) => set({ latDeg })} />
              <TextField label="ДОЛГОТА, °" placeholder="37.62345678" value={form.lonDeg} disabled={disabled} testId="base-lon" onChange={(lonDeg) => set({ lonDeg })} />
              <TextField label="ВЫСОТА НАД ЭЛЛИПСОИДОМ, М" placeholder="180.345" value={form.height} disabled={disabled} testId="base-height" onChange={(height) => set({ height })} />
            </div>
          )}

          {form.format === "dms" && (
            <div className="dms-fields">
              <DmsRow
                label="ШИРОТА"
                placeholders={["55", "45", "20.97"]}
                hemispheres={["с.ш.", "ю.ш."]}
                value={form.latDms}
                disabled={disabled}
                testId="base-lat-dms"
                onChange={(latDms) => set({ latDms })}
              />
              <DmsRow
                label="ДОЛГОТА"
                placeholders={["37", "37", "02.28"]}
                hemispheres={["в.д.", "з.д."]}
                value={form.lonDms}
                disabled={disabled}
                testId="base-lon-dms"
                onChange={(lonDms) => set({ lonDms })}
              />
              <div className="field-grid">
                <TextField label="ВЫСОТА НАД ЭЛЛИПСОИДОМ, М" placeholder="180.345" value={form.height} disabled={disabled} testId="base-height" onChange={(height) => set({ height })} />
              </div>
            </div>
          )}

          {form.format === "ecef" && (
            <div className="field-grid">
              <TextField label="X, М" placeholder="2845123.456" value={form.x} disabled={disabled} testId="base-x" onChange={(x) => set({ x })} />
              <TextField label="Y, М" placeholder="2164567.890" value={form.y} disabled={disabled} testId="base-y" onChange={(y) => set({ y })} />
              <TextField label="Z, М" placeholder="5268901.234" value={form.z} disabled={disabled} testId="base-z" onChange={(z) => set({ z })} />
            </div>
          )}

          <div className="field-grid">
            <TextField
              label="ВЫСОТА АНТЕННЫ НАД МАРКОЙ, М"
              placeholder="0"
              value={form.antennaHeight}
              disabled={disabled}
              testId="base-antenna-height"
              onChange={(antennaHeight) => set({ antennaHeight })}
            />
            <p className="field-note antenna-note">
              Оставьте пустым, если координата уже задана до фазового центра антенны. Если она относится к марке на земле —
              впишите измеренную высоту антенны над ней.
            </p>
          </div>

          <div className="base-form-notes">
            {echo !== null && (
              <p className="base-echo mono" data-testid="base-echo">
                {echo}
              </p>
            )}
            {value === null && (
              <p className="base-incomplete" data-testid="base-incomplete">
                Заполните все поля — иначе координаты базы будут взяты из RINEX.
              </p>
            )}
            {geodetic && (
              <p>
                Высота должна быть <strong>эллипсоидальной</strong>, а не над уровнем моря: в России они расходятся на 10–25
                метров, и программа отличить их не может.
              </p>
            )}
            <p>
              Ошибка в координате базы сдвигает все снимки одинаково и на качестве решения никак не сказывается: решение
              останется Fix, а вся съёмка будет стоять не на месте. Проверить её после счёта нечем — сверяйте до запуска.
            </p>
          </div>
        </div>
      )}
    </div>
  );
}
