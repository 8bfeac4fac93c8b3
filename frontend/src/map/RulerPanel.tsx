// The ruler's segment list under the map.
import { format_signed } from "../results/geodesy";
import { format_distance, ruler_segments, type RulerVertex } from "./ruler";

export function RulerPanel({ vertices, onRemoveLast, onClear }: { vertices: readonly RulerVertex[]; onRemoveLast: () => void; onClear: () => void }) {
  const segments = ruler_segments(vertices);
  const total = segments.reduce((sum, s) => sum + s.plan, 0);
  return (
    <div className="ruler-panel" data-testid="ruler-panel">
      <div className="ruler-head">
        <span>
          <strong>Линейка</strong> — щёлкайте по карте. Backspace убирает последнюю точку, Esc выключает.
        </span>
        <span className="ruler-buttons">
          <button type="button" className="btn btn-small" disabled={vertices.length === 0} onClick={onRemoveLast} data-testid="ruler-remove-last">
            Убрать точку
          </button>
          <button type="button" className="btn btn-small" disabled={vertices.length === 0} onClick={onClear} data-testid="ruler-clear">
            Сбросить
          </button>
        </span>
      </div>
      {segments.length === 0 ? (
        <p className="ruler-empty">Поставьте хотя бы две точки.</p>
      ) : (
        <table className="compact-table ruler-table" data-testid="ruler-table">
          <thead>
            <tr>
              <th>Отрезок</th>
              <th className="num">В плане</th>
              <th className="num">Превышение</th>
              <th className="num">Наклонное</th>
            </tr>
          </thead>
          <tbody>
            {segments.map((s, i) => (
              <tr key={i}>
                <td>
                  {s.from} → {s.to}
                </td>
                <td className="num">{format_distance(s.plan)}</td>
                <td className="num">{s.rise === null ? "—" : `${format_signed(s.rise)} м`}</td>
                <td className="num">{s.slope === null ? "—" : format_distance(s.slope)}</td>
              </tr>
            ))}
            {segments.length > 1 && (
              <tr className="ruler-total">
                <td>Всего</td>
                <td className="num">{format_distance(total)}</td>
                <td />
                <td />
              </tr>
            )}
          </tbody>
        </table>
      )}
    </div>
  );
}
