// The page's frame: the agreement gate until it is accepted, then the main layout.
import { useCallback, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { AppStoreProvider, useAppStore, type AppStore } from "../store/AppStore";
import { AboutDialog } from "./AboutDialog";
import { ErrorBox } from "./ErrorBox";
import { EulaGate } from "./EulaGate";
import { Footer } from "./Footer";
import { Header } from "./Header";
import { WorkflowScreen, type WorkflowScreens } from "./WorkflowScreen";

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

export function AppShell({ store, screens }: { store: AppStore; screens: WorkflowScreens }) {
  const [accepted, setAccepted] = useState(false);
  const [aboutOpen, setAboutOpen] = useState(false);
  const closeAbout = useCallback(() => setAboutOpen(false), []);
  const accept = useCallback(() => setAccepted(true), []);

  if (!accepted) return <EulaGate onAccepted={accept} />;

  return (
    <AppStoreProvider store={store}>
      <div className="app-shell">
        <Header />
        <MainArea>
          <div className="app-content">
            <ErrorBox />
            <WorkflowScreen screens={screens} />
          </div>
        </MainArea>
        <Footer onAbout={() => setAboutOpen(true)} />
        {aboutOpen && <AboutDialog onClose={closeAbout} />}
      </div>
    </AppStoreProvider>
  );
}
