// Updating and resetting from the interface: the notice of a found update, the
// version row's check, download, cancel and install, the restart question and
// the reset. Every update operation answers an update state, which goes into
// the store before anything is shown about it.
import type { QelVaskFacade } from "../../bridge/bridge";
import type { CheckedAnswer, ConfirmCheckedOptions, ConfirmOptions } from "../../frame/confirm";
import { phrase, translate } from "../../i18n";
import { closeNotice, failureText, notices, showFailure, type Text } from "../../notices/notices";
import type { AppStore } from "../../state/store";
import { isClientCloseFailure, releaseSummary, updateFamily, type UpdateState } from "./rules";

export interface UpdateDeps {
  api: QelVaskFacade;
  store: AppStore;
  confirm(options: ConfirmOptions): Promise<boolean>;
  confirmChecked(options: ConfirmCheckedOptions): Promise<CheckedAnswer>;
  preview(): boolean;
}

export const noticeKey = (version: string) => `mje-wnnz-update-${version}`;
const failureMs = 12000;

export const cueLabel = (state: UpdateState): string => {
  const version = state.targetVersion ?? "";
  if (state.status === "ready") return translate("{0} 已下载，点击重启安装", version);
  if (state.status === "downloading") return translate("正在下载 {0}，{1}%", version, Math.round(Number(state.percent ?? 0)));
  return translate("发现新版本 {0}，点击下载", version);
};

export const showsCue = (state: UpdateState | undefined): boolean =>
  Boolean(state?.targetVersion) && (state?.updateAvailable === true || state?.status === "downloading" || state?.status === "ready");

export class UpdateFlows {
  private shownPairs = new Set<string>();
  private noticeFor: string | null = null;
  private offered: string | null = null;
  private checking = false;
  private listeners = new Set<() => void>();

  constructor(private deps: UpdateDeps) {}

  get state(): UpdateState {
    return (this.deps.store.state.updateState ?? {}) as UpdateState;
  }

  get isChecking(): boolean {
    return this.checking || this.state.status === "checking";
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private publish(): void {
    for (const listener of [...this.listeners]) listener();
  }

  private store(answer: unknown): UpdateState {
    if (answer && typeof answer === "object") this.deps.store.patch({ updateState: answer });
    return (answer ?? {}) as UpdateState;
  }

  private failure(title: string, description: Text, timeout?: number): void {
    notices.show(title, "error", undefined, { description, timeout });
  }

  // Every new update state: the notice of a found version, and the restart question once per ready version.
  onUpdateState(): void {
    const state = this.state;
    if (this.noticeFor && (state.status !== "available" || state.targetVersion !== this.noticeFor)) {
      closeNotice(noticeKey(this.noticeFor));
      this.noticeFor = null;
    }
    if (state.status === "available" && state.updateAvailable && state.targetVersion) {
      const pair = `${state.targetVersion}\n${releaseSummary(state.releaseNotes)}`;
      if (!this.shownPairs.has(pair)) {
        this.shownPairs.add(pair);
        this.showNotice(state);
      }
    }
    if (state.status === "ready" && state.targetVersion && state.targetVersion !== this.offered && state.background !== true) {
      void this.offerRestart();
    }
  }

  private showNotice(state: UpdateState): void {
    const version = state.targetVersion ?? "";
    this.noticeFor = version;
    notices.show({ text: phrase("Qel Vask {0} 可更新"), args: [version] }, "info", noticeKey(version), {
      description: releaseSummary(state.releaseNotes),
      timeout: 5000,
      actionProps: {
        label: phrase("立即下载"),
        ariaLabel: translate("下载 Qel Vask {0}", version),
        onClick: () => {
          closeNotice(noticeKey(version));
          void this.download(phrase("更新下载失败"));
        },
      },
    });
  }

  async check(): Promise<void> {
    if (this.isChecking) return;
    if (this.deps.preview()) {
      notices.show(phrase("浏览器预览无法检查更新"), "info");
      return;
    }
    this.checking = true;
    this.publish();
    try {
      const state = this.store(await this.deps.api.checkForUpdates());
      if (state.supported === false) notices.show(phrase("当前运行方式不支持应用内更新检查"), "info");
      else if (state.status === "error") this.failure(phrase("检查更新失败"), updateFamily(state.error ?? ""), failureMs);
      else if (state.status === "available" && state.targetVersion) {
        this.shownPairs.add(`${state.targetVersion}\n${releaseSummary(state.releaseNotes)}`);
        this.showNotice(state);
      } else if (state.status === "up-to-date" || state.status === "portable") notices.show(phrase("当前更新通道暂无可用新版本"), "success");
      else notices.show(phrase("更新检查尚未完成，无法确认是否有新版本"), "warning");
    } catch (failure) {
      this.failure(phrase("检查更新失败"), updateFamily(failure), failureMs);
    } finally {
      this.checking = false;
      this.publish();
    }
  }

  private async download(errorTitle: string): Promise<void> {
    try {
      const state = this.store(await this.deps.api.downloadUpdate());
      if (state.status === "error") this.failure(phrase("更新下载失败"), updateFamily(state.error ?? ""), failureMs);
    } catch (failure) {
      this.failure(errorTitle, updateFamily(failure), errorTitle === phrase("更新下载失败") ? failureMs : undefined);
    }
  }

  // The version row's cue: the restart question when ready, else the download.
  async cue(): Promise<void> {
    const state = this.state;
    if (state.status === "ready") {
      await this.offerRestart();
      return;
    }
    if (state.updateAvailable && state.status !== "downloading") await this.download(phrase("更新操作失败"));
  }

  async cancel(): Promise<void> {
    const wasReady = this.state.status === "ready";
    try {
      this.store(await this.deps.api.cancelUpdate());
      this.offered = null;
      notices.show(wasReady ? phrase("已取消待安装更新") : phrase("已取消更新下载"), "success");
    } catch (failure) {
      this.failure(phrase("取消更新失败"), updateFamily(failure));
    }
  }

  private async offerRestart(): Promise<void> {
    const version = this.state.targetVersion ?? "";
    this.offered = version;
    const confirmed = await this.deps.confirm({
      title: translate("Qel Vask {0} 已准备好", version),
      body: phrase("重启后将自动完成更新，无需执行其他安装操作。"),
      confirmText: phrase("重启更新"),
      cancelText: phrase("稍后"),
    });
    if (!confirmed) return;
    try {
      this.store(await this.deps.api.restartAndInstall());
    } catch (failure) {
      this.offered = null;
      this.failure(phrase("重启并完成更新失败"), updateFamily(failure));
    }
  }

  async reset(applicationResetArchives: boolean): Promise<void> {
    const body: Text = [
      phrase("将删除 Qel Vask 的设置、缓存、Trace 记录和运行日志，清空自定义 Trace、日志目录中的内容。"),
      ...(applicationResetArchives ? [phrase("重置前会归档备份；备份仍占用磁盘空间。完成后会重新启动应用。")] : []),
      phrase(
        "勾选下面选项后，还会删除 Claude、ChatGPT／Codex 的核心配置。若客户端仍在运行，将弹窗询问是否强制关闭；未保存的工作会丢失。Skills、Agents 不受影响。",
      ),
    ];
    const answer = await this.deps.confirmChecked({
      title: phrase("重置 Qel Vask？"),
      body,
      checkboxLabel: phrase("同时删除 Claude 与 ChatGPT／Codex 的核心配置"),
      confirmText: phrase("重置"),
      tone: "danger",
      size: "wide",
    });
    if (!answer.confirmed) return;
    if (this.deps.preview()) {
      notices.show(phrase("浏览器预览不会删除本地数据"), "info");
      return;
    }
    notices.show(phrase("正在准备重置…"), "info", "application-reset", { timeout: 0 });
    try {
      await this.deps.api.resetApplication({ resetClientConfigs: answer.checked });
    } catch (failure) {
      closeNotice("application-reset");
      if (isClientCloseFailure(failure)) {
        notices.show(phrase("客户端未能关闭"), "warning", undefined, { description: failureText(failure), timeout: 8000, diagnostic: true });
      } else showFailure(phrase("重置失败"), failure);
    }
  }
}
