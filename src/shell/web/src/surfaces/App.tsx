// The main window: the frame (title bar, rail, the three pages, notices and the
// confirmation dialog) around one application store. Components read the store;
// every write goes through its `patch`. The pages' own content comes later.
import { useEffect, useRef, useState } from "preact/hooks";
import { qelVask, runtimeKind } from "../native";
import { applyNativeLanguage, phrase, translate, useLanguage } from "../i18n";
import { useTheme } from "../theme";
import { AppearanceDrawer, type TraceAppearance } from "./AppearanceDrawer";
import { NoticeStack } from "../notices/NoticeStack";
import { generalFamily, notices, showFailure } from "../notices/notices";
import { AppStore, type AppState, type Runtime } from "../state/store";
import { confirm, ConfirmHost } from "../frame/confirm";
import { FrameFlows, installFormChecks } from "../frame/flows";
import { Rail, type PageId } from "../frame/Rail";
import { TitleBar } from "../frame/TitleBar";
import { Relocation } from "../frame/Relocation";
import { ConfigurationHost } from "../dialog/ConfigurationDialog";
import { SettingsPage, UpdateWatcher } from "../pages/settings/SettingsPage";
import { ModelsPage } from "../pages/models/ModelsPage";
import { Onboarding } from "../onboarding/Onboarding";
import { TracePage } from "../pages/trace/TracePage";

interface StateSnapshot extends Runtime {
  theme?: unknown;
  language?: unknown;
  traceAppearance?: TraceAppearance;
}

const pages: { id: PageId; title: string }[] = [
  { id: "signal", title: phrase("Trace") },
  { id: "models", title: phrase("模型") },
  { id: "settings", title: phrase("设置") },
];

function localStore(): Storage | null {
  try {
    return localStorage;
  } catch {
    return null;
  }
}

export default function App() {
  useLanguage();
  const facade = qelVask();
  const [store] = useState(
    () =>
      new AppStore(
        (operation) => (facade as unknown as Record<string, () => Promise<unknown>>)[operation](),
        (step, failure) => {
          if (step.operation === "getState") showFailure(step.label, failure);
          else notices.latestDiagnostic = { title: step.label, description: generalFamily(failure), type: "error" };
        },
        { set: (handler, ms) => setTimeout(handler, ms), clear: (timer) => clearTimeout(timer) },
      ),
  );
  const [appState, setAppState] = useState<AppState>(store.state);
  const [booted, setBooted] = useState(false);
  const [loadsDone, setLoadsDone] = useState(false);
  const [page, setPage] = useState<PageId>("signal");
  const [busy, setBusy] = useState(false);
  const pageRef = useRef(page);
  const navigate = (next: PageId) => {
    pageRef.current = next;
    setPage(next);
  };
  const [flows] = useState(() => new FrameFlows({ api: facade, store, confirm, navigate, setBusy, storage: localStore() }));
  const state = (appState.runtime as StateSnapshot | undefined) ?? null;
  const [drawerOpen, setDrawerOpen] = useState(() => new URLSearchParams(location.search).get("appearance") === "1");
  const [theme, chooseTheme] = useTheme(state?.theme, (preference) => facade.setTheme(preference));
  const replaceState = (next: unknown) => {
    if (next && typeof next === "object") store.receiveSnapshot(next as Runtime);
  };

  useEffect(() => {
    document.body.setAttribute("data-runtime", runtimeKind());
    const offStore = store.subscribe(setAppState);
    const offState = facade.onState(replaceState);
    const offUpdate = facade.onUpdateState((update) => store.patch({ updateState: update }));
    const events: [string, (event: Event) => void][] = [
      ["qelvask:navigate", (event) => {
        const detail = (event as CustomEvent).detail;
        if (pages.some((p) => p.id === detail)) navigate(detail);
      }],
      ["qelvask:trace-action", (event) => void flows.traceAction((event as CustomEvent).detail === true)],
      ["qelvask:repair-settings", () => void flows.repairSettings()],
      ["qelvask:request-exit", () => void flows.requestExit()],
      ["qelvask:metadata-changed", () => void store.metadataChanged()],
    ];
    for (const [name, handler] of events) window.addEventListener(name, handler);
    // Space on the Trace page switches Trace instead of scrolling.
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== " " || pageRef.current !== "signal") return;
      const active = document.activeElement;
      if (active && active !== document.body && active.id !== "captureBtn") return;
      event.preventDefault();
      window.dispatchEvent(new Event("qelvask:toggle-trace-request"));
    };
    document.addEventListener("keydown", onKey);
    const offForms = installFormChecks();
    setBooted(true);
    void store.start().then(() => setLoadsDone(true));
    void flows.showResetResult();
    return () => {
      offStore();
      offState();
      offUpdate();
      offForms();
      for (const [name, handler] of events) window.removeEventListener(name, handler);
      document.removeEventListener("keydown", onKey);
    };
  }, []);
  useEffect(() => flows.onSnapshot(), [appState.runtime]);
  useEffect(() => flows.onLoadIssues(appState.loadIssues), [appState.loadIssues]);
  useEffect(() => {
    if (loadsDone) flows.confirmUpdateStartup();
  }, [loadsDone, appState.loadIssues, appState.runtime]);
  useEffect(() => {
    if (state) applyNativeLanguage(state.language);
  }, [state?.language]);
  useEffect(() => {
    document.dispatchEvent(new CustomEvent("qel:pagechange", { detail: page }));
  }, [page]);

  if (!booted) {
    return (
      <div class="qv-frame">
        <TitleBar api={null} />
        <div class="qv-body">
          <nav class="qv-rail" aria-busy="true">
            {[0, 1, 2, 3].map((row) => (
              <span key={row} class="qv-rail-placeholder" />
            ))}
          </nav>
          <p class="sr-only">{translate("加载中…")}</p>
        </div>
      </div>
    );
  }
  return (
    <div class="qv-frame">
      <TitleBar api={facade} />
      <div class="qv-body">
        <Rail
          page={page}
          navigate={navigate}
          update={appState.updateState}
          openDashboard={() => facade.openDashboard().catch((failure) => showFailure(phrase("打开仪表盘失败"), failure))}
        />
        <main class="qv-main qv-content">
          {pages.map((entry) => (
            <section key={entry.id} class="qv-page" data-page={entry.id} hidden={entry.id !== page} aria-label={translate(entry.title)}>
              <h1>{entry.id === "signal" ? "Qel Vask" : translate(entry.title)}</h1>
              {entry.id === "signal" ? (
                <TracePage
                  state={appState}
                  store={store}
                  api={facade}
                  flows={flows}
                  current={page === "signal"}
                  openAppearance={() => setDrawerOpen(true)}
                />
              ) : null}
              {entry.id === "models" ? (
                <ModelsPage state={appState} store={store} active={page === "models"} navigate={(target) => navigate(target as PageId)} />
              ) : null}
              {entry.id === "settings" ? (
                <SettingsPage api={facade} store={store} state={appState} navigate={(target) => navigate(target as PageId)} />
              ) : null}
            </section>
          ))}
        </main>
      </div>
      <AppearanceDrawer
        open={drawerOpen}
        onClose={() => setDrawerOpen(false)}
        appearance={state?.traceAppearance}
        theme={theme}
        chooseTheme={chooseTheme}
        actions={{
          setTraceAppearance: (changes) => facade.setTraceAppearance(changes),
          chooseTraceBackground: () => facade.chooseTraceBackground(),
          clearTraceBackground: () => facade.clearTraceBackground(),
          replaceState,
          report: (title, failure, type) =>
            type === "success" ? notices.show(title, "success") : showFailure(title, failure),
        }}
      />
      <ConfigurationHost state={appState} store={store} navigate={(target) => navigate(target as PageId)} />
      <Onboarding state={appState} store={store} />
      <NoticeStack navigate={(target) => navigate(target as PageId)} actionsDisabled={busy} />
      <Relocation api={facade} store={store} />
      <UpdateWatcher api={facade} store={store} />
      <ConfirmHost />
    </div>
  );
}
