// A modal dialog: it takes the focus when it opens, keeps Tab and Shift+Tab
// inside, closes on Escape unless told it cannot close (a save runs), and gives
// the focus back to where it was.
import type { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";

const focusable =
  'button:not(:disabled), [href], input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex="-1"])';

export function Dialog(props: {
  title: string;
  onClose(): void;
  canClose?: boolean;
  role?: "dialog" | "alertdialog";
  // An extra class for the panel (a side sheet, say).
  class?: string;
  children: ComponentChildren;
}) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const first = ref.current?.querySelector<HTMLElement>(focusable);
    (first ?? ref.current)?.focus();
    return () => before?.focus?.();
  }, []);
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === "Escape") {
      event.preventDefault();
      if (props.canClose !== false) props.onClose();
      return;
    }
    if (event.key !== "Tab" || !ref.current) return;
    const items = [...ref.current.querySelectorAll<HTMLElement>(focusable)];
    if (items.length === 0) {
      event.preventDefault();
      return;
    }
    const first = items[0];
    const last = items[items.length - 1];
    if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  };
  return (
    <div class="qv-dialog-backdrop">
      <div ref={ref} role={props.role ?? "dialog"} aria-modal="true" aria-label={props.title} tabIndex={-1}
        class={props.class ? `qv-dialog ${props.class}` : "qv-dialog"} onKeyDown={onKeyDown}>
        {props.children}
      </div>
    </div>
  );
}
