// A radio group: arrow keys move and choose, wrapping; Home and End go to the
// ends; only the chosen option (or the first) is in the Tab order.
import { useRef } from "preact/hooks";
import { moveFor, step } from "./keys";

export function RadioGroup(props: {
  label: string;
  options: { value: string; label: string; disabled?: boolean }[];
  value: string | null;
  onChange(value: string): void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const enabled = props.options.filter((option) => !option.disabled);
  const tabStop = enabled.some((o) => o.value === props.value) ? props.value : enabled[0]?.value;
  const onKeyDown = (event: KeyboardEvent) => {
    const move = moveFor(event.key, "both");
    if (!move) return;
    event.preventDefault();
    const at = enabled.findIndex((option) => option.value === props.value);
    const next = enabled[step(at, enabled.length, move)];
    if (!next) return;
    props.onChange(next.value);
    const buttons = ref.current?.querySelectorAll<HTMLElement>('[role="radio"]');
    buttons?.[props.options.indexOf(next)]?.focus();
  };
  return (
    <div ref={ref} role="radiogroup" aria-label={props.label} onKeyDown={onKeyDown}>
      {props.options.map((option) => (
        <button
          key={option.value}
          type="button"
          role="radio"
          aria-checked={option.value === props.value}
          disabled={option.disabled}
          tabIndex={option.value === tabStop ? 0 : -1}
          onClick={() => props.onChange(option.value)}
        >
          {option.label}
        </button>
      ))}
    </div>
  );
}
