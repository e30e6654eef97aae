// Module entry of every page: the edit menu, the theme store, then the surface
// the page names. Each surface is its own chunk, fetched only when chosen.
import { render } from "preact";
import { lazy, Suspense, StrictMode } from "preact/compat";
import "./styles.css";
import { installEditMenu } from "./edit-menu";
import { startThemeStore } from "./theme";

const MainApp = lazy(() => import("./surfaces/App"));
const TrayMenu = lazy(() => import("./surfaces/TrayMenu"));
const StartupRecovery = lazy(() => import("./surfaces/StartupRecovery"));

function Surface({ name }: { name: string | null }) {
  if (name === "tray") return <TrayMenu />;
  if (name === "recovery") return <StartupRecovery />;
  return <MainApp />;
}

const html = document.documentElement;
installEditMenu();
startThemeStore();
const root = document.getElementById("root");
if (!root) throw new Error("root container missing");
render(
  <StrictMode>
    <Suspense fallback={<span class="sr-only">加载中…</span>}>
      <Surface name={html.getAttribute("data-surface")} />
    </Suspense>
  </StrictMode>,
  root,
);
