// The confirmation service of the main window. Any page asks through `confirm`
// or `confirmChecked`; the one `ConfirmHost` in the frame shows the dialog.
// One dialog at a time: opening a second answers the first as not confirmed.
//
//   const ok = await confirm({ title: "关闭 Trace？", body, confirmText: "强制停止", tone: "danger" });
//
// Titles, bodies and labels are the untranslated Chinese texts (translated at display).
import { useEffect, useRef, useState } from "preact/hooks";
import { phrase, translate, useLanguage } from "../i18n";
import { translateText, type Text } from "../notices/notices";

export interface ConfirmOptions {
  title: string;
  body: Text;
  confirmText?: string;
  cancelText?: string;
  tone?: "default" | "danger";
  size?: "wide";
  // Where the focus goes once the dialog closes; else where it was before.
  returnFocus?: HTMLElement | null;
}

export interface ConfirmCheckedOptions extends ConfirmOptions {
  checkboxLabel: string;
  checkboxDefaultChecked?: boolean;
  secondaryCheckboxLabel?: string;
  secondaryCheckboxWarning?: string;
  secondaryConfirmText?: string;
}

export interface CheckedAnswer {
  confirmed: boolean;
  checked: boolean;
  secondaryChecked: boolean;
}

interface Request {
  options: ConfirmCheckedOptions | ConfirmOptions;
  answer(result: CheckedAnswer): void;
}

let current: Request | null = null;
const listeners = new Set<(request: Request | null) => void>();

function publish(): void {
  for (const listener of [...listeners]) listener(current);
}

function answerCurrent(result: CheckedAnswer): void {
  const request = current;
  current = null;
  publish();
  request?.answer(result);
}

const declined: CheckedAnswer = { confirmed: false, checked: false, secondaryChecked: false };

export function confirmChecked(options: ConfirmCheckedOptions | ConfirmOptions): Promise<CheckedAnswer> {
  if (current) answerCurrent(declined);
  return new Promise((resolve) => {
    current = { options, answer: resolve };
    publish();
  });
}

export async function confirm(options: ConfirmOptions): Promise<boolean> {
  return (await confirmChecked(options)).confirmed;
}

export function isConfirmOpen(): boolean {
  return current !== null;
}

export function ConfirmHost() {
  useLanguage();
  const [request, setRequest] = useState<Request | null>(current);
  useEffect(() => {
    listeners.add(setRequest);
    setRequest(current);
    return () => void listeners.delete(setRequest);
  }, []);
  return request ? <ConfirmDialog key={request as unknown as string} request={request} /> : null;
}

function ConfirmDialog({ request }: { request: Request }) {
  const options = request.options as ConfirmCheckedOptions;
  const [checked, setChecked] = useState(options.checkboxDefaultChecked === true);
  const [secondary, setSecondary] = useState(false);
  const cancel = useRef<HTMLButtonElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    cancel.current?.focus();
    return () => (options.returnFocus ?? before)?.focus?.();
  }, []);
  const both = checked && secondary && Boolean(options.secondaryCheckboxLabel);
  const danger = options.tone === "danger" || both;
  const close = (confirmed: boolean) =>
    answerCurrent({ confirmed, checked: confirmed && checked, secondaryChecked: confirmed && checked && secondary });
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === "Escape") {
      event.preventDefault();
      close(false);
    } else if (event.key === "Tab" && panel.current) {
      const items = [...panel.current.querySelectorAll<HTMLElement>("button, input")];
      const first = items[0];
      const last = items[items.length - 1];
      if (event.shiftKey && document.activeElement === first) (event.preventDefault(), last.focus());
      else if (!event.shiftKey && document.activeElement === last) (event.preventDefault(), first.focus());
    }
  };
  return (
    <div class="qv-dialog-backdrop" onMouseDown={(event) => event.target === event.currentTarget && close(false)}>
      <div
        ref={panel}
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="qv-confirm-title"
        aria-describedby="qv-confirm-body"
        class="qv-dialog qv-confirm"
        data-size={options.size ?? "default"}
        onKeyDown={onKeyDown}
      >
        <h2 id="qv-confirm-title">{translate(options.title)}</h2>
        <p id="qv-confirm-body">{translateText(options.body)}</p>
        {options.checkboxLabel ? (
          <label class="qv-check">
            <input type="checkbox" checked={checked} onChange={(event) => setChecked(event.currentTarget.checked)} />
            {translate(options.checkboxLabel)}
          </label>
        ) : null}
        {checked && options.secondaryCheckboxLabel ? (
          <label class="qv-check">
            <input type="checkbox" checked={secondary} onChange={(event) => setSecondary(event.currentTarget.checked)} />
            {translate(options.secondaryCheckboxLabel)}
          </label>
        ) : null}
        {both && options.secondaryCheckboxWarning ? <p class="qv-warning">{translate(options.secondaryCheckboxWarning)}</p> : null}
        <div class="qv-dialog-buttons">
          <button ref={cancel} type="button" onClick={() => close(false)}>
            {translate(options.cancelText ?? phrase("取消"))}
          </button>
          <button type="button" data-tone={danger ? "danger" : "default"} onClick={() => close(true)}>
            {translate(both && options.secondaryConfirmText ? options.secondaryConfirmText : (options.confirmText ?? phrase("确定")))}
          </button>
        </div>
      </div>
    </div>
  );
}
