// How far PPK moved each photo from the position the drone itself recorded in the camera-event file.
import { useMemo, useRef, useState } from "react";
import type { CameraPosEntry, MrkMark } from "../types";
import { pair_marks_with_positions, summarize_differences, type MarkDifference } from "./comparison";
import { format_signed } from "./geodesy";
import { useVirtualRows } from "./useVirtualRows";

const PHOTO_ROW_HEIGHT = 30;

function PerPhotoTable({ pairs }: { pairs: MarkDifference[] }) {
  const body = useRef<HTMLTableSectionElement>(null);
  const { first, end } = useVirtualRows(pairs.length, PHOTO_ROW_HEIGHT, body);
  const spacer = (rows: number) =>
    rows > 0 && (
      <tr aria-hidden="true" className="row-spacer">
        <td colSpan={6} style={{ height: rows * PHOTO_ROW_HEIGHT }} />
      </tr>
    );
  return (
    <div className="per-photo-scroll" data-testid="mrk-per-photo">
      <table className="compact-table per-photo-table">
        <thead>
          <tr>
            <th className="num">#</th>
            <th>Файл</th>
            <th className="num">dN</th>
            <th className="num">dE</th>
            <th className="num">dH</th>
            <th className="num">В плане</th>
          </tr>
        </thead>
        <tbody ref={body}>
          {spacer(first)}
          {/* Keyed by place: several photos may share an index. */}
          {pairs.slice(first, end).map((pair, i) => (
            <tr key={first + i} className="per-photo-row">
              <td className="num">{pair.index}</td>
              <td className="file">{pair.filename}</td>
              <td className="num">{format_signed(pair.dn)}</td>
              <td className="num">{format_signed(pair.de)}</td>
              <td className="num">{format_signed(pair.du)}</td>
              <td className="num">{pair.plan.toFixed(3)}</td>
            </tr>
          ))}
          {spacer(pairs.length - end)}
        </tbody>
      </table>
    </div>
  );
}

export function MrkPpkComparison({ marks, positions }: { marks: MrkMark[]; positions: CameraPosEntry[] }) {
  const [open, setOpen] = useState(false);
  const [perPhotoOpen, setPerPhotoOpen] = useState(false);
  const pairs = useMemo(() => pair_marks_with_positions(marks, positions), [marks, positions]);
  const summary = useMemo(
    () => ({
      dn: summarize_differences(pairs.map((p) => p.dn)),
      de: summarize_differences(pairs.map((p) => p.de)),
      du: summarize_differences(pairs.map((p) => p.du)),
      plan: summarize_differences(pairs.map((p) => p.plan)),
    }),
    [pairs],
  );
  if (pairs.length === 0) return null;

  const rows: ReadonlyArray<[string, keyof typeof summary]> = [
    ["dN, север", "dn"],
    ["dE, восток", "de"],
    ["dH, высота", "du"],
    ["В плане", "plan"],
  ];

  return (
    <div className="card mrk-comparison" data-testid="mrk-comparison">
      <button
        type="button"
        className="mrk-comparison-head"
        aria-expanded={open}
        data-testid="mrk-comparison-toggle"
        onClick={() => setOpen(!open)}
      >
        <span className="mrk-comparison-title">
          {open ? "▾" : "▸"} Навигационные центры (MRK) и уточнённые (PPK)
        </span>
        <span className="mrk-comparison-summary mono" data-testid="mrk-comparison-summary">
          в плане: среднее {summary.plan.mean.toFixed(3)} м · макс {summary.plan.largest.toFixed(3)} м
        </span>
      </button>
      {open && (
        <div className="mrk-comparison-body">
          <p className="mrk-comparison-note">
            Разность «уточнённый минус навигационный» по {pairs.length} снимкам, метры. Уточнённый — после PPK и поправки на
            плечо антенна–камера. Высоты эллипсоидальные.
          </p>
          <table className="compact-table summary-table" data-testid="mrk-summary-table">
            <thead>
              <tr>
                <th />
                <th className="num">Среднее</th>
                <th className="num">СКО</th>
                <th className="num">Наибольшее</th>
              </tr>
            </thead>
            <tbody>
              {rows.map(([label, key]) => (
                <tr key={key}>
                  <td>{label}</td>
                  <td className="num">{format_signed(summary[key].mean)}</td>
                  <td className="num">{summary[key].rms.toFixed(3)}</td>
                  <td className="num">{format_signed(summary[key].largest)}</td>
                </tr>
              ))}
            </tbody>
          </table>
          <button type="button" className="text-toggle" data-testid="mrk-per-photo-toggle" onClick={() => setPerPhotoOpen(!perPhotoOpen)}>
            {perPhotoOpen ? "▾ Скрыть по снимкам" : "▸ По каждому снимку"}
          </button>
          {perPhotoOpen && <PerPhotoTable pairs={pairs} />}
        </div>
      )}
    </div>
  );
}
