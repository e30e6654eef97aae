// Notices of the main window: native failures reduced to reviewed sentences
// (the families in families.json), and the queue that shows at most three at a
// time, merges repeats and closes each after its time on screen.
import families from "./families.json";
import { translate, withoutFinalStop } from "../i18n";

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

// Shown texts: translated, without one final stop; a status prefix such as "HTTP 503：" stays as it is.
export function displayText(text: string): string {
  const prefix = /^HTTP \d{3}：/.exec(text)?.[0] ?? "";
  return withoutFinalStop(prefix + translate(text.slice(prefix.length)));
}

const timing = families.timing;

export function timeOnScreen(type: NoticeType, title: string, description: string, hasAction: boolean, timeout?: number): number {
  if (timeout === 0) return 0;
  const reading = Math.min(timing.longest, timing.perCharacter * [...(title + description)].length);
  return Math.min(timing.longest, Math.max(timeout ?? timing.byType[type], reading, hasAction ? timing.withAction : 0));
}

export interface NoticeButton {
  action: NoticeAction;
  label: string;
}

export interface NoticeOptions {
  description?: string;
  timeout?: number;
  action?: NoticeAction;
  actionLabel?: string;
  secondaryAction?: NoticeAction;
  secondaryActionLabel?: string;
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

  show(title: string, type: NoticeType = "info", key?: string, options: NoticeOptions & { diagnostic?: boolean } = {}): void {
    const description = options.description ?? "";
    if (options.diagnostic ?? type === "error") {
      this.latestDiagnostic = { title, description, type: "error" };
      if (typeof window !== "undefined") window.dispatchEvent(new CustomEvent("qelvask:diagnostic-notice"));
    }
    const shownTitle = displayText(title);
    const shownDescription = description ? displayText(description) : "";
    const buttons: NoticeButton[] = [];
    if (options.action) buttons.push({ action: options.action, label: translate(options.actionLabel ?? families.actions[options.action].label) });
    if (options.secondaryAction) {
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
