// The page's frame: the agreement gate until it is accepted, then the main layout.
import { useCallback, useState } from "react";
import { AppStoreProvider, type AppStore } from "../store/AppStore";
import { AboutDialog } from "./AboutDialog";
import { ErrorBox } from "./ErrorBox";
import { EulaGate } from "./EulaGate";
import { Footer } from "./Footer";
import { Header } from "./Header";
import { WorkflowScreen, type WorkflowScreens } from "./WorkflowScreen";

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
        <main className="app-main">
          <div className="app-content">
            <ErrorBox />
            <WorkflowScreen screens={screens} />
          </div>
        </main>
        <Footer onAbout={() => setAboutOpen(true)} />
        {aboutOpen && <AboutDialog onClose={closeAbout} />}
      </div>
    </AppStoreProvider>
  );
}
