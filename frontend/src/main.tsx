// The shared style sheets come first, so that each screen's own rules follow them.
import "./styles/tokens.css";
import "./styles/shell.css";
import "./styles/views.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { installBridge } from "./bridge";
import { workflowScreens } from "./screens";
import { AppShell } from "./shell/AppShell";
import { createAppStore } from "./store/AppStore";

installBridge();
const store = createAppStore();
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <AppShell store={store} screens={workflowScreens} />
  </StrictMode>,
);
