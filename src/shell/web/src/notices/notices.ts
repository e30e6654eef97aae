// Notices of the main window: native failures reduced to reviewed sentences
// (the families in families.json), and the queue that shows at most three at a
// time, merges repeats and closes each after its time on screen.
import families from "./families.json";
import { currentLanguage, fillPlaceholders, translate, withoutFinalStop } from "../i18n";

export type NoticeType = "success" | "info" | "warning" | "error";
export type NoticeAction = keyof typeof families.actions;

const regex = (pattern: string, flags = "i") => new RegExp(pattern, flags);

function messageOf(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure && typeof failure === "object" && "message" in failure) return String((failure as { message: unknown }).message ?? "");
  return failure === undefined || failure === null ? "" : String(failure);
}

const remotePrefix = /^Error invoking remote method\s*(?:'[^']*'|"[^"]*"|`[^`]*`)?\s*:\s*/i;
const typePrefix = /^(?:Uncaught\s+)?(?:[A-Z][A-Za-z]*Error|Error)?\s*:\s*/;

// The first line of the failure without the remote-call and error-type prefixes.
export function failureText(failure: unknown): string {
  let text = (messageOf(failure).split(/\r?\n/)[0] ?? "").trim();
  for (;;) {
    const next = text.replace(remotePrefix, "").trim().replace(typePrefix, "").trim();
    if (next === text) return text;
    text = next;
  }
}

export function generalFamily(failure: unknown, fallback: string = families.fallbacks.general.text): string {
  const text = failureText(failure);
  for (const family of families.general) {
    if (family.id === "network") {
      const named = family.names!.filter((name) => text.toLowerCase().includes(name.toLowerCase()));
      if (named.length !== 1) continue;
      const byName = family.byName as Record<string, { text: string }>;
      return (byName[named[0]] ?? byName.other).text;
    }
    if (!family.pattern || !regex(family.pattern).test(text)) continue;
    if (family.masks) {
      return family.masks.reduce((masked, mask) => masked.replace(regex(mask.pattern, "gi"), mask.replacement), text);
    }
    if (family.code && family.prefix) {
      const code = regex(family.code).exec(text)?.[1];
      return (code ? family.prefix.replace("{0}", code) : "") + family.text!;
    }
    return family.text!;
  }
  return fallback;
}

// For the exit, update-confirmation and reset-result flows.
export function shortNetworkText(failure: unknown): string {
  const text = failureText(failure);
  if (regex(families.short.fetch.pattern).test(text)) return families.short.fetch.text;
  if (regex(families.short.aborted.pattern).test(text)) return families.short.aborted.text;
  return text || families.short.empty.text;
}

// A text as a notice holds it: a Chinese sentence, a template with arguments
// (themselves texts), or sentences shown one after the other. Each piece is
// translated on its own, so that composed texts still find their table entries.
export type Phrase = string | { text: string; args?: Phrase[]; bare?: boolean };
export type Text = Phrase | Phrase[];

const finalStop = (text: string) => text.replace(/[。.！!]$/, "");

// The untranslated form: keys, signatures and tests compare this.
export function plainText(text: Text): string {
  if (Array.isArray(text)) return text.map(plainText).join("");
  if (typeof text === "string") return text;
  const filled = fillPlaceholders(text.text, (text.args ?? []).map(plainText));
  return text.bare ? finalStop(filled) : filled;
}

// A status prefix such as "HTTP 503：" stays as it is.
function translatePhrase(text: Phrase): string {
  if (typeof text !== "string") {
    const filled = translate(text.text, ...(text.args ?? []).map(translatePhrase));
    return text.bare ? finalStop(filled) : filled;
  }
  const prefix = /^HTTP \d{3}：/.exec(text)?.[0] ?? "";
  return prefix + translate(text.slice(prefix.length));
}

// Sentences follow each other without a gap in Chinese and Japanese, with a space elsewhere.
function joinSentences(parts: string[]): string {
  const tight = ["zh-CN", "zh-TW", "ja"].includes(currentLanguage());
  return parts.map((part) => part.trim()).filter(Boolean).join(tight ? "" : " ");
}

// A text in the current language (dialogs keep their final stops).
export function translateText(text: Text): string {
  return Array.isArray(text) ? joinSentences(text.map(translatePhrase)) : translatePhrase(text);
}

// Shown texts: translated, without one final stop.
export function displayText(text: Text): string {
  return withoutFinalStop(translateText(text));
}

const timing = families.timing;

export function timeOnScreen(type: NoticeType, title: string, description: string, hasAction: boolean, timeout?: number): number {
  if (timeout === 0) return 0;
  const reading = Math.min(timing.longest, timing.perCharacter * [...(title + description)].length);
  return Math.min(timing.longest, Math.max(timeout ?? timing.byType[type], reading, hasAction ? timing.withAction : 0));
}

// A button runs a table action, or a flow's own step (`run`).
export interface NoticeButton {
  action?: NoticeAction;
  run?: () => void;
  label: string;
  ariaLabel?: string;
}

// A flow's own button; labels are untranslated texts.
export interface ActionProps {
  label: string;
  ariaLabel?: string;
  onClick(): void;
}

export interface NoticeOptions {
  description?: Text;
  timeout?: number;
  action?: NoticeAction;
  actionLabel?: string;
  secondaryAction?: NoticeAction;
  secondaryActionLabel?: string;
  actionProps?: ActionProps;
  secondaryActionProps?: ActionProps;
  persistent?: boolean;
}

export interface ShownNotice {
  id: string;
  key: string;
  type: NoticeType;
  title: string;
  description: string;
  buttons: NoticeButton[];
  ms: number;
  closing: boolean;
}

interface Entry {
  keys: Set<string>;
  signature: string;
  value: ShownNotice;
  timer?: ReturnType<typeof setTimeout>;
}

export interface Clock {
  set(handler: () => void, ms: number): ReturnType<typeof setTimeout>;
  clear(timer: ReturnType<typeof setTimeout> | undefined): void;
}

const realClock: Clock = { set: (handler, ms) => setTimeout(handler, ms), clear: (timer) => clearTimeout(timer) };

export class NoticeQueue {
  private shown: Entry[] = [];
  private waiting: Entry[] = [];
  private next = 0;
  private listeners = new Set<(notices: ShownNotice[]) => void>();
  latestDiagnostic: { title: string; description: string; type: "error" } | null = null;

  constructor(private clock: Clock = realClock) {}

  subscribe(listener: (notices: ShownNotice[]) => void): () => void {
    this.listeners.add(listener);
    listener(this.view());
    return () => this.listeners.delete(listener);
  }

  view(): ShownNotice[] {
    return this.shown.map((entry) => entry.value);
  }

  waitingCount(): number {
    return this.waiting.length;
  }

  show(titleText: Text, type: NoticeType = "info", key?: string, options: NoticeOptions & { diagnostic?: boolean } = {}): void {
    const title = plainText(titleText);
    const description = options.description ?? "";
    if (options.diagnostic ?? type === "error") {
      this.latestDiagnostic = { title, description: plainText(description), type: "error" };
      if (typeof window !== "undefined") window.dispatchEvent(new CustomEvent("qelvask:diagnostic-notice"));
    }
    const shownTitle = displayText(titleText);
    const shownDescription = plainText(description) ? displayText(description) : "";
    const buttons: NoticeButton[] = [];
    const own = (props: ActionProps): NoticeButton => ({
      run: props.onClick,
      label: translate(props.label),
      ariaLabel: props.ariaLabel ? translate(props.ariaLabel) : undefined,
    });
    if (options.actionProps) buttons.push(own(options.actionProps));
    else if (options.action) buttons.push({ action: options.action, label: translate(options.actionLabel ?? families.actions[options.action].label) });
    if (options.secondaryActionProps) buttons.push(own(options.secondaryActionProps));
    else if (options.secondaryAction) {
      buttons.push({ action: options.secondaryAction, label: translate(options.secondaryActionLabel ?? families.actions[options.secondaryAction].label) });
    }
    const ms = options.persistent ? 0 : timeOnScreen(type, shownTitle, shownDescription, buttons.length > 0, options.timeout);
    const entryKey = key ?? `${type}:${title}`;
    const signature = JSON.stringify([type, shownTitle, shownDescription, buttons.map((b) => b.label), ms]);
    const value = { key: entryKey, type, title: shownTitle, description: shownDescription, buttons, ms, closing: false };
    const same = [...this.shown, ...this.waiting].find((entry) => entry.keys.has(entryKey) || entry.signature === signature);
    if (same) {
      same.keys.add(entryKey);
      same.signature = signature;
      same.value = { ...value, id: same.value.id, closing: false };
      if (this.shown.includes(same)) this.arm(same);
    } else {
      this.waiting.push({ keys: new Set([entryKey]), signature, value: { ...value, id: "" } });
    }
    this.fill();
  }

  close(key?: string): void {
    this.waiting = key === undefined ? [] : this.waiting.filter((entry) => !entry.keys.has(key));
    for (const entry of this.shown) if (key === undefined || entry.keys.has(key)) this.startClosing(entry);
    this.publish();
  }

  private startClosing(entry: Entry): void {
    if (entry.value.closing) return;
    this.clock.clear(entry.timer);
    entry.value = { ...entry.value, closing: true };
    entry.timer = this.clock.set(() => {
      this.shown = this.shown.filter((shown) => shown !== entry);
      this.fill();
    }, timing.closingMs);
  }

  private arm(entry: Entry): void {
    this.clock.clear(entry.timer);
    entry.timer = entry.value.ms > 0 ? this.clock.set(() => (this.startClosing(entry), this.publish()), entry.value.ms) : undefined;
  }

  private fill(): void {
    while (this.shown.length < timing.shownAtOnce && this.waiting.length > 0) {
      const entry = this.waiting.shift()!;
      entry.value = { ...entry.value, id: `qelvask-notification-${++this.next}` };
      this.shown.push(entry);
      this.arm(entry);
    }
    this.publish();
  }

  private publish(): void {
    const view = this.view();
    for (const listener of [...this.listeners]) listener(view);
  }
}

export const notices = new NoticeQueue();

export function showFailure(title: string, failure: unknown, key?: string, options: NoticeOptions = {}): void {
  notices.show(title, "error", key, { ...options, description: generalFamily(failure, families.fallbacks.showFailure.text) });
}

// Lifecycle notices as the native side and the frame build them.
export interface LifecycleNotice extends NoticeOptions {
  message: Text;
  type?: NoticeType;
}

export const standingKey = "runtime-lifecycle-issue";
const standing = new Set<string>();

export function closeNotice(key?: string): void {
  notices.close(key);
}

export function closeStandingNotices(): void {
  for (const key of standing) notices.close(key);
  standing.clear();
}

export function isStandingNotice(key: string): boolean {
  return standing.has(key);
}

export function showLifecycleNotice(notice: LifecycleNotice, key?: string, recordAsDiagnostic = true): void {
  const type = notice.type ?? "error";
  if (type === "success") closeStandingNotices();
  const entryKey = notice.persistent ? (key ?? standingKey) : `${type}:${plainText(notice.message)}`;
  if (notice.persistent) standing.add(entryKey);
  notices.show(notice.message, type, entryKey, {
    ...notice,
    timeout: notice.persistent ? 0 : notice.timeout,
    diagnostic: type === "error" ? recordAsDiagnostic : false,
  });
}

// Failures of operations, reduced to the family that says what to do about them.
const op = families.operation;
// A row of the table; the restore-conflict row chooses between two outcomes.
interface Family {
  id: string;
  pattern: string;
  description?: string;
  action?: NoticeAction;
  standing?: boolean;
  standingPattern?: string;
  modifiedPattern?: string;
  codexPattern?: string;
  modified?: { description: string; action: NoticeAction; codexAction: NoticeAction };
  otherwise?: { description: string; action: NoticeAction };
}
const operationFamilies = op.families as Family[];

function familyOf(text: string): { family: Family; description: string; action?: NoticeAction } | null {
  for (const family of operationFamilies) {
    if (!regex(family.pattern).test(text)) continue;
    if (family.modified && family.otherwise) {
      if (!regex(family.modifiedPattern!).test(text)) return { family, ...family.otherwise };
      const codex = regex(family.codexPattern!).test(text);
      return { family, description: family.modified.description, action: codex ? family.modified.codexAction : family.modified.action };
    }
    return { family, description: family.description!, action: family.action };
  }
  return null;
}

const isChinese = (text: string) => /[\u3400-\u9fff]/.test(text);

function isStandingProblem(text: string, family: Family | undefined): boolean {
  if (family?.standing) return true;
  if (family?.standingPattern && regex(family.standingPattern).test(text)) return true;
  return [op.restoreUnfinished, op.stopUnfinished, op.stopCancelled, op.lostData].some((pattern) => regex(pattern).test(text));
}

export function operationFailure(failure: unknown, operationTitle: string): LifecycleNotice {
  const text = failureText(failure);
  if (regex(op.upgrade.pattern).test(text)) {
    return {
      message: op.upgrade.title,
      type: "error",
      description: generalFamily(text, op.upgrade.fallback),
      persistent: true,
      action: regex(op.upgrade.modelsPattern).test(text) ? "models" : "repair",
    };
  }
  const startup = regex(op.startup).test(text);
  const found = familyOf(text);
  const general = generalFamily(text, "");
  let description: Text;
  let action = found?.action;
  if (found) description = found.description;
  else if (general) description = { text: op.other.text, args: [{ text: general, bare: true }] };
  else description = op.other.fallback;
  if (isChinese(text) && regex(op.familyAdvice).test(general)) description = general;
  if (regex(op.keptService.pattern).test(text)) description = [description, op.keptService.text];
  else if (regex(op.keptClient.pattern).test(text)) description = [description, op.keptClient.text];

  const restore = regex(op.restoreUnfinished).test(text);
  const stopped = regex(op.stopUnfinished).test(text);
  const cancelled = regex(op.stopCancelled).test(text) && action !== "repair-settings" && action !== "repair-codex-config";
  if (restore || stopped || cancelled) action = "stop-trace";
  if (startup && !action) action = "start-trace";

  const notice: LifecycleNotice = {
    message: restore
      ? op.titles.restoreUnfinished
      : stopped || cancelled
        ? op.titles.stopUnfinished
        : { text: /[A-Za-z]$/.test(operationTitle) ? op.titles.failedLatin : op.titles.failed, args: [operationTitle] },
    type: "error",
    description,
    persistent: startup || isStandingProblem(text, found?.family),
    action,
  };
  if (action === "stop-trace" && (restore || stopped || cancelled)) notice.actionLabel = op.labels.stop;
  else if (startup) notice.actionLabel = op.labels.startup;
  else if (action?.startsWith("repair")) notice.actionLabel = op.labels.repair;
  if (found?.family.id === "forwarding-stopped") {
    notice.secondaryAction = "stop-trace";
    notice.secondaryActionLabel = op.labels.forwardingStopped;
  } else if (action === "start-trace") notice.secondaryAction = "models";
  else if (action === "stop-trace") notice.secondaryAction = "repair";
  return notice;
}

// Results of the Trace switch.
export interface TraceSnapshot {
  codexModelCatalogManaged?: unknown;
  claudeDesktopRestart?: unknown;
  backgroundGatewayAction?: unknown;
  connectionNotice?: { action?: unknown } | null | unknown;
}

const trace = families.trace.texts;

export function traceStartedNotice(snapshot: TraceSnapshot): LifecycleNotice {
  const parts: string[] = [];
  if (snapshot.codexModelCatalogManaged) parts.push(trace.codexCatalog);
  if (snapshot.claudeDesktopRestart === "local") parts.push(trace.claudeDesktopStart);
  return parts.length > 0
    ? { message: trace.started, type: "info", description: parts }
    : { message: trace.started, type: "success", description: trace.startedPlain };
}

export function traceStoppedNotice(snapshot: TraceSnapshot): LifecycleNotice {
  if (snapshot.backgroundGatewayAction === "close") {
    return { message: trace.stoppedUnfinished, type: "error", description: trace.backgroundRunning, persistent: true, action: "stop-trace" };
  }
  const parts: string[] = [];
  let action: NoticeAction | undefined;
  const connection = snapshot.connectionNotice as { action?: unknown } | null | undefined;
  if (connection?.action === "start-trace") {
    parts.push(trace.restartNeeded);
    action = "start-trace";
  }
  if (snapshot.codexModelCatalogManaged) parts.push(trace.codexCatalog);
  if (snapshot.claudeDesktopRestart === "direct") parts.push(trace.claudeDesktopStop);
  return parts.length > 0 ? { message: trace.stopped, type: "info", description: parts, action } : { message: trace.stopped, type: "success" };
}

// A stop refused because answers are still being generated or tools still wait.
export function isStillWorking(failure: unknown): boolean {
  return regex(families.trace.stillWorking).test(failureText(failure));
}
