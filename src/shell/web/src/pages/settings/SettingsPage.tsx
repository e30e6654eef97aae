// The Settings page: saved model configurations, Trace storage and folders, the
// application's language, launch at login, automatic updates and version, and
// the backup and repair sheets. Also the watcher of update states, which the
// frame mounts once for the whole window.
import { useEffect, useRef, useState } from "preact/hooks";
import { Archive, Check, LoaderCircle, Plus, Stethoscope } from "lucide-preact";
import type { QelVaskFacade } from "../../bridge/bridge";
import { brandMark } from "../../brands";
import { Tooltip } from "../../components/Tooltip";
import { platformLabels } from "../../dialog/common";
import { presetMark } from "../../dialog/presets";
import { platformOfAccountId, presetOfConnection, type Connection } from "../../dialog/rules";
import { confirm, confirmChecked } from "../../frame/confirm";
import { chooseLanguage, currentLanguage, languages, phrase, translate, useLanguage, type LanguageId } from "../../i18n";
import { runtimeKind } from "../../native";
import { notices, showFailure } from "../../notices/notices";
import type { AppState, AppStore, Runtime } from "../../state/store";
import { BackupSheet } from "./BackupSheet";
import { keepSnapshot, SavingSwitch, Section, storedOpen, storeOpen, type PageDeps } from "./common";
import { RepairSheet } from "./RepairSheet";
import type { UpdateState } from "./rules";
import { TraceSection } from "./TraceSection";
import { cueLabel, showsCue, UpdateFlows } from "./updates";
import "./settings.css";

const flowsByStore = new WeakMap<AppStore, UpdateFlows>();

// One set of update flows per window store, shared by the watcher and the version row.
export function updateFlowsFor(api: QelVaskFacade, store: AppStore): UpdateFlows {
  let flows = flowsByStore.get(store);
  if (!flows) {
    flows = new UpdateFlows({ api, store, confirm, confirmChecked, preview: () => runtimeKind() === "preview" });
    flowsByStore.set(store, flows);
  }
  return flows;
}

export function UpdateWatcher(props: { api: QelVaskFacade; store: AppStore }) {
  useEffect(() => {
    const flows = updateFlowsFor(props.api, props.store);
    let last: unknown = undefined;
    const follow = () => {
      const state = props.store.state.updateState;
      if (state === last) return;
      last = state;
      flows.onUpdateState();
    };
    follow();
    return props.store.subscribe(follow);
  }, []);
  return null;
}

type Sheet = { kind: "backups"; path: string | null } | { kind: "repair" } | null;

export function SettingsPage(props: { api: QelVaskFacade; store: AppStore; state: AppState; navigate(page: string): void }) {
  useLanguage();
  const deps: PageDeps = { api: props.api, store: props.store, navigate: props.navigate };
  const runtime = props.state.runtime;
  const [open, setOpen] = useState(() => ({ models: storedOpen("models"), trace: storedOpen("trace"), application: storedOpen("application") }));
  const [sheet, setSheet] = useState<Sheet>(null);
  const traceSection = useRef<HTMLDivElement>(null);
  const toggle = (area: keyof typeof open) => (next: boolean) => {
    storeOpen(area, next);
    setOpen((current) => ({ ...current, [area]: next }));
  };

  useEffect(() => {
    const events: [string, (event: Event) => void][] = [
      ["qelvask:open-trace-settings", () => {
        toggle("trace")(true);
        requestAnimationFrame(() => traceSection.current?.scrollIntoView?.({ block: "start" }));
      }],
      ["qelvask:open-repair", () => setSheet({ kind: "repair" })],
      ["qelvask:open-backups", (event) => {
        const detail = (event as CustomEvent).detail;
        setSheet({ kind: "backups", path: typeof detail === "string" && detail ? detail : null });
      }],
    ];
    for (const [name, handler] of events) window.addEventListener(name, handler);
    return () => {
      for (const [name, handler] of events) window.removeEventListener(name, handler);
    };
  }, []);

  const startReset = () => {
    setSheet(null);
    setTimeout(() => void updateFlowsFor(props.api, props.store).reset(runtime?.applicationResetArchives === true), 180);
  };

  return (
    <div class="qv-settings">
      <div class="qv-settings-entries">
        <button type="button" data-sheet="backups" onClick={() => setSheet({ kind: "backups", path: null })}>
          <Archive size={14} aria-hidden="true" />
          {translate("备份")}
        </button>
        <button type="button" data-sheet="repair" onClick={() => setSheet({ kind: "repair" })}>
          <Stethoscope size={14} aria-hidden="true" />
          {translate("诊断与修复")}
        </button>
      </div>
      <ModelsSection state={props.state} open={open.models} onToggle={toggle("models")} />
      <div ref={traceSection}>
        <TraceSection {...deps} runtime={runtime} open={open.trace} onToggle={toggle("trace")} />
      </div>
      <ApplicationSection {...deps} runtime={runtime} update={props.state.updateState as UpdateState | undefined}
        open={open.application} onToggle={toggle("application")} />
      {sheet?.kind === "backups" ? (
        <BackupSheet {...deps} tracing={runtime?.tracingEnabled === true} selectPath={sheet.path} onClose={() => setSheet(null)} />
      ) : null}
      {sheet?.kind === "repair" ? (
        <RepairSheet {...deps} runtime={runtime} onClose={() => setSheet(null)} onReset={startReset} />
      ) : null}
    </div>
  );
}

const platformMarks: Record<string, string> = { chatgpt: "chatgpt", grok: "xai", claude: "claude", copilot: "copilot", cursor: "cursor" };

function ModelsSection(props: { state: AppState; open: boolean; onToggle(open: boolean): void }) {
  const connections = ((props.state.providers as { connections?: Connection[] } | undefined)?.connections ?? []).filter(
    (c) => c && typeof c.id === "string",
  );
  // One row per subscription platform, opening its first connection; one per other connection.
  const rows: { id: string; label: string; mark: string }[] = [];
  const platforms = new Set<string>();
  for (const connection of connections) {
    if (connection.subscriptionAccountId) {
      const platform = platformOfAccountId(connection.subscriptionAccountId);
      if (platforms.has(platform)) continue;
      platforms.add(platform);
      rows.push({ id: connection.id, label: translate(platformLabels[platform] ?? platform), mark: platformMarks[platform] ?? platform });
    } else {
      const { preset, brand } = presetOfConnection(connection);
      // A server addressed by number has no brand: its mark takes the connection's initial.
      const mark = preset ? presetMark(preset) : /^\d+$/.test(brand) ? connection.displayName || "custom" : brand;
      rows.push({ id: connection.id, label: connection.displayName || connection.id, mark });
    }
  }
  return (
    <Section area="models" title={translate("模型配置")} open={props.open} onToggle={props.onToggle}>
      <button
        type="button"
        id="provider-add"
        class="qv-icon-button"
        onClick={(event) =>
          window.dispatchEvent(new CustomEvent("qelvask:open-configuration", { detail: { trigger: event.currentTarget, tab: "services" } }))
        }
      >
        <Plus size={14} aria-hidden="true" />
        {translate("添加配置")}
      </button>
      {rows.length > 0 ? (
        <ul class="qv-connection-rows">
          {rows.map((row) => (
            <li key={row.id}>
              <button type="button" aria-label={translate("编辑模型服务 {0}", row.label)}
                onClick={() => window.dispatchEvent(new CustomEvent("qelvask:open-provider-settings", { detail: row.id }))}>
                <span class="qv-mark" dangerouslySetInnerHTML={{ __html: brandMark(row.mark).svg }} />
                <span>{row.label}</span>
              </button>
            </li>
          ))}
        </ul>
      ) : null}
    </Section>
  );
}

interface Startup {
  enabled?: boolean;
  desiredEnabled?: boolean;
  supported?: boolean;
  warning?: string | null;
}

function ApplicationSection(props: PageDeps & { runtime: Runtime | undefined; update: UpdateState | undefined; open: boolean;
  onToggle(open: boolean): void }) {
  const { api, store, runtime } = props;
  const language = useLanguage();
  const startup = (runtime?.startup ?? {}) as Startup;
  const startupOn = (startup.desiredEnabled ?? startup.enabled) === true;
  const startupTip =
    startup.warning ||
    (startup.supported === false ? translate("当前运行方式不支持开机启动") : startupOn ? translate("已开启开机启动") : translate("登录系统后自动启动"));
  const automatic = runtime?.automaticUpdates !== false;
  const name = languages.find((l) => l.id === language)?.name ?? language;

  const pickLanguage = async (id: LanguageId) => {
    if (id === currentLanguage()) return;
    try {
      await chooseLanguage(id, async (chosen) => keepSnapshot(store, await api.setLanguage(chosen)));
    } catch (failure) {
      showFailure(phrase("语言未保存"), failure);
    }
  };
  const saveStartup = async (value: boolean) => {
    try {
      const answer = keepSnapshot(store, await api.setStartupEnabled(value));
      const warning = (answer?.startup as Startup | undefined)?.warning;
      if (warning) {
        notices.show(phrase("开机启动选择已保存，系统同步待完成"), "info", undefined, { description: warning, diagnostic: true });
      } else notices.show(value ? phrase("已开启开机启动") : phrase("已关闭开机启动"), "success");
    } catch (failure) {
      showFailure(phrase("更新开机启动失败"), failure);
    }
  };
  const saveAutomatic = async () => {
    try {
      keepSnapshot(store, await api.setAutomaticUpdates(!automatic));
    } catch (failure) {
      showFailure(phrase("自动更新未保存"), failure);
    }
  };

  return (
    <Section area="application" title={translate("应用")} open={props.open} onToggle={props.onToggle}>
      <div class="qv-settings-row">
        <label class="qv-settings-label" for="qv-language">{translate("语言")}</label>
        <select id="qv-language" value={language} aria-label={translate("语言：{0}", name)}
          onChange={(event) => void pickLanguage(event.currentTarget.value as LanguageId)}>
          {languages.map((entry) => (
            <option key={entry.id} value={entry.id} lang={entry.id}>
              {entry.name}
            </option>
          ))}
        </select>
      </div>
      <div class="qv-settings-row">
        <span class="qv-settings-label">{translate("开机启动")}</span>
        <span class="qv-settings-controls">
          {startup.warning ? (
            <button type="button" onClick={() => void saveStartup(startupOn)}>{translate("重试同步")}</button>
          ) : null}
          <SavingSwitch label={translate("开机启动")} tooltip={startupTip} checked={startupOn} disabled={startup.supported === false}
            onSave={saveStartup} />
        </span>
      </div>
      <div class="qv-settings-row">
        <span class="qv-settings-label">{translate("自动更新")}</span>
        <SavingSwitch label={translate("自动更新")} checked={automatic} onSave={saveAutomatic} />
      </div>
      <VersionRow api={api} store={store} update={props.update} />
    </Section>
  );
}

function VersionRow(props: { api: QelVaskFacade; store: AppStore; update: UpdateState | undefined }) {
  const flows = updateFlowsFor(props.api, props.store);
  const [, setTick] = useState(0);
  useEffect(() => flows.subscribe(() => setTick((n) => n + 1)), []);
  const state = props.update ?? {};
  const checking = flows.isChecking;
  const status = state.status ?? "idle";
  const cue = showsCue(state);
  const label = cue ? cueLabel(state) : "";
  return (
    <div class="qv-settings-row" data-row="version">
      <span class="qv-settings-label">{translate("版本")}</span>
      <span class="qv-settings-controls">
        <Tooltip text={translate("点击检查更新")}>
          <button type="button" class="qv-link-button" data-version-check aria-label={translate("点击检查更新")}
            disabled={checking || status === "downloading" || status === "installing"} onClick={() => void flows.check()}>
            {checking ? translate("检查中…") : state.currentVersion || "—"}
          </button>
        </Tooltip>
        {cue ? (
          <Tooltip text={label}>
            <button type="button" class="qv-update-cue" data-cue={status === "ready" ? "check" : status === "downloading" ? "spinner" : "dot"}
              aria-label={label} onClick={() => void flows.cue()}>
              {status === "downloading" ? (
                <>
                  <LoaderCircle class="qv-spin" size={12} aria-hidden="true" />
                  {`${Math.round(Number(state.percent ?? 0))}%`}
                </>
              ) : status === "ready" ? (
                <Check size={12} aria-hidden="true" />
              ) : (
                <span class="qv-cue-dot" aria-hidden="true" />
              )}
              <span class="qv-cue-version">{state.targetVersion}</span>
            </button>
          </Tooltip>
        ) : null}
        {status === "downloading" || status === "ready" ? (
          <button type="button" onClick={() => void flows.cancel()}>
            {status === "downloading" ? translate("取消下载") : translate("取消更新")}
          </button>
        ) : null}
      </span>
    </div>
  );
}
