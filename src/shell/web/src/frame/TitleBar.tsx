// The custom title bar: the brand and the window buttons. A primary press on the
// bar outside the buttons drags the window through the native move operations.
import { useEffect, useRef, useState } from "preact/hooks";
import { Minus, Square, Copy, X } from "lucide-preact";
import type { QelVaskFacade, WindowState } from "../bridge/bridge";
import { translate, useLanguage } from "../i18n";

export function TitleBar({ api }: { api: QelVaskFacade | null }) {
  useLanguage();
  const [maximized, setMaximized] = useState(false);
  const dragging = useRef(false);
  useEffect(() => api?.onWindowState((state) => setMaximized(Boolean((state as WindowState | null)?.maximized))), [api]);
  const ignore = () => {};
  const onPointerDown = (event: PointerEvent) => {
    if (!api || event.button !== 0 || (event.target as Element).closest("button")) return;
    dragging.current = true;
    (event.currentTarget as Element).setPointerCapture?.(event.pointerId);
    api.moveWindowStart({ screenX: event.screenX, screenY: event.screenY }).catch(ignore);
  };
  const onPointerMove = (event: PointerEvent) => {
    if (dragging.current) api?.moveWindow({ screenX: event.screenX, screenY: event.screenY }).catch(ignore);
  };
  const onPointerUp = () => {
    if (!dragging.current) return;
    dragging.current = false;
    api?.moveWindowEnd().catch(ignore);
  };
  const maximizeLabel = maximized ? translate("还原") : translate("最大化");
  return (
    <header class="qv-titlebar" onPointerDown={onPointerDown} onPointerMove={onPointerMove} onPointerUp={onPointerUp}
      onPointerCancel={onPointerUp}>
      <span class="qv-brand">Qel Vask</span>
      <div class="qv-window-buttons" role="group" aria-label={translate("窗口控制")}>
        <button type="button" aria-label={translate("最小化")} title={translate("最小化")} disabled={!api}
          onClick={() => api?.minimizeWindow().catch(ignore)}>
          <Minus size={14} aria-hidden="true" />
        </button>
        <button type="button" aria-label={maximizeLabel} title={maximizeLabel} disabled={!api}
          onClick={() => api?.toggleMaximize().catch(ignore)}>
          {maximized ? <Copy size={13} aria-hidden="true" /> : <Square size={12} aria-hidden="true" />}
        </button>
        <button type="button" class="qv-close" aria-label={translate("关闭")} title={translate("关闭")} disabled={!api}
          onClick={() => api?.closeWindow().catch(ignore)}>
          <X size={14} aria-hidden="true" />
        </button>
      </div>
    </header>
  );
}
