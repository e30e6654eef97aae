// Moving the data folder to its new place: asked once the page is up, again every
// 2 s and after every change of the page's elements until there is an answer,
// never while the onboarding's setup shows. The dialog follows the copy's progress.
import { useEffect, useState } from "preact/hooks";
import type { QelVaskFacade } from "../bridge/bridge";
import { Dialog } from "../components/Dialog";
import { phrase, translate, useLanguage } from "../i18n";
import { failureText, notices, translateText } from "../notices/notices";
import type { AppStore, Runtime } from "../state/store";
import { isNotProvided } from "./flows";

export const relocationRetryMs = 2000;

interface Progress {
  phase?: string;
  percent?: number;
  completedFiles?: number;
  totalFiles?: number;
}

interface Shown {
  destination: string;
  progress: Progress;
  failure?: string;
}

export function Relocation({ api, store }: { api: QelVaskFacade; store: AppStore }) {
  useLanguage();
  const [shown, setShown] = useState<Shown | null>(null);

  const migrate = async (destination: string) => {
    setShown({ destination, progress: { phase: "scanning" } });
    const off = api.onStorageMigrationProgress((progress) =>
      setShown((current) => (current ? { ...current, progress: (progress ?? {}) as Progress } : current)),
    );
    try {
      const snapshot = (await api.migrateStorage()) as Runtime | null;
      if (snapshot && typeof snapshot === "object") store.receiveSnapshot(snapshot);
      setShown(null);
      const pending = Number((snapshot?.storageMigrationResult as { cleanupPending?: unknown } | undefined)?.cleanupPending ?? 0);
      if (pending > 0) notices.show({ text: phrase("数据已迁移，{0} 个发生变化或被占用的原文件已保留。"), args: [String(pending)] }, "warning");
    } catch (failure) {
      setShown((current) => (current ? { ...current, failure: failureText(failure) } : current));
    } finally {
      off();
    }
  };

  useEffect(() => {
    let done = false;
    let asking = false;
    const ask = async () => {
      if (done || asking || document.getElementById("onboarding-setup")) return;
      asking = true;
      try {
        const answer = (await api.inspectStorageMigration()) as { deferred?: boolean; destination?: string } | null;
        if (answer?.deferred) return;
        done = true;
        if (answer) await migrate(String(answer.destination ?? ""));
      } catch (failure) {
        done = true;
        if (!isNotProvided(failure)) notices.show(phrase("数据目录迁移未完成"), "error", undefined, { description: failureText(failure) });
      } finally {
        asking = false;
        if (done) stop();
      }
    };
    const timer = setInterval(() => void ask(), relocationRetryMs);
    const observer = new MutationObserver(() => void ask());
    observer.observe(document.body, { childList: true, subtree: true });
    const stop = () => {
      clearInterval(timer);
      observer.disconnect();
    };
    void ask();
    return stop;
  }, []);

  if (!shown) return null;
  const { progress, failure } = shown;
  const scanning = progress.phase === "scanning";
  const percent = Math.round(Number(progress.percent ?? 0));
  const title = failure ? translate("数据迁移未完成") : translate("正在整理数据目录");
  return (
    <Dialog title={title} onClose={() => setShown(null)} canClose={Boolean(failure)} role="alertdialog">
      <h2>{title}</h2>
      <p>{translateText({ text: phrase("Trace 和运行日志迁移至 {0}。校验完成后自动切换，配置和自定义目录保留。"), args: [shown.destination] })}</p>
      {failure ? (
        <>
          <p class="qv-warning">{failure}</p>
          <div class="qv-dialog-buttons">
            <button type="button" onClick={() => setShown(null)}>
              {translate("稍后处理")}
            </button>
            <button type="button" data-tone="default" onClick={() => void migrate(shown.destination)}>
              {translate("重试迁移")}
            </button>
          </div>
        </>
      ) : (
        <>
          {scanning ? <progress class="qv-progress" /> : <progress class="qv-progress" max={100} value={percent} />}
          <p class="qv-muted" role="status">
            {translate("正在迁移并校验数据")}
            {progress.totalFiles ? ` ${progress.completedFiles ?? 0} / ${progress.totalFiles}` : ""}
            {scanning ? "" : ` ${percent}%`}
          </p>
        </>
      )}
    </Dialog>
  );
}
