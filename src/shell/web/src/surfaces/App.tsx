// The main application: the state snapshot, the interface language and theme
// it carries, and the appearance drawer. The pages themselves come later.
import { useEffect, useState } from "preact/hooks";
import { qelVask, runtimeKind } from "../native";
import { applyNativeLanguage, translate, useLanguage } from "../i18n";
import { useTheme } from "../theme";
import { AppearanceDrawer, type TraceAppearance } from "./AppearanceDrawer";
import { NoticeStack } from "../notices/NoticeStack";
import { generalFamily, notices, showFailure } from "../notices/notices";
import { AppStore, type AppState } from "../state/store";
import { ConfigurationHost } from "../dialog/ConfigurationDialog";

interface StateSnapshot {
  readiness?: unknown;
  theme?: unknown;
  language?: unknown;
  traceAppearance?: TraceAppearance;
  [key: string]: unknown;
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
  const state = (appState.runtime as StateSnapshot | undefined) ?? null;
  const [drawerOpen, setDrawerOpen] = useState(false);
  const [theme, chooseTheme] = useTheme(state?.theme, (preference) => facade.setTheme(preference));
  const replaceState = (next: unknown) => {
    if (next && typeof next === "object") store.patch({ runtime: next as StateSnapshot });
  };
  useEffect(() => {
    document.body.setAttribute("data-runtime", runtimeKind());
    const offStore = store.subscribe(setAppState);
    const off = facade.onState(replaceState);
    void store.start();
    return () => (off(), offStore());
  }, []);
  useEffect(() => {
    if (state) applyNativeLanguage(state.language);
  }, [state?.language]);
  return (
    <main class="qv-main">
      <h1>Qel Vask</h1>
      {appState.loadIssues.length > 0 ? (
        <ul class="qv-load-issues">
          {appState.loadIssues.map((issue) => {
            const [label, text] = issue.split("：");
            return <li key={label}>{`${translate(label)}：${translate(text)}`}</li>;
          })}
        </ul>
      ) : null}
      <p class="qv-muted" data-state-ready={state ? "true" : "false"}>
        {state ? translate("已连接") : translate("加载中…")}
      </p>
      <button
        type="button"
        class="qv-icon-button"
        aria-label={translate("打开 Trace 外观")}
        title={translate("Trace 外观")}
        onClick={() => setDrawerOpen(true)}
      >
        {translate("外观")}
      </button>
      <button
        type="button"
        class="qv-icon-button"
        onClick={(event) =>
          window.dispatchEvent(
            new CustomEvent("qelvask:open-configuration", { detail: { trigger: event.currentTarget, tab: "services" } }),
          )
        }
      >
        {translate("添加配置")}
      </button>
      <ConfigurationHost state={appState} store={store} navigate={() => {}} />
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
      <NoticeStack navigate={() => {}} />
    </main>
  );
}
