// The main application: the state snapshot, the interface language and theme
// it carries, and the appearance drawer. The pages themselves come later.
import { useEffect, useState } from "preact/hooks";
import { qelVask, runtimeKind } from "../native";
import { applyNativeLanguage, translate, useLanguage } from "../i18n";
import { useTheme } from "../theme";
import { AppearanceDrawer, type TraceAppearance } from "./AppearanceDrawer";
import { NoticeStack } from "../notices/NoticeStack";
import { notices, showFailure } from "../notices/notices";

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
  const [state, setState] = useState<StateSnapshot | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [drawerOpen, setDrawerOpen] = useState(false);
  const [theme, chooseTheme] = useTheme(state?.theme, (preference) => facade.setTheme(preference));
  const replaceState = (next: unknown) => {
    if (next && typeof next === "object") setState(next as StateSnapshot);
  };
  useEffect(() => {
    document.body.setAttribute("data-runtime", runtimeKind());
    const off = facade.onState(replaceState);
    facade.getState().then(replaceState, (reason: unknown) => setError(String(reason)));
    return off;
  }, []);
  useEffect(() => {
    if (state) applyNativeLanguage(state.language);
  }, [state?.language]);
  return (
    <main class="qv-main">
      <h1>Qel Vask</h1>
      {error ? <p role="alert">{error}</p> : null}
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
