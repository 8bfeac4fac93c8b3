// The first screen: the four inputs of a flight, chosen through the system's file dialogs, and the
// preview of the camera-event file.
import { useRef, useState } from "react";
import { invoke } from "../bridge";
import { fileName, openFileDialog, type OpenDialogOptions } from "../dialogs";
import { BaseStationIcon, CameraIcon, CheckCircleIcon, CloseIcon, DroneIcon, SatelliteIcon, UploadIcon } from "../shell/icons";
import { ViewHeading } from "../shell/ViewHeading";
import { useAppActions, useAppStore } from "../store/AppStore";
import type { MrkInfo } from "../types";
import { type FileCheck, FilePickCard, INPUTS_LOCKED, SingleFileCard } from "./FilePickCard";
import {
  add_navigation_files,
  BASE_DIALOG,
  inputs_complete,
  MRK_DIALOG,
  mrk_summary,
  NAVIGATION_DIALOG,
  ROVER_DIALOG,
} from "./inputs";
import "./import.css";

// A dialog that could not open is treated like a cancelled one: nothing changes.
async function ask(options: OpenDialogOptions): Promise<string | string[] | null> {
  try {
    return await openFileDialog(options);
  } catch {
    return null;
  }
}

export function ImportPanel() {
  const files = useAppStore((state) => state.files);
  const mrkResult = useAppStore((state) => state.mrkResult);
  // "Назад" stays usable during a run; the run's results must still belong to the inputs shown.
  const locked = useAppStore((state) => state.isProcessing);
  const store = useAppActions();
  // A dialog that answers after a run has started changes nothing either.
  const runStarted = () => store.getState().isProcessing;
  // The camera-event file being read now, if any (the latest choice; an earlier one may still answer).
  const [mrkChecking, setMrkChecking] = useState<string | null>(null);
  const latestMrk = useRef<string | null>(null);

  const pickSingle = async (key: "roverObs" | "baseObs" | "mrkFile", options: OpenDialogOptions) => {
    const answer = await ask(options);
    if (typeof answer !== "string" || runStarted()) return;
    store.setFile(key, answer);
    if (key !== "mrkFile") return;
    latestMrk.current = answer;
    setMrkChecking(answer);
    try {
      store.setMrkResult(await invoke<MrkInfo>("parse_mrk", { path: answer }));
      store.setError(null);
    } catch (error) {
      store.setError(String(error));
      store.setMrkResult(null);
    } finally {
      if (latestMrk.current === answer) setMrkChecking(null);
    }
  };
  // A chosen camera-event file without a preview is one that could not be read.
  const mrkCheck: FileCheck = mrkChecking !== null ? "checking" : mrkResult !== null ? "chosen" : "failed";

  const pickNavigation = async () => {
    const answer = await ask(NAVIGATION_DIALOG);
    if (!Array.isArray(answer) || runStarted()) return;
    // The list may have changed while the dialog was open: add to the current one.
    store.setFile("navFiles", add_navigation_files(store.getState().files.navFiles, answer));
  };

  const removeNavigation = (path: string) =>
    store.setFile(
      "navFiles",
      store.getState().files.navFiles.filter((listed) => listed !== path),
    );

  const navCount = files.navFiles.length;

  return (
    <section className="import-panel" data-testid="import-panel">
      <ViewHeading icon={<UploadIcon size={22} />} title="Импорт данных полёта" subtitle="Загрузите файлы для PPK обработки" />

      {locked && (
        <div className="inputs-locked" role="note" data-testid="inputs-locked">
          {INPUTS_LOCKED}
        </div>
      )}

      <div className="file-cards">
        <SingleFileCard
          testId="file-card-rover"
          label="Ровер (OBS)"
          hint="RINEX-файл наблюдений дрона"
          path={files.roverObs}
          icon={<DroneIcon size={22} />}
          locked={locked}
          onPick={() => pickSingle("roverObs", ROVER_DIALOG)}
        />
        <SingleFileCard
          testId="file-card-base"
          label="База (OBS)"
          hint="RINEX-файл наблюдений базовой станции"
          path={files.baseObs}
          icon={<BaseStationIcon size={22} />}
          locked={locked}
          onPick={() => pickSingle("baseObs", BASE_DIALOG)}
        />

        <FilePickCard
          testId="file-card-nav"
          label="Навигация (NAV)"
          marker={
            <span className="count-badge" data-testid="nav-count">
              {navCount}
            </span>
          }
          line={navCount > 0 ? "Можно добавлять файлы из разных папок" : "Файлы эфемерид спутников"}
          lineIsPath={false}
          loaded={navCount > 0}
          icon={<SatelliteIcon size={22} />}
          buttonLabel={navCount > 0 ? "Добавить ещё" : "Выбрать"}
          locked={locked}
          onPick={pickNavigation}
        >
          {navCount > 0 && (
            <ul className="nav-list">
              {files.navFiles.map((path) => (
                <li key={path} className="nav-file" data-testid="nav-file" title={path}>
                  <span className="nav-file-name mono">{fileName(path)}</span>
                  <button
                    type="button"
                    className="remove-button"
                    title="Убрать файл"
                    disabled={locked}
                    onClick={() => removeNavigation(path)}
                  >
                    <CloseIcon size={12} />
                    Убрать
                  </button>
                </li>
              ))}
            </ul>
          )}
        </FilePickCard>

        <SingleFileCard
          testId="file-card-mrk"
          label="MRK (Timestamp)"
          hint="Файл меток камеры DJI"
          path={files.mrkFile}
          check={mrkCheck}
          icon={<CameraIcon size={22} />}
          locked={locked}
          onPick={() => pickSingle("mrkFile", MRK_DIALOG)}
        />
      </div>

      {mrkResult && (
        <div className="mrk-preview" data-testid="mrk-preview">
          <span className="mrk-preview-icon">
            <CheckCircleIcon size={22} />
          </span>
          <div>
            <div className="mrk-preview-count">{mrkResult.count} меток камеры</div>
            <div className="mrk-preview-model">{mrk_summary(mrkResult.model, mrkResult.camera, mrkResult.firmware)}</div>
          </div>
        </div>
      )}

      <div className="view-actions">
        <button
          type="button"
          className="btn btn-primary btn-large"
          disabled={!inputs_complete(files)}
          onClick={() => store.setView("processing")}
          data-testid="continue-button"
        >
          Далее: Настройки обработки →
        </button>
      </div>
    </section>
  );
}
