// Focus movement shared by the widgets: one step with wrap-around, or to either end.
export type Move = "next" | "previous" | "first" | "last";

export function moveFor(key: string, orientation: "vertical" | "horizontal" | "both"): Move | null {
  if (key === "Home") return "first";
  if (key === "End") return "last";
  const vertical = orientation !== "horizontal";
  const horizontal = orientation !== "vertical";
  if ((vertical && key === "ArrowDown") || (horizontal && key === "ArrowRight")) return "next";
  if ((vertical && key === "ArrowUp") || (horizontal && key === "ArrowLeft")) return "previous";
  return null;
}

// The index a move lands on among `count` items; from nothing (-1) "next"
// goes to the first and "previous" to the last.
export function step(current: number, count: number, move: Move): number {
  if (count === 0) return -1;
  switch (move) {
    case "first":
      return 0;
    case "last":
      return count - 1;
    case "next":
      return current < 0 ? 0 : (current + 1) % count;
    case "previous":
      return current < 0 ? count - 1 : (current - 1 + count) % count;
  }
}
