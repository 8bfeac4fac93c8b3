// The licence agreement must be read to the end and accepted before the program can be used. A user
// who accepted this exact text earlier passes straight through.
import { useEffect, useLayoutEffect, useRef, useState, type UIEvent } from "react";
import { invoke } from "../bridge";
import type { EulaState } from "../types";
import { BrandLogo } from "./Header";

/** How close to the end of the text counts as read to the end, in pixels. */
export const READ_MARGIN_PX = 24;

export function LoadingScreen() {
  return (
    <div className="loading-screen" role="status">
      <span className="spinner" aria-hidden="true" />
      Загрузка…
    </div>
  );
}

export function EulaGate({ onAccepted }: { onAccepted: () => void }) {
  const [text, setText] = useState<string | null>(null);
  const [readToEnd, setReadToEnd] = useState(false);
  const [accepting, setAccepting] = useState(false);
  const box = useRef<HTMLPreElement>(null);
  const reportAccepted = useRef(onAccepted);
  reportAccepted.current = onAccepted;

  useEffect(() => {
    let active = true;
    invoke<EulaState>("eula_state").then(
      (state) => {
        if (!active) return;
        if (state.accepted) reportAccepted.current();
        else setText(state.text);
      },
      () => {
        // Without an answer the loading screen stays; there is nothing the user could do here.
      },
    );
    return () => {
      active = false;
    };
  }, []);

  // A text that fits without scrolling counts as read at once.
  useLayoutEffect(() => {
    const element = box.current;
    if (text !== null && element && element.scrollHeight <= element.clientHeight) setReadToEnd(true);
  }, [text]);

  if (text === null) return <LoadingScreen />;

  const onScroll = (event: UIEvent<HTMLPreElement>) => {
    const element = event.currentTarget;
    if (element.scrollTop + element.clientHeight >= element.scrollHeight - READ_MARGIN_PX) setReadToEnd(true);
  };

  const accept = async () => {
    setAccepting(true);
    try {
      await invoke("eula_accept");
      reportAccepted.current();
    } catch {
      // The gate stays as it is, so the user can press again.
    } finally {
      setAccepting(false);
    }
  };

  const decline = () => {
    invoke("plugin:process|exit", { code: 0 }).catch(() => {});
  };

  return (
    <div className="gate">
      <header className="gate-header">
        <BrandLogo />
        <div>
          <h1 className="gate-title">Лицензионное соглашение</h1>
          <p className="gate-subtitle">Прочитайте перед началом работы</p>
        </div>
      </header>
      <div className="gate-body">
        <pre ref={box} className="gate-text" tabIndex={0} data-testid="eula-text" onScroll={onScroll}>
          {text}
        </pre>
      </div>
      <div className="gate-actions">
        <span className={`gate-hint${readToEnd ? " gate-hint-done" : ""}`}>
          {readToEnd ? "Продолжая, вы принимаете условия соглашения." : "Пролистайте текст до конца, чтобы продолжить."}
        </span>
        <div className="gate-buttons">
          <button type="button" className="btn" onClick={decline}>
            Не принимаю
          </button>
          <button type="button" className="btn btn-primary" disabled={!readToEnd || accepting} onClick={accept}>
            Принимаю
          </button>
        </div>
      </div>
    </div>
  );
}
