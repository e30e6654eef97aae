// The main application. This layer shows the frame and the readiness of the
// state snapshot; the pages themselves come later.
import { useEffect, useState } from "preact/hooks";
import { qelVask, runtimeKind } from "../native";

interface StateSnapshot {
  readiness?: unknown;
  [key: string]: unknown;
}

export default function App() {
  const [state, setState] = useState<StateSnapshot | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    document.body.setAttribute("data-runtime", runtimeKind());
    const facade = qelVask();
    const off = facade.onState((next) => setState(next as StateSnapshot));
    facade.getState().catch((reason: unknown) => setError(String(reason)));
    return off;
  }, []);
  return (
    <main class="qv-main">
      <h1>Qel Vask</h1>
      {error ? <p role="alert">{error}</p> : null}
      <p class="qv-muted" data-state-ready={state ? "true" : "false"}>
        {state ? "已连接" : "加载中…"}
      </p>
    </main>
  );
}
