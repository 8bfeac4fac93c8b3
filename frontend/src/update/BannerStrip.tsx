// A full-width strip with small text under the header: accent (brand colours) or warn (amber).
import type { ReactNode } from "react";
import { CloseIcon } from "../shell/icons";
import "./update.css";

export type BannerTone = "accent" | "warn";

export function BannerStrip({ tone, onClose, children }: { tone: BannerTone; onClose?: () => void; children: ReactNode }) {
  return (
    <div className={`banner-strip banner-${tone}`} role="status">
      <div className="banner-body">{children}</div>
      {onClose && (
        <button type="button" className="banner-close" aria-label="Закрыть" onClick={onClose}>
          <CloseIcon size={14} />
        </button>
      )}
    </div>
  );
}
