// Client management: the grid of clients with their detection, and a client's
// detail with its download card, a hand-chosen installation folder, adding it
// to the Models page and removing it. Shown as the configuration dialog's
// "clients" tab (management) or alone (adding).
import { useEffect, useRef, useState } from "preact/hooks";
import { ChevronLeft, MoreHorizontal, RefreshCw } from "lucide-preact";
import { brandMark } from "../brands";
import { Menu } from "../components/Menu";
import { confirmWith, ops } from "../dialog/common";
import { phrase, translate, useLanguage } from "../i18n";
import { notices, showFailure } from "../notices/notices";
import type { AppState, AppStore } from "../state/store";
import { belongsToModelsPage, catalogueRow, gridLabel, gridRows, normalizeClientId } from "./catalogue";
import { detectClients, installedRow, useDetection } from "./detection";
import { DownloadCard } from "./DownloadCard";
import "./clients.css";

export type ClientsMode = "manage" | "add";

export function modelClientsOf(state: AppState): string[] {
  return Array.isArray(state.modelClients) ? (state.modelClients as unknown[]).map(String).map(normalizeClientId) : [];
}

// The native refusals of a picked folder that say the client is not there or cannot be managed there.
const pickedFolderRefusals = [/所选位置未找到对应客户端/, /所选客户端版本不支持模型配置/];
export const unsupportedFolder = phrase("所选位置不支持此客户端的模型配置");

export function ClientsView(props: {
  state: AppState;
  store: AppStore;
  mode: ClientsMode;
  onBusy(busy: boolean): void;
  onClose(): void;
}) {
  useLanguage();
  const detection = useDetection(true);
  const [chosen, setChosen] = useState<string | null>(null);
  const [locations, setLocations] = useState<Record<string, string>>({});
  const [action, setAction] = useState<"" | "choose" | "add" | "remove" | "detect">("");
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);
  const onPage = modelClientsOf(props.state);

  const run = async (kind: typeof action, work: () => Promise<void>) => {
    if (action) return;
    setAction(kind);
    props.onBusy(true);
    try {
      await work();
    } finally {
      if (alive.current) {
        setAction("");
        props.onBusy(false);
      }
    }
  };

  const redetect = () =>
    run("detect", async () => {
      const snapshot = await detectClients();
      if (!alive.current) return;
      if (snapshot?.available) notices.show(phrase("客户端检测完成"), "success");
      else notices.show(phrase("当前无法检测客户端"), "warning");
    });

  const header = (
    <div class="qv-clients-head">
      <span class="qv-clients-status qv-muted" role="status">
        {detection.error
          ? detection.error
          : detection.slow
            ? translate("仍在加载，可继续使用其他功能或重试")
            : detection.checking
              ? translate("正在检测客户端")
              : ""}
      </span>
      <button type="button" class="qv-icon-button" disabled={Boolean(action)} onClick={() => void redetect()}>
        <RefreshCw size={13} aria-hidden="true" />
        {translate(detection.checking ? "正在检测客户端" : "重新检测")}
      </button>
    </div>
  );
  const detectionMark = detection.error ? "error" : detection.slow ? "slow" : detection.checking ? "checking" : "done";

  if (chosen === null) {
    return (
      <div class="qv-clients" data-detection={detectionMark}>
        {header}
        <ul class="qv-client-grid" aria-label={translate("客户端管理")}>
          {gridRows.map((row) => {
            const detected = installedRow(detection.snapshot, row.id);
            return (
              <li key={row.id}>
                <button type="button" data-client={row.id}
                  data-unconfigured={onPage.includes(row.id) ? undefined : "true"}
                  data-installed={detected?.installed ? "true" : undefined}
                  onClick={() => setChosen(row.id)}>
                  <span class="qv-mark" dangerouslySetInnerHTML={{ __html: brandMark(row.icon).svg }} />
                  <span class="qv-client-name">{translate(gridLabel(row.id))}</span>
                  {detected?.installed ? <span class="qv-client-badge">{translate("已安装")}</span> : null}
                </button>
              </li>
            );
          })}
        </ul>
      </div>
    );
  }

  return (
    <ClientDetail
      {...props}
      id={chosen}
      onPage={onPage.includes(chosen)}
      location={locations[chosen]}
      action={action}
      detectionMark={detectionMark}
      run={run}
      back={() => setChosen(null)}
      alive={alive}
      setLocation={(folder) =>
        setLocations((all) => {
          const next = { ...all };
          if (folder === null) delete next[chosen];
          else next[chosen] = folder;
          return next;
        })
      }
      redetect={redetect}
    />
  );
}

function ClientDetail(props: {
  state: AppState;
  store: AppStore;
  mode: ClientsMode;
  id: string;
  onPage: boolean;
  location: string | undefined;
  action: string;
  detectionMark: string;
  alive: { current: boolean };
  run(kind: "choose" | "add" | "remove" | "detect", work: () => Promise<void>): Promise<void>;
  back(): void;
  setLocation(folder: string | null): void;
  redetect(): Promise<void>;
  onClose(): void;
}) {
  const detection = useDetection(true);
  const [menuOpen, setMenuOpen] = useState(false);
  const { id } = props;
  const label = translate(gridLabel(id));
  const row = installedRow(detection.snapshot, id);
  const detected = Boolean(row?.installed);
  const manageable = belongsToModelsPage(id);
  const canInspect = typeof (ops() as Record<string, unknown>).inspectClientInstallation === "function";
  const unsupported = !manageable || (detected && row?.modelManagement === false);
  const chosenFolder = props.location;
  const busy = Boolean(props.action);

  const chooseFolder = () =>
    props.run("choose", async () => {
      try {
        const folder = await ops().chooseDirectory({ kind: "client" });
        if (!props.alive.current || typeof folder !== "string" || folder === "") return;
        let answer: { installed?: unknown; modelManagement?: unknown; location?: unknown };
        try {
          answer = (await ops().inspectClientInstallation({ client: id, location: folder })) ?? {};
        } catch (failure) {
          if (pickedFolderRefusals.some((refusal) => refusal.test(String((failure as Error)?.message ?? failure)))) {
            throw new Error(unsupportedFolder);
          }
          throw failure;
        }
        if (!props.alive.current) return;
        if (answer.installed !== true || answer.modelManagement === false) throw new Error(unsupportedFolder);
        props.setLocation(typeof answer.location === "string" ? answer.location : folder);
      } catch (failure) {
        if (props.alive.current) showFailure(phrase("无法识别客户端安装位置"), failure);
      }
    });

  const remove = () =>
    props.run("remove", async () => {
      const yes = await confirmWith({
        title: translate("移除客户端「{0}」？", label),
        description: translate("从模型页和 Trace 客户端列表中移除，并停止此客户端的追踪。保留客户端安装和已保存的模型配置。"),
        confirm: translate("移除"),
        danger: true,
      });
      if (!yes || !props.alive.current) return;
      try {
        const list = await ops().removeModelClient(id);
        if (!props.alive.current) return;
        props.store.patch({ modelClients: Array.isArray(list) ? list : [] });
        void detectClients();
        void ops().getState().catch(() => {});
        notices.show(phrase("客户端已从 Vask 移除"), "success");
      } catch (failure) {
        if (props.alive.current) showFailure(phrase("移除客户端失败"), failure);
      }
    });

  const add = (withCall: boolean) =>
    props.run("add", async () => {
      try {
        if (withCall) {
          const list = chosenFolder !== undefined ? await ops().addModelClient(id, chosenFolder) : await ops().addModelClient(id);
          if (!props.alive.current) return;
          props.store.patch({ modelClients: Array.isArray(list) ? list : [] });
        }
        props.onClose();
        window.dispatchEvent(new CustomEvent("qelvask:model-client-added", { detail: id }));
      } catch (failure) {
        if (props.alive.current) showFailure(phrase("添加客户端失败"), failure);
      }
    });

  const checkingWithoutFolder = detection.checking && chosenFolder === undefined;
  const primary = !props.onPage
    ? { label: phrase("添加到模型页"), call: true, enabled: (detected || chosenFolder !== undefined) && !checkingWithoutFolder }
    : chosenFolder !== undefined
      ? { label: phrase("保存安装位置"), call: true, enabled: true }
      : { label: phrase("打开模型页"), call: false, enabled: true };

  const menuItems = [{ id: "change", label: translate("更换安装路径") }];
  if (chosenFolder !== undefined) menuItems.push({ id: "automatic", label: translate("恢复自动检测") });
  const icon = catalogueRow(id)?.icon ?? id;

  return (
    <div class="qv-client-detail" data-client={id} data-detection={props.detectionMark}>
      <button type="button" class="qv-back" onClick={props.back} disabled={busy}>
        <ChevronLeft size={14} aria-hidden="true" />
        {translate("全部客户端")}
      </button>
      <header class="qv-client-heading">
        <span class="qv-mark" dangerouslySetInnerHTML={{ __html: brandMark(icon).svg }} />
        <h3>{label}</h3>
        {manageable && canInspect ? (
          <span class="qv-client-menu">
            <button type="button" class="qv-icon-button" aria-label={translate("{0} 的更多操作", label)} aria-haspopup="menu"
              aria-expanded={menuOpen} disabled={busy} onClick={() => setMenuOpen(!menuOpen)}>
              <MoreHorizontal size={15} aria-hidden="true" />
            </button>
            {menuOpen ? (
              <Menu label={translate("{0} 的更多操作", label)} class="qv-menu" items={menuItems}
                onClose={() => setMenuOpen(false)}
                onSelect={(item) => {
                  setMenuOpen(false);
                  if (item === "change") void chooseFolder();
                  else props.setLocation(null);
                }} />
            ) : null}
          </span>
        ) : null}
      </header>
      {chosenFolder !== undefined ? (
        <p class="qv-client-location"><span class="qv-muted">{translate("安装位置")}</span> <code>{chosenFolder}</code></p>
      ) : row?.installationLocation ? (
        <p class="qv-client-location"><span class="qv-muted">{translate("安装位置")}</span> <code>{row.installationLocation}</code></p>
      ) : null}
      <DownloadCard clientId={id} busy={busy}
        onChooseFolder={!detected && !props.onPage && manageable && canInspect ? () => void chooseFolder() : undefined} />
      {unsupported ? <p class="qv-client-note" data-note="unsupported">{translate("暂不支持模型配置")}</p> : null}
      {detection.error ? <p class="qv-client-note" role="alert">{detection.error}</p> : null}
      {manageable || props.onPage ? (
        <div class="qv-actions">
          {props.mode === "manage" && props.onPage ? (
            <button type="button" class="qv-danger" disabled={busy} onClick={() => void remove()}>
              {translate("移除客户端")}
            </button>
          ) : null}
          {props.mode === "add" && !props.onPage ? (
            <button type="button" disabled={busy} onClick={() => void props.redetect()}>
              {translate(detection.checking ? "正在检测…" : "重新检测")}
            </button>
          ) : null}
          <span class="qv-spacer" />
          <button type="button" class="qv-primary" disabled={busy || !primary.enabled || (unsupported && !props.onPage)}
            onClick={() => void add(primary.call)}>
            {translate(primary.label)}
          </button>
        </div>
      ) : null}
    </div>
  );
}
