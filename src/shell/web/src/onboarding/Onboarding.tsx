// The first-start onboarding: a setup dialog (welcome, missing clients, import
// of earlier settings) over the dot field, then a short spotlight tour over
// three places of the interface. Its progress is stored, so that a restart
// resumes it; finishing or skipping stores that it was seen.
import { useEffect, useRef, useState } from "preact/hooks";
import { brandMark } from "../brands";
import { catalogueRow, addableRows, normalizeClientId } from "../clients/catalogue";
import { detectClients, installedRow, useDetection, type DetectionState } from "../clients/detection";
import { DownloadCard } from "../clients/DownloadCard";
import { modelClientsOf } from "../clients/ClientsView";
import { storageKeys } from "../edition";
import { phrase, translate, useLanguage } from "../i18n";
import { ImportView } from "../import/ImportView";
import { importableCount, previewOf } from "../import/rules";
import { qelVask } from "../native";
import { DotField, raiseFieldRipple } from "../pages/trace/DotField";
import type { AppState, AppStore } from "../state/store";
import { openingRule, readProgress, setupFactsKnown, setupSequence, startProgress, type Progress, type SetupFacts } from "./rules";
import { Tour } from "./Tour";
import "./onboarding.css";

export const quickCountMs = 1500;
const greetingDepartMs = 320;
const leavingMs = 420;
const editionClients = ["codex", "claude"] as const;

function storage(): Storage | null {
  try {
    return localStorage;
  } catch {
    return null;
  }
}

function storedSeen(): string | null | undefined {
  try {
    return localStorage.getItem(storageKeys.onboarding);
  } catch {
    return undefined;
  }
}

const reducedMotion = () => typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;

function rippleFrom(element: Element | null): void {
  if (!element) return;
  const box = element.getBoundingClientRect();
  raiseFieldRipple({ x: box.left + box.width / 2, y: box.top + box.height / 2, soft: true });
}

// The import preview raced against 1.5 s: the selectable items of found sources, or -1.
export function quickImportCount(): Promise<number> {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(-1), quickCountMs);
    qelVask()
      .previewConfigurationImport()
      .then(
        (answer) => resolve(importableCount(previewOf(answer))),
        () => resolve(-1),
      )
      .finally(() => clearTimeout(timer));
  });
}

function detectionFacts(detection: DetectionState, onPage: string[] | null): SetupFacts["detection"] {
  if (detection.error) return { failed: true, anyInstalled: false, manageableMissing: false };
  const snapshot = detection.snapshot;
  if (!snapshot || onPage === null) return null;
  if (!snapshot.available) return { failed: true, anyInstalled: false, manageableMissing: false };
  const installed = snapshot.clients.filter((row) => row.installed);
  const manageableMissing = addableRows.some((row) => {
    const found = installedRow(snapshot, row.id);
    return found?.installed && found.modelManagement !== false && !onPage.includes(normalizeClientId(row.id));
  });
  return { failed: false, anyInstalled: installed.length > 0, manageableMissing };
}

export function Onboarding(props: { state: AppState; store: AppStore }) {
  useLanguage();
  const [opening] = useState(() => openingRule(new URLSearchParams(location.search), storedSeen()));
  const [open, setOpen] = useState(opening.open);
  const [progress, setProgress] = useState<Progress>(() =>
    opening.fresh ? startProgress : readProgress(storage()?.getItem(storageKeys.onboardingProgress) ?? null),
  );

  useEffect(() => {
    if (!open) {
      document.body.removeAttribute("data-tour-active");
      return;
    }
    document.body.setAttribute("data-tour-active", "true");
    try {
      localStorage.setItem(storageKeys.onboardingProgress, JSON.stringify(progress));
    } catch {
      // The onboarding goes on for this page.
    }
  }, [open, progress]);

  if (!open) return null;
  const finish = () => {
    try {
      localStorage.setItem(storageKeys.onboarding, "true");
      localStorage.removeItem(storageKeys.onboardingProgress);
    } catch {
      // Nothing to keep it from closing.
    }
    setOpen(false);
    window.dispatchEvent(new CustomEvent("qelvask:navigate", { detail: "models" }));
  };
  // Escape or an outside click: closed for this page load; it opens again next time.
  const dismiss = () => setOpen(false);

  if (progress.preparing) {
    return (
      <SetupDialog state={props.state} store={props.store} step={progress.setupStep}
        onStep={(setupStep) => setProgress((p) => ({ ...p, setupStep }))}
        onLeave={() => setProgress((p) => ({ ...p, preparing: false }))}
        onFinish={finish} onDismiss={dismiss} />
    );
  }
  return (
    <Tour index={progress.index} onIndex={(index: 0 | 1 | 2) => setProgress((p) => ({ ...p, index }))} onFinish={finish} onDismiss={dismiss} />
  );
}

function SetupDialog(props: {
  state: AppState;
  store: AppStore;
  step: 0 | 1 | 2;
  onStep(step: 0 | 1 | 2): void;
  onLeave(): void;
  onFinish(): void;
  onDismiss(): void;
}) {
  const detection = useDetection(true);
  const [count, setCount] = useState<number | null>(null);
  const [departing, setDeparting] = useState(false);
  const [leaving, setLeaving] = useState(false);
  const [importBusy, setImportBusy] = useState(false);
  const alive = useRef(true);
  const dialog = useRef<HTMLDivElement>(null);
  const startButton = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    void quickImportCount().then((n) => alive.current && setCount((current) => (current === null ? n : current)));
    return () => void (alive.current = false);
  }, []);
  useEffect(() => {
    (dialog.current?.querySelector<HTMLElement>("button.qv-primary") ?? dialog.current)?.focus();
  }, [props.step]);

  const onPage = Array.isArray(props.state.modelClients) ? modelClientsOf(props.state) : null;
  const facts: SetupFacts = { detection: detectionFacts(detection, onPage), count };
  const sequence = setupSequence(facts);
  const known = setupFactsKnown(facts);

  const leave = () => {
    if (leaving) return;
    rippleFrom(dialog.current);
    setLeaving(true);
    setTimeout(() => alive.current && props.onLeave(), reducedMotion() ? 0 : leavingMs);
  };
  const after = (step: 0 | 1 | 2) => sequence.find((s) => s > step);
  const goOn = (from: 0 | 1 | 2) => {
    const next = after(from);
    if (next === undefined) leave();
    else props.onStep(next);
  };

  // Once detection and the count are known, a step that left the sequence moves on by itself.
  useEffect(() => {
    if (!known || props.step === 0 || sequence.includes(props.step) || leaving) return;
    goOn(props.step);
  }, [known, sequence.join(","), props.step]);

  const start = () => {
    if (departing) return;
    rippleFrom(startButton.current);
    setDeparting(true);
    setTimeout(() => {
      if (!alive.current) return;
      setDeparting(false);
      goOn(0);
    }, reducedMotion() ? 0 : greetingDepartMs);
  };
  const previousOf2 = sequence.includes(1) ? 1 : 0;
  const position = Math.max(0, sequence.indexOf(props.step));
  const title = translate("欢迎使用 Qel Vask");

  const missing = editionClients.filter((id) => detection.snapshot && installedRow(detection.snapshot, id)?.installed === false);
  const importTitle = count === null ? phrase("正在查找之前的配置") : count !== 0 ? phrase("导入已有配置") : phrase("选择要使用的客户端");

  return (
    <div class="qv-onboarding-backdrop" data-leaving={leaving ? "true" : undefined}
      onMouseDown={(event) => {
        if (event.target === event.currentTarget && !importBusy) props.onDismiss();
      }}>
      <DotField class="qv-onboarding-field" cellScale={58} flow={0.9} dotSize={1} />
      <div ref={dialog} id="onboarding-setup" class="qv-onboarding" role="dialog" aria-modal="true" aria-label={translate("新手引导")}
        tabIndex={-1} data-step={props.step}
        onKeyDown={(event) => {
          if (event.key === "Escape" && !importBusy) {
            event.preventDefault();
            props.onDismiss();
          }
        }}>
        <header class="qv-onboarding-top">
          <span class="qv-onboarding-dots" role="img" aria-label={translate("第 {0} 步，共 {1} 步", position + 1, sequence.length)}>
            {sequence.map((step, at) => <span key={step} data-current={at === position ? "true" : undefined} />)}
          </span>
          <button type="button" class="qv-onboarding-skip" disabled={importBusy} onClick={props.onFinish}>{translate("跳过")}</button>
        </header>
        {props.step === 0 ? (
          <div class="qv-onboarding-welcome" data-departing={departing ? "true" : undefined}>
            <h2 aria-label={title}>
              {[...title].map((character, at) => (
                <span key={at} aria-hidden="true" style={{ "--i": at }}>{character === " " ? "\u00a0" : character}</span>
              ))}
            </h2>
            <button ref={startButton} type="button" class="qv-primary qv-onboarding-start" onClick={start}>
              {translate("开始使用")}
            </button>
          </div>
        ) : null}
        {props.step === 1 ? (
          <div class="qv-onboarding-step">
            <h2>{translate("选择你想用的客户端")}</h2>
            {detection.checking && !detection.snapshot ? <p class="qv-muted" role="status">{translate("正在检测…")}</p> : null}
            {detection.error ? (
              <p class="qv-onboarding-error" role="alert">
                {detection.error}
                <button type="button" class="qv-icon-button" onClick={() => void detectClients()}>{translate("重新检测")}</button>
              </p>
            ) : null}
            <div class="qv-onboarding-clients">
              {missing.map((id) => (
                <div key={id} class="qv-onboarding-client" data-client={id}>
                  <header>
                    <span class="qv-mark" dangerouslySetInnerHTML={{ __html: brandMark(catalogueRow(id)?.icon ?? id).svg }} />
                    <strong>{catalogueRow(id)?.label ?? id}</strong>
                    <span class="qv-muted">{translate("未安装")}</span>
                  </header>
                  <DownloadCard clientId={id} />
                </div>
              ))}
            </div>
            <footer class="qv-actions">
              <button type="button" onClick={() => props.onStep(0)}>{translate("上一步")}</button>
              <span class="qv-spacer" />
              <button type="button" class="qv-primary" onClick={() => goOn(1)}>{translate("继续")}</button>
            </footer>
          </div>
        ) : null}
        {props.step === 2 ? (
          <div class="qv-onboarding-step">
            <h2>{translate(importTitle)}</h2>
            <ImportView state={props.state} store={props.store} mode="onboarding" onBusy={setImportBusy}
              onCount={(n) => setCount(n)}
              onPrevious={() => props.onStep(previousOf2)}
              onBack={() => props.onStep(previousOf2)}
              onDone={() => leave()} />
          </div>
        ) : null}
      </div>
    </div>
  );
}
