// The ChatGPT panel: its model service, its default model with the context-window
// variants, the official account card and the application enhancements.
import { useEffect, useRef, useState } from "preact/hooks";
import { confirm, confirmChecked } from "../../frame/confirm";
import { Switch } from "../../components/Switch";
import { Tooltip } from "../../components/Tooltip";
import { phrase, translate, useLanguage } from "../../i18n";
import { closeNotice, generalFamily, notices } from "../../notices/notices";
import { connectionsOf, ops } from "../../dialog/common";
import type { AppState, AppStore, Runtime } from "../../state/store";
import { isOfficialConnection, type CodexConfig, type ModelsController } from "./controller";
import { ModelSelect, ServiceSelect, type PickerOption } from "./Pickers";
import { OfficialAccountCard } from "./OfficialAccountCard";
import {
  codexUsable, configuredChoice, historyNotice, isRetiredModel, needsConversion, needsGatewayAuthentication, pickerModels, windowVariants,
  type CodexChoice, type HistoryResult, type ModelEntry,
} from "./rules";

interface Enhancements {
  preserveOfficialLogin?: boolean;
  unifySessionHistory?: boolean;
  history?: HistoryResult | null;
}

type Option = PickerOption & { choice: CodexChoice; entry?: ModelEntry };

export function CodexPanel(props: { controller: ModelsController; state: AppState; store: AppStore }) {
  useLanguage();
  const { controller, state, store } = props;
  const view = controller.kinds.codex;
  const chosen = controller.chosen("codex");
  const connection = controller.connection(chosen);
  const config = (state.codexConfig as CodexConfig | undefined) ?? {};
  const runtime = state.runtime as Runtime | undefined;
  const tracing = runtime?.tracingEnabled === true;
  const official = chosen === null || isOfficialConnection(connection);
  const external = config.configOwnership === "external";
  const [pending, setPending] = useState<CodexChoice | null>(null);
  const [saving, setSaving] = useState(false);
  const saves = useRef(0);

  useEffect(() => {
    saves.current += 1;
    setPending(null);
    setSaving(false);
  }, [chosen, view.generation]);

  const configuredModel = (chosen !== null ? config.compatible?.model : config.officialModel) ?? "";
  const configured = configuredModel ? configuredChoice(configuredModel, config.modelContextWindow) : null;
  const current = pending ?? configured;
  const catalog = view.catalog ?? [];
  const gatewayAuth = needsGatewayAuthentication(connection);
  const traceNote = (entry: ModelEntry | undefined): string | null => {
    if (gatewayAuth) return tracing ? phrase("此连接由 Vask 提供认证，授权凭证保留在本机。") : phrase("此连接需要 Vask 提供认证，请开启 Trace 后使用。");
    if (needsConversion(entry, "responses")) return phrase("此模型与 ChatGPT 使用的协议不同，需要开启 Trace 在本地转换请求。");
    return null;
  };
  const options: Option[] = pickerModels(catalog.filter((entry) => codexUsable(entry, official))).flatMap((entry) =>
    windowVariants(entry).map((choice) => ({
      key: choice.key, label: choice.label, group: entry.vendor ?? "其他", choice, entry,
      badge: traceNote(entry) && !gatewayAuth ? phrase("需 Trace") : undefined,
    })),
  );
  const currentEntry = current ? catalog.find((entry) => entry.id === current.model) : undefined;
  if (current && !options.some((option) => option.key === current.key)) {
    options.unshift({
      key: current.key, label: current.label, group: "已配置", choice: current, entry: currentEntry,
      badge: currentEntry && isRetiredModel(currentEntry) ? phrase("已下线") : undefined,
    });
  }
  const outsideCatalog = Boolean(current && view.catalog && !currentEntry);
  const currentTrace = current ? traceNote(currentEntry) : null;

  const chooseModel = async (key: string) => {
    const choice = options.find((option) => option.key === key)?.choice;
    if (!choice) return;
    const mine = ++saves.current;
    const generation = view.generation;
    const stillMine = () => mine === saves.current && controller.kinds.codex.generation === generation;
    setPending(choice);
    setSaving(true);
    try {
      const answer = (await controller.writing(() =>
        ops().updateCodexConfig({
          expectedProviderId: chosen,
          mode: chosen === null ? "official" : "compatible",
          officialModel: chosen === null ? choice.model : (config.officialModel ?? null),
          compatibleModel: chosen !== null ? choice.model : (config.compatible?.model ?? null),
          compatibleBaseUrl: connection?.baseUrl ?? null,
          compatibleBearerToken: connection?.bearerToken ?? null,
          modelContextWindow: choice.window,
        }),
      )) as CodexConfig | null;
      if (!stillMine()) return;
      const readModel = chosen === null ? answer?.officialModel : answer?.compatible?.model;
      const readWindow = answer?.modelContextWindow || null;
      if (readModel !== choice.model || readWindow !== choice.window) throw new Error(phrase("模型回读与选择不一致，请重试保存"));
      store.patch({ codexConfig: answer });
      setPending(null);
      const traceRequired = answer?.traceRequired === true && !(store.state.runtime as Runtime | undefined)?.tracingEnabled;
      if (!traceRequired) closeNotice("model-trace-prerequisite");
      if (answer?.warning) {
        notices.show(phrase("模型选择已保存"), "warning", "codex-model", {
          description: answer.warning,
          ...(traceRequired ? { action: "start-trace" as const, actionLabel: phrase("开启 Trace") } : {}),
        });
      } else if (answer?.modelCatalogSource === "external") {
        notices.show(phrase("ChatGPT 模型可能未更新"), "warning", "codex-model", {
          description: phrase("检测到其他工具留下的模型配置。请确认原工具已经退出，再重新接管。"),
          timeout: 12000,
        });
      } else if (needsConversion(catalog.find((entry) => entry.id === choice.model), "responses")) {
        notices.show(phrase("模型选择已保存"), "success", "codex-model", {
          description: { text: phrase("已选择 {0}；协议由 Qel Vask 自动适配。"), args: [choice.label] },
        });
      } else {
        notices.show(choice.label, "success", "codex-model", { description: phrase("模型选择已保存") });
      }
    } catch (failure) {
      if (!stillMine()) return;
      notices.show(phrase("ChatGPT 模型未完全写入，选择已保留"), "error", "codex-model", {
        description: generalFamily(failure),
        actionProps: { label: phrase("重试"), onClick: () => void chooseModel(key) },
      });
    } finally {
      if (stillMine()) setSaving(false);
    }
  };

  const officialAccountId = chosen === null ? null : isOfficialConnection(connection) ? (connection?.subscriptionAccountId ?? null) : undefined;
  return (
    <section class="qv-client-panel" id="client-panel-codex" data-client="codex" aria-label="ChatGPT">
      <div class="qv-panel-block">
        <ServiceSelect
          clientName="ChatGPT"
          kind="codex"
          connections={connectionsOf(state)}
          chosen={chosen}
          external={external}
          onChoose={(id) => void controller.chooseService("codex", id)}
        />
        {external ? (
          <div class="qv-status-line" role="status">
            <span>{translate("检测到外部连接配置")}</span>
            <button type="button" onClick={() => void controller.chooseService("codex", chosen)}>
              {translate("接管当前服务")}
            </button>
          </div>
        ) : null}
        <label class="qv-field">
          <span>{translate("默认模型")}</span>
          <ModelSelect options={options} value={current?.key ?? ""} disabled={view.busy || saving} onChoose={(key) => void chooseModel(key)} />
        </label>
        {view.catalogLoading && !view.catalog ? <p class="qv-muted">{translate("正在读取…")}</p> : null}
        {outsideCatalog ? (
          <p class="qv-note" data-note="outside">
            <span class="qv-badge">{translate("不在目录")}</span>
            {translate("这是上次选择的模型，当前服务目录未提供。可继续保留，或改选当前服务的模型。")}
          </p>
        ) : null}
        {currentTrace ? (
          <p class="qv-note" data-note="trace">
            <span class="qv-badge">{translate("需 Trace")}</span>
            {translate(currentTrace)}
          </p>
        ) : null}
      </div>
      {officialAccountId !== undefined ? <OfficialAccountCard accountId={officialAccountId} /> : null}
      <CodexEnhancements controller={controller} state={state} store={store} />
    </section>
  );
}

function CodexEnhancements(props: { controller: ModelsController; state: AppState; store: AppStore }) {
  const { controller, state, store } = props;
  const enhancements = state.codexEnhancements as Enhancements | undefined;
  const [busy, setBusy] = useState(false);
  const failedLoad = state.loadIssues.some((issue) => issue.startsWith("加载 ChatGPT 增强设置：加载失败"));

  const afterChange = (answer: unknown) => {
    if (answer && typeof answer === "object") store.patch({ codexEnhancements: answer });
    void controller.reload("getCodexConfig");
    void controller.reload("getModelServices");
  };

  const setPreserve = async (next: boolean) => {
    if (busy) return;
    const runtime = store.state.runtime as Runtime | undefined;
    const usageOnlyNow = runtime?.traceUsageOnly !== undefined ? runtime.traceUsageOnly === true : runtime?.traceWarningGB === 0;
    let checked = usageOnlyNow;
    let clear = false;
    if (next) {
      const answer = await confirmChecked({
        title: phrase("保留官方登录并开启 Trace？"),
        body: [
          phrase("保留官方登录时，第三方请求需要通过 Trace 代理。Trace 会继续记录 Token 用量与费用。"),
          phrase("勾选下方选项后，不再保存请求、响应正文等详细内容，以节省空间。此设置对所有 Trace 请求生效。"),
        ],
        checkboxLabel: phrase("仅保留 Token 和费用，不保存请求与响应内容"),
        checkboxDefaultChecked: usageOnlyNow,
        secondaryCheckboxLabel: phrase("同时删除已有 Trace 详细记录"),
        secondaryCheckboxWarning: phrase("删除后无法恢复，Token 和费用统计保留"),
        confirmText: phrase("开启并应用"),
        secondaryConfirmText: phrase("删除并应用"),
        size: "wide",
      });
      if (!answer.confirmed) return;
      checked = answer.checked;
      clear = answer.secondaryChecked;
    }
    setBusy(true);
    try {
      const answer = await controller.writing(() => ops().updateCodexEnhancements({ preserveOfficialLogin: next }));
      afterChange(answer);
      if (next) {
        if (checked !== usageOnlyNow || clear) {
          const snapshot = await ops().setTraceStoragePolicy(clear ? { usageOnly: checked, clearDetails: true } : { usageOnly: checked });
          if (snapshot && typeof snapshot === "object") store.receiveSnapshot(snapshot as Runtime);
        }
        if ((store.state.runtime as Runtime | undefined)?.tracingEnabled !== true) {
          const snapshot = await ops().toggleTracing(true);
          if (snapshot && typeof snapshot === "object") store.receiveSnapshot(snapshot as Runtime);
        }
      }
      notices.show(next ? phrase("已开启保留官方登录和 Trace") : phrase("已关闭保留官方登录"), "success", "codex-preserve-login");
    } catch (failure) {
      notices.show(phrase("官方登录设置未完全完成"), "error", "codex-preserve-login", {
        description: generalFamily(failure),
        actionProps: { label: phrase("重试"), onClick: () => void setPreserve(next) },
      });
    } finally {
      setBusy(false);
    }
  };

  const setHistory = async (next: boolean) => {
    if (busy) return;
    let restore = false;
    if (next) {
      const confirmed = await confirm({
        title: phrase("管理已有会话？"),
        body: phrase("已有会话将归入 qel_vask，切换服务后仍可见。操作前会备份。"),
        confirmText: phrase("开启"),
      });
      if (!confirmed) return;
    } else {
      const answer = await confirmChecked({
        title: phrase("停止管理会话？"),
        body: phrase("停止后不再自动迁移。可同时恢复迁移前分类。"),
        checkboxLabel: phrase("恢复迁移前分类"),
        checkboxDefaultChecked: true,
        confirmText: phrase("关闭"),
      });
      if (!answer.confirmed) return;
      restore = answer.checked;
    }
    setBusy(true);
    try {
      const answer = (await controller.writing(() =>
        ops().updateCodexEnhancements({ unifySessionHistory: next, migrateExisting: next, restoreExisting: restore }),
      )) as Enhancements | null;
      afterChange(answer);
      const history = answer?.history ?? null;
      notices.show(historyNotice(history, next), history?.skippedReason ? "info" : "success", "codex-session-history");
    } catch (failure) {
      notices.show(phrase("无法更新 ChatGPT 会话历史设置"), "error", "codex-session-history", { description: generalFamily(failure) });
    } finally {
      setBusy(false);
    }
  };

  return (
    <section class="qv-panel-block" aria-label={translate("ChatGPT 应用增强")}>
      <h3>{translate("ChatGPT 应用增强")}</h3>
      {!enhancements ? (
        <div class="qv-status-line" role="status">
          <span>{failedLoad ? translate("增强设置暂未加载") : translate("正在加载增强设置…")}</span>
          {failedLoad ? (
            <button type="button" onClick={() => void controller.reload("getCodexEnhancements")}>
              {translate("重新加载")}
            </button>
          ) : null}
        </div>
      ) : (
        <>
          <div class="qv-setting-row" data-setting="preserve-login">
            <Tooltip text={translate("适用于 ChatGPT OAuth 和 OpenAI API Key")}>
              <span>{translate("保留官方登录")}</span>
            </Tooltip>
            <Switch
              label={translate("切换第三方模型服务时保留现有的 OAuth 或 OpenAI API Key")}
              checked={enhancements.preserveOfficialLogin === true}
              disabled={busy}
              onChange={(next) => void setPreserve(next)}
            />
          </div>
          <div class="qv-setting-row" data-setting="session-history">
            <span>{translate("管理会话历史")}</span>
            <Switch
              label={translate("管理 ChatGPT 本地会话分类")}
              checked={enhancements.unifySessionHistory === true}
              disabled={busy}
              onChange={(next) => void setHistory(next)}
            />
          </div>
        </>
      )}
    </section>
  );
}
