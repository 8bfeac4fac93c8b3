// The camera positions as a table with sortable headers. Only the rows near the visible part are
// drawn; the rest are stood in for by two spacers of the same height.
import { useRef } from "react";
import type { CameraPosEntry } from "../types";
import { fixed, quality_tone, type SortKey, type SortOrder } from "./positions";
import { useVirtualRows } from "./useVirtualRows";

/** Fixed height of a row (px), which the style sheet keeps. */
export const POSITION_ROW_HEIGHT = 34;

const COLUMNS: ReadonlyArray<{ title: string; key?: SortKey; className: string }> = [
  { title: "#", key: "index", className: "col-index" },
  { title: "Файл", className: "col-file" },
  { title: "Широта", className: "col-coord" },
  { title: "Долгота", className: "col-coord" },
  { title: "Высота", key: "height", className: "col-height" },
  { title: "σN", key: "std_n", className: "col-std" },
  { title: "σE", className: "col-std" },
  { title: "σD", className: "col-std" },
  { title: "Качество", key: "fix_quality", className: "col-quality" },
];

function Spacer({ rows }: { rows: number }) {
  if (rows <= 0) return null;
  return (
    <tr aria-hidden="true" className="row-spacer">
      <td colSpan={COLUMNS.length} style={{ height: rows * POSITION_ROW_HEIGHT }} />
    </tr>
  );
}

export function PositionsTable({
  positions,
  order,
  onSort,
}: {
  positions: CameraPosEntry[];
  order: SortOrder;
  onSort: (key: SortKey) => void;
}) {
  const body = useRef<HTMLTableSectionElement>(null);
  const { first, end } = useVirtualRows(positions.length, POSITION_ROW_HEIGHT, body);

  return (
    <table className="positions-table" data-testid="positions-table" data-rows={positions.length}>
      <colgroup>
        {COLUMNS.map((column, i) => (
          <col key={i} className={column.className} />
        ))}
      </colgroup>
      <thead>
        <tr>
          {COLUMNS.map((column) => {
            const sorted = column.key !== undefined && order.key === column.key;
            const numeric = column.className !== "col-file" && column.className !== "col-quality";
            return (
              <th
                key={column.title}
                scope="col"
                className={`${numeric ? "num" : ""}${column.key ? " sortable" : ""}`}
                aria-sort={sorted ? (order.ascending ? "ascending" : "descending") : undefined}
              >
                {column.key ? (
                  <button type="button" className="sort-button" data-testid={`sort-${column.key}`} onClick={() => onSort(column.key!)}>
                    {column.title}
                    {sorted && (order.ascending ? " ↑" : " ↓")}
                  </button>
                ) : (
                  column.title
                )}
              </th>
            );
          })}
        </tr>
      </thead>
      <tbody ref={body}>
        <Spacer rows={first} />
        {/* Keyed by place: a camera-event file may give several photos the same index. */}
        {positions.slice(first, end).map((p, i) => (
          <tr key={first + i} className="position-row" data-testid="position-row" data-index={p.index}>
            <td className="num">{p.index}</td>
            <td className="file" title={p.filename || undefined}>
              {p.filename || "—"}
            </td>
            <td className="num">{fixed(p.latitude, 8)}</td>
            <td className="num">{fixed(p.longitude, 8)}</td>
            <td className="num">{fixed(p.height, 3)}</td>
            <td className="num">{fixed(p.std_n, 4)}</td>
            <td className="num">{fixed(p.std_e, 4)}</td>
            <td className="num">{fixed(p.std_d, 4)}</td>
            <td>
              <span className={`badge badge-${quality_tone(p.fix_quality)}`}>{p.fix_quality}</span>
            </td>
          </tr>
        ))}
        <Spacer rows={positions.length - end} />
      </tbody>
    </table>
  );
}
