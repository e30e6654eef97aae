// A tooltip on hover or focus of its trigger, placed by the floating-position
// library beside it; Escape hides it.
import type { ComponentChildren } from "preact";
import { computePosition, flip, offset, shift } from "@floating-ui/dom";
import { useEffect, useRef, useState } from "preact/hooks";

let nextId = 0;

export function Tooltip(props: { text: string; children: ComponentChildren }) {
  const [id] = useState(() => `qv-tooltip-${++nextId}`);
  const [open, setOpen] = useState(false);
  const trigger = useRef<HTMLSpanElement>(null);
  const tip = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open || !trigger.current || !tip.current) return;
    const element = tip.current;
    computePosition(trigger.current, element, { placement: "top", middleware: [offset(6), flip(), shift({ padding: 8 })] })
      .then(({ x, y }) => Object.assign(element.style, { left: `${x}px`, top: `${y}px` }));
  }, [open]);
  return (
    <span
      ref={trigger}
      class="qv-tooltip-trigger"
      aria-describedby={open ? id : undefined}
      onMouseEnter={() => setOpen(true)}
      onMouseLeave={() => setOpen(false)}
      onFocusIn={() => setOpen(true)}
      onFocusOut={() => setOpen(false)}
      onKeyDown={(event) => event.key === "Escape" && setOpen(false)}
    >
      {props.children}
      {open ? (
        <div ref={tip} id={id} role="tooltip" class="qv-tooltip">
          {props.text}
        </div>
      ) : null}
    </span>
  );
}
