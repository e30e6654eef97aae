// A single-choice list: the list holds the focus and points at an option
// (aria-activedescendant); arrow keys, Home and End move the pointer without
// wrapping past either end, Enter and Space choose it.
import { useState } from "preact/hooks";
import { moveFor } from "./keys";

let nextId = 0;

export function Listbox(props: {
  label: string;
  options: { value: string; label: string }[];
  value: string | null;
  onChange(value: string): void;
}) {
  const [prefix] = useState(() => `qv-listbox-${++nextId}`);
  const [active, setActive] = useState(() => Math.max(0, props.options.findIndex((o) => o.value === props.value)));
  const count = props.options.length;
  const onKeyDown = (event: KeyboardEvent) => {
    if ((event.key === "Enter" || event.key === " ") && props.options[active]) {
      event.preventDefault();
      props.onChange(props.options[active].value);
      return;
    }
    const move = moveFor(event.key, "vertical");
    if (!move || count === 0) return;
    event.preventDefault();
    const next = { first: 0, last: count - 1, next: Math.min(active + 1, count - 1), previous: Math.max(active - 1, 0) }[move];
    setActive(next);
    document.getElementById(`${prefix}-${next}`)?.scrollIntoView?.({ block: "nearest" });
  };
  return (
    <div
      role="listbox"
      tabIndex={0}
      aria-label={props.label}
      aria-activedescendant={count ? `${prefix}-${active}` : undefined}
      onKeyDown={onKeyDown}
    >
      {props.options.map((option, index) => (
        <div
          key={option.value}
          id={`${prefix}-${index}`}
          role="option"
          aria-selected={option.value === props.value}
          data-active={index === active ? "true" : undefined}
          onClick={() => {
            setActive(index);
            props.onChange(option.value);
          }}
        >
          {option.label}
        </div>
      ))}
    </div>
  );
}
