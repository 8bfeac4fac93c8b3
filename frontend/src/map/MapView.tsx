// The map tab of the results: the camera positions on the offline map, with tooltips, layer
// switches, a legend, the ruler and the notice where no detailed map is installed.
import * as maplibregl from "maplibre-gl";
import type { GeoJSONSource, Map as MapLibreMap, MapMouseEvent, PointLike, VectorTileSource } from "maplibre-gl";
import "maplibre-gl/dist/maplibre-gl.css";
import workerUrl from "maplibre-gl/dist/maplibre-gl-worker.mjs?worker&url";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { format_degrees } from "../results/geodesy";
import type { BaseInfo, CameraPosEntry, MrkMark } from "../types";
import { MAP_LOCALE } from "./mapLocale";
import { is_detail_covered, type MapsState } from "./mapsModel";
import { BASE_COLOURS, build_map_style, is_browser_mock, make_base_icon, OVERLAY_LAYERS, OVERLAY_SOURCES, tile_url } from "./mapStyle";
import { OfflineMapsDialog } from "./OfflineMapsDialog";
import { bare_map_point, ruler_features, type RulerVertex } from "./ruler";
import { RulerPanel } from "./RulerPanel";
import {
  base_spots,
  bases_collection,
  marks_by_index,
  MRK_COLOUR,
  mrk_spot,
  ppk_spot,
  QUALITY_COLOURS,
  TOOLTIP_WIDTH,
  tooltip_position,
  TRACK_COLOUR,
  type MapSpot,
} from "./spots";
import { build_run_overlays, HIDDEN_STATE, POSITION_SOURCES, initial_visibility, quality_shown, shown_key, visibility_changes, type RunOverlays, type ShownKey, type VisibilityChange } from "./overlays";
import type { QualityFilter } from "../results/positions";
import { useMapsModel } from "./useMapsModel";
import "./map.css";

maplibregl.setWorkerUrl(workerUrl);

const NOTICE_MIN_ZOOM = 9;
const SPOT_LAYERS = ["bases", "ppk", "mrk"] as const;

interface Switches {
  ppk: boolean;
  mrk: boolean;
  shifts: boolean;
  track: boolean;
}

/** What the map knows to describe a feature under the pointer. */
interface SpotContext {
  /** Every position of the run; those of qualities the shown key leaves out are drawn transparent. */
  positions: readonly CameraPosEntry[];
  shown: ShownKey;
  marks: ReadonlyMap<number, MrkMark>;
  bases: readonly MapSpot[];
}

/** The spot of the topmost base, position or recorded position within 6 px of the point, if any. */
export function spot_at_point(map: MapLibreMap, x: number, y: number, context: SpotContext): MapSpot | null {
  const layers = SPOT_LAYERS.filter((id) => map.getLayer(id) && map.getLayoutProperty(id, "visibility") !== "none");
  if (layers.length === 0) return null;
  const box: [PointLike, PointLike] = [
    [x - 6, y - 6],
    [x + 6, y + 6],
  ];
  // Positions the filter hides are still in the layers, fully transparent: they are passed over.
  const feature = map
    .queryRenderedFeatures(box, { layers: [...layers] })
    .find((f) => f.layer.id === "bases" || quality_shown(context.shown, String(f.properties?.q)));
  if (!feature) return null;
  const i = Number(feature.properties?.i);
  switch (feature.layer.id) {
    case "bases":
      return context.bases[i] ?? null;
    case "ppk": {
      const position = context.positions.find((p) => p.index === i && quality_shown(context.shown, p.fix_quality));
      return position ? ppk_spot(position, context.marks.get(i)) : null;
    }
    case "mrk": {
      const mark = context.marks.get(i);
      return mark ? mrk_spot(mark) : null;
    }
    default:
      return null;
  }
}

function LayerChip({ label, on, swatch, onToggle, testId }: { label: string; on: boolean; swatch: React.ReactNode; onToggle: () => void; testId: string }) {
  return (
    <button type="button" className={`layer-chip${on ? " layer-chip-on" : ""}`} aria-pressed={on} onClick={onToggle} data-testid={testId}>
      {swatch}
      {label}
    </button>
  );
}

function Tooltip({ spot, left, top }: { spot: MapSpot; left: number; top: number }) {
  return (
    <div className="map-tooltip" style={{ left, top, maxWidth: TOOLTIP_WIDTH }} data-testid="map-tooltip">
      <div className="map-tooltip-title">{spot.title}</div>
      <div>
        B {format_degrees(spot.latitude)} · L {format_degrees(spot.longitude)}
      </div>
      <div>H {spot.height.toFixed(3)} м (эллипсоид WGS 84)</div>
      {spot.extra?.map((line) => (
        <div key={line} className="map-tooltip-extra">
          {line}
        </div>
      ))}
    </div>
  );
}

/** Sets feature states on the position overlays; MapLibre redraws with them on its next frame. */
function apply_visibility(map: MapLibreMap, changes: readonly VisibilityChange[]): void {
  for (const { source, id, hidden } of changes) map.setFeatureState({ source, id }, { [HIDDEN_STATE]: hidden });
}

function fit_to(map: MapLibreMap, overlays: RunOverlays, key: ShownKey): void {
  const bounds = overlays.bounds.get(key);
  if (bounds) map.fitBounds(bounds, { padding: 40, maxZoom: 19, animate: false });
}

/**
 * The map of a run: `positions` are all positions of the run in the table's order, `filter` the
 * table's quality filter, which decides which of them the map shows.
 */
export function MapView({
  positions,
  filter,
  marks,
  base,
}: {
  positions: readonly CameraPosEntry[];
  filter: QualityFilter;
  marks: readonly MrkMark[] | null;
  base: BaseInfo;
}) {
  const container = useRef<HTMLDivElement>(null);
  const mapRef = useRef<MapLibreMap | null>(null);
  const [ready, setReady] = useState(false);
  const hasMarks = marks !== null;
  const [switches, setSwitches] = useState<Switches>({ ppk: true, mrk: hasMarks, shifts: hasMarks, track: true });
  const [hover, setHover] = useState<{ x: number; y: number; spot: MapSpot } | null>(null);
  const [rulerOn, setRulerOn] = useState(false);
  const [vertices, setVertices] = useState<RulerVertex[]>([]);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [noticeShown, setNoticeShown] = useState(false);
  const maps = useMapsModel();
  const mapsState = maps.state;

  const bases = useMemo(() => base_spots(base), [base]);
  const marksByIndex = useMemo(() => marks_by_index(marks), [marks]);

  // The overlays of the run as MapLibre has them, the key of what they show and the filter that chose it.
  const applied = useRef<{ overlays: RunOverlays; shown: ShownKey; filter: QualityFilter } | null>(null);
  const filterRef = useRef(filter);
  filterRef.current = filter;

  // The map's own handlers are registered once; they read what changes through these refs.
  const context = useRef<SpotContext>({ positions, shown: "all", marks: marksByIndex, bases });
  context.current = { positions, shown: applied.current?.shown ?? "all", marks: marksByIndex, bases };
  const rulerOnRef = useRef(rulerOn);
  rulerOnRef.current = rulerOn;
  const mapsStateRef = useRef<MapsState | null>(mapsState);
  mapsStateRef.current = mapsState;

  const updateNotice = useCallback(() => {
    const map = mapRef.current;
    if (!map) return;
    const centre = map.getCenter();
    setNoticeShown(map.getZoom() >= NOTICE_MIN_ZOOM && !is_detail_covered(mapsStateRef.current, centre.lng, centre.lat));
  }, []);

  useEffect(() => {
    if (!container.current) return;
    const map = new maplibregl.Map({
      container: container.current,
      style: build_map_style(),
      center: [37.6, 55.75],
      zoom: 4,
      maxZoom: 21,
      attributionControl: { compact: false },
      dragRotate: false,
      pitchWithRotate: false,
      locale: MAP_LOCALE,
    });
    map.touchZoomRotate.disableRotation();
    map.addControl(new maplibregl.NavigationControl({ showCompass: false }), "top-right");
    map.addControl(new maplibregl.ScaleControl({ unit: "metric" }), "bottom-right");
    mapRef.current = map;
    // The development page and the end-to-end tests reach the map through this handle.
    const published = is_browser_mock() || window.__kestrivonAutomation === true;
    if (published) globalThis.__map = map;

    map.on("load", () => {
      for (const name of OVERLAY_SOURCES) map.addSource(name, { type: "geojson", data: { type: "FeatureCollection", features: [] } });
      for (const layer of OVERLAY_LAYERS) map.addLayer(layer);
      for (const kind of ["base_rinex", "base_manual"] as const) map.addImage(kind, make_base_icon(BASE_COLOURS[kind]), { pixelRatio: 2 });
      setReady(true);
      updateNotice();
    });
    map.on("moveend", updateNotice);
    map.on("mousemove", (event: MapMouseEvent) => {
      const spot = spot_at_point(map, event.point.x, event.point.y, context.current);
      map.getCanvas().style.cursor = rulerOnRef.current ? "crosshair" : spot ? "pointer" : "";
      setHover(!rulerOnRef.current && spot ? { x: event.point.x, y: event.point.y, spot } : null);
    });
    map.on("mouseout", () => setHover(null));
    map.on("click", (event: MapMouseEvent) => {
      if (!rulerOnRef.current) return;
      const spot = spot_at_point(map, event.point.x, event.point.y, context.current);
      setVertices((current) => [...current, spot ?? bare_map_point(event.lngLat.lng, event.lngLat.lat)]);
    });
    return () => {
      mapRef.current = null;
      if (published && globalThis.__map === map) globalThis.__map = undefined;
      map.remove();
    };
  }, [updateNotice]);

  // The run's overlays go to the map once; they show what the filter lets through, and the view fits them.
  useEffect(() => {
    const map = mapRef.current;
    if (!ready || !map) return;
    const overlays = build_run_overlays(positions, marks);
    const filter = filterRef.current;
    const shown = shown_key(overlays, filter);
    for (const name of POSITION_SOURCES) {
      map.removeFeatureState({ source: name });
      (map.getSource(name) as GeoJSONSource).setData(overlays.data[name]);
    }
    apply_visibility(map, initial_visibility(overlays, shown));
    applied.current = { overlays, shown, filter };
    context.current.shown = shown;
    fit_to(map, overlays, shown);
  }, [ready, positions, marks]);

  // Every filter change refits the view to what is shown, also when it shows the same positions (the
  // user may have moved the map since); only features whose visibility differs get a new state. An
  // empty result leaves the view where it was.
  useEffect(() => {
    const map = mapRef.current;
    const current = applied.current;
    if (!ready || !map || !current || filter === current.filter) return;
    const shown = shown_key(current.overlays, filter);
    apply_visibility(map, visibility_changes(current.overlays, current.shown, shown));
    current.shown = shown;
    current.filter = filter;
    context.current.shown = shown;
    fit_to(map, current.overlays, shown);
  }, [ready, filter]);

  useEffect(() => {
    const map = mapRef.current;
    if (!ready || !map) return;
    (map.getSource("bases") as GeoJSONSource).setData(bases_collection(bases));
  }, [ready, bases]);

  useEffect(() => {
    const map = mapRef.current;
    if (!ready || !map) return;
    const visible: Record<string, boolean> = {
      ppk: switches.ppk,
      mrk: switches.mrk && hasMarks,
      shifts: switches.shifts && hasMarks,
      track: switches.track,
    };
    for (const [id, on] of Object.entries(visible)) map.setLayoutProperty(id, "visibility", on ? "visible" : "none");
  }, [ready, switches, hasMarks]);

  useEffect(() => {
    const map = mapRef.current;
    if (!ready || !map) return;
    (map.getSource("ruler") as GeoJSONSource).setData(ruler_features(vertices));
  }, [ready, vertices]);

  // A changed maps state may install or remove regions: ask for the detail tiles anew.
  useEffect(() => {
    const map = mapRef.current;
    if (!ready || !map) return;
    (map.getSource("detail") as VectorTileSource | undefined)?.setTiles([tile_url("detail")]);
    updateNotice();
  }, [ready, mapsState, updateNotice]);

  useEffect(() => {
    const map = mapRef.current;
    if (map) map.getCanvas().style.cursor = rulerOn ? "crosshair" : "";
    if (rulerOn) setHover(null);
  }, [rulerOn]);

  useEffect(() => {
    if (!rulerOn) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        setRulerOn(false);
        setVertices([]);
      } else if (event.key === "Backspace") {
        const target = event.target as HTMLElement | null;
        if (target && (target.isContentEditable || target.tagName === "INPUT" || target.tagName === "TEXTAREA")) return;
        event.preventDefault();
        setVertices((current) => current.slice(0, -1));
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [rulerOn]);

  const toggle = (key: keyof Switches) => setSwitches((current) => ({ ...current, [key]: !current[key] }));
  const toggleRuler = () => {
    setRulerOn((on) => !on);
    setVertices([]);
  };
  const tip = hover ? tooltip_position(hover.x, hover.y, container.current?.clientWidth ?? null) : null;

  return (
    <div className="map-view" data-testid="map-view">
      <div className="map-controls">
        <LayerChip
          label="Уточнённые центры (PPK)"
          on={switches.ppk}
          swatch={<span className="swatch-dot" style={{ background: QUALITY_COLOURS.Fix }} />}
          onToggle={() => toggle("ppk")}
          testId="chip-ppk"
        />
        {hasMarks && (
          <>
            <LayerChip
              label="Навигационные (MRK)"
              on={switches.mrk}
              swatch={<span className="swatch-ring" style={{ borderColor: MRK_COLOUR }} />}
              onToggle={() => toggle("mrk")}
              testId="chip-mrk"
            />
            <LayerChip
              label="Смещения"
              on={switches.shifts}
              swatch={<span className="swatch-bar" style={{ background: MRK_COLOUR }} />}
              onToggle={() => toggle("shifts")}
              testId="chip-shifts"
            />
          </>
        )}
        <LayerChip
          label="Маршрут"
          on={switches.track}
          swatch={<span className="swatch-bar" style={{ background: TRACK_COLOUR }} />}
          onToggle={() => toggle("track")}
          testId="chip-track"
        />
        <span className="map-controls-right">
          <button type="button" className={`btn btn-small${rulerOn ? " btn-primary" : ""}`} aria-pressed={rulerOn} onClick={toggleRuler} data-testid="ruler-button">
            Линейка
          </button>
          <button type="button" className="btn btn-small" onClick={() => setDialogOpen(true)} data-testid="offline-maps-button">
            Офлайн-карты
          </button>
        </span>
      </div>

      <div className="map-frame">
        <div ref={container} className="map-container" data-testid="map-container" />
        {noticeShown && (
          <div className="coverage-notice" data-testid="coverage-notice">
            Подробной карты этого района нет.
            <button type="button" className="btn btn-small btn-primary" onClick={() => setDialogOpen(true)}>
              Скачать…
            </button>
          </div>
        )}
        <div className="map-legend" data-testid="map-legend">
          {(["Fix", "Float", "Single"] as const).map((q) => (
            <span key={q} className="legend-item">
              <span className="swatch-dot" style={{ background: QUALITY_COLOURS[q] }} />
              {q}
            </span>
          ))}
          {hasMarks && (
            <span className="legend-item">
              <span className="swatch-ring" style={{ borderColor: MRK_COLOUR }} />
              MRK
            </span>
          )}
          {bases.map((spot) => (
            <span key={spot.kind} className="legend-item">
              <span style={{ color: BASE_COLOURS[spot.kind as "base_rinex" | "base_manual"] }}>▲</span>
              {spot.kind === "base_manual" ? "база (ввод)" : "база (RINEX)"}
            </span>
          ))}
        </div>
        {hover && tip && <Tooltip spot={hover.spot} left={tip.left} top={tip.top} />}
      </div>

      {rulerOn ? (
        <RulerPanel vertices={vertices} onRemoveLast={() => setVertices((current) => current.slice(0, -1))} onClear={() => setVertices([])} />
      ) : (
        <p className="map-hint">
          Наведите курсор на снимок или базу — появятся координаты. Линейка меряет расстояние по эллипсоиду; щелчок по снимку или базе берёт их
          точные координаты и высоту.
        </p>
      )}

      {dialogOpen && <OfflineMapsDialog onClose={() => setDialogOpen(false)} />}
    </div>
  );
}
