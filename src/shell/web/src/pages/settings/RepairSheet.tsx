// The diagnostics and repair sheet: the current problem and the latest failure,
// the Trace index check and repair, the application cache repair, refreshing
// model and price data, clearing every Trace record, restoring the clients' own
// connections and the way to the application reset.
import { useEffect, useState } from "preact/hooks";
import { X } from "lucide-preact";
import { Dialog } from "../../components/Dialog";
import { confirm } from "../../frame/confirm";
import { phrase, translate } from "../../i18n";
import { runNoticeAction } from "../../notices/NoticeStack";
import {
  displayText,
  notices,
  operationFailure,
  showFailure,
  translateText,
  type LifecycleNotice,
  type NoticeAction,
  type Text,
} from "../../notices/notices";
import type { Runtime } from "../../state/store";
import { keepSnapshot, type PageDeps } from "./common";
import { inspectionText, refreshReportText, repairReportText, type IndexInspection } from "./rules";

interface Problem {
  heading: string;
  title: string;
  description: string;
  action?: NoticeAction;
  diagnostic?: boolean;
}

const actionLabels: Partial<Record<NoticeAction, string>> = {
  "start-trace": phrase("开启"),
  "stop-trace": phrase("重试"),
  models: phrase("配置"),
  "repair-settings": phrase("修复"),
  "repair-codex-config": phrase("修复"),
};

const isNotice = (value: unknown): value is LifecycleNotice =>
  typeof value === "object" && value !== null && typeof (value as { message?: unknown }).message === "string";

function problemsOf(runtime: Runtime | undefined): Problem[] {
  const current: LifecycleNotice | null = runtime?.lastError
    ? operationFailure(runtime.lastError, phrase("恢复运行状态"))
    : isNotice(runtime?.connectionNotice)
      ? runtime.connectionNotice
      : isNotice(runtime?.lifecycleNotice)
        ? runtime.lifecycleNotice
        : null;
  const found: Problem[] = [];
  if (current) {
    found.push({
      heading: phrase("当前问题"),
      title: displayText(current.message),
      description: current.description ? displayText(current.description) : "",
      action: current.action,
    });
  }
  const latest = notices.latestDiagnostic;
  if (latest) {
    const title = displayText(latest.title);
    const description = latest.description ? displayText(latest.description) : "";
    if (!found.some((p) => p.title === title && p.description === description)) {
      found.push({ heading: phrase("最近一次失败"), title, description, diagnostic: true });
    }
  }
  return found;
}

type Busy = "" | "inspect" | "repair-index" | "repair-app" | "refresh" | "clear";

export function RepairSheet(props: PageDeps & { runtime: Runtime | undefined; onClose(): void; onReset(): void }) {
  const { api, store, runtime } = props;
  const [, setDiagnostics] = useState(0);
  const [busy, setBusy] = useState<Busy>("");
  const [inspection, setInspection] = useState<{ result: IndexInspection; text: Text; repair: boolean } | null>(null);
  const [results, setResults] = useState<Partial<Record<"index" | "app" | "refresh" | "clear", Text>>>({});
  useEffect(() => {
    const onDiagnostic = () => setDiagnostics((n) => n + 1);
    window.addEventListener("qelvask:diagnostic-notice", onDiagnostic);
    return () => window.removeEventListener("qelvask:diagnostic-notice", onDiagnostic);
  }, []);

  const run = async (kind: Busy, work: () => Promise<void>) => {
    if (busy) return;
    setBusy(kind);
    try {
      await work();
    } finally {
      setBusy("");
    }
  };

  const inspect = () =>
    run("inspect", async () => {
      try {
        const result = (await api.inspectTraceIndexRepair()) as IndexInspection;
        setInspection({ result, ...inspectionText(result ?? {}) });
      } catch (failure) {
        showFailure(phrase("Trace 索引修复失败"), failure);
      }
    });
  const repairIndex = () =>
    run("repair-index", async () => {
      try {
        const answer = (await api.applyTraceIndexRepair(inspection?.result.indexSha256 ?? "")) as { recoveredSessions?: number } | null;
        const text: Text = { text: phrase("已恢复 {0} 个 Trace 片段，原始记录保持不变。"), args: [String(answer?.recoveredSessions ?? 0)] };
        setInspection(null);
        setResults((r) => ({ ...r, index: text }));
        notices.show(text, "success");
        void store.refreshStats().catch(() => {});
      } catch (failure) {
        showFailure(phrase("Trace 索引修复失败"), failure);
      }
    });
  const repairApplication = () =>
    run("repair-app", async () => {
      try {
        const report = (await api.repairApplication()) as Parameters<typeof repairReportText>[0];
        const text = repairReportText(report ?? {});
        setResults((r) => ({ ...r, app: text }));
        notices.show(phrase("应用缓存已修复"), "success", undefined, { description: text });
        window.dispatchEvent(new CustomEvent("qelvask:metadata-changed"));
      } catch (failure) {
        showFailure(phrase("修复应用缓存失败"), failure);
      }
    });
  const refreshMetadata = () =>
    run("refresh", async () => {
      try {
        const report = (await api.refreshMetadata()) as Parameters<typeof refreshReportText>[0];
        const text = refreshReportText(report ?? {});
        setResults((r) => ({ ...r, refresh: text }));
        const complete = report?.status === "ready";
        notices.show(complete ? phrase("模型与价格数据已刷新") : phrase("模型与价格数据未能全部刷新"), complete ? "success" : "warning", undefined, {
          description: text,
        });
        window.dispatchEvent(new CustomEvent("qelvask:metadata-changed"));
      } catch (failure) {
        showFailure(phrase("刷新模型与价格数据失败"), failure);
      }
    });
  const clearHistory = () =>
    run("clear", async () => {
      const confirmed = await confirm({
        title: phrase("清除全部 Trace 记录？"),
        body: phrase("删除全部请求记录和用量统计，无法恢复。"),
        confirmText: phrase("清除"),
        tone: "danger",
      });
      if (!confirmed) return;
      try {
        keepSnapshot(store, await api.clearHistory());
        setInspection(null);
        setResults((r) => ({ ...r, clear: phrase("已清除全部 Trace 记录。") }));
        notices.show(phrase("已清除全部 Trace 记录"), "success");
        void store.refreshStats().catch(() => {});
      } catch (failure) {
        showFailure(phrase("清除 Trace 记录失败"), failure);
      }
    });

  const active = (store.state.providers as { active?: Record<string, unknown> } | undefined)?.active ?? {};
  const clients = [
    { id: "claude", name: "Claude" },
    { id: "codex", name: "ChatGPT" },
  ].filter((client) => typeof active[client.id] === "string" && active[client.id] !== "");
  const problems = problemsOf(runtime);

  const row = (id: string, title: string, description: string, control: preact.ComponentChildren, result?: Text) => (
    <div class="qv-repair-row" data-repair={id}>
      <div class="qv-repair-text">
        <h3>{translate(title)}</h3>
        <p class="qv-muted">{translate(description)}</p>
        {result ? (
          <p class="qv-repair-result" role="status">
            {translateText(result)}
          </p>
        ) : null}
      </div>
      {control}
    </div>
  );

  return (
    <Dialog title={translate("诊断与修复")} onClose={props.onClose} class="qv-sheet">
      <header class="qv-sheet-head">
        <div>
          <h2>{translate("诊断与修复")}</h2>
          <p class="qv-muted">{translate("查看当前问题或重置本地数据")}</p>
        </div>
        <span class="qv-spacer" />
        <button type="button" class="qv-icon-button" aria-label={translate("关闭")} onClick={props.onClose}>
          <X size={16} aria-hidden="true" />
        </button>
      </header>
      <div class="qv-sheet-body">
        <section class="qv-repair-group" aria-label={translate("问题提示")}>
          <h3 class="qv-repair-group-title">{translate("问题提示")}</h3>
          {problems.length === 0 ? <p class="qv-muted">{translate("暂无问题")}</p> : null}
          {problems.map((problem) => (
            <div key={problem.heading} class="qv-problem" data-problem={problem.diagnostic ? "diagnostic" : "current"}>
              <div class="qv-repair-text">
                <h4>{`${translate(problem.heading)}：${problem.title}`}</h4>
                {problem.description ? <p class="qv-muted">{problem.description}</p> : null}
              </div>
              {problem.action && problem.action !== "repair" ? (
                <button type="button" onClick={() => (props.onClose(), runNoticeAction(problem.action!, props.navigate))}>
                  {translate(actionLabels[problem.action] ?? phrase("查看"))}
                </button>
              ) : null}
              {problem.diagnostic ? (
                <button type="button" class="qv-icon-button" aria-label={translate("移除最近一次失败")}
                  onClick={() => {
                    notices.latestDiagnostic = null;
                    window.dispatchEvent(new CustomEvent("qelvask:diagnostic-notice"));
                  }}>
                  <X size={14} aria-hidden="true" />
                </button>
              ) : null}
            </div>
          ))}
        </section>
        {row(
          "trace-index",
          phrase("Trace 记录"),
          phrase("检查记录列表和用量统计。"),
          inspection?.repair ? (
            <button type="button" aria-label={translate("备份并修复 Trace 索引")} disabled={busy !== ""} onClick={() => void repairIndex()}>
              {busy === "repair-index" ? translate("修复中") : translate("修复")}
            </button>
          ) : (
            <button type="button" disabled={busy !== ""} onClick={() => void inspect()}>
              {busy === "inspect" ? translate("检查中") : translate("检查")}
            </button>
          ),
          inspection?.text ?? results.index,
        )}
        {row(
          "application-cache",
          phrase("修复应用缓存"),
          phrase("清理可重建的模型与价格缓存，再重新下载。不影响配置、账号和 Trace 记录。"),
          <button type="button" disabled={busy !== ""} onClick={() => void repairApplication()}>
            {busy === "repair-app" ? translate("修复中") : translate("修复")}
          </button>,
          results.app,
        )}
        {row(
          "metadata",
          phrase("刷新模型与价格数据"),
          phrase("重新读取模型能力、价格和已选服务的模型列表。"),
          <button type="button" disabled={busy !== ""} onClick={() => void refreshMetadata()}>
            {busy === "refresh" ? translate("刷新中") : translate("刷新")}
          </button>,
          results.refresh,
        )}
        {row(
          "clear-history",
          phrase("清除全部 Trace 记录"),
          phrase("删除全部请求记录和用量统计。"),
          <button type="button" class="qv-danger" disabled={busy !== ""} onClick={() => void clearHistory()}>
            {busy === "clear" ? translate("清除中") : translate("清除")}
          </button>,
          results.clear,
        )}
        {clients.map((client) =>
          row(
            `restore-${client.id}`,
            `${client.name} ${translate("连接")}`,
            phrase("恢复客户端原有连接。"),
            <button type="button" aria-label={translate("恢复 {0} 连接", client.name)}
              onClick={() => window.dispatchEvent(new CustomEvent("qelvask:restore-client-config", { detail: client.id }))}>
              {translate("恢复")}
            </button>,
          ),
        )}
        {row(
          "application-data",
          phrase("应用数据"),
          phrase("清除 Vask 数据，客户端配置默认保留。"),
          <button type="button" class="qv-danger" onClick={props.onReset}>
            {translate("重置")}
          </button>,
        )}
      </div>
    </Dialog>
  );
}
