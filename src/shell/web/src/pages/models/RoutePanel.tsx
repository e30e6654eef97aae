// The route editor of every other client: its model service and default model,
// saved on each change after a fresh read of the client's configuration, and the
// gateway's connection details for the clients the user connects by hand.
import { useEffect, useRef, useState } from "preact/hooks";
import { Copy } from "lucide-preact";
import { confirm } from "../../frame/confirm";
import { Tooltip } from "../../components/Tooltip";
import { phrase, translate, useLanguage } from "../../i18n";
import { generalFamily, notices, showFailure } from "../../notices/notices";
import { connectionsOf, ops } from "../../dialog/common";
import { uniqueModels } from "../../dialog/rules";
import { setupWebsites } from "../../bridge/links";
import type { AppState, AppStore, Runtime } from "../../state/store";
import { clientLabel, isGatewayGuided } from "./clients";
import { externalValue, ModelSelect, ServiceSelect, type PickerOption } from "./Pickers";
import { catalogDescription } from "./controller";
import { connectionAddress, pickerModels, placeholderKey, type ModelEntry } from "./rules";

interface Route {
  providerId?: string | null;
  model?: string | null;
  automatic?: boolean;
  requiresTakeover?: boolean;
  configDigest?: string | null;
}

const vscodeServiceTip = phrase(
  "接入 VS Code 的 Copilot Chat。同步此服务的可用对话模型，在 Copilot 中选择。关闭 Trace 时直连，开启后记录请求。代码补全不在接管范围内。",
);

export function RoutePanel(props: { client: string; state: AppState; store: AppStore; visible: boolean }) {
  useLanguage();
  const { client, state, store } = props;
  const label = clientLabel(client);
  const [route, setRoute] = useState<Route | null>(null);
  const [providerId, setProviderId] = useState<string | null>(null);
  const [model, setModel] = useState("");
  const [catalog, setCatalog] = useState<ModelEntry[] | null>(null);
  const [saving, setSaving] = useState(false);
  const saves = useRef(0);
  const reads = useRef(0);
  const shown = useRef({ providerId: null as string | null, model: "" });
  shown.current = { providerId, model };

  const readRoute = async () => {
    const mine = ++reads.current;
    try {
      const answer = (await ops().getClientRoute(client)) as Route | null;
      if (mine !== reads.current) return;
      setRoute(answer ?? {});
      setProviderId(answer?.providerId ?? null);
      setModel(answer?.model ?? "");
    } catch (failure) {
      if (mine !== reads.current) return;
      showFailure(phrase("客户端配置读取失败"), failure, `route-read-${client}`, {
        actionProps: { label: phrase("重试"), onClick: () => void readRoute() },
      });
    }
  };

  const loadCatalog = async (id: string | null) => {
    setCatalog(null);
    if (!id) return;
    try {
      const answer = await ops().fetchProviderModels({ providerId: id, refresh: false });
      if (shown.current.providerId !== id) return;
      setCatalog(uniqueModels(Array.isArray(answer) ? answer : []));
    } catch (failure) {
      if (shown.current.providerId !== id) return;
      notices.show(phrase("模型列表读取失败"), "error", `route-catalog-${client}`, {
        description: catalogDescription(failure),
        actionProps: { label: phrase("重试"), onClick: () => void loadCatalog(id) },
      });
    }
  };

  useEffect(() => {
    if (props.visible) void readRoute();
    else reads.current += 1;
  }, [client, props.visible]);
  useEffect(() => void loadCatalog(providerId), [providerId]);

  const save = async (nextProvider: string | null, nextModel: string) => {
    const previous = { ...shown.current };
    setProviderId(nextProvider);
    setModel(nextModel);
    if (!nextProvider || !nextModel) return;
    const mine = ++saves.current;
    setSaving(true);
    try {
      const fresh = ((await ops().getClientRoute(client)) as Route | null) ?? {};
      if (mine !== saves.current) return;
      let takeoverConfirmed = false;
      if (fresh.requiresTakeover) {
        takeoverConfirmed = await confirm({
          title: translate("接管 {0} 的模型连接", label),
          body:
            client === "vscode"
              ? phrase("原配置会备份。关闭 Trace 后使用所选服务直连，保留其他模型分组与个人设置。")
              : phrase("原连接会备份，关闭 Trace 后恢复。只修改模型连接，保留其他设置。"),
          confirmText: phrase("接管"),
        });
        if (mine !== saves.current) return;
        if (!takeoverConfirmed) {
          setProviderId(previous.providerId);
          setModel(previous.model);
          return;
        }
      }
      const answer = (await ops().setClientRoute({
        client, providerId: nextProvider, model: nextModel, configDigest: fresh.configDigest ?? null, takeoverConfirmed,
      })) as Route | null;
      if (mine !== saves.current) return;
      if (answer) setRoute(answer);
      try {
        store.receiveSnapshot((await ops().getState()) as Runtime);
      } catch {
        // The next state event brings the snapshot.
      }
      const tracing = (store.state.runtime as Runtime | undefined)?.tracingEnabled === true;
      const automatic = (answer ?? fresh).automatic === true;
      const text =
        client === "vscode"
          ? phrase("模型已同步，可在 Copilot 中选择")
          : client === "workbuddy"
            ? phrase("已保存，请在 WorkBuddy 任务中选择模型")
            : automatic
              ? tracing
                ? phrase("模型配置已保存")
                : phrase("已保存，开启 Trace 后生效")
              : phrase("模型配置已保存，请在客户端连接");
      notices.show(text, "success", `route-${client}`);
    } catch (failure) {
      if (mine !== saves.current) return;
      notices.show(phrase("模型配置保存失败"), "error", `route-${client}`, {
        description: generalFamily(failure),
        actionProps: { label: phrase("重试"), onClick: () => void save(nextProvider, nextModel) },
      });
    } finally {
      if (mine === saves.current) setSaving(false);
    }
  };

  const options: PickerOption[] = pickerModels(catalog ?? []).map((entry) => ({ key: entry.id, label: entry.id, group: entry.vendor ?? "其他" }));
  const outside = Boolean(model && catalog && !catalog.some((entry) => entry.id === model));
  if (model && !options.some((option) => option.key === model)) options.unshift({ key: model, label: model, group: "已配置" });
  const external = Boolean(route?.requiresTakeover) && !providerId;
  const manual = route ? route.automatic !== true : isGatewayGuided(client);
  const service = (
    <ServiceSelect
      clientName={label}
      kind={client}
      connections={connectionsOf(state)}
      chosen={providerId}
      external={external}
      disabled={!route}
      onChoose={(id) => void save(id === externalValue ? null : id, id === providerId ? model : "")}
    />
  );
  return (
    <section class="qv-client-panel" id={`client-panel-${client}`} data-client={client} aria-label={label}>
      <div class="qv-panel-block">
        {client === "vscode" ? <Tooltip text={translate(vscodeServiceTip)}>{service}</Tooltip> : service}
        <label class="qv-field">
          <span>{translate("默认模型")}</span>
          <ModelSelect options={options} value={model} disabled={!providerId || saving} onChoose={(next) => void save(providerId, next)} />
        </label>
        {outside ? (
          <p class="qv-note" data-note="outside">
            <span class="qv-badge">{translate("不在目录")}</span>
            {translate("保留已选择的模型")}
          </p>
        ) : null}
      </div>
      {manual ? <ConnectionDetails client={client} runtime={state.runtime as Runtime | undefined} /> : null}
    </section>
  );
}

function ConnectionDetails(props: { client: string; runtime: Runtime | undefined }) {
  const { client } = props;
  const [copied, setCopied] = useState<string | null>(null);
  const base = typeof props.runtime?.localBaseUrl === "string" && props.runtime.localBaseUrl !== "" ? props.runtime.localBaseUrl : null;
  const address = base ? connectionAddress(base, client) : null;
  const help = `gateway-help-${client}`;
  const copy = async (what: string, text: string) => {
    try {
      await ops().copyText(text);
      setCopied(what);
      setTimeout(() => setCopied((now) => (now === what ? null : now)), 2000);
    } catch (failure) {
      showFailure(phrase("复制连接信息失败"), failure, `copy-${client}`);
    }
  };
  return (
    <section class="qv-panel-block" aria-label={translate("连接设置")} data-connection-details={client}>
      <h3>{translate("连接设置")}</h3>
      {client === "qoder" ? (
        <p class="qv-muted">
          {translate("这里只保存 Qel Vask 的模型选择，不修改 Qoder 配置。请在 Qoder 中使用 /model → Custom 向导；可用服务、模型和凭据字段以当前账号的向导为准。")}
          {translate("仅在向导允许时填写下面的 Gateway 信息，不要手动修改 settings.json。")}
        </p>
      ) : null}
      <div class="qv-detail-row">
        <span>{translate("接入地址")}</span>
        {address ? <code data-detail="address">{address}</code> : <span class="qv-muted" data-detail="address">{translate("开启 Trace 后可连接")}</span>}
        <button type="button" class="qv-icon-button" aria-label={translate("复制接入地址")} title={translate("复制接入地址")}
          disabled={!address} onClick={() => address && void copy("address", address)}>
          <Copy size={14} aria-hidden="true" />
        </button>
        {copied === "address" ? <span class="qv-muted" role="status">{translate("已复制")}</span> : null}
      </div>
      <div class="qv-detail-row">
        <span>{translate("接入密钥")}</span>
        <Tooltip text={translate("本地 Gateway 占位密钥，不是服务商 API Key")}>
          <code data-detail="key">{placeholderKey}</code>
        </Tooltip>
        <button type="button" class="qv-icon-button" aria-label={translate("复制接入密钥")} title={translate("复制接入密钥")}
          disabled={!address} onClick={() => void copy("key", placeholderKey)}>
          <Copy size={14} aria-hidden="true" />
        </button>
        {copied === "key" ? <span class="qv-muted" role="status">{translate("已复制")}</span> : null}
      </div>
      {setupWebsites[help] ? (
        <button type="button" class="qv-link-button" onClick={() =>
          ops().openSetupWebsite(help).catch((failure: unknown) => showFailure(phrase("打开官方页面失败"), failure))}>
          {translate("查看连接说明")}
        </button>
      ) : null}
    </section>
  );
}
