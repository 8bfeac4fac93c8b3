// Where the base station stood and how its position was settled; a hand-entered base is checked
// against the position in its file's header.
import type { BaseInfo } from "../types";
import { base_difference, base_points, type BasePoints } from "./baseComparison";
import { format_degrees, format_signed } from "./geodesy";
import { source_label } from "./positions";

const HEADER_COLOUR = "#0C425A";
const MANUAL_COLOUR = "#DC2626";

function Triangle({ colour }: { colour: string }) {
  return (
    <span className="base-marker" style={{ color: colour }} aria-hidden="true">
      ▲
    </span>
  );
}

export function BaseComparison({ points }: { points: BasePoints }) {
  const d = base_difference(points);
  const row = (point: BasePoints["header"]) => (
    <>
      <td className="num">{format_degrees(point.latitude)}</td>
      <td className="num">{format_degrees(point.longitude)}</td>
      <td className="num">{point.height.toFixed(3)} м</td>
    </>
  );
  return (
    <div className="base-comparison" data-testid="base-comparison" data-warning={d.warning}>
      <div className="caps-label">Две базы на карте</div>
      <table className="compact-table base-table">
        <thead>
          <tr>
            <th>Источник</th>
            <th className="num">B</th>
            <th className="num">L</th>
            <th className="num">H</th>
          </tr>
        </thead>
        <tbody>
          <tr>
            <td>
              <Triangle colour={HEADER_COLOUR} /> Заголовок RINEX
            </td>
            {row(points.header)}
          </tr>
          <tr>
            <td>
              <Triangle colour={MANUAL_COLOUR} /> Введена вручную <span className="in-use-tag">в расчёте</span>
            </td>
            {row(points.manual)}
          </tr>
        </tbody>
      </table>
      <p className={`base-difference mono${d.warning ? " base-difference-warning" : ""}`} data-testid="base-difference">
        Ручная относительно заголовка: dN {format_signed(d.dn)} · dE {format_signed(d.de)} · dH {format_signed(d.du)} м · в
        плане {d.plan.toFixed(3)} м · в пространстве {d.space.toFixed(3)} м
      </p>
      {d.warning && (
        <p className="base-warning" data-testid="base-warning">
          Расхождение больше, чем бывает у одиночного решения в заголовке. Проверьте введённые координаты: систему,
          эллипсоидальную ли высоту, ту ли станцию.
        </p>
      )}
    </div>
  );
}

export function BaseStationCard({ base }: { base: BaseInfo }) {
  const { latitude, longitude, height } = base;
  const points = base_points(base);
  return (
    <div className="card base-card" data-testid="base-card">
      <div className="base-card-head">
        <span className="caps-label">Базовая станция</span>
        <span className="base-card-motto">Сдвиг базы уводит все снимки одинаково</span>
      </div>
      <div className="base-card-columns">
        <div>
          <div className="base-card-label">Координаты</div>
          <div className="base-card-value" data-testid="base-position">
            {latitude !== null && longitude !== null ? (
              <span className="mono">
                {latitude.toFixed(8)}°, {longitude.toFixed(8)}°{height !== null && ` · ${height.toFixed(3)} м над эллипсоидом`}
              </span>
            ) : (
              "Считаны программой из наблюдений базы"
            )}
          </div>
          <div className="base-card-source" data-testid="base-position-source">
            {source_label(base.position_source)}
          </div>
        </div>
        <div>
          <div className="base-card-label">Высота антенны над маркой</div>
          {base.antenna_height > 0 ? (
            <>
              <div className="base-card-value mono" data-testid="base-antenna">
                {base.antenna_height.toFixed(4)} м
              </div>
              <div className="base-card-source">{source_label(base.antenna_source)}</div>
            </>
          ) : (
            <>
              <div className="base-card-value" data-testid="base-antenna">
                не учитывалась
              </div>
              <div className="base-card-source">координата отнесена к фазовому центру антенны</div>
            </>
          )}
        </div>
      </div>
      {points && <BaseComparison points={points} />}
      {base.position_source === "averaged" && (
        <p className="base-averaged-note" data-testid="base-averaged-note">
          В заголовке базы координаты не оказалось, поэтому она усреднена из одиночных решений — это точность в метры, и на
          столько же смещена вся съёмка. Впишите уравненные координаты базы в настройках обработки.
        </p>
      )}
    </div>
  );
}
