// The one accessor through which the pages reach the native side.
import type { QelVaskFacade } from "./bridge/bridge";
import { previewFacade } from "./preview";

let preview: QelVaskFacade | null = null;

export function qelVask(): QelVaskFacade {
  const facade = (window as unknown as { qelVask?: QelVaskFacade }).qelVask;
  if (facade) return facade;
  if (location.protocol === "http:" || location.protocol === "https:") {
    preview ??= previewFacade(new URLSearchParams(location.search));
    return preview;
  }
  throw new Error("Qel Vask preload bridge is unavailable.");
}

export function runtimeKind(): "desktop" | "preview" {
  return (window as unknown as { qelVask?: unknown }).qelVask ? "desktop" : "preview";
}
