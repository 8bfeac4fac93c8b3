import { APP_VERSION } from "../product";

export function Footer({ onAbout }: { onAbout: () => void }) {
  return (
    <footer className="app-footer">
      <div className="footer-left">
        <span>Kestrivon PPK v{APP_VERSION}</span>
      </div>
      <button type="button" className="link-button" onClick={onAbout}>
        О программе
      </button>
    </footer>
  );
}
