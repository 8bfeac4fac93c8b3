// The page's frame: the agreement gate until it is accepted, then the main layout.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { AppStoreProvider, useAppStore, type AppStore } from "../store/AppStore";
import { AboutDialog } from "./AboutDialog";
import { ErrorBox } from "./ErrorBox";
import { EulaGate } from "./EulaGate";
import { Footer } from "./Footer";
import { Header } from "./Header";
import { WorkflowScreen, type WorkflowScreens } from "./WorkflowScreen";
import { UpdateBanner } from "../update/UpdateBanner";
import { createUpdaterModel, type UpdaterModel } from "../update/UpdaterModel";
import { programUpdater } from "../update/updaterBackend";

/** The part of the layout that scrolls; every screen opens at its top. */
function MainArea({ children }: { children: ReactNode }) {
  const view = useAppStore((state) => state.view);
  const main = useRef<HTMLElement>(null);
  useLayoutEffect(() => {
    if (main.current) main.current.scrollTop = 0;
  }, [view]);
  return (
    <main ref={main} className="app-main">
      {children}
    </main>
  );
}

export function AppShell({ store, screens, updater: given }: { store: AppStore; screens: WorkflowScreens; updater?: UpdaterModel }) {
  const [updater] = useState(() => given ?? createUpdaterModel(programUpdater));
  // The silent check runs once at start, already while the agreement gate is on screen.
  const silentCheckStarted = useRef(false);
  useEffect(() => {
    if (silentCheckStarted.current) return;
    silentCheckStarted.current = true;
    void updater.check({ silent: true });
  }, [updater]);
  const [accepted, setAccepted] = useState(false);
  const [aboutOpen, setAboutOpen] = useState(false);
  const closeAbout = useCallback(() => setAboutOpen(false), []);
  const accept = useCallback(() => setAccepted(true), []);

  if (!accepted) return <EulaGate onAccepted={accept} />;

  return (
    <AppStoreProvider store={store}>
      <div className="app-shell">
        <Header />
        <UpdateBanner model={updater} />
        <MainArea>
          <div className="app-content">
            <ErrorBox />
            <WorkflowScreen screens={screens} />
          </div>
        </MainArea>
        <Footer onAbout={() => setAboutOpen(true)} updater={updater} />
        {aboutOpen && <AboutDialog onClose={closeAbout} />}
      </div>
    </AppStoreProvider>
  );
}
