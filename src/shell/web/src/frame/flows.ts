// The frame's flows that belong to no single page: the Trace switch raised by
// the tray and by notice actions, repairing unreadable settings, the exit
// request, the standing notices the state snapshot calls for, the update's
// start-up confirmation, the reset result, form checks and clipboard failures.
// Each flow runs on its own busy flag so that it never overlaps itself, and
// every answer goes through the store's `patch`: a stale one builds no notice.
import type { QelVaskFacade } from "../bridge/bridge";
import { ownProviderNames } from "../edition";
import { phrase } from "../i18n";
import {
  closeNotice,
  closeStandingNotices,
  failureText,
  isStillWorking,
  notices,
  operationFailure,
  shortNetworkText,
  showFailure,
  showLifecycleNotice,
  traceStartedNotice,
  traceStoppedNotice,
  type LifecycleNotice,
} from "../notices/notices";
import { storageOverLimit, type AppStore, type Runtime } from "../state/store";
import type { ConfirmOptions } from "./confirm";
import type { PageId } from "./Rail";

export interface FrameDeps {
  api: QelVaskFacade;
  store: AppStore;
  confirm(options: ConfirmOptions): Promise<boolean>;
  navigate(page: PageId): void;
  setBusy(busy: boolean): void;
  storage?: Pick<Storage, "getItem" | "setItem"> | null;
}

// A stop that failed because the client restore failed or conflicts.
const restoreFailed = /客户端配置恢复未完成|恢复冲突|配置.*(恢复|还原).*(失败|冲突)|冲突/;

const keys = {
  traceProgress: "trace-switch-progress",
  repairProgress: "settings-repair-progress",
  storage: "trace-capacity-warning",
  connection: "connection-notice",
  loadIssues: "initial-load-issues",
  missingHistory: "missing-history-providers",
};

export function formatBytes(bytes: number): string {
  const units = ["B", "KB", "MB", "GB", "TB"];
  let value = Math.max(0, bytes);
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const shown = value < 10 && unit > 0 ? value.toFixed(1).replace(/\.0$/, "") : String(Math.round(value));
  return `${shown} ${units[unit]}`;
}

type Client = { id?: string; enabled?: boolean; status?: string; detail?: string };

// The native side's answer for an operation this build does not provide yet.
// The once-per-load checks read it as "nothing to report", never as a failure.
const notProvidedPrefix = "此版本尚未提供该操作";
export const isNotProvided = (failure: unknown) => failureText(failure).startsWith(notProvidedPrefix);

export class FrameFlows {
  private traceBusy = false;
  private pendingTrace: boolean | null = null;
  private repairBusy = false;
  private exitOpen = false;
  private lifecycleText = "";
  private connectionText = "";
  private skippedText = "";
  private storageShownFor = "";
  private missingText = "";
  private skipConnectionOnce = false;
  private loadIssuesQuietUntil = 0;
  private updateConfirmed = false;

  constructor(private deps: FrameDeps) {}

  private get runtime(): Runtime | undefined {
    return this.deps.store.state.runtime;
  }

  private reportFailure(failure: unknown, title: string): void {
    showLifecycleNotice(operationFailure(failure, title), undefined);
  }

  private async reloadState(): Promise<Runtime | undefined> {
    const sequence = this.deps.store.nextSequence();
    try {
      const state = (await this.deps.api.getState()) as Runtime;
      this.deps.store.patch({ runtime: state }, sequence);
    } catch {
      // The snapshot stays as it was; the next event brings a new one.
    }
    return this.runtime;
  }

  // The Trace switch: while one runs or the snapshot shows a transition, only the latest request waits.
  async traceAction(enabled: boolean): Promise<void> {
    if (this.traceBusy || this.runtime?.traceTransition) {
      this.pendingTrace = enabled;
      return;
    }
    this.traceBusy = true;
    this.deps.setBusy(true);
    try {
      await this.switchTrace(enabled);
    } finally {
      closeNotice(keys.traceProgress);
      this.traceBusy = false;
      this.deps.setBusy(false);
      this.runPendingTrace();
    }
  }

  private runPendingTrace(): void {
    if (this.pendingTrace === null || this.traceBusy || this.runtime?.traceTransition) return;
    const next = this.pendingTrace;
    this.pendingTrace = null;
    void this.traceAction(next);
  }

  private async switchTrace(enabled: boolean): Promise<void> {
    const { api, store } = this.deps;
    if (!enabled) notices.show(phrase("正在恢复直连…"), "info", keys.traceProgress, { timeout: 0 });
    const sequence = store.nextSequence();
    let answer: unknown;
    try {
      answer = await api.toggleTracing(enabled);
    } catch (failure) {
      if (enabled) return this.traceFailed(failure, enabled);
      answer = await this.askToForceStop(failure);
      if (answer === undefined) return;
    }
    if (!store.patch({ runtime: answer as Runtime }, sequence)) return;
    const snapshot = answer as Runtime;
    if (snapshot.lastError) {
      showLifecycleNotice(operationFailure(snapshot.lastError, phrase("更新 Trace")));
    } else if (enabled) {
      const skipped = ((snapshot.clients as Client[] | undefined) ?? []).some((c) => c.enabled && c.status === "skipped");
      if (!skipped) showLifecycleNotice(traceStartedNotice(snapshot));
    } else {
      this.skipConnectionOnce = true;
      showLifecycleNotice(traceStoppedNotice(snapshot));
    }
  }

  // A refused stop: ask whether to force it. Answers the forced stop's snapshot, or undefined when it ends here.
  private async askToForceStop(failure: unknown): Promise<unknown> {
    const { api, confirm } = this.deps;
    const working = isStillWorking(failure);
    const restoring = !working && restoreFailed.test(failureText(failure));
    if (!working && !restoring) {
      await this.traceFailed(failure, false);
      return undefined;
    }
    closeNotice(keys.traceProgress);
    const confirmed = await confirm(
      working
        ? {
            title: phrase("关闭 Trace？"),
            body: [failureText(failure), phrase("现在关闭会中断它们；继续等待则保持 Trace 开启。")],
            confirmText: phrase("强制停止"),
            cancelText: phrase("继续等待"),
            tone: "danger",
          }
        : {
            title: phrase("恢复直连配置？"),
            body: phrase("会备份当前客户端配置，再按已保存的服务和模型恢复直连并停止 Trace。"),
            confirmText: phrase("备份并恢复"),
            tone: "danger",
          },
    );
    if (!confirmed) return undefined;
    notices.show(phrase("正在恢复直连…"), "info", keys.traceProgress, { timeout: 0 });
    try {
      if (restoring) {
        await api.repairClientProviderSwitch({ client: "codex" });
        await api.repairClientProviderSwitch({ client: "claude" });
      }
      return await api.toggleTracing(false, true);
    } catch (forced) {
      await this.traceFailed(forced, false);
      return undefined;
    }
  }

  // The Trace page's dial: the page ignores presses while its own switch runs, so
  // nothing queues here; a tray request meanwhile waits for it. Answers "declined"
  // when the user chose to keep waiting for a refused stop.
  async pageSwitch(target: boolean): Promise<"done" | "declined"> {
    this.traceBusy = true;
    try {
      return await this.switchFromPage(target);
    } finally {
      this.traceBusy = false;
      this.runPendingTrace();
    }
  }

  private async switchFromPage(target: boolean): Promise<"done" | "declined"> {
    const { api, store, confirm } = this.deps;
    let sequence = store.nextSequence();
    let answer: unknown;
    let forced = false;
    try {
      answer = await api.toggleTracing(target);
    } catch (failure) {
      await this.reloadState();
      if (target || !isStillWorking(failure)) {
        this.reportFailure(failure, target ? phrase("开启 Trace") : phrase("停止 Trace"));
        return "done";
      }
      const confirmed = await confirm({
        title: phrase("关闭 Trace？"),
        body: [failureText(failure), phrase("现在关闭会中断它们；继续等待则保持 Trace 开启。")],
        confirmText: phrase("强制停止"),
        cancelText: phrase("继续等待"),
        tone: "danger",
      });
      if (!confirmed) return "declined";
      sequence = store.nextSequence();
      forced = true;
      try {
        answer = await api.toggleTracing(false, true);
      } catch (failed) {
        await this.reloadState();
        this.reportFailure(failed, phrase("强制停止 Trace"));
        return "done";
      }
    }
    if (!store.patch({ runtime: answer as Runtime }, sequence)) return "done";
    const snapshot = answer as Runtime;
    const on = snapshot.tracingEnabled === true;
    if (snapshot.lastError) {
      showLifecycleNotice(operationFailure(snapshot.lastError, on && !forced ? phrase("接入 Trace") : phrase("恢复客户端配置")));
    } else if (target && !forced) {
      const skipped = ((snapshot.clients as Client[] | undefined) ?? []).some((c) => c.enabled && c.status === "skipped");
      if (skipped) closeStandingNotices();
      else {
        const started = traceStartedNotice(snapshot);
        if (started.type === "success") closeStandingNotices();
        notices.show(started.message, started.type, "trace-waiting-client", started);
      }
    } else {
      this.skipConnectionOnce = true;
      showLifecycleNotice(traceStoppedNotice(snapshot));
    }
    return "done";
  }

  private async traceFailed(failure: unknown, enabled: boolean): Promise<void> {
    closeNotice(keys.traceProgress);
    await this.reloadState();
    this.reportFailure(failure, enabled ? phrase("开启 Trace") : phrase("关闭 Trace"));
  }

  async repairSettings(): Promise<void> {
    if (this.repairBusy) return;
    this.repairBusy = true;
    try {
      await this.runRepair();
    } finally {
      closeNotice(keys.repairProgress);
      this.repairBusy = false;
    }
  }

  private async runRepair(): Promise<void> {
    const { api, store, confirm } = this.deps;
    const confirmed = await confirm({
      title: phrase("修复 Qel Vask 设置？"),
      body: phrase("会先备份原设置文件，再恢复能安全读取的内容；无法读取的设置将使用最小可用默认值。修复后可继续配置模型服务。"),
      confirmText: phrase("备份并修复"),
    });
    if (!confirmed) return;
    notices.show(phrase("正在修复设置…"), "info", keys.repairProgress, { timeout: 0 });
    let answer: { backupPath?: string; lostProviderSettings?: boolean } | null;
    try {
      answer = (await api.repairUnreadableSettings()) as typeof answer;
    } catch (failure) {
      closeNotice(keys.repairProgress);
      showFailure(phrase("设置修复失败"), failure, undefined, {
        actionProps: { label: phrase("修复"), onClick: () => void this.repairSettings() },
      });
      return;
    }
    const runtime = await this.reloadState();
    await Promise.all(
      (["getProviders", "getModelServices", "getCodexConfig"] as const).map(async (operation) => {
        const sequence = store.nextSequence();
        const member = { getProviders: "providers", getModelServices: "modelServices", getCodexConfig: "codexConfig" }[operation];
        try {
          store.patch({ [member]: await api[operation]() }, sequence);
        } catch {
          // The page keeps what it had; its own load reports the failure.
        }
      }),
    );
    closeNotice(keys.repairProgress);
    const backup = {
      label: phrase("查看备份"),
      onClick: () => {
        this.deps.navigate("settings");
        window.dispatchEvent(new CustomEvent("qelvask:open-backups", { detail: answer?.backupPath }));
      },
    };
    if (runtime?.lastError) {
      notices.show(phrase("设置已修复，部分连接仍需处理"), "warning", undefined, { actionProps: backup });
    } else if (answer?.lostProviderSettings) {
      showLifecycleNotice({
        message: phrase("设置文件已重建"),
        type: "success",
        description: phrase("原文件已备份。服务连接、ChatGPT 和 Claude 的模型选择需要重新设置。"),
        actionProps: backup,
      });
    } else {
      showLifecycleNotice({ message: phrase("设置已修复"), type: "success", actionProps: backup });
    }
  }

  async requestExit(): Promise<void> {
    if (this.exitOpen) return;
    this.exitOpen = true;
    let confirmed = false;
    try {
      confirmed = await this.deps.confirm({
        title: phrase("退出 Qel Vask"),
        body: phrase("退出前将停止 Trace 并恢复客户端直连；尚未完成的请求可能中断。"),
        confirmText: phrase("恢复直连并退出"),
        cancelText: phrase("继续运行"),
        tone: "danger",
      });
    } finally {
      this.exitOpen = false;
    }
    if (!confirmed) return;
    try {
      await this.deps.api.confirmApplicationExit();
    } catch (failure) {
      notices.show(phrase("配置恢复未完成，Gateway 继续运行"), "error", undefined, { description: shortNetworkText(failure) });
    }
  }

  // The notices a new snapshot calls for, each under its own key.
  onSnapshot(): void {
    const runtime = this.runtime;
    if (!runtime) return;
    this.storageNotice(runtime);
    const lifecycleShown = this.lifecycleNotice(runtime);
    this.connectionNotice(runtime);
    this.skippedClientNotice(runtime);
    if (!lifecycleShown) this.missingHistoryNotice(runtime);
    this.runPendingTrace();
  }

  private storageNotice(runtime: Runtime): void {
    if (!storageOverLimit(runtime)) {
      if (this.storageShownFor) closeNotice(keys.storage);
      this.storageShownFor = "";
      return;
    }
    const limit = runtime.traceWarningGB ?? 1;
    const shownFor = `${String(runtime.traceRoot ?? "")}\n${limit}`;
    if (shownFor === this.storageShownFor) return;
    this.storageShownFor = shownFor;
    notices.show(phrase("Trace 记录需要清理"), "warning", keys.storage, {
      description: { text: phrase("已使用 {0}，超过 {1} GB。可调整上限或开启自动清理。"), args: [formatBytes(runtime.traceStorageBytes ?? 0), String(limit)] },
      timeout: 0,
      actionProps: {
        label: phrase("查看设置"),
        onClick: () => {
          this.deps.navigate("settings");
          window.dispatchEvent(new CustomEvent("qelvask:open-trace-settings"));
        },
      },
    });
  }

  private lifecycleNotice(runtime: Runtime): boolean {
    const issue: LifecycleNotice | null = runtime.lastError
      ? operationFailure(runtime.lastError, phrase("恢复运行状态"))
      : isNotice(runtime.lifecycleNotice)
        ? runtime.lifecycleNotice
        : null;
    const text = issue ? JSON.stringify(issue) : "";
    if (text !== this.lifecycleText) {
      if (issue) showLifecycleNotice(issue);
      else closeStandingNotices();
      this.lifecycleText = text;
    }
    return issue !== null;
  }

  private connectionNotice(runtime: Runtime): void {
    const skip = this.skipConnectionOnce;
    this.skipConnectionOnce = false;
    const notice = !runtime.lastError && isNotice(runtime.connectionNotice) ? runtime.connectionNotice : null;
    const text = notice ? JSON.stringify(notice) : "";
    if (skip || runtime.traceTransition) {
      this.connectionText = text;
      return;
    }
    if (text === this.connectionText) return;
    this.connectionText = text;
    if (notice) showLifecycleNotice(notice, keys.connection);
  }

  private skippedClientNotice(runtime: Runtime): void {
    const clients = (runtime.clients as Client[] | undefined) ?? [];
    const skipped = runtime.tracingEnabled ? clients.filter((c) => c.enabled && c.status === "skipped") : [];
    const text = JSON.stringify(skipped.map((c) => [c.id, c.detail]));
    if (text === this.skippedText) return;
    this.skippedText = text;
    for (const client of skipped) {
      notices.show({ text: phrase("{0} 未接入 Trace"), args: [client.id === "codex-cli" ? "ChatGPT" : "Claude"] }, "warning", `skipped-client:${client.id}`, {
        description: client.detail || phrase("客户端尚未接入，请检查客户端配置。"),
      });
    }
  }

  private missingHistoryNotice(runtime: Runtime): void {
    const ids = Array.isArray(runtime.missingCodexHistoryProviders) ? (runtime.missingCodexHistoryProviders as string[]) : [];
    const path = String((this.deps.store.state.codexConfig as { configPath?: unknown } | undefined)?.configPath ?? "");
    const key = `qel.missingHistoryProviders.${path}`;
    let dismissed: string[] = [];
    try {
      dismissed = JSON.parse(this.deps.storage?.getItem(key) ?? "[]");
    } catch {
      dismissed = [];
    }
    const shown = ids.filter((id) => !dismissed.includes(id));
    const text = shown.join("\n");
    if (text === this.missingText) return;
    this.missingText = text;
    if (shown.length === 0) return;
    notices.show(phrase("ChatGPT 历史连接配置缺失"), "warning", keys.missingHistory, {
      description: {
        text: phrase("历史对话仍引用 {0}，但该连接已不在 ChatGPT 配置中。当前新对话不受影响；如需继续使用旧对话，请从可信备份恢复原连接。"),
        args: [shown.map((id) => ownProviderNames[id] ?? id).join("、")],
      },
      timeout: 12000,
      actionProps: {
        label: phrase("不再提醒"),
        ariaLabel: phrase("不再提醒这些已删除的 ChatGPT 历史连接"),
        onClick: () => {
          try {
            this.deps.storage!.setItem(key, JSON.stringify([...new Set([...dismissed, ...shown])]));
          } catch {
            notices.show(phrase("无法保存“不再提醒”"), "error", undefined, {
              description: phrase("应用本地存储不可用，下次启动仍可能出现此提醒。"),
            });
          }
        },
      },
    });
  }

  // The notice of unfinished initial loads; its retry keeps it away for a second.
  onLoadIssues(issues: readonly string[], now = Date.now()): void {
    if (issues.length === 0) {
      closeNotice(keys.loadIssues);
      return;
    }
    if (now < this.loadIssuesQuietUntil) return;
    notices.show(phrase("部分数据仍在加载"), "warning", keys.loadIssues, {
      description: phrase("已加载内容仍可继续使用。需要时可以重新加载未就绪的数据。"),
      timeout: 0,
      diagnostic: false,
      actionProps: {
        label: phrase("重试"),
        onClick: () => {
          closeNotice(keys.loadIssues);
          this.loadIssuesQuietUntil = Date.now() + 1000;
          notices.show(phrase("正在重新加载…"), "info", undefined, { timeout: 3000 });
          void this.deps.store.retryInitialData();
        },
      },
    });
  }

  // Tells the update hand-over that this version started, once the first loads are done.
  confirmUpdateStartup(): void {
    const { store, api } = this.deps;
    if (this.updateConfirmed || !store.state.runtime || store.state.loadIssues.length > 0) return;
    this.updateConfirmed = true;
    api.confirmUpdateStartup().catch((failure) => {
      if (!isNotProvided(failure)) notices.show(phrase("无法确认更新启动"), "error", undefined, { description: shortNetworkText(failure) });
    });
  }

  async showResetResult(): Promise<void> {
    const { api, confirm } = this.deps;
    let result: ResetResult | null;
    try {
      result = (await api.getApplicationResetResult()) as ResetResult | null;
    } catch (failure) {
      if (isNotProvided(failure)) return;
      notices.show(phrase("无法读取重置记录"), "error", undefined, { description: shortNetworkText(failure) });
      return;
    }
    if (!result || typeof result !== "object" || result.noticeSeen) return;
    const completed = result.status === "completed";
    const skipped = Number(result.skippedClientFiles ?? (Array.isArray(result.skippedClientPaths) ? result.skippedClientPaths.length : 0));
    const body = !completed
      ? { text: phrase("重置未完成：{0}"), args: [result.reason ? String(result.reason) : phrase("请检查恢复记录")] }
      : skipped > 0
        ? { text: phrase("应用重置完成；{0} 个客户端文件因外部变化或占用而保留，请核对后再处理。"), args: [String(skipped)] }
        : phrase("应用已重置，原数据与凭据恢复记录已归档。客户端历史、Skills 与 Agents 保留。");
    const openBackup = await confirm({
      title: completed ? phrase("重置完成") : phrase("重置未完成"),
      body: result.backupPath ? [body, { text: phrase("备份：{0}"), args: [String(result.backupPath)] }] : body,
      confirmText: phrase("打开备份"),
      cancelText: phrase("继续"),
    });
    try {
      await api.acknowledgeApplicationResetResult(result.atMs, openBackup);
    } catch (failure) {
      notices.show(phrase("无法读取重置记录"), "error", undefined, { description: shortNetworkText(failure) });
    }
  }
}

interface ResetResult {
  status?: string;
  reason?: unknown;
  atMs?: number;
  noticeSeen?: boolean;
  backupPath?: unknown;
  skippedClientFiles?: unknown;
  skippedClientPaths?: unknown;
}

function isNotice(value: unknown): value is LifecycleNotice {
  return typeof value === "object" && value !== null && typeof (value as { message?: unknown }).message === "string";
}

// Form checks: the web view's own bubble is suppressed; the form's first invalid
// field takes the focus and its message is shown as an error notice.
export function installFormChecks(doc: Document = document): () => void {
  const onInvalid = (event: Event) => {
    const target = event.target as Element | null;
    if (!target || !/^(INPUT|TEXTAREA|SELECT)$/.test(target.tagName)) return;
    const field = target as HTMLInputElement;
    event.preventDefault();
    const first = field.form?.querySelector<HTMLElement>(":invalid:not(fieldset):not(form)") ?? field;
    if (first !== field) return;
    field.focus();
    notices.show(field.validationMessage, "error", "form-check", { diagnostic: false });
  };
  const onClipboard = (event: Event) => {
    const detail = (event as CustomEvent).detail;
    notices.show(typeof detail === "string" && detail ? detail : phrase("剪贴板暂不可用，请使用键盘快捷键。"), "error");
  };
  doc.addEventListener("invalid", onInvalid, true);
  window.addEventListener("qelvask:clipboard-error", onClipboard);
  return () => {
    doc.removeEventListener("invalid", onInvalid, true);
    window.removeEventListener("qelvask:clipboard-error", onClipboard);
  };
}
