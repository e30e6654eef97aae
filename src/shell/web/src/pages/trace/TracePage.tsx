// The Trace page: one big switch over a decorative field. Idle, the start dial
// and the clients to capture; live, the same sources, the period tabs, the stop
// dial and the readout of tokens or cost. The switch itself runs in the frame's
// flows; this page adds the dial's ripple, its busy floor and the statistics refresh.
import { Palette, Play, Square } from "lucide-preact";
import { useEffect, useRef, useState } from "preact/hooks";
import type { QelVaskFacade } from "../../bridge/bridge";
import { Tabs } from "../../components/Tabs";
import type { FrameFlows } from "../../frame/flows";
import { currentLanguage, phrase, translate, useLanguage } from "../../i18n";
import { closeStandingNotices, notices, operationFailure, showLifecycleNotice } from "../../notices/notices";
import type { AppState, AppStore, Runtime } from "../../state/store";
import type { TraceAppearance } from "../../surfaces/AppearanceDrawer";
import { DotField, raiseFieldRipple } from "./DotField";
import "./trace.css";
import {
  capturedSources,
  clientDisplayName,
  formatCost,
  formatTokens,
  periods,
  sourceLabel,
  widthClass,
  type Period,
  type PeriodStats,
  type SnapshotClient,
} from "./rules";

export interface TracePageProps {
  state: AppState;
  store: AppStore;
  api: QelVaskFacade;
  flows: FrameFlows;
  current: boolean;
  openAppearance(): void;
}

// The dial's press animation needs this long, however fast the native side answers.
export const busyFloorMs = 260;
export const statsIntervalMs = 3000;
const slowSwitchMs = 3000;
const restartNoticeMs = 12000;
const restartKey = "chatgpt-restart-recommended";

const periodLabels: Record<Period, string> = { total: phrase("总计"), today: phrase("今日"), week: phrase("本周") };

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

function showRestartNotice(): void {
  notices.show(phrase("ChatGPT 连接已更新"), "info", restartKey, {
    description: phrase("当前对话通常可继续使用；若连接未切换、模型未更新或对话无法继续，再完全退出并重新打开 ChatGPT。"),
    timeout: restartNoticeMs,
  });
}

function useDocumentVisible(): boolean {
  const [visible, setVisible] = useState(document.visibilityState === "visible");
  useEffect(() => {
    const update = () => setVisible(document.visibilityState === "visible");
    document.addEventListener("visibilitychange", update);
    return () => document.removeEventListener("visibilitychange", update);
  }, []);
  return visible;
}

// Digits are strips of 0 to 9 shifted to their value, so that a changing number rolls.
function RollingText(props: { text: string }) {
  const characters = [...props.text];
  return (
    <span class="qv-readout-text" aria-hidden="true">
      {characters.map((character, index) => {
        const key = characters.length - index;
        if (!/[0-9]/.test(character)) {
          return (
            <span key={`c${key}`} class="qv-readout-char">
              {character}
            </span>
          );
        }
        return (
          <span key={`d${key}`} class="qv-digit">
            <span class="qv-digit-strip" style={{ transform: `translateY(-${Number(character) * 10}%)` }}>
              {"0123456789".split("").map((digit) => (
                <span key={digit}>{digit}</span>
              ))}
            </span>
          </span>
        );
      })}
    </span>
  );
}

function Readout(props: { stats: PeriodStats | undefined; mode: "tokens" | "cost"; onToggle(): void }) {
  const text = props.mode === "tokens" ? formatTokens(props.stats?.tokens, currentLanguage()) : formatCost(props.stats);
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key !== "Enter" && event.key !== " ") return;
    event.preventDefault();
    props.onToggle();
  };
  return (
    <div
      class="qv-readout"
      role="button"
      tabIndex={0}
      aria-label={translate("切换 Token 与费用")}
      title={props.mode === "tokens" ? translate("点击查看费用") : translate("点击查看 Token 使用量")}
      data-mode={props.mode}
      data-width={widthClass(text)}
      onClick={props.onToggle}
      onKeyDown={onKeyDown}
    >
      <span class="qv-readout-caption">{props.mode === "tokens" ? "TOKENS" : "USD"}</span>
      <span key={props.mode} class="qv-readout-value">
        <RollingText text={text} />
        <span class="sr-only qv-readout-plain">{text}</span>
      </span>
    </div>
  );
}

function SourceToggles(props: { sources: SnapshotClient[]; toggling: ReadonlySet<string>; onToggle(client: SnapshotClient): void }) {
  if (props.sources.length === 0) return null;
  return (
    <div class="qv-trace-sources" role="group" aria-label={translate("捕获来源")}>
      {props.sources.map((client) => {
        const id = String(client.id);
        const name = clientDisplayName(client);
        const status = translate(String(client.statusText ?? ""));
        const detail = String(client.detail ?? "");
        return (
          <button
            key={id}
            type="button"
            class="qv-trace-source"
            data-client={id}
            aria-pressed={client.enabled === true}
            data-skipped={client.status === "skipped" ? "true" : undefined}
            aria-label={sourceLabel(name, status, translate(detail))}
            title={detail ? translate(detail) : status}
            disabled={props.toggling.has(id)}
            onClick={() => props.onToggle(client)}
          >
            {name}
          </button>
        );
      })}
    </div>
  );
}

function AppearanceButton(props: { onOpen(): void }) {
  return (
    <button type="button" class="qv-trace-appearance" aria-label={translate("打开 Trace 外观")} title={translate("Trace 外观")} onClick={props.onOpen}>
      <Palette size={16} aria-hidden="true" />
    </button>
  );
}

function Background(props: { appearance: TraceAppearance | undefined }) {
  const appearance = props.appearance ?? {};
  const skin = appearance.skin ?? "classic";
  const image = skin === "custom" && appearance.customImageUrl ? appearance.customImageUrl : "";
  return (
    <div class="qv-trace-backdrop" aria-hidden="true" data-skin={skin}>
      {image ? (
        <div
          class="qv-trace-image"
          style={{ backgroundImage: `url(${JSON.stringify(image)})`, backgroundSize: appearance.customImageFit === "contain" ? "contain" : "cover" }}
        />
      ) : null}
      {skin === "classic" ? <DotField /> : null}
      {image ? <div id="traceCustomOverlay" class="qv-trace-overlay" style={{ opacity: (appearance.customImageOverlay ?? 42) / 100 }} /> : null}
      <div class="qv-trace-fade" />
    </div>
  );
}

export function TracePage(props: TracePageProps) {
  useLanguage();
  const { store, api, flows } = props;
  const runtime = props.state.runtime as (Runtime & { traceAppearance?: TraceAppearance; chatGptRestartRecommended?: unknown }) | undefined;
  const tracing = runtime?.tracingEnabled === true;
  const transition = typeof runtime?.traceTransition === "string" ? runtime.traceTransition : "";
  const [period, setPeriod] = useState<Period>("total");
  const [mode, setMode] = useState<"tokens" | "cost">("tokens");
  const [switchTarget, setSwitchTarget] = useState<boolean | null>(null);
  const switching = useRef(false);
  const [toggling, setToggling] = useState<ReadonlySet<string>>(new Set());
  const togglingRef = useRef(new Set<string>());
  const [slow, setSlow] = useState(false);
  const [pressCount, setPressCount] = useState(0);
  const visible = useDocumentVisible();
  const idleDial = useRef<HTMLButtonElement>(null);
  const liveDial = useRef<HTMLButtonElement>(null);
  const runtimeRef = useRef(runtime);
  runtimeRef.current = runtime;
  const restartChecked = useRef(false);

  const anySwitch = switchTarget !== null || transition !== "";

  useEffect(() => {
    document.body.setAttribute("data-capturing", tracing ? "true" : "false");
  }, [tracing]);
  useEffect(() => {
    if (anySwitch) document.body.setAttribute("data-trace-switching", "true");
    else document.body.removeAttribute("data-trace-switching");
    if (!anySwitch) {
      setSlow(false);
      return;
    }
    const timer = setTimeout(() => setSlow(true), slowSwitchMs);
    return () => clearTimeout(timer);
  }, [anySwitch]);
  useEffect(
    () => () => {
      document.body.removeAttribute("data-capturing");
      document.body.removeAttribute("data-trace-switching");
    },
    [],
  );

  // The first snapshot after start-up may already recommend restarting ChatGPT.
  useEffect(() => {
    if (restartChecked.current || !runtime) return;
    restartChecked.current = true;
    if (runtime.chatGptRestartRecommended === true) showRestartNotice();
  }, [runtime]);

  // Statistics only while someone can see them move.
  useEffect(() => {
    if (!tracing || !props.current || !visible) return;
    const refresh = () => void store.refreshStats().catch(() => {});
    refresh();
    const timer = setInterval(refresh, statsIntervalMs);
    return () => clearInterval(timer);
  }, [tracing, props.current, visible]);

  const press = async (point: { x: number; y: number } | null) => {
    const snapshot = runtimeRef.current;
    if (switching.current || snapshot?.traceTransition) return;
    switching.current = true;
    const target = snapshot?.tracingEnabled !== true;
    let at = point;
    if (!at) {
      const dial = (snapshot?.tracingEnabled ? liveDial : idleDial).current;
      const rect = dial?.getBoundingClientRect();
      at = rect ? { x: rect.left + rect.width / 2, y: rect.top + rect.height / 2 } : null;
    }
    if (at) raiseFieldRipple({ x: at.x, y: at.y, soft: false });
    setPressCount((count) => count + 1);
    setSwitchTarget(target);
    const pressedAt = performance.now();
    try {
      const outcome = await flows.pageSwitch(target);
      const left = busyFloorMs - (performance.now() - pressedAt);
      if (outcome !== "declined" && left > 0) await sleep(left);
    } finally {
      switching.current = false;
      setSwitchTarget(null);
    }
  };
  const pressRef = useRef(press);
  pressRef.current = press;

  useEffect(() => {
    const onRequest = () => void pressRef.current(null);
    window.addEventListener("qelvask:toggle-trace-request", onRequest);
    return () => window.removeEventListener("qelvask:toggle-trace-request", onRequest);
  }, []);

  const onDial = (event: MouseEvent) => {
    // A keyboard click has no pointer position: the ripple starts at the dial's centre.
    void press(event.detail === 0 ? null : { x: event.clientX, y: event.clientY });
  };

  const toggleSource = async (client: SnapshotClient) => {
    const id = String(client.id);
    if (togglingRef.current.has(id)) return;
    togglingRef.current.add(id);
    setToggling(new Set(togglingRef.current));
    const name = clientDisplayName(client);
    const sequence = store.nextSequence();
    try {
      const answer = (await api.toggleGatewayClient(id)) as Runtime & { chatGptRestartRecommended?: unknown };
      store.patch({ runtime: answer }, sequence);
      closeStandingNotices();
      const codexCli = ((answer.clients as SnapshotClient[] | undefined) ?? []).find((c) => c.id === "codex-cli");
      if (id === "codex-cli" && answer.chatGptRestartRecommended === true && codexCli?.enabled === true) showRestartNotice();
    } catch (failure) {
      const reload = store.nextSequence();
      try {
        store.patch({ runtime: (await api.getState()) as Runtime }, reload);
      } catch {
        // The next snapshot event brings the state.
      }
      showLifecycleNotice(operationFailure(failure, name === "ChatGPT" ? phrase("ChatGPT 接入") : phrase("Claude 接入")));
    } finally {
      togglingRef.current.delete(id);
      setToggling(new Set(togglingRef.current));
    }
  };

  const sources = capturedSources(runtime?.clients, props.state.modelClients);
  const stats = props.state.traceStats as Partial<Record<Period, PeriodStats>> | undefined;
  const statusTarget = switchTarget !== null ? switchTarget : transition === "starting";
  const idleInert = tracing || anySwitch;
  const liveInert = !tracing || anySwitch;

  return (
    <div
      class="qv-trace"
      data-state-ready={runtime ? "true" : "false"}
      data-trace-state={tracing ? "live" : "idle"}
      data-busy={switchTarget !== null ? "true" : undefined}
    >
      <Background appearance={runtime?.traceAppearance} />
      {props.state.loadIssues.length > 0 ? (
        <ul class="qv-load-issues">
          {props.state.loadIssues.map((issue) => {
            const [label, text] = issue.split("：");
            return <li key={label}>{`${translate(label)}：${translate(text)}`}</li>;
          })}
        </ul>
      ) : null}
      {slow && anySwitch ? (
        <p class="qv-trace-status" role="status">
          <span class="qv-spinner" aria-hidden="true" />
          {statusTarget ? translate("正在开启 Trace…") : translate("正在关闭 Trace…")}
        </p>
      ) : null}
      <div class="qv-trace-idle" inert={idleInert}>
        <div class="qv-trace-corner">
          <AppearanceButton onOpen={props.openAppearance} />
        </div>
        <button
          ref={idleDial}
          id="captureBtn"
          type="button"
          class="qv-dial"
          aria-pressed={tracing}
          aria-label={translate("开启 Trace")}
          onClick={onDial}
        >
          {pressCount > 0 ? <span key={pressCount} class="qv-dial-ring" aria-hidden="true" /> : null}
          <Play class="qv-dial-icon" fill="currentColor" strokeWidth={1.5} aria-hidden="true" />
        </button>
        <SourceToggles sources={sources} toggling={toggling} onToggle={(client) => void toggleSource(client)} />
      </div>
      <div class="qv-trace-live" inert={liveInert}>
        <div class="qv-trace-live-bar">
          <SourceToggles sources={sources} toggling={toggling} onToggle={(client) => void toggleSource(client)} />
          <AppearanceButton onOpen={props.openAppearance} />
        </div>
        <div class="qv-trace-periods">
          <Tabs
            label={translate("统计周期")}
            tabs={periods.map((id) => ({ id, label: translate(periodLabels[id]) }))}
            selected={period}
            onSelect={(id) => setPeriod(id as Period)}
          />
        </div>
        <Readout stats={stats?.[period]} mode={mode} onToggle={() => setMode((m) => (m === "tokens" ? "cost" : "tokens"))} />
        <button
          ref={liveDial}
          id="stopCaptureBtn"
          type="button"
          class="qv-dial qv-dial-stop"
          aria-pressed={tracing}
          aria-label={translate("关闭 Trace")}
          onClick={onDial}
        >
          {pressCount > 0 ? <span key={pressCount} class="qv-dial-ring" aria-hidden="true" /> : null}
          <Square class="qv-dial-icon" fill="currentColor" strokeWidth={1.5} aria-hidden="true" />
        </button>
      </div>
    </div>
  );
}
