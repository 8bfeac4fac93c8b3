// About the program: version, rights holder and support, and the three legal texts installed with it.
import { useEffect, useState } from "react";
import { invoke } from "../bridge";
import { ENGINE, RIGHTS_HOLDER, SUPPORT_CONTACT } from "../product";
import type { LegalNotices } from "../types";
import { CloseIcon } from "./icons";

type Tab = "about" | "eula" | "rtklib" | "third_party";

const TABS: ReadonlyArray<{ id: Tab; label: string }> = [
  { id: "about", label: "О программе" },
  { id: "eula", label: "Соглашение" },
  { id: "rtklib", label: "RTKLIB" },
  { id: "third_party", label: "Сторонние компоненты" },
];

function LegalText({ text }: { text: string | undefined }) {
  return <pre className="legal-text">{text ?? "Загрузка…"}</pre>;
}

function AboutTab({ version }: { version: string | undefined }) {
  return (
    <>
      <dl className="about-facts">
        <dt>Версия</dt>
        <dd>{version ?? "…"}</dd>
        <dt>Правообладатель</dt>
        <dd>{RIGHTS_HOLDER}</dd>
        <dt>Поддержка</dt>
        <dd>{SUPPORT_CONTACT}</dd>
      </dl>
      <p className="about-summary">
        Пост-обработка спутниковых наблюдений аэрофотосъёмки: расчёт траектории, координат центров фотографирования
        с оценкой точности и выгрузка для фотограмметрической обработки.
      </p>
      <div className="about-engine">
        <strong>Спутниковые вычисления</strong>
        <p>
          Выполняются библиотекой {ENGINE} (собрана из исходного кода пакета Debian), распространяемой на условиях
          лицензии BSD с двумя пунктами.
        </p>
        <div className="about-copyright">Copyright (c) 2007-2020, T. Takasu, All rights reserved.</div>
      </div>
      <p className="about-note">
        Полные тексты лицензий — на соседних вкладках. Те же файлы лежат внутри установленной программы.
      </p>
    </>
  );
}

export function AboutDialog({ onClose }: { onClose: () => void }) {
  const [notices, setNotices] = useState<LegalNotices | null>(null);
  const [tab, setTab] = useState<Tab>("about");

  useEffect(() => {
    let active = true;
    invoke<LegalNotices>("legal_notices").then(
      (answer) => {
        if (active) setNotices(answer);
      },
      () => {
        // The notices stay absent while the dialog is open.
      },
    );
    return () => {
      active = false;
    };
  }, []);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);

  return (
    <div className="backdrop" data-testid="about-backdrop" onClick={onClose}>
      <div
        className="dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="about-title"
        onClick={(event) => event.stopPropagation()}
      >
        <div className="dialog-header">
          <h2 id="about-title" className="dialog-title">
            Kestrivon PPK
          </h2>
          <button type="button" className="icon-button" aria-label="Закрыть" onClick={onClose}>
            <CloseIcon />
          </button>
        </div>
        <div className="tabs" role="tablist">
          {TABS.map(({ id, label }) => (
            <button
              key={id}
              type="button"
              role="tab"
              aria-selected={tab === id}
              className={`tab${tab === id ? " tab-selected" : ""}`}
              onClick={() => setTab(id)}
            >
              {label}
            </button>
          ))}
        </div>
        <div className="dialog-body" role="tabpanel">
          {tab === "about" && <AboutTab version={notices?.version} />}
          {tab === "eula" && <LegalText text={notices?.eula} />}
          {tab === "rtklib" && <LegalText text={notices?.rtklib_license} />}
          {tab === "third_party" && <LegalText text={notices?.third_party} />}
        </div>
      </div>
    </div>
  );
}
