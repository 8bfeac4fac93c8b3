import { APP_VERSION } from "../product";
import { UpdateCheckButton } from "../update/UpdateCheckButton";
import type { UpdaterModel } from "../update/UpdaterModel";

export function Footer({ onAbout, updater }: { onAbout: () => void; updater: UpdaterModel }) {
  return (
    <footer className="app-footer">
      <div className="footer-left">
        <span>Kestrivon PPK v{APP_VERSION}</span>
        <UpdateCheckButton model={updater} />
      </div>
      <button type="button" className="link-button" onClick={onAbout}>
        О программе
      </button>
    </footer>
  );
}
