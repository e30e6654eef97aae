// A tab list: arrow keys (either axis), Home and End move and select at once;
// only the selected tab is in the Tab order.
import { useRef } from "preact/hooks";
import { moveFor, step } from "./keys";

export function Tabs(props: {
  label: string;
  tabs: { id: string; label: string }[];
  selected: string;
  onSelect(id: string): void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const onKeyDown = (event: KeyboardEvent) => {
    const move = moveFor(event.key, "both");
    if (!move) return;
    event.preventDefault();
    const at = props.tabs.findIndex((tab) => tab.id === props.selected);
    const index = step(at, props.tabs.length, move);
    if (index < 0) return;
    props.onSelect(props.tabs[index].id);
    ref.current?.querySelectorAll<HTMLElement>('[role="tab"]')[index]?.focus();
  };
  return (
    <div ref={ref} role="tablist" aria-label={props.label} onKeyDown={onKeyDown}>
      {props.tabs.map((tab) => (
        <button
          key={tab.id}
          type="button"
          role="tab"
          aria-selected={tab.id === props.selected}
          tabIndex={tab.id === props.selected ? 0 : -1}
          onClick={() => props.onSelect(tab.id)}
        >
          {tab.label}
        </button>
      ))}
    </div>
  );
}
