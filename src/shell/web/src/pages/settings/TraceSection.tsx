// The Trace section of Settings: the storage used against its limit, usage-only
// mode, automatic cleanup, and the Trace and log folders. One storage save at a
// time; a folder change while Trace runs stops it by force and starts it again.
import { useRef, useState } from "preact/hooks";
import { FolderOpen, Pencil } from "lucide-preact";
import { confirm, confirmChecked } from "../../frame/confirm";
import { formatBytes } from "../../frame/flows";
import { phrase, translate } from "../../i18n";
import { notices, showFailure } from "../../notices/notices";
import type { Runtime } from "../../state/store";
import { keepSnapshot, SavingSwitch, Section, type PageDeps } from "./common";
import { parseLimit, storageView } from "./rules";

export function TraceSection(props: PageDeps & { runtime: Runtime | undefined; open: boolean; onToggle(open: boolean): void }) {
  const { api, store, runtime } = props;
  const view = storageView(runtime);
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState("");
  const [saving, setSaving] = useState(false);
  const savingNow = useRef(false);
  const limitButton = useRef<HTMLButtonElement>(null);
  const leaving = useRef(false);

  const savePolicy = async (policy: Record<string, unknown>): Promise<void> => {
    if (savingNow.current) return;
    savingNow.current = true;
    setSaving(true);
    const sequence = store.nextSequence();
    try {
      const answer = keepSnapshot(store, await api.setTraceStoragePolicy(policy), sequence);
      const notice = answer?.traceStorageNotice;
      if (typeof notice === "string" && notice) notices.show(phrase("Trace 存储设置已保存"), "info", undefined, { description: notice });
      void store.refreshStats().catch(() => {});
    } catch (failure) {
      showFailure(phrase("更新 Trace 存储设置失败"), failure);
    } finally {
      savingNow.current = false;
      setSaving(false);
    }
  };

  const startEditing = () => {
    leaving.current = false;
    setDraft(String(view.limitGB));
    setEditing(true);
  };
  const finishEditing = (commit: boolean) => {
    if (leaving.current) return;
    leaving.current = true;
    setEditing(false);
    requestAnimationFrame(() => limitButton.current?.focus());
    if (!commit) return;
    const value = parseLimit(draft);
    if (value === null) {
      notices.show(phrase("请输入正整数，单位 GB"), "error", "trace-limit-invalid", { diagnostic: false });
      return;
    }
    if (value === view.limitGB && !runtime?.traceStorageNotice) return;
    void savePolicy({ limitGB: value });
  };

  const setUsageOnly = async (next: boolean) => {
    if (!next) return savePolicy({ usageOnly: false });
    const answer = await confirmChecked({
      title: phrase("切换为仅用量模式？"),
      body: phrase("之后不再保存请求和响应内容，只保留 Token 用量与费用统计。已有记录默认保留；勾选清理时，详细内容将永久删除，统计仍保留。"),
      checkboxLabel: phrase("同时删除已有 Trace 详细记录"),
      confirmText: phrase("切换"),
      cancelText: phrase("取消"),
    });
    if (!answer.confirmed) return;
    return savePolicy(answer.checked ? { usageOnly: true, clearDetails: true } : { usageOnly: true });
  };

  const used = formatBytes(view.usedBytes);
  const meterLabel = view.usageOnly
    ? translate("仅用量模式，不保存详细 Trace")
    : translate("Trace 记录占用 {0}，设置上限 {1} GB", used, view.limitGB);
  const summary = (
    <>
      {view.usageOnly ? <span class="qv-muted">{translate("仅记录用量")}</span> : null}
      {view.overLimit ? <span class="qv-badge qv-badge-warning">{translate("超出上限")}</span> : null}
    </>
  );

  return (
    <Section area="trace" title={translate("Trace")} open={props.open} onToggle={props.onToggle} summary={summary}>
      <div class="qv-settings-row" data-row="storage">
        <div class="qv-settings-label">
          <span>{translate("Trace 记录")}</span>
          <span class="qv-settings-value">
            {`${used} /`}
            {editing ? (
              <input
                type="number"
                class="qv-limit-field"
                min={1}
                step={1}
                value={draft}
                aria-label={translate("Trace 存储上限，单位 GB")}
                disabled={view.usageOnly || saving}
                ref={(field) => field?.focus()}
                onInput={(event) => setDraft(event.currentTarget.value)}
                onBlur={() => finishEditing(true)}
                onKeyDown={(event) => {
                  if (event.key === "Enter") {
                    event.preventDefault();
                    finishEditing(true);
                  } else if (event.key === "Escape") {
                    event.preventDefault();
                    event.stopPropagation();
                    finishEditing(false);
                  }
                }}
              />
            ) : (
              <button
                ref={limitButton}
                type="button"
                class="qv-link-button"
                data-field="trace-limit"
                aria-label={translate("修改 Trace 存储设置，当前 {0}", `${view.limitGB} GB`)}
                disabled={view.usageOnly || saving}
                onClick={startEditing}
              >
                {`${view.limitGB} GB`}
              </button>
            )}
          </span>
        </div>
        <meter class="qv-meter" min={0} max={100} value={view.usageOnly ? 0 : view.percent} aria-label={meterLabel} title={meterLabel} />
      </div>
      <div class="qv-settings-row">
        <span class="qv-settings-label">{translate("仅记录用量")}</span>
        <SavingSwitch
          label={translate("仅记录用量")}
          tooltip={translate("只统计 Token 和费用，不保存请求与响应正文。")}
          checked={view.usageOnly}
          disabled={saving}
          onSave={setUsageOnly}
        />
      </div>
      <div class="qv-settings-row">
        <span class="qv-settings-label">{translate("超出上限时自动清理")}</span>
        <SavingSwitch
          label={translate("超出上限时自动清理旧 Trace 记录")}
          tooltip={translate("开启后，超出上限时会从最旧的完整对话开始删除，保留正在记录的对话。")}
          checked={runtime?.traceAutoCleanup !== false}
          disabled={view.usageOnly || saving}
          onSave={(next) => savePolicy({ autoCleanup: next })}
        />
      </div>
      <FolderRow {...props} kind="trace" />
      <FolderRow {...props} kind="logs" />
    </Section>
  );
}

const folderTexts = {
  trace: {
    label: phrase("Trace 数据"),
    change: phrase("修改 Trace 数据目录"),
    open: "openDataFolder",
    openFailed: phrase("无法打开数据目录"),
    changed: phrase("Trace 数据目录已修改；原目录中的数据不会自动移动"),
    member: "traceRoot",
  },
  logs: {
    label: phrase("运行日志"),
    change: phrase("修改运行日志目录"),
    open: "openLogFolder",
    openFailed: phrase("无法打开日志目录"),
    changed: phrase("运行日志目录已修改"),
    member: "logRoot",
  },
} as const;

let folderBusy = false;

// Changing a folder: a running Trace is stopped by force around the change and started again.
export async function changeFolder(deps: PageDeps, kind: "trace" | "logs"): Promise<void> {
  if (folderBusy) return;
  folderBusy = true;
  try {
    await runFolderChange(deps, kind);
  } finally {
    folderBusy = false;
  }
}

async function runFolderChange({ api, store }: PageDeps, kind: "trace" | "logs"): Promise<void> {
  const texts = folderTexts[kind];
  let chosen: unknown;
  try {
    chosen = await api.chooseDirectory({ kind });
  } catch (failure) {
    showFailure(phrase("修改目录失败"), failure);
    return;
  }
  if (typeof chosen !== "string" || chosen === "") return;
  const runtime = store.state.runtime;
  const wasOn = runtime?.tracingEnabled === true;
  if (kind === "trace" && (wasOn || runtime?.backgroundGatewayActive === true)) {
    const confirmed = await confirm({
      title: phrase("暂停 Trace 并更改目录？"),
      body: phrase("Vask 会自动暂停转发并更改目录，完成后恢复原来的 Trace 开关。进行中的请求可能中断。"),
      confirmText: phrase("暂停并更改"),
      cancelText: phrase("取消"),
    });
    if (!confirmed) return;
    try {
      keepSnapshot(store, await api.toggleTracing(false, true));
    } catch (failure) {
      showFailure(phrase("修改目录失败"), failure);
      return;
    }
  }
  try {
    keepSnapshot(store, await api.updateTraceDirectories({ [texts.member]: chosen }));
    notices.show(texts.changed, "success");
  } catch (failure) {
    showFailure(phrase("修改目录失败"), failure);
  }
  if (kind !== "trace" || !wasOn) return;
  try {
    const answer = keepSnapshot(store, await api.toggleTracing(true));
    if (answer && (answer.lastError || answer.tracingEnabled !== true)) throw answer.lastError ?? "";
  } catch (failure) {
    showFailure(phrase("目录操作已结束，重新开启 Trace 未完成"), failure);
  }
}

function FolderRow(props: PageDeps & { runtime: Runtime | undefined; kind: "trace" | "logs" }) {
  const texts = folderTexts[props.kind];
  const path = typeof props.runtime?.[texts.member] === "string" ? String(props.runtime[texts.member]) : "";
  const open = async () => {
    try {
      await (props.api[texts.open] as () => Promise<unknown>)();
    } catch (failure) {
      showFailure(texts.openFailed, failure);
    }
  };
  return (
    <div class="qv-settings-row qv-folder-row" data-folder={props.kind}>
      <button type="button" class="qv-folder-open" onClick={() => void open()} title={path || undefined}>
        <FolderOpen size={14} aria-hidden="true" />
        <span class="qv-settings-label">{translate(texts.label)}</span>
        <span class="qv-folder-path">{path || "—"}</span>
      </button>
      <button type="button" class="qv-icon-button" aria-label={translate(texts.change)} title={translate(texts.change)}
        onClick={() => void changeFolder(props, props.kind)}>
        <Pencil size={14} aria-hidden="true" />
      </button>
    </div>
  );
}
