// The configuration import view: the preview of the automatic sources and of
// one picked file, the detected clients to add, the item list and the import.
// Opened from the configuration dialog, and as the onboarding's import step
// (mode "onboarding"), where its buttons continue the setup.
import { useEffect, useRef, useState } from "preact/hooks";
import { FileUp, HelpCircle, RefreshCw } from "lucide-preact";
import { ops } from "../dialog/common";
import { phrase, translate, useLanguage } from "../i18n";
import { notices, showFailure, failureText } from "../notices/notices";
import type { AppState, AppStore } from "../state/store";
import { addableRows, normalizeClientId } from "../clients/catalogue";
import { detectClients, installedRow, useDetection } from "../clients/detection";
import { modelClientsOf } from "../clients/ClientsView";
import {
  accountKindLabel, importableCount, isSelectable, keepSelectable, listedItems, previewOf, resultNotice, sourcesWithPick,
  statusLabel, type ImportResult, type Preview,
} from "./rules";
import "./import.css";

export type ImportMode = "dialog" | "onboarding";

const helpSources: [string, string[]][] = [
  ["Tolvan", ["~/.config/tolvan/providers.json", "~/.config/tolvan/logins.json"]],
  ["CC Switch", ["~/.cc-switch/cc-switch.db", phrase("旧版可选 config.json")]],
  ["Claude", ["~/.claude/settings.json", "~/.claude/claude.json"]],
  ["ChatGPT / Codex", ["~/.codex/config.toml", "~/.codex/auth.json"]],
  [phrase("旧版 Qel Vask"), ["settings.json"]],
];

function HelpPopover() {
  const [open, setOpen] = useState(false);
  return (
    <span class="qv-import-help">
      <button type="button" class="qv-icon-button" aria-expanded={open} onClick={() => setOpen(!open)}
        onKeyDown={(event) => event.key === "Escape" && setOpen(false)}>
        <HelpCircle size={13} aria-hidden="true" />
        {translate("文件说明")}
      </button>
      {open ? (
        <div class="qv-import-popover" role="dialog" aria-label={translate("从文件导入")}
          onKeyDown={(event) => event.key === "Escape" && setOpen(false)}>
          <strong>{translate("从文件导入")}</strong>
          <p>{translate("本机配置会自动检测，无需导出。其他目录或电脑上的配置可手动选择。")}</p>
          <dl>
            {helpSources.map(([name, files]) => (
              <div key={name}>
                <dt>{translate(name)}</dt>
                {files.map((file) => <dd key={file}>{file.startsWith("~") || file.endsWith(".json") && !/[\u3400-\u9fff]/.test(file) ? <code>{file}</code> : translate(file)}</dd>)}
              </div>
            ))}
          </dl>
          <p>{translate("其他受支持客户端沿用模型配置的路径检测，包括自定义目录和 JSONC 文件。仅有环境变量或命令引用的密钥需要手动配置。")}</p>
          <p>{translate("CC Switch 自定义数据目录会自动检测；Tolvan 便携版可选择 data 目录中的配置原文件。")}</p>
          <p>{translate("目前支持配置原文件，不支持 Tolvan 加密备份或 CC Switch SQL 备份。")}</p>
          <p>{translate("ChatGPT 账号需勾选后导入，复用来源登录，由原应用续期。未导入不会影响原登录；仅有账号名称的订阅仍需重新登录。")}</p>
        </div>
      ) : null}
    </span>
  );
}

export function ImportView(props: {
  state: AppState;
  store: AppStore;
  mode: ImportMode;
  // Dialog: back to where it was opened. Onboarding: continue the setup (with or without an import).
  onBack(): void;
  onDone(result: ImportResult | null): void;
  onCount?(count: number): void;
  onBusy?(busy: boolean): void;
  // Onboarding: the setup's "上一步" in the same footer.
  onPrevious?: () => void;
}) {
  useLanguage();
  const detection = useDetection(true);
  const [preview, setPreview] = useState<Preview | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState("");
  const [selected, setSelected] = useState<string[]>([]);
  const [clients, setClients] = useState<string[]>([]);
  const [picked, setPicked] = useState<string | null>(null);
  const [busy, setBusyState] = useState(false);
  const alive = useRef(true);
  const generation = useRef(0);
  const seen = useRef(new Set<string>());
  const previewRef = useRef<Preview | null>(null);
  useEffect(() => () => void (alive.current = false), []);
  const onPage = modelClientsOf(props.state);
  const setBusy = (value: boolean) => {
    setBusyState(value);
    props.onBusy?.(value);
  };

  const runPreview = async (sources?: { source: string; path: string }[]) => {
    const mine = ++generation.current;
    setLoading(true);
    try {
      const answer = sources ? await ops().previewConfigurationImport({ sources }) : await ops().previewConfigurationImport();
      if (!alive.current || mine !== generation.current) return false;
      const next = previewOf(answer);
      previewRef.current = next;
      setPreview(next);
      setError("");
      setSelected((current) => keepSelectable(next, current));
      props.onCount?.(importableCount(next));
      return true;
    } catch (failure) {
      if (!alive.current || mine !== generation.current) return false;
      setError(failureText(failure) || String(failure));
      props.onCount?.(-1);
      return false;
    } finally {
      if (alive.current && mine === generation.current) setLoading(false);
    }
  };

  useEffect(() => void runPreview(), []);

  // Detected clients that can go on the Models page are chosen once, the first time they are seen.
  const offered = addableRows.filter((row) => installedRow(detection.snapshot, row.id)?.installed);
  useEffect(() => {
    const fresh = offered.filter((row) => !seen.current.has(row.id));
    if (fresh.length === 0) return;
    for (const row of fresh) seen.current.add(row.id);
    const chosen = fresh.filter(
      (row) => installedRow(detection.snapshot, row.id)?.modelManagement !== false && !onPage.includes(normalizeClientId(row.id)),
    );
    if (chosen.length > 0) setClients((current) => [...new Set([...current, ...chosen.map((row) => row.id)])]);
  }, [detection.snapshot]);

  const chooseFile = async () => {
    try {
      const path = await ops().chooseConfigurationImportFile();
      if (!alive.current || typeof path !== "string" || path === "") return;
      const sources = sourcesWithPick(previewRef.current, picked, path);
      setPicked(path);
      await runPreview(sources);
    } catch (failure) {
      if (alive.current) showFailure(phrase("选择配置文件失败"), failure);
    }
  };

  const redetect = () => {
    void detectClients();
    const current = previewRef.current;
    void runPreview(picked && current ? sourcesWithPick(current, picked, picked) : undefined);
  };

  const runImport = async () => {
    const current = previewRef.current;
    if (!current || busy) return;
    setBusy(true);
    try {
      const answer = (await ops().importConfigurations({
        sources: current.sources.map(({ source, path }) => ({ source, path })),
        targetDigest: current.targetDigest,
        fingerprints: selected,
        clients: clients.filter((id) => !onPage.includes(normalizeClientId(id))),
      })) as ImportResult;
      if (!alive.current) return;
      if (answer?.providers !== undefined) props.store.patch({ providers: answer.providers });
      if (Array.isArray(answer?.modelClients)) props.store.patch({ modelClients: answer.modelClients });
      const shown = resultNotice(answer ?? {});
      const backupPath = typeof answer?.backupPath === "string" && answer.backupPath ? answer.backupPath : null;
      notices.show({ text: shown.title, args: shown.args.map(String) }, shown.type, undefined, backupPath
        ? {
          actionProps: {
            label: phrase("查看备份"),
            onClick: () => {
              window.dispatchEvent(new CustomEvent("qelvask:navigate", { detail: "settings" }));
              window.dispatchEvent(new CustomEvent("qelvask:open-backups", { detail: backupPath }));
            },
          },
        }
        : {});
      setBusy(false);
      props.onDone(answer ?? {});
    } catch (failure) {
      if (!alive.current) return;
      setBusy(false);
      showFailure(phrase("导入未完成"), failure);
    }
  };

  const items = preview ? listedItems(preview) : [];
  const failedSources = preview?.sources.filter((source) => source.error) ?? [];
  const chosenClients = clients.filter((id) => !onPage.includes(normalizeClientId(id)));
  const anything = selected.length > 0 || chosenClients.length > 0;
  const onboarding = props.mode === "onboarding";
  const primary = selected.length > 0
    ? onboarding ? phrase("导入并继续") : phrase("导入")
    : chosenClients.length > 0
      ? onboarding ? phrase("确认并继续") : phrase("确认")
      : onboarding ? phrase("继续") : phrase("导入");

  let clientStatus: preact.JSX.Element | null = null;
  if (detection.error) {
    clientStatus = <p class="qv-muted" role="status">{translate("客户端检测失败，可继续导入配置")} <span>{detection.error}</span></p>;
  } else if (!detection.snapshot) {
    clientStatus = <p class="qv-muted" role="status">{translate("正在检测客户端…")}</p>;
  } else if (!detection.snapshot.available) {
    clientStatus = <p class="qv-muted" role="status">{translate("当前环境暂不支持客户端检测")}</p>;
  } else if (offered.length === 0) {
    clientStatus = <p class="qv-muted" role="status">{translate("未检测到已安装客户端")}</p>;
  }

  return (
    <div class="qv-import" data-mode={props.mode} data-loading={loading ? "true" : "false"}>
      <div class="qv-import-tools">
        <button type="button" class="qv-icon-button" disabled={busy} onClick={() => void chooseFile()}>
          <FileUp size={13} aria-hidden="true" />
          {translate("从文件导入")}
        </button>
        <HelpPopover />
        <span class="qv-spacer" />
        <button type="button" class="qv-icon-button" disabled={busy || loading} onClick={redetect}>
          <RefreshCw size={13} aria-hidden="true" />
          {translate("重新检测")}
        </button>
      </div>
      <section class="qv-import-section" aria-label={translate("本机客户端")}>
        <h4>{translate("本机客户端")}</h4>
        {clientStatus ?? (
          <ul class="qv-import-clients">
            {offered.map((row) => {
              const detected = installedRow(detection.snapshot, row.id);
              const already = onPage.includes(normalizeClientId(row.id));
              const unsupported = detected?.modelManagement === false;
              const tip = already ? translate("已纳入客户端管理") : unsupported ? translate("暂不支持模型配置") : undefined;
              const checked = already || clients.includes(row.id);
              return (
                <li key={row.id} title={tip}>
                  <label data-client={row.id}>
                    <input type="checkbox" checked={checked} disabled={busy || already || unsupported}
                      onChange={(event) => {
                        const on = event.currentTarget.checked;
                        setClients((current) => (on ? [...current, row.id] : current.filter((id) => id !== row.id)));
                      }} />
                    <span>{translate(row.id === "codex" ? "ChatGPT / Codex" : row.label)}</span>
                  </label>
                </li>
              );
            })}
          </ul>
        )}
      </section>
      <section class="qv-import-section" aria-label={translate("已有配置")}>
        {loading && !preview ? <p class="qv-muted" role="status">{translate("正在读取本地配置…")}</p> : null}
        {error ? <p class="qv-import-error" role="alert">{error}</p> : null}
        {failedSources.map((source) => (
          <p key={source.path} class="qv-import-error">{`${translate(source.name)}: ${source.error}`}</p>
        ))}
        {!onboarding && preview && !error && items.length === 0 ? <p class="qv-muted">{translate("未检测到可导入配置")}</p> : null}
        {items.length > 0 ? (
          <>
            <h4>{translate("已有配置")}</h4>
            <ul class="qv-import-items">
              {items.map(({ source, item }) => {
                const status = statusLabel(item);
                const kind = accountKindLabel(item);
                const selectable = isSelectable(item);
                const name = translate(source.name);
                return (
                  <li key={`${source.path}:${item.fingerprint}`} data-fingerprint={item.fingerprint} data-status={item.status}>
                    {selectable ? (
                      <input type="checkbox" aria-label={translate("导入 {0} {1}", name, item.name)} disabled={busy}
                        checked={selected.includes(item.fingerprint)}
                        onChange={(event) => {
                          const on = event.currentTarget.checked;
                          setSelected((current) => (on ? [...current, item.fingerprint] : current.filter((f) => f !== item.fingerprint)));
                        }} />
                    ) : <span class="qv-import-nocheck" aria-hidden="true" />}
                    <span class="qv-import-item">
                      <strong>{item.name}</strong>
                      {item.baseUrl ? <span class="qv-import-address">{item.baseUrl}</span> : null}
                    </span>
                    <span class="qv-import-source">{name}{kind ? ` · ${translate(kind)}` : ""}</span>
                    {status ? <span class="qv-import-status" data-status={item.status} title={item.reason || undefined}>{translate(status)}</span> : null}
                  </li>
                );
              })}
            </ul>
          </>
        ) : null}
      </section>
      <div class="qv-actions qv-import-actions">
        {onboarding ? (
          <>
            {props.onPrevious ? <button type="button" disabled={busy} onClick={props.onPrevious}>{translate("上一步")}</button> : null}
            <span class="qv-spacer" />
            {anything ? <button type="button" disabled={busy} onClick={() => props.onDone(null)}>{translate("跳过")}</button> : null}
            <button type="button" class="qv-primary" disabled={busy}
              onClick={() => (anything ? void runImport() : props.onDone(null))}>
              {translate(busy ? "处理中" : primary)}
            </button>
          </>
        ) : (
          <>
            <span class="qv-spacer" />
            <button type="button" disabled={busy} onClick={props.onBack}>{translate("取消")}</button>
            <button type="button" class="qv-primary" disabled={busy || !anything || !preview} onClick={() => void runImport()}>
              {translate(busy ? "处理中" : primary)}
            </button>
          </>
        )}
      </div>
    </div>
  );
}
