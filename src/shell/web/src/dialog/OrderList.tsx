// An ordered list whose rows move by a drag handle or by the keyboard on the
// handle (Arrow Up, Arrow Down, Home, End); Escape cancels a drag. Every move is
// announced, and the new order is handed on when the move ends.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { GripVertical } from "lucide-preact";
import { translate } from "../i18n";
import { movedIndex, moveItem } from "./rules";

export interface OrderRow {
  id: string;
  label: string;
}

export function OrderList(props: {
  label: string;
  rows: OrderRow[];
  render(row: OrderRow): ComponentChildren;
  onOrder(ids: string[]): void;
  disabled?: boolean;
}) {
  const [order, setOrder] = useState(props.rows.map((row) => row.id));
  const [spoken, setSpoken] = useState("");
  const drag = useRef<{ before: string[]; id: string } | null>(null);
  const list = useRef<HTMLOListElement>(null);
  const incoming = props.rows.map((row) => row.id).join("\n");
  useEffect(() => {
    if (!drag.current) setOrder(props.rows.map((row) => row.id));
  }, [incoming]);
  const byId = new Map(props.rows.map((row) => [row.id, row]));
  const shown = order.map((id) => byId.get(id)).filter((row): row is OrderRow => Boolean(row));
  const single = shown.length < 2 || props.disabled;

  const announce = (ids: string[], id: string) =>
    setSpoken(translate("{0}，第 {1} 位", byId.get(id)?.label ?? id, ids.indexOf(id) + 1));

  const onKeyDown = (event: KeyboardEvent, id: string) => {
    if (event.key === "Escape" && drag.current) {
      event.preventDefault();
      setOrder(drag.current.before);
      drag.current = null;
      return;
    }
    const at = order.indexOf(id);
    const to = movedIndex(at, order.length, event.key);
    if (to === null) return;
    event.preventDefault();
    const next = moveItem(order, at, to);
    setOrder(next);
    announce(next, id);
    props.onOrder(next);
    requestAnimationFrame(() => list.current?.querySelector<HTMLElement>(`[data-order-id="${CSS.escape(id)}"] .qv-order-handle`)?.focus());
  };

  const onPointerDown = (event: PointerEvent, id: string) => {
    if (single) return;
    drag.current = { before: order, id };
    (event.currentTarget as HTMLElement).setPointerCapture?.(event.pointerId);
  };
  const onPointerMove = (event: PointerEvent) => {
    const current = drag.current;
    if (!current || !list.current) return;
    const rows = [...list.current.querySelectorAll<HTMLElement>("[data-order-id]")];
    for (const row of rows) {
      const other = row.dataset.orderId!;
      if (other === current.id) continue;
      const box = row.getBoundingClientRect();
      const from = order.indexOf(current.id);
      const to = order.indexOf(other);
      const middle = box.top + box.height / 2;
      if ((to > from && event.clientY > middle) || (to < from && event.clientY < middle)) {
        const next = moveItem(order, from, to);
        setOrder(next);
        announce(next, current.id);
        return;
      }
    }
  };
  const onPointerUp = () => {
    const current = drag.current;
    drag.current = null;
    if (current && current.before.join("\n") !== order.join("\n")) props.onOrder(order);
  };

  return (
    <div class="qv-order">
      <ol ref={list} aria-label={props.label}>
        {shown.map((row) => (
          <li key={row.id} data-order-id={row.id}>
            <button
              type="button"
              class="qv-order-handle"
              aria-label={translate("调整 {0} 的排序", row.label)}
              title={translate("拖动排序，也可使用上下方向键")}
              disabled={single}
              onKeyDown={(event) => onKeyDown(event, row.id)}
              onPointerDown={(event) => onPointerDown(event, row.id)}
              onPointerMove={onPointerMove}
              onPointerUp={onPointerUp}
            >
              <GripVertical size={14} aria-hidden="true" />
            </button>
            <div class="qv-order-body">{props.render(row)}</div>
          </li>
        ))}
      </ol>
      <div class="sr-only" role="status" aria-live="polite">{spoken}</div>
    </div>
  );
}
