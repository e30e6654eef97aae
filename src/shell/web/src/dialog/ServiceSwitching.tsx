// "服务切换": per client, whether to move on to the next service when the
// current one runs out of quota, and in which order. Every change saves the
// whole policy through the client's queue.
import { useEffect, useState } from "preact/hooks";
import { ChevronDown, ChevronRight, MoreHorizontal } from "lucide-preact";
import { Menu } from "../components/Menu";
import { Switch } from "../components/Switch";
import { Tooltip } from "../components/Tooltip";
import { editionClientKinds } from "../edition";
import { translate, useLanguage } from "../i18n";
import { generalFamily, showFailure } from "../notices/notices";
import type { AppState, AppStore } from "../state/store";
import { OrderList } from "./OrderList";
import { platformOfAccountId, isOfficialAccountId, type CatalogEntry, type Connection } from "./rules";
import { confirmWith, connectionsOf, loadPolicies, platformLabels, reloadAfterConnectionChange, ops, policyLoadFailure, policyOf, switchingSaveFailed, usePolicies, wantPolicy } from "./common";

const sectionKey = "mje-wnnz:settings:service-switching:expanded:v1";
const claudeRoles = ["fable", "opus", "sonnet", "haiku"] as const;

// Subscription services count once per kind; official ChatGPT logins and API authorisations are different kinds.
export function serviceKind(connection: Connection): string {
  const account = connection.subscriptionAccountId;
  if (!account) return `connection:${connection.id}`;
  const platform = platformOfAccountId(account);
  if (platform === "chatgpt") return isOfficialAccountId(account) ? "chatgpt-official" : "chatgpt";
  return platform;
}

export function serviceName(connection: Connection | undefined): string {
  if (!connection) return translate("服务已移除");
  const account = connection.subscriptionAccountId;
  if (!account) return connection.displayName || connection.id;
  const kind = serviceKind(connection);
  if (kind === "chatgpt-official") return translate("ChatGPT 订阅（官方登录）");
  if (kind === "chatgpt") return translate("ChatGPT 订阅（API 授权）");
  return translate(platformLabels[platformOfAccountId(account)]);
}

const readOpen = () => {
  try {
    return localStorage.getItem(sectionKey) !== "false";
  } catch {
    return true;
  }
};

export function ServiceSwitching(props: { state: AppState; store: AppStore; toClients(): void }) {
  useLanguage();
  const [open, setOpen] = useState(readOpen);
  const policies = usePolicies();
  const present = new Set((Array.isArray(props.state.modelClients) ? props.state.modelClients : []).map((id) => {
    const text = String(id);
    return text === "codex-cli" ? "codex" : text === "claude-code" ? "claude" : text;
  }));
  const clients = editionClientKinds.filter((kind) => present.has(kind));
  const [client, setClient] = useState<string>(clients[0] ?? "");
  useEffect(() => {
    if (!clients.includes(client as (typeof clients)[number])) setClient(clients[0] ?? "");
  }, [clients.join(",")]);
  const toggleOpen = () => {
    const next = !open;
    setOpen(next);
    try {
      localStorage.setItem(sectionKey, String(next));
    } catch {
      // The section still opens for this page.
    }
  };
  const connections = connectionsOf(props.state);
  const policy = policyOf(policies, client);
  const failedSave = switchingSaveFailed(client);
  const loadFailure = policyLoadFailure();
  const tracing = Boolean(props.state.runtime?.tracingEnabled);
  const listed = policy.providerIds;
  const listedKinds = new Set(listed.map((id) => connections.find((c) => c.id === id)).filter(Boolean).map((c) => serviceKind(c!)));
  const addable = connections.filter((c) => !listed.includes(c.id) && !listedKinds.has(serviceKind(c)))
    .filter((c, index, all) => all.findIndex((other) => serviceKind(other) === serviceKind(c)) === index);

  return (
    <section class="qv-config-section" aria-label={translate("增强功能")}>
      <button type="button" class="qv-section-toggle" aria-expanded={open} onClick={toggleOpen}>
        {open ? <ChevronDown size={14} aria-hidden="true" /> : <ChevronRight size={14} aria-hidden="true" />}
        {translate("服务切换")}
      </button>
      {open ? (
        clients.length === 0 ? (
          <p class="qv-muted">
            {translate("暂无支持服务切换的已配置客户端")}{" "}
            <button type="button" class="qv-link" onClick={props.toClients}>{translate("客户端管理")}</button>
          </p>
        ) : (
          <div class="qv-switching">
            {loadFailure && !policies ? (
              <p class="qv-field-problem" role="alert">
                {generalFamily(loadFailure)}{" "}
                <button type="button" class="qv-link" onClick={() => void loadPolicies()}>{translate("重试")}</button>
              </p>
            ) : null}
            <label class="qv-row">
              <span>{translate("客户端")}</span>
              <select value={client} aria-label={translate("客户端")} onChange={(event) => setClient(event.currentTarget.value)}>
                {clients.map((kind) => <option key={kind} value={kind}>{kind === "codex" ? "ChatGPT" : "Claude"}</option>)}
              </select>
            </label>
            <div class="qv-row">
              <Tooltip text={translate("当前服务额度用尽时，按列表顺序切换到下一个服务商，继续当前对话")}>
                <span>{translate("额度用尽时自动切换")}</span>
              </Tooltip>
              <Switch label={translate("额度用尽时自动切换")} checked={policy.enabled}
                onChange={(enabled) => wantPolicy(client, { ...policy, enabled })} />
            </div>
            {failedSave ? (
              <p class="qv-field-problem" role="alert">
                {generalFamily(failedSave.failure)}{" "}
                <button type="button" class="qv-link" onClick={() => wantPolicy(client, failedSave.policy)}>{translate("重试保存")}</button>
              </p>
            ) : null}
            {policy.enabled ? (
              <div class="qv-switching-order">
                <h4 title={translate("添加备用服务，沿用模型页保存的模型")}>{translate("切换顺序")}</h4>
                {!tracing ? <p class="qv-muted">{translate("开启 Trace 后生效")}</p> : null}
                <OrderList
                  label={translate("切换顺序")}
                  rows={listed.map((id) => ({ id, label: serviceName(connections.find((c) => c.id === id)) }))}
                  onOrder={(providerIds) => wantPolicy(client, { ...policy, providerIds })}
                  render={(row) => (
                    <SwitchingRow
                      client={client}
                      name={row.label}
                      connection={connections.find((c) => c.id === row.id)}
                      store={props.store}
                      onRemove={async () => {
                        const yes = await confirmWith({
                          title: translate("移除 {0}？", row.label),
                          description: translate("仅从切换顺序中移除，保留服务配置、模型选择和账号登录"),
                          confirm: translate("移除"),
                          danger: true,
                        });
                        if (yes) wantPolicy(client, { ...policy, providerIds: listed.filter((id) => id !== row.id) });
                      }}
                    />
                  )}
                />
                {addable.length > 0 ? (
                  <label class="qv-row">
                    <span>{translate("添加服务")}</span>
                    <select aria-label={translate("选择已添加的服务")} value=""
                      onChange={(event) => {
                        const id = event.currentTarget.value;
                        if (id) wantPolicy(client, { ...policy, providerIds: [...listed, id] });
                      }}>
                      <option value="">{translate("选择已添加的服务")}</option>
                      {addable.map((c) => <option key={c.id} value={c.id}>{serviceName(c)}</option>)}
                    </select>
                  </label>
                ) : null}
              </div>
            ) : null}
          </div>
        )
      ) : null}
    </section>
  );
}

function SwitchingRow(props: {
  client: string;
  name: string;
  connection: Connection | undefined;
  store: AppStore;
  onRemove(): void;
}) {
  const [menu, setMenu] = useState(false);
  const [models, setModels] = useState<string[] | null>(null);
  const [state, setState] = useState<"" | "loading" | "failed">("");
  const [saveFailed, setSaveFailed] = useState<{ role?: string; model: string; failure: unknown } | null>(null);
  const [roles, setRoles] = useState(false);
  const connection = props.connection;
  const load = async () => {
    if (!connection) return;
    setState("loading");
    try {
      const answer = await ops().fetchProviderModels({ providerId: connection.id, refresh: false });
      setModels((Array.isArray(answer) ? (answer as CatalogEntry[]) : []).map((entry) => entry.id));
      setState("");
    } catch {
      setState("failed");
    }
  };
  const save = async (model: string, role?: string) => {
    if (!connection) return;
    try {
      const answer = await ops().updateProviderClientModel({
        providerId: connection.id, client: props.client, model, ...(role ? { role } : {}),
      });
      props.store.patch({ providers: answer });
      reloadAfterConnectionChange(props.store);
      setSaveFailed(null);
    } catch (failure) {
      setSaveFailed({ role, model, failure });
      showFailure("模型保存失败", failure);
    }
  };
  const picker = (value: string, role?: string) => (
    <select aria-label={role ?? translate("选择模型")} value={value}
      onFocus={() => models === null && state === "" && void load()}
      onChange={(event) => void save(event.currentTarget.value, role)}>
      <option value={value}>{value || (state === "loading" ? translate("读取模型…") : translate("选择模型"))}</option>
      {(models ?? []).filter((id) => id !== value).map((id) => <option key={id} value={id}>{id}</option>)}
    </select>
  );
  return (
    <div class="qv-switching-row">
      <span>{props.name}</span>
      {connection ? (
        props.client === "codex" ? picker(connection.codexModel ?? "") : (
          <button type="button" class="qv-link" aria-expanded={roles} onClick={() => (setRoles(!roles), models === null && void load())}>
            {translate("按角色配置")}
          </button>
        )
      ) : null}
      {state === "failed" ? (
        <span class="qv-field-problem">
          {translate("模型列表读取失败")} <button type="button" class="qv-link" onClick={() => void load()}>{translate("重试")}</button>
        </span>
      ) : models?.length === 0 ? <span class="qv-muted">{translate("暂无可用模型")}</span> : null}
      {saveFailed ? (
        <button type="button" class="qv-link" onClick={() => void save(saveFailed.model, saveFailed.role)}>{translate("重试保存")}</button>
      ) : null}
      <span class="qv-spacer" />
      <button type="button" class="qv-icon-button" aria-label={translate("更多操作")} aria-expanded={menu} onClick={() => setMenu(!menu)}>
        <MoreHorizontal size={14} aria-hidden="true" />
      </button>
      {menu ? (
        <Menu label={translate("更多操作")} class="qv-menu" items={[{ id: "remove", label: translate("移除") }]}
          onClose={() => setMenu(false)} onSelect={() => (setMenu(false), props.onRemove())} />
      ) : null}
      {roles && connection && props.client === "claude" ? (
        <div class="qv-roles">
          {claudeRoles.map((role) => (
            <label key={role} class="qv-row"><span>{role}</span>{picker(connection.claudeModels?.[role] ?? "", role)}</label>
          ))}
        </div>
      ) : null}
    </div>
  );
}
