import { LOGO_URL } from "../product";
import { useAppStore } from "../store/AppStore";
import { StepIndicator } from "./StepIndicator";

/** The logo and the divider that stands between it and the title, on the brand background. */
export function BrandLogo() {
  return (
    <>
      <img className="brand-logo" src={LOGO_URL} alt="Kestrivon" />
      <span className="brand-divider" aria-hidden="true" />
    </>
  );
}

export function Header() {
  const view = useAppStore((state) => state.view);
  return (
    <header className="app-header">
      <div className="brand">
        <BrandLogo />
        <div>
          <div className="brand-title">PPK</div>
          <div className="brand-subtitle">Пост-обработка GNSS аэрофотосъёмки</div>
        </div>
      </div>
      <StepIndicator view={view} />
    </header>
  );
}
