// The configuration dialog: API services from the presets, the saved
// configurations with the connection editor and its model test, service
// switching, subscription accounts and the client list. It opens on the window
// events "qelvask:open-configuration" and "qelvask:open-provider-settings".
import { useEffect, useRef, useState } from "preact/hooks";
import { ChevronLeft, FileUp, Plus, X } from "lucide-preact";
import { Dialog } from "../components/Dialog";
import { isConfirmOpen } from "../frame/confirm";
import { Tabs } from "../components/Tabs";
import { brandMark } from "../brands";
import { phrase, translate, useLanguage } from "../i18n";
import { notices, showFailure } from "../notices/notices";
import type { AppState, AppStore } from "../state/store";
import { presetById, presetMark, visiblePresets } from "./presets";
import {
  adapterForAddress, endsWithEndpointPath, keyOptional as keyOptionalFor, nameIsValid, platformOfAccountId, presetOfConnection, uniqueDisplayName,
  type Connection,
} from "./rules";
import { confirmWith, connectionsOf, dropFromPolicies, ops, platformLabels, reloadAfterConnectionChange } from "./common";
import { ModelsPanel } from "./ModelsPanel";
import { ServiceSwitching } from "./ServiceSwitching";
import { AccountsView } from "./Accounts";
import { ClientsView, type ClientsMode } from "../clients/ClientsView";
import { ImportView } from "../import/ImportView";

export type ConfigTab = "services" | "accounts" | "saved" | "clients";
const tabIds: ConfigTab[] = ["services", "accounts", "saved", "clients"];
const tabLabels: Record<ConfigTab, string> = {
  services: "API 服务", accounts: "订阅账号", saved: "我的配置", clients: "客户端管理",
};


export interface Draft {
  id?: string;
  displayName: string;
  baseUrl: string;
  bearerToken: string;
  adapter: string;
  providerPreset?: string;
  presetId?: string;
}

const draftOf = (connection: Connection): Draft => ({
  id: connection.id,
  displayName: connection.displayName ?? "",
  baseUrl: connection.baseUrl ?? "",
  bearerToken: connection.bearerToken ?? "",
  adapter: connection.adapter ?? "auto",
  providerPreset: connection.providerPreset,
  presetId: presetOfConnection(connection).preset?.id,
});

const sameDraft = (a: Draft, b: Draft) =>
  a.displayName === b.displayName && a.baseUrl === b.baseUrl && a.bearerToken === b.bearerToken && a.adapter === b.adapter;


interface SavedChoice {
  kind: "enhancements" | "connection" | "platform" | "new";
  id: string;
}

export function ConfigurationHost(props: { state: AppState; store: AppStore; navigate(page: string): void }) {
  useLanguage();
  const [open, setOpen] = useState(false);
  const [tab, setTab] = useState<ConfigTab>("services");
  const [preset, setPreset] = useState<string | null>(null);
  const [saved, setSaved] = useState<SavedChoice | null>(null);
  const [accountsPlatform, setAccountsPlatform] = useState<string | null>(null);
  const [drafts, setDrafts] = useState<Record<string, Draft>>({});
  const [busy, setBusy] = useState<"" | "saving" | "removing">("");
  const [focusField, setFocusField] = useState<"url" | "key" | null>(null);
  // The client list alone ("添加客户端" or "管理客户端"), and the import view in place of the tabs.
  const [clientsOnly, setClientsOnly] = useState<ClientsMode | null>(null);
  const [importing, setImporting] = useState(false);
  const [viewBusy, setViewBusy] = useState(false);
  const trigger = useRef<HTMLElement | null>(null);
  const connections = connectionsOf(props.state);

  const openSaved = (connection: Connection | undefined) => {
    if (!connection) return;
    if (connection.subscriptionAccountId) {
      setTab("accounts");
      setAccountsPlatform(platformOfAccountId(connection.subscriptionAccountId));
    } else {
      setTab("saved");
      setSaved({ kind: "connection", id: connection.id });
    }
  };

  useEffect(() => {
    const onOpen = (event: Event) => {
      const detail = (event as CustomEvent<{ trigger?: HTMLElement; tab?: ConfigTab; clientsOnly?: ClientsMode; view?: string }>)
        .detail ?? {};
      trigger.current = detail.trigger ?? (document.activeElement as HTMLElement | null);
      const next = tabIds.includes(detail.tab as ConfigTab) ? (detail.tab as ConfigTab) : "services";
      setTab(next);
      setClientsOnly(next === "clients" && (detail.clientsOnly === "add" || detail.clientsOnly === "manage") ? detail.clientsOnly : null);
      setImporting(detail.view === "import");
      if (next === "saved") setSaved(null);
      setOpen(true);
    };
    const onProvider = (event: Event) => {
      const id = (event as CustomEvent<string>).detail;
      const connection = connectionsOf(props.store.state).find((c) => c.id === id);
      if (!connection) return;
      trigger.current = document.activeElement as HTMLElement | null;
      setClientsOnly(null);
      setImporting(false);
      openSaved(connection);
      setFocusField(connection.baseUrl ? "key" : "url");
      setOpen(true);
    };
    window.addEventListener("qelvask:open-configuration", onOpen);
    window.addEventListener("qelvask:open-provider-settings", onProvider);
    return () => {
      window.removeEventListener("qelvask:open-configuration", onOpen);
      window.removeEventListener("qelvask:open-provider-settings", onProvider);
    };
  }, []);

  // A view that replaces the focused button leaves the focus on the page's body,
  // out of the dialog's own key handling; Escape still closes the dialog then.
  useEffect(() => {
    if (!open) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || document.activeElement !== document.body || isConfirmOpen()) return;
      event.preventDefault();
      close();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  });

  const close = () => {
    if (busy || viewBusy) return;
    setOpen(false);
    const back = trigger.current;
    trigger.current = null;
    requestAnimationFrame(() => back?.focus?.());
  };

  const startPreset = (id: string) => {
    const chosen = id === "custom" ? undefined : presetById(id);
    const existing = chosen && connections.find((c) => !c.subscriptionAccountId && presetOfConnection(c).preset?.id === id);
    if (existing) {
      openSaved(existing);
      return;
    }
    const key = `new:${id}`;
    if (!drafts[key]) {
      setDrafts({
        ...drafts,
        [key]: {
          displayName: uniqueDisplayName(chosen?.displayName ?? "Custom", connections),
          baseUrl: chosen?.baseUrl ?? "",
          bearerToken: "",
          adapter: chosen?.adapter ?? "auto",
          providerPreset: chosen?.providerPreset,
          presetId: chosen?.id,
        },
      });
    }
    setPreset(id);
  };

  const draftFor = (key: string, connection?: Connection): Draft | undefined =>
    drafts[key] ?? (connection ? draftOf(connection) : undefined);
  const editDraft = (key: string, draft: Draft) => setDrafts((all) => ({ ...all, [key]: draft }));
  const dropDraft = (key: string) =>
    setDrafts((all) => {
      const next = { ...all };
      delete next[key];
      return next;
    });

  const save = async (key: string, draft: Draft, afterSave: () => void) => {
    setBusy("saving");
    const name = draft.displayName.trim();
    try {
      const provider: Record<string, unknown> = {
        displayName: name,
        baseUrl: draft.baseUrl.trim(),
        bearerToken: draft.bearerToken.trim(),
        adapter: draft.adapter,
      };
      if (draft.id) provider.id = draft.id;
      if (draft.providerPreset) provider.providerPreset = draft.providerPreset;
      const original = draft.id ? connections.find((c) => c.id === draft.id) : undefined;
      if (original?.codexModel !== undefined) provider.codexModel = original.codexModel;
      if (original?.claudeModels !== undefined) provider.claudeModels = original.claudeModels;
      const answer = await ops().saveProvider(provider);
      props.store.patch({ providers: answer });
      reloadAfterConnectionChange(props.store);
      dropDraft(key);
      afterSave();
      notices.show(draft.id ? translate("已保存配置「{0}」", name) : translate("已添加配置「{0}」", name), "success");
      if (endsWithEndpointPath(draft.baseUrl)) {
        notices.show("请核对 API 地址路径", "warning", "endpoint-path", {
          description: "地址包含完整接口路径。请按服务商文档确认是否应去掉末尾的 responses、chat/completions 或 messages。",
        });
      }
    } catch (failure) {
      showFailure("保存模型服务失败", failure);
    } finally {
      setBusy("");
    }
  };

  const remove = async (connection: Connection) => {
    setBusy("removing");
    const name = connection.displayName ?? connection.id;
    try {
      let users: string[];
      try {
        const answer = await ops().getConfigurationRemovalImpact({ providerIds: [connection.id], accountIds: [] });
        users = Array.isArray(answer) ? answer.map(String) : [];
      } catch (failure) {
        showFailure("删除配置失败", failure);
        return;
      }
      if (users.length > 0) {
        const go = await confirmWith({
          title: translate("请先切换使用此配置的客户端"),
          description: translate("以下客户端仍引用此配置：{0}。请先在模型页选择其他服务，再回来移除。", users.join("、")),
          confirm: translate("前往模型页"),
        });
        if (go) {
          setOpen(false);
          props.navigate("models");
        }
        return;
      }
      const yes = await confirmWith({
        title: translate("移除配置「{0}」？", name),
        description: translate("删除 Vask 中保存的连接和密钥，保留客户端安装、其他服务与历史记录。"),
        confirm: translate("移除"),
        danger: true,
      });
      if (!yes) return;
      const before = connections.filter((c) => !c.subscriptionAccountId);
      const at = before.findIndex((c) => c.id === connection.id);
      const answer = await ops().deleteProvider(connection.id);
      props.store.patch({ providers: answer });
      dropFromPolicies([connection.id]);
      reloadAfterConnectionChange(props.store);
      dropDraft(connection.id);
      const rest = before.filter((c) => c.id !== connection.id);
      const neighbour = rest[Math.min(at, rest.length - 1)];
      setSaved(neighbour ? { kind: "connection", id: neighbour.id } : null);
      notices.show(translate("已移除配置「{0}」", name), "success");
    } catch (failure) {
      showFailure("删除模型服务失败", failure);
    } finally {
      setBusy("");
    }
  };

  if (!open) return null;
  const title = importing ? phrase("导入配置") : tab === "saved" ? "我的配置" : tab === "clients" ? (clientsOnly === "add" ? phrase("添加客户端") : "管理客户端") : "添加配置";
  const description = importing ? phrase("选择要导入的配置") : tab === "clients"
    ? "选择客户端、打开官方下载页面或管理模型页的客户端标签。移除保留模型配置。"
    : tab === "saved" ? "" : "添加 API 服务、订阅账号或下载客户端。";
  const closeLabel = importing ? phrase("关闭导入配置") : tab === "clients" ? (clientsOnly === "add" ? phrase("关闭添加客户端") : "关闭管理客户端") : "关闭添加配置";
  const afterImport = (result: { added?: unknown } | null) => {
    setImporting(false);
    const first = Array.isArray(result?.added) ? String(result.added[0] ?? "") : "";
    if (first) {
      setTab("saved");
      setSaved({ kind: "connection", id: first });
    }
  };

  const editorFor = (key: string, connection: Connection | undefined, onDone: () => void) => {
    const draft = draftFor(key, connection);
    if (!draft) return null;
    return (
      <ProviderEditor
        key={key}
        draft={draft}
        saved={Boolean(connection)}
        busy={busy}
        focusField={focusField}
        onFocused={() => setFocusField(null)}
        newCustom={key === "new:custom"}
        onChange={(next) => editDraft(key, next)}
        onSave={() => void save(key, draft, onDone)}
        onCancel={onDone}
        onRemove={connection ? () => void remove(connection) : undefined}
      />
    );
  };

  return (
    <Dialog title={translate(title)} onClose={close} canClose={!busy && !viewBusy}>
      <div id="add-configuration-dialog" class="qv-config" aria-describedby={description ? "qv-config-description" : undefined}>
        <header class="qv-config-head">
          <h2 class="sr-only">{translate(title)}</h2>
          {description ? <p id="qv-config-description" class="sr-only">{translate(description)}</p> : null}
          {importing || clientsOnly ? <h2 class="qv-config-title">{translate(title)}</h2> : <Tabs
            label={translate(title)}
            tabs={tabIds.map((id) => ({ id, label: translate(tabLabels[id]) }))}
            selected={tab}
            onSelect={(id) => {
              setTab(id as ConfigTab);
              if (id === "saved") setSaved(null);
            }}
          />}
          <button type="button" class="qv-icon-button qv-config-close" aria-label={translate(closeLabel)} disabled={Boolean(busy) || viewBusy}
            onClick={close}>
            <X size={16} aria-hidden="true" />
          </button>
        </header>
        <div class="qv-config-body" role="tabpanel" aria-label={translate(tabLabels[tab])}>
          {importing ? (
            <ImportView state={props.state} store={props.store} mode="dialog" onBack={() => setImporting(false)}
              onDone={afterImport} onBusy={setViewBusy} />
          ) : null}
          {importing ? null : tab === "services" ? (
            preset === null ? (
              <ServicesGrid connections={connections} onChoose={startPreset} onImport={() => setImporting(true)} />
            ) : (
              <div class="qv-config-detail">
                <button type="button" class="qv-back" onClick={() => setPreset(null)}>
                  <ChevronLeft size={14} aria-hidden="true" />
                  {translate("全部服务商")}
                </button>
                {editorFor(`new:${preset}`, undefined, () => setPreset(null))}
              </div>
            )
          ) : null}
          {!importing && tab === "saved" ? (
            <SavedTab
              state={props.state}
              store={props.store}
              connections={connections}
              drafts={drafts}
              choice={saved}
              onChoose={setSaved}
              editorFor={editorFor}
              toServices={() => setTab("services")}
              toClients={() => setTab("clients")}
              toImport={() => setImporting(true)}
            />
          ) : null}
          {!importing && tab === "accounts" ? (
            <AccountsView
              store={props.store}
              connections={connections}
              platform={accountsPlatform}
              onPlatform={setAccountsPlatform}
            />
          ) : null}
          {!importing && tab === "clients" ? (
            <ClientsView state={props.state} store={props.store} mode={clientsOnly === "add" ? "add" : "manage"}
              onBusy={setViewBusy} onClose={() => {
                setViewBusy(false);
                setOpen(false);
              }} />
          ) : null}
        </div>
      </div>
    </Dialog>
  );
}

function ServicesGrid(props: { connections: Connection[]; onChoose(id: string): void; onImport(): void }) {
  const configured = new Set(
    props.connections.filter((c) => !c.subscriptionAccountId).map((c) => presetOfConnection(c).preset?.id),
  );
  return (
    <ul class="qv-preset-grid" aria-label={translate("API 服务")}>
      {visiblePresets.map((preset) => (
        <li key={preset.id}>
          <button type="button" data-preset={preset.id} data-unconfigured={configured.has(preset.id) ? undefined : "true"}
            onClick={() => props.onChoose(preset.id)}>
            <span class="qv-mark" dangerouslySetInnerHTML={{ __html: brandMark(presetMark(preset)).svg }} />
            <span>{translate(preset.label)}</span>
          </button>
        </li>
      ))}
      <li>
        <button type="button" data-preset="custom" onClick={() => props.onChoose("custom")}>
          <Plus size={18} aria-hidden="true" />
          <span>{translate("自定义")}</span>
        </button>
      </li>
      <li>
        <button type="button" data-preset="import" onClick={props.onImport}>
          <FileUp size={18} aria-hidden="true" />
          <span>{translate("导入配置")}</span>
        </button>
      </li>
    </ul>
  );
}

function SavedTab(props: {
  state: AppState;
  store: AppStore;
  connections: Connection[];
  drafts: Record<string, Draft>;
  choice: SavedChoice | null;
  onChoose(choice: SavedChoice | null): void;
  editorFor(key: string, connection: Connection | undefined, onDone: () => void): preact.JSX.Element | null;
  toServices(): void;
  toClients(): void;
  toImport(): void;
}) {
  const [detail, setDetail] = useState<"config" | "models">("config");
  const previous = useRef<string | null>(null);
  const plain = props.connections.filter((c) => !c.subscriptionAccountId);
  const subscriptionPlatforms = [...new Set(
    props.connections.filter((c) => c.subscriptionAccountId).map((c) => platformOfAccountId(c.subscriptionAccountId!)),
  )];
  const pendingCustom = props.drafts["new:custom"];
  const choice = props.choice;
  useEffect(() => {
    if (choice?.kind === "connection") previous.current = choice.id;
    setDetail("config");
  }, [choice?.kind, choice?.id]);
  const chosen = choice?.kind === "connection" ? plain.find((c) => c.id === choice.id) : undefined;
  const backFromEditor = () => {
    const back = plain.find((c) => c.id === previous.current) ?? plain[0];
    props.onChoose(back ? { kind: "connection", id: back.id } : null);
  };
  const entry = (kind: SavedChoice["kind"], id: string, label: string) => (
    <li key={`${kind}:${id}`}>
      <button type="button" aria-current={choice?.kind === kind && choice.id === id ? "true" : undefined}
        onClick={() => props.onChoose({ kind, id })}>
        {label}
      </button>
    </li>
  );
  const empty = plain.length === 0 && subscriptionPlatforms.length === 0 && !pendingCustom;
  return (
    <div class="qv-saved">
      <nav class="qv-saved-list" aria-label={translate("我的配置")}>
        <ul>
          {entry("enhancements", "service-switching", translate("增强功能"))}
          {subscriptionPlatforms.map((platform) => entry("platform", platform, translate(platformLabels[platform])))}
          {plain.map((c) => entry("connection", c.id, props.drafts[c.id]?.displayName || c.displayName || c.id))}
          {pendingCustom ? entry("new", "custom", pendingCustom.displayName || translate("自定义")) : null}
        </ul>
        {empty ? <p class="qv-muted">{translate("暂无已保存的配置")}</p> : null}
        <button type="button" onClick={props.toServices}>{translate("新增配置")}</button>
        <button type="button" onClick={props.toImport}>{translate("导入配置")}</button>
      </nav>
      <div class="qv-saved-detail">
        {choice?.kind === "enhancements" ? <ServiceSwitching state={props.state} store={props.store} toClients={props.toClients} /> : null}
        {choice?.kind === "platform" ? (
          <AccountsView store={props.store} connections={props.connections} platform={choice.id} embedded />
        ) : null}
        {choice?.kind === "new" ? props.editorFor("new:custom", undefined, backFromEditor) : null}
        {chosen ? (
          <div class="qv-config-detail">
            <Tabs label={translate("模型服务详情")} selected={detail}
              tabs={[{ id: "config", label: translate("配置") }, { id: "models", label: translate("模型") }]}
              onSelect={(id) => setDetail(id as "config" | "models")} />
            {detail === "config" ? props.editorFor(chosen.id, chosen, backFromEditor) : (
              <ModelsPanel connection={chosen} dirty={Boolean(props.drafts[chosen.id] && !sameDraft(props.drafts[chosen.id], draftOf(chosen)))} />
            )}
          </div>
        ) : null}
      </div>
    </div>
  );
}

function ProviderEditor(props: {
  draft: Draft;
  saved: boolean;
  busy: string;
  newCustom: boolean;
  focusField: "url" | "key" | null;
  onFocused(): void;
  onChange(draft: Draft): void;
  onSave(): void;
  onCancel(): void;
  onRemove?: () => void;
}) {
  const { draft } = props;
  const [shown, setShown] = useState(false);
  const urlRef = useRef<HTMLInputElement>(null);
  const keyRef = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (!props.focusField) return;
    (props.focusField === "url" ? urlRef : keyRef).current?.focus();
    props.onFocused();
  }, []);
  const preset = draft.presetId ? presetById(draft.presetId) : undefined;
  const validName = nameIsValid(draft.displayName);
  const keyOptional = keyOptionalFor(draft.baseUrl);
  const complete = validName && draft.baseUrl.trim() !== "" && (keyOptional || draft.bearerToken.trim() !== "");
  const openKeyPage = async () => {
    try {
      await ops().openSetupWebsite(preset!.id);
    } catch (failure) {
      showFailure("打开密钥管理页面失败", failure);
    }
  };
  const label = props.saved ? "编辑模型服务" : "添加模型服务";
  return (
    <form name="provider-editor" class="qv-editor" aria-label={translate(label)}
      onSubmit={(event) => {
        event.preventDefault();
        if (complete && !props.busy) props.onSave();
      }}>
      <label>
        <span>{translate("名称")}</span>
        <input name="displayName" value={draft.displayName} required maxLength={400} aria-invalid={!validName}
          aria-describedby={validName ? undefined : "qv-name-problem"}
          onInput={(event) => props.onChange({ ...draft, displayName: event.currentTarget.value })} />
      </label>
      {validName ? null : <p id="qv-name-problem" class="qv-field-problem">{translate("名称需为 1–80 个字符，不能包含控制字符。")}</p>}
      <label>
        <span>URL</span>
        <input ref={urlRef} name="baseUrl" type="url" value={draft.baseUrl} required placeholder="https://api.example.com/v1"
          spellcheck={false}
          onInput={(event) => {
            const baseUrl = event.currentTarget.value;
            props.onChange({ ...draft, baseUrl, ...(props.newCustom ? { adapter: adapterForAddress(baseUrl) } : {}) });
          }} />
      </label>
      <label>
        <span>Key</span>
        <span class="qv-secret">
          <input ref={keyRef} name="bearerToken" type="text" autocomplete="off" spellcheck={false} data-masked={shown ? "false" : "true"}
            value={draft.bearerToken} required={!keyOptional} placeholder={keyOptional ? translate("可留空") : ""}
            onInput={(event) => props.onChange({ ...draft, bearerToken: event.currentTarget.value })} />
          {draft.bearerToken ? (
            <button type="button" class="qv-icon-button" onClick={() => setShown(!shown)}>
              {translate(shown ? "隐藏 Key" : "显示 Key")}
            </button>
          ) : null}
        </span>
      </label>
      {preset ? (
        <button type="button" class="qv-link" onClick={() => void openKeyPage()}>
          {translate(preset.local ? "打开官网" : "获取 Key")}
        </button>
      ) : null}
      <div class="qv-actions">
        {props.onRemove ? (
          <button type="button" class="qv-danger" disabled={Boolean(props.busy)} onClick={props.onRemove}>
            {translate(props.busy === "removing" ? "移除中…" : "移除配置")}
          </button>
        ) : null}
        <span class="qv-spacer" />
        <button type="button" disabled={Boolean(props.busy)} onClick={props.onCancel}>{translate("取消")}</button>
        <button type="submit" class="qv-primary" disabled={!complete || Boolean(props.busy)}>
          {translate(props.busy === "saving" ? "保存中…" : "保存")}
        </button>
      </div>
    </form>
  );
}

