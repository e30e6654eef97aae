// A menu of buttons. Arrow keys, Home and End move the focus among the enabled
// items (wrapping; from nothing ArrowDown takes the first, ArrowUp the last);
// Escape and Tab ask to close.
import type { ComponentChildren, RefObject } from "preact";
import { useRef } from "preact/hooks";
import { moveFor, step } from "./keys";

export interface MenuItem {
  id: string;
  label: ComponentChildren;
  disabled?: boolean;
}

export function Menu(props: {
  label: string;
  items: MenuItem[];
  onSelect(id: string): void;
  onClose?(): void;
  class?: string;
  itemClass?: string;
  // The menu element, for a surface that hands it the focus itself.
  menuRef?: RefObject<HTMLDivElement>;
}) {
  const own = useRef<HTMLDivElement>(null);
  const ref = props.menuRef ?? own;
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === "Escape" || event.key === "Tab") {
      event.preventDefault();
      props.onClose?.();
      return;
    }
    const move = moveFor(event.key, "vertical");
    if (!move) return;
    event.preventDefault();
    const buttons = [...(ref.current?.querySelectorAll<HTMLButtonElement>('[role="menuitem"]:not(:disabled)') ?? [])];
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    buttons[step(at, buttons.length, move)]?.focus();
  };
  return (
    <div ref={ref} role="menu" aria-label={props.label} tabIndex={-1} class={props.class} onKeyDown={onKeyDown}>
      {props.items.map((item) => (
        <button
          key={item.id}
          type="button"
          class={props.itemClass}
          role="menuitem"
          disabled={item.disabled}
          onClick={() => !item.disabled && props.onSelect(item.id)}
        >
          {item.label}
        </button>
      ))}
    </div>
  );
}
