// The Models page's writes for ChatGPT (codex) and Claude: choosing a model
// service, its model catalogue, the repairs. Every choice opens a generation;
// answers of an older generation (or of a page that was left) are dropped, so
// the page never shows a superseded choice or its notices.
import { confirm } from "../../frame/confirm";
import { phrase, translate } from "../../i18n";
import families from "../../notices/families.json";
import { closeNotice, closeStandingNotices, failureText, generalFamily, notices, type NoticeOptions, type Text } from "../../notices/notices";
import { catalogFamily, isOfficialAccountId, uniqueModels, type Connection } from "../../dialog/rules";
import { connectionsOf, ops, type ProvidersRecord } from "../../dialog/common";
import { loadSteps, type AppStore, type Runtime } from "../../state/store";
import { needsGatewayAuthentication, type ModelEntry } from "./rules";

export type Kind = "codex" | "claude";
export const kindName: Record<Kind, string> = { codex: "ChatGPT", claude: "Claude" };

export interface KindView {
  // undefined: follow the stored active connection.
  chosen: string | null | undefined;
  generation: number;
  busy: boolean;
  catalog: ModelEntry[] | null;
  catalogLoading: boolean;
  // The choice whose catalogue was last asked for.
  catalogFor: string | null | undefined;
  takeoverConfirmed: boolean;
}

export interface CodexConfig {
  configPath?: string;
  configOwnership?: string;
  officialModel?: string | null;
  compatible?: { model?: string | null; baseUrl?: string | null; bearerToken?: string | null } | null;
  modelContextWindow?: number | null;
  modelCatalogSource?: string | null;
  traceRequired?: boolean;
  warning?: string | null;
}

export const releaseMs = 2000;
const catalogText = "模型目录刷新失败。请检查模型服务地址、访问密钥或网络后重试；服务选择仍已保存。";
const startTrace = { action: "start-trace" as const, actionLabel: phrase("开启 Trace") };

const openProviderSettings = (id: string | null) =>
  window.dispatchEvent(new CustomEvent("qelvask:open-provider-settings", { detail: id }));

export function catalogDescription(failure: unknown): string {
  return catalogFamily(failureText(failure)) ?? generalFamily(failure, catalogText);
}

export class ModelsController {
  kinds: Record<Kind, KindView> = {
    codex: { chosen: undefined, generation: 0, busy: false, catalog: null, catalogLoading: false, catalogFor: undefined, takeoverConfirmed: false },
    claude: { chosen: undefined, generation: 0, busy: false, catalog: null, catalogLoading: false, catalogFor: undefined, takeoverConfirmed: false },
  };
  visibleClient: string | null = null;
  active = false;
  private listeners = new Set<() => void>();
  private writes = 0;

  constructor(private store: AppStore) {}

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private publish(): void {
    for (const listener of [...this.listeners]) listener();
  }

  private set(kind: Kind, changes: Partial<KindView>): void {
    this.kinds = { ...this.kinds, [kind]: { ...this.kinds[kind], ...changes } };
    this.publish();
  }

  chosen(kind: Kind): string | null {
    const own = this.kinds[kind].chosen;
    if (own !== undefined) return own;
    return (this.store.state.providers as ProvidersRecord | undefined)?.active?.[kind] ?? null;
  }

  connection(id: string | null): Connection | undefined {
    return id ? connectionsOf(this.store.state).find((c) => c.id === id) : undefined;
  }

  tracing(): boolean {
    return (this.store.state.runtime as Runtime | undefined)?.tracingEnabled === true;
  }

  codexConfig(): CodexConfig {
    return (this.store.state.codexConfig as CodexConfig | undefined) ?? {};
  }

  // Leaving the page drops every answer still on its way.
  setActive(active: boolean): void {
    if (this.active && !active) {
      for (const kind of ["codex", "claude"] as Kind[]) this.set(kind, { generation: this.kinds[kind].generation + 1, busy: false });
    }
    this.active = active;
  }

  private visible(kind: Kind): boolean {
    return this.active && this.visibleClient === kind;
  }

  private current(kind: Kind, generation: number): boolean {
    return this.kinds[kind].generation === generation;
  }

  // The cached list first, then a refresh in the background; each answer only
  // while its generation and choice are current.
  async loadCatalog(kind: Kind, quiet = false): Promise<"loaded" | "failed"> {
    const generation = this.kinds[kind].generation;
    const choice = this.chosen(kind);
    const current = () => this.current(kind, generation) && this.chosen(kind) === choice;
    if (kind === "claude" && choice === null) {
      this.set(kind, { catalog: [], catalogLoading: false, catalogFor: null });
      return "loaded";
    }
    const fetch = (refresh: boolean): Promise<unknown> =>
      kind === "codex"
        ? ops().fetchModels({ source: "active", refresh, expectedProviderId: choice })
        : ops().fetchProviderModels({ providerId: choice, refresh });
    const take = (answer: unknown) => this.set(kind, { catalog: uniqueModels(Array.isArray(answer) ? answer : []), catalogLoading: false });
    this.set(kind, { catalogLoading: true, catalogFor: choice });
    try {
      const answer = await fetch(false);
      if (!current()) return "loaded";
      take(answer);
    } catch (failure) {
      if (!current()) return "failed";
      this.set(kind, { catalogLoading: false });
      if (!quiet) this.reportCatalog(kind, failure, false);
      return "failed";
    }
    fetch(true).then(
      (answer) => current() && take(answer),
      (failure) => current() && !quiet && this.reportCatalog(kind, failure, true),
    );
    return "loaded";
  }

  private reportCatalog(kind: Kind, failure: unknown, refreshing: boolean): void {
    if (!this.visible(kind)) return;
    const description = catalogDescription(failure);
    const configure = /地址、密钥或权限/.test(description);
    const choice = this.chosen(kind);
    notices.show(refreshing ? phrase("模型列表刷新失败，已保留原列表") : phrase("模型列表未加载"), "error", `catalog-${kind}`, {
      description,
      actionProps: configure
        ? { label: phrase("去配置"), onClick: () => openProviderSettings(choice) }
        : { label: phrase("重试列表"), onClick: () => void this.loadCatalog(kind) },
    });
  }

  // The stored configuration reloads quietly when connections or models changed, unless a write runs.
  metadataChanged(): void {
    if (this.writes > 0) return;
    void this.loadCatalog("codex", true);
    void this.loadCatalog("claude", true);
  }

  private reloadStep(operation: string): Promise<void> {
    const step = loadSteps.find((s) => s.operation === operation);
    return step ? this.store.runStep(step) : Promise.resolve();
  }

  private async reloadConfiguration(kind: Kind, generation: number): Promise<void> {
    const sequence = this.store.nextSequence();
    try {
      const answer = kind === "codex" ? await ops().getCodexConfig() : await ops().getClaudeModels();
      if (this.current(kind, generation)) this.store.patch({ [kind === "codex" ? "codexConfig" : "claudeModels"]: answer }, sequence);
    } catch {
      // The stored configuration stays; its own load reports failures.
    }
  }

  // Waits for the catalogue at most until `releaseMs` after `started`; the
  // catalogue still replaces the list when it comes later.
  private catalogWithin(kind: Kind, started: number): Promise<"loaded" | "failed" | "timeout"> {
    const left = Math.max(0, started + releaseMs - Date.now());
    return Promise.race([this.loadCatalog(kind), new Promise<"timeout">((resolve) => setTimeout(() => resolve("timeout"), left))]);
  }

  // Releases the busy flag after `releaseMs` without an answer, with one notice.
  private releaseLater(kind: Kind, generation: number): () => void {
    const timer = setTimeout(() => {
      if (!this.current(kind, generation) || !this.kinds[kind].busy) return;
      this.set(kind, { busy: false });
      notices.show(phrase("仍在写入，可继续操作"), "info", `writing-${kind}`);
    }, releaseMs);
    return () => clearTimeout(timer);
  }

  async chooseService(kind: Kind, id: string | null, onComplete?: () => void): Promise<void> {
    const previous = this.chosen(kind);
    const generation = this.kinds[kind].generation + 1;
    const started = Date.now();
    const storedModels = kind === "claude" ? this.connection(id)?.claudeModels : undefined;
    this.set(kind, { chosen: id, generation, busy: true, catalog: null });
    if (storedModels) this.store.patch({ claudeModels: { ...storedModels } });
    let takeOver = false;
    if (kind === "codex" && this.codexConfig().configOwnership === "external" && !this.kinds.codex.takeoverConfirmed) {
      const confirmed = await confirm({
        title: phrase("接管 ChatGPT 配置？"),
        body: phrase("会备份当前配置，保留无关设置，再写入您选择的服务。官方登录文件保持不变。"),
        confirmText: phrase("备份并切换"),
        cancelText: phrase("取消"),
      });
      if (!this.current(kind, generation)) return;
      if (!confirmed) {
        this.set(kind, { chosen: previous, busy: false });
        void this.loadCatalog(kind);
        return;
      }
      takeOver = true;
      this.set(kind, { takeoverConfirmed: true });
    }
    this.writes += 1;
    const stopRelease = this.releaseLater(kind, generation);
    try {
      const answer = (await ops().switchClientProvider({ client: kind, providerId: id, takeOverExternalConfig: takeOver })) as
        | (ProvidersRecord & { warning?: string | null; traceRequired?: boolean })
        | null;
      if (!this.current(kind, generation)) return;
      const { warning, traceRequired, ...providers } = answer ?? {};
      this.store.patch({ providers });
      if (kind === "claude") void this.warnAboutOverrides(generation);
      await this.reloadConfiguration(kind, generation);
      const outcome = await this.catalogWithin(kind, started);
      if (!this.current(kind, generation)) return;
      stopRelease();
      this.set(kind, { busy: false });
      closeNotice(`writing-${kind}`);
      this.announceSwitch(kind, id, outcome, warning ?? null, traceRequired === true);
      onComplete?.();
    } catch (failure) {
      stopRelease();
      if (!this.current(kind, generation)) return;
      this.set(kind, { busy: false });
      const configure = failureText(failure).includes("请先保存服务地址和密钥");
      notices.show(phrase("目标服务未完全写入，选择已保留"), "error", `switch-${kind}`, {
        description: generalFamily(failure),
        actionProps: configure
          ? { label: phrase("去配置"), onClick: () => openProviderSettings(id) }
          : { label: phrase("重试并修复"), onClick: () => void this.repairSwitch(kind) },
      });
    } finally {
      this.writes -= 1;
    }
  }

  private async warnAboutOverrides(generation: number): Promise<void> {
    try {
      const answer = (await ops().getClaudeEnvironmentOverrides()) as { overrides?: { name?: string }[] } | null;
      const names = (answer?.overrides ?? []).map((o) => o?.name).filter((n): n is string => typeof n === "string" && n !== "");
      if (names.length > 0 && this.current("claude", generation)) {
        notices.show(phrase("Claude 服务已保存，但环境变量可能覆盖它"), "warning", "claude-environment-overrides", {
          description: names.join("、"),
        });
      }
    } catch {
      // Without the list there is nothing to warn about.
    }
  }

  private announceSwitch(kind: Kind, id: string | null, outcome: string, warning: string | null, traceRequired: boolean): void {
    const connection = this.connection(id);
    const subscription = needsGatewayAuthentication(connection);
    const needsTrace = !this.tracing() && (kind === "codex" ? subscription || traceRequired : traceRequired);
    if (needsTrace) {
      const fallback =
        kind === "codex"
          ? subscription
            ? phrase("此连接需要 Vask 提供认证，请开启 Trace 后使用。")
            : phrase("此模型与 ChatGPT 使用的协议不同，需要开启 Trace 在本地转换请求。")
          : phrase("此模型与 Claude 使用的协议不同，需要开启 Trace 在本地转换请求。");
      notices.show(phrase("模型服务已切换"), "warning", kind === "codex" ? "model-trace-prerequisite" : "claude-desktop-needs-trace", {
        description: warning || fallback,
        ...startTrace,
      });
      return;
    }
    let description: Text = "";
    if (outcome === "timeout") description = phrase("列表仍在加载，服务配置已保存，可继续操作。");
    else if (outcome === "failed") description = phrase("模型列表暂未加载，可稍后重试。");
    else if (kind === "codex" && id !== null && !connection?.subscriptionAccountId) description = families.trace.texts.codexCatalog;
    else if (this.tracing()) description = phrase("新请求使用所选服务，正在进行的回答继续完成。");
    notices.show(id === null ? phrase("已恢复客户端连接") : phrase("模型服务已切换"), outcome === "loaded" ? "success" : "info", `switched-${kind}`, {
      description,
    });
  }

  async repairSwitch(kind: Kind): Promise<void> {
    const confirmed = await confirm({
      title: translate("修复 {0} 服务切换？", kindName[kind]),
      body: phrase("会备份当前最新配置，保留无关设置，再写入选择的目标服务。"),
      confirmText: phrase("备份并修复"),
    });
    if (!confirmed) return;
    const generation = this.kinds[kind].generation + 1;
    const started = Date.now();
    const providerId = this.chosen(kind);
    this.set(kind, { generation, busy: true });
    this.writes += 1;
    const stopRelease = this.releaseLater(kind, generation);
    try {
      const answer = (await ops().repairClientProviderSwitch({ client: kind, providerId })) as ProvidersRecord | null;
      if (!this.current(kind, generation)) return;
      if (answer) this.store.patch({ providers: answer });
      await this.reloadConfiguration(kind, generation);
      const outcome = await this.catalogWithin(kind, started);
      if (!this.current(kind, generation)) return;
      stopRelease();
      this.set(kind, { busy: false });
      notices.show(phrase("模型服务配置已修复"), outcome === "timeout" ? "info" : "success", `switched-${kind}`, {
        description: outcome === "timeout" ? phrase("列表仍在加载，服务配置已保存，可继续操作。") : "",
      });
    } catch (failure) {
      stopRelease();
      if (!this.current(kind, generation)) return;
      this.set(kind, { busy: false });
      notices.show(phrase("目标选择保留，配置修复未完成"), "error", `switch-${kind}`, {
        description: generalFamily(failure),
        actionProps: { label: phrase("重试"), onClick: () => void this.repairSwitch(kind) },
      });
    } finally {
      this.writes -= 1;
    }
  }

  async repairCodexConfiguration(navigate: (page: string) => void): Promise<void> {
    const confirmed = await confirm({
      title: phrase("修复 ChatGPT 配置？"),
      body: phrase("会先备份原 config.toml，再根据模型页已保存的服务和模型生成最小可用配置，并验证修复结果。"),
      confirmText: phrase("备份并修复"),
    });
    if (!confirmed) return;
    notices.show(phrase("正在修复 ChatGPT 配置…"), "info", "codex-repair-progress", { persistent: true });
    let answer: { backupPath?: string; conflicts?: string[]; mode?: string; restartRecommended?: boolean } | null;
    try {
      answer = (await ops().repairInvalidCodexConfiguration()) as typeof answer;
    } catch (failure) {
      closeNotice("codex-repair-progress");
      notices.show(phrase("修复 ChatGPT 配置失败"), "error", "codex-repair", {
        description: generalFamily(failure),
        actionProps: { label: phrase("修复"), onClick: () => void this.repairCodexConfiguration(navigate) },
      });
      return;
    }
    closeNotice("codex-repair-progress");
    const conflicts = (answer?.conflicts ?? []).filter((c) => typeof c === "string" && c !== "");
    const backup: NoticeOptions["actionProps"] = {
      label: phrase("查看备份"),
      onClick: () => {
        navigate("settings");
        window.dispatchEvent(new CustomEvent("qelvask:open-backups", { detail: answer?.backupPath }));
      },
    };
    try {
      const steps = ["getCodexConfig", "getProviders", "getModelServices"].map((operation) => this.reloadStrict(operation));
      await Promise.all([...steps, this.reloadStrict("getState")]);
    } catch {
      notices.show(phrase("ChatGPT 配置已写入并验证，页面状态暂未刷新"), "warning", "codex-repair", {
        description: conflicts.length > 0 ? conflicts.join("；") : phrase("重新打开模型页查看；正在运行的 ChatGPT 可能需要重启。"),
        actionProps: backup,
      });
      return;
    }
    closeStandingNotices();
    const runtime = this.store.state.runtime as Runtime | undefined;
    if (conflicts.length > 0) {
      notices.show(phrase("ChatGPT 配置已修复，部分选择未恢复"), "warning", "codex-repair", { description: conflicts.join("；"), actionProps: backup });
    } else if (answer?.restartRecommended || runtime?.chatGptRestartRecommended) {
      notices.show(phrase("ChatGPT 配置已修复，重启后生效"), "success", "codex-repair", { actionProps: backup });
    } else if (answer?.mode === "compatible") {
      notices.show(phrase("ChatGPT 配置已修复"), "success", "codex-repair", { actionProps: backup });
    } else {
      notices.show(phrase("ChatGPT 官方配置已修复"), "success", "codex-repair", { actionProps: backup });
    }
  }

  // A reload whose failure the caller hears about.
  private async reloadStrict(operation: string): Promise<void> {
    const step = loadSteps.find((s) => s.operation === operation)!;
    const sequence = this.store.nextSequence();
    const answer = await (ops()[operation] as () => Promise<unknown>)();
    if (step.member === "runtime") this.store.receiveSnapshot(answer as Runtime);
    else this.store.patch({ [step.member]: answer }, sequence);
  }

  // Writes that other panels run count as writes, so metadata reloads wait for them.
  async writing<T>(work: () => Promise<T>): Promise<T> {
    this.writes += 1;
    try {
      return await work();
    } finally {
      this.writes -= 1;
    }
  }

  reload(operation: string): Promise<void> {
    return this.reloadStep(operation);
  }
}

export const isOfficialConnection = (connection: Connection | undefined) =>
  Boolean(connection?.subscriptionAccountId && isOfficialAccountId(connection.subscriptionAccountId));
