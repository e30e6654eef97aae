// The main window's application state: the last state snapshot and the answers
// of the initial loads. Every write goes through `patch`, whose revisions and
// sequence numbers keep a stale answer from overwriting a newer one.
import type { Clock } from "../notices/notices";

export interface Runtime {
  revision?: number;
  tracingEnabled?: boolean;
  traceTransition?: string;
  lastError?: unknown;
  connectionNotice?: unknown;
  traceStorageBytes?: number;
  traceWarningGB?: number;
  traceAutoCleanup?: boolean;
  [member: string]: unknown;
}

export interface AppState {
  runtime?: Runtime;
  loadIssues: string[];
  [member: string]: unknown;
}

export const loadSteps = [
  { label: "加载应用状态", operation: "getState", member: "runtime" },
  { label: "加载 Trace 统计", operation: "getTraceStats", member: "traceStats" },
  { label: "加载更新状态", operation: "getUpdateState", member: "updateState" },
  { label: "加载 Claude 模型", operation: "getClaudeModels", member: "claudeModels" },
  { label: "加载 Claude Desktop 设置", operation: "getClaudeDesktopSync", member: "claudeDesktopSync" },
  { label: "加载 ChatGPT 配置", operation: "getCodexConfig", member: "codexConfig" },
  { label: "加载 ChatGPT 增强设置", operation: "getCodexEnhancements", member: "codexEnhancements" },
  { label: "加载模型服务配置", operation: "getCompatibleServiceConfig", member: "compatibleServiceConfig" },
  { label: "加载模型服务", operation: "getModelServices", member: "modelServices" },
  { label: "加载客户端", operation: "getModelClients", member: "modelClients" },
  { label: "加载模型服务列表", operation: "getProviders", member: "providers" },
] as const;

export type LoadStep = (typeof loadSteps)[number];
const dependOnTracing: readonly string[] = ["getCodexConfig", "getModelServices", "getProviders"];
const afterMetadata: readonly string[] = ["加载 Claude 模型", "加载 ChatGPT 配置", "加载模型服务配置", "加载模型服务列表"];
export const slowLoadMs = 8000;
const slowIssue = "仍在加载，可继续使用其他功能或重试";
const failedIssue = "加载失败，可重试";

const sameRuntime = (a: Runtime | undefined, b: Runtime | undefined) =>
  ["tracingEnabled", "traceTransition", "lastError", "connectionNotice"].every(
    (member) => JSON.stringify(a?.[member]) === JSON.stringify(b?.[member]),
  );

export class AppStore {
  state: AppState = { loadIssues: [] };
  private written = new Map<string, number>();
  private sequence = 0;
  private listeners = new Set<(state: AppState) => void>();
  private running = new Map<string, boolean>();
  private issues = new Map<string, string>();

  constructor(
    private call: (operation: string) => Promise<unknown>,
    private report: (step: LoadStep, failure: unknown) => void,
    private clock: Clock,
  ) {}

  subscribe(listener: (state: AppState) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  nextSequence(): number {
    return ++this.sequence;
  }

  // Answers whether the partial's runtime was taken or agrees with the stored one.
  patch(partial: Partial<AppState>, sequence?: number): boolean {
    const stamp = sequence ?? this.nextSequence();
    let answer = true;
    const next: AppState = { ...this.state };
    for (const [member, value] of Object.entries(partial)) {
      let take = (this.written.get(member) ?? 0) <= stamp;
      if (member === "runtime") {
        const stored = this.state.runtime;
        if (((value as Runtime | undefined)?.revision ?? 0) < (stored?.revision ?? 0)) take = false;
        if (!take) answer = sameRuntime(value as Runtime, stored);
      }
      if (!take) continue;
      next[member] = value;
      this.written.set(member, stamp);
    }
    this.state = next;
    for (const listener of [...this.listeners]) listener(this.state);
    return answer;
  }

  private setIssue(step: LoadStep, issue: string | null): void {
    if (issue === null) this.issues.delete(step.label);
    else this.issues.set(step.label, issue);
    const loadIssues = loadSteps.filter((s) => this.issues.has(s.label)).map((s) => `${s.label}：${this.issues.get(s.label)}`);
    this.patch({ loadIssues });
  }

  async runStep(step: LoadStep): Promise<void> {
    if (this.running.has(step.label)) {
      this.running.set(step.label, true);
      return;
    }
    this.running.set(step.label, false);
    this.setIssue(step, null);
    const sequence = this.nextSequence();
    const slow = this.clock.set(() => this.setIssue(step, slowIssue), slowLoadMs);
    try {
      const answer = await this.call(step.operation);
      this.clock.clear(slow);
      this.patch({ [step.member]: step.member === "modelClients" && !Array.isArray(answer) ? [] : answer }, sequence);
      if (step.member === "runtime") this.followSnapshot();
      this.setIssue(step, null);
    } catch (failure) {
      this.clock.clear(slow);
      this.setIssue(step, failedIssue);
      this.report(step, failure);
    } finally {
      const again = this.running.get(step.label);
      this.running.delete(step.label);
      if (again) void this.runStep(step);
    }
  }

  // A snapshot from an event or an operation: stored through `patch`; Trace
  // statistics follow when the records behind them changed, and the configurations
  // that depend on Trace follow a change of `tracingEnabled`.
  receiveSnapshot(snapshot: Runtime): boolean {
    const accepted = this.patch({ runtime: snapshot });
    this.followSnapshot();
    return accepted;
  }

  private statsText: string | null = null;
  private tracing: boolean | undefined;

  private followSnapshot(): void {
    const runtime = this.state.runtime;
    if (!runtime) return;
    const text = JSON.stringify([runtime.traceRoot, runtime.sessions, runtime.traces, runtime.tracingEnabled, runtime.traceHistoryRevision]);
    // The first snapshot's statistics come from the initial load.
    if (this.statsText !== null && text !== this.statsText) {
      this.call("getTraceStats").then(
        (stats) => {
          if (this.statsText === text) this.patch({ traceStats: stats });
        },
        () => {},
      );
    }
    this.statsText = text;
    if (this.tracing !== undefined && runtime.tracingEnabled !== this.tracing) {
      for (const step of loadSteps.filter((s) => dependOnTracing.includes(s.operation))) this.reload(step);
    }
    this.tracing = runtime.tracingEnabled;
  }

  private reload(step: LoadStep): void {
    const sequence = this.nextSequence();
    this.call(step.operation).then(
      (answer) => this.patch({ [step.member]: answer }, sequence),
      () => {},
    );
  }

  refreshStats(): Promise<void> {
    const sequence = this.nextSequence();
    return this.call("getTraceStats").then((stats) => void this.patch({ traceStats: stats }, sequence));
  }

  // Connections or models changed elsewhere: the loads that show them run again.
  metadataChanged(): Promise<void> {
    return Promise.all(loadSteps.filter((s) => afterMetadata.includes(s.label)).map((s) => this.runStep(s))).then(() => undefined);
  }

  start(): Promise<void> {
    return Promise.all(loadSteps.map((step) => this.runStep(step))).then(() => undefined);
  }

  retryInitialData(): Promise<void> {
    return Promise.all(loadSteps.filter((step) => this.issues.has(step.label)).map((step) => this.runStep(step))).then(() => undefined);
  }
}

// The storage notice's condition: over the warning size without automatic cleanup.
export function storageOverLimit(runtime: Runtime | undefined): boolean {
  const limit = runtime?.traceWarningGB ?? 1;
  if (!runtime || limit === 0 || runtime.traceAutoCleanup) return false;
  return (runtime.traceStorageBytes ?? 0) > limit * 1024 ** 3;
}
