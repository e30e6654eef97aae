// The start-up recovery window's page: why the program cannot start, and one way
// out. The message is the native side's text, shown as plain text only; closing
// asks the recovery instance to end and does not wait for its answer.
import { useEffect, useRef } from "preact/hooks";
import { translate, useLanguage } from "../i18n";

interface RecoveryHost {
  invoke(command: string, args?: unknown): Promise<unknown>;
}

function recoveryMessage(): string {
  const given = (window as unknown as { __qelRecoveryMessage?: unknown }).__qelRecoveryMessage;
  return typeof given === "string" ? given : translate("无法启动，请检查应用数据和访问权限。");
}

function close() {
  const host = (window as unknown as { __QEL_HOST__?: RecoveryHost }).__QEL_HOST__;
  host?.invoke("recovery_action", { action: "close" }).catch(() => {});
}

export default function StartupRecovery() {
  useLanguage();
  const button = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    button.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      close();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  return (
    <main class="recovery-window" role="alertdialog" aria-labelledby="recovery-title"
      aria-describedby="recovery-message">
      <header class="recovery-header" data-qel-drag-region="">Qel Vask</header>
      <section class="recovery-body">
        <h1 id="recovery-title">{translate("Qel Vask 无法启动")}</h1>
        <p id="recovery-message">{recoveryMessage()}</p>
      </section>
      <footer class="recovery-footer">
        <button type="button" ref={button} onClick={close}>{translate("关闭")}</button>
      </footer>
    </main>
  );
}
