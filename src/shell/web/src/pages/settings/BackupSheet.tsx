// The backup sheet: the backup history in the native order under day headings,
// opening a backup's place, and restoring a settings or client backup.
import { useEffect, useRef, useState } from "preact/hooks";
import { FolderOpen, LoaderCircle, X } from "lucide-preact";
import { Dialog } from "../../components/Dialog";
import { confirm } from "../../frame/confirm";
import { currentLanguage, phrase, translate, useLanguage } from "../../i18n";
import { notices, showFailure } from "../../notices/notices";
import { loadSteps } from "../../state/store";
import { keepSnapshot, type PageDeps } from "./common";
import { clockTime, dayHeadings, fileName, restoreRefusals, restoreStateOf, type BackupEntry } from "./rules";

type Load = { kind: "loading" } | { kind: "failed" } | { kind: "ready"; entries: BackupEntry[] };

export function BackupSheet(props: PageDeps & { tracing: boolean; selectPath: string | null; onClose(): void }) {
  const language = useLanguage();
  const { api, store } = props;
  const [load, setLoad] = useState<Load>({ kind: "loading" });
  const [selected, setSelected] = useState<string | null>(props.selectPath);
  const [restoring, setRestoring] = useState(false);
  const asked = useRef(0);
  const list = useRef<HTMLOListElement>(null);

  const reload = async () => {
    const ask = ++asked.current;
    setLoad((current) => (current.kind === "ready" ? current : { kind: "loading" }));
    try {
      const answer = await api.getBackupHistory();
      if (ask === asked.current) setLoad({ kind: "ready", entries: Array.isArray(answer) ? (answer as BackupEntry[]) : [] });
    } catch (failure) {
      if (ask !== asked.current) return;
      setLoad({ kind: "failed" });
      showFailure(phrase("无法读取备份"), failure);
    }
  };
  useEffect(() => void reload(), [props.tracing]);
  useEffect(() => setSelected(props.selectPath), [props.selectPath]);
  useEffect(() => {
    if (!selected || load.kind !== "ready") return;
    list.current?.querySelector<HTMLElement>('[data-selected="true"]')?.scrollIntoView?.({ block: "nearest" });
  }, [selected, load.kind]);

  const openPlace = async (entry?: BackupEntry) => {
    try {
      const answer = (await (entry ? api.openBackupFolder(entry.id) : api.openBackupFolder())) as { selected?: unknown } | null;
      if (entry && answer?.selected !== true) {
        notices.show({ text: phrase("未能选中备份：{0}"), args: [fileName(entry.path)] }, "warning", undefined, {
          actionProps: {
            label: phrase("复制路径"),
            onClick: () =>
              void api.copyText(entry.path).then(
                () => notices.show(phrase("备份路径已复制"), "success"),
                (failure) => showFailure(phrase("无法复制备份路径"), failure),
              ),
          },
        });
      }
    } catch (failure) {
      showFailure(phrase("无法打开备份位置"), failure);
    }
  };

  const reloadAfterRestore = async () => {
    const sequence = store.nextSequence();
    await Promise.all([
      api.getState().then((snapshot) => keepSnapshot(store, snapshot, sequence), () => {}),
      ...(["getProviders", "getCodexConfig"] as const).map((operation) => {
        const step = loadSteps.find((s) => s.operation === operation)!;
        return api[operation]().then((answer) => void store.patch({ [step.member]: answer }, sequence), () => {});
      }),
    ]);
    window.dispatchEvent(new CustomEvent("qelvask:metadata-changed"));
    for (const step of loadSteps.filter((s) => s.operation === "getModelClients" || s.operation === "getModelServices")) {
      void store.runStep(step);
    }
    await reload();
  };

  const restore = async (entry: BackupEntry, trigger: HTMLElement) => {
    const state = restoreStateOf(entry, props.tracing);
    if (state !== "ready") {
      notices.show(restoreRefusals[state], "warning", `backup-refused:${state}`, {
        actionProps:
          state === "trace-active"
            ? { label: phrase("前往 Trace"), onClick: () => (props.onClose(), props.navigate("signal")) }
            : undefined,
      });
      return;
    }
    const title = translate(entry.title);
    const confirmed = await confirm({
      title: translate("恢复{0}？", title),
      body: phrase("将替换当前配置，并先备份现有文件。数据位置保持不变。"),
      confirmText: phrase("恢复"),
      returnFocus: trigger,
    });
    if (!confirmed) return;
    setRestoring(true);
    try {
      const answer = (await api.restoreBackup(entry)) as { backupPath?: unknown } | null;
      await reloadAfterRestore();
      const backupPath = typeof answer?.backupPath === "string" ? answer.backupPath : "";
      notices.show(phrase("配置已恢复"), "success", undefined, {
        actionProps: backupPath
          ? { label: phrase("查看备份"), onClick: () => window.dispatchEvent(new CustomEvent("qelvask:open-backups", { detail: backupPath })) }
          : undefined,
      });
    } catch (failure) {
      showFailure(phrase("恢复备份失败"), failure);
    } finally {
      setRestoring(false);
    }
  };

  const headings = load.kind === "ready" ? dayHeadings(load.entries.map((e) => e.createdAt), new Date(), language ?? currentLanguage()) : [];
  return (
    <Dialog title={translate("备份")} onClose={props.onClose} class="qv-sheet">
      <header class="qv-sheet-head">
        <h2>{translate("备份")}</h2>
        <span class="qv-spacer" />
        <button type="button" onClick={() => void openPlace()}>
          <FolderOpen size={14} aria-hidden="true" />
          {translate("打开备份目录")}
        </button>
        <button type="button" class="qv-icon-button" aria-label={translate("关闭")} onClick={props.onClose}>
          <X size={16} aria-hidden="true" />
        </button>
      </header>
      <div class="qv-sheet-body">
        {load.kind === "loading" ? (
          <p class="qv-muted qv-loading" role="status">
            <LoaderCircle class="qv-spin" size={14} aria-hidden="true" />
            {translate("正在读取备份")}
          </p>
        ) : null}
        {load.kind === "failed" ? (
          <p class="qv-muted">
            {translate("无法读取备份")} <button type="button" onClick={() => void reload()}>{translate("重试")}</button>
          </p>
        ) : null}
        {load.kind === "ready" && load.entries.length === 0 ? <p class="qv-muted">{translate("暂无备份")}</p> : null}
        {load.kind === "ready" && load.entries.length > 0 ? (
          <ol ref={list} class="qv-backup-list" aria-label={translate("备份")}>
            {load.entries.map((entry, index) => {
              const title = translate(entry.title);
              return [
                headings[index] ? (
                  <li key={`day-${index}`} class="qv-backup-day" role="presentation">
                    {translate(headings[index]!)}
                  </li>
                ) : null,
                <li key={entry.id} class="qv-backup-entry" data-selected={entry.path === selected ? "true" : undefined}
                  data-restore-state={restoreStateOf(entry, props.tracing)}>
                  <time class="qv-backup-time">{clockTime(entry.createdAt)}</time>
                  <span class="qv-backup-title" title={`${title}\n${entry.path}`}>{title}</span>
                  <button type="button" aria-label={translate("打开{0}备份位置", title)} onClick={() => void openPlace(entry)}>
                    {translate("打开位置")}
                  </button>
                  <button type="button" aria-label={translate("恢复{0}", title)} disabled={restoring}
                    onClick={(event) => void restore(entry, event.currentTarget)}>
                    {translate("恢复")}
                  </button>
                </li>,
              ];
            })}
          </ol>
        ) : null}
      </div>
    </Dialog>
  );
}
