// The tray menu's page. It never loads the bridge: it reaches the native side only
// through the tray command, asks for the state and listens for it, reports ready
// once, and hands every choice back to the native side (which hides the menu).
import { useEffect, useRef, useState } from "preact/hooks";
import { LogOut, Play, Square } from "lucide-preact";
import { Menu } from "../components/Menu";
import { applyNativeLanguage, isLanguageId, translate, useLanguage } from "../i18n";
import { adoptTheme } from "../theme";

export interface TrayState {
  busy: boolean;
  enabled: boolean;
  language: string;
  theme: string;
}

interface TrayHost {
  invoke(command: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (message: { payload: unknown }) => void): unknown;
}

function host(): TrayHost | null {
  return (window as unknown as { __QEL_HOST__?: TrayHost }).__QEL_HOST__ ?? null;
}

function tray(args: Record<string, unknown>): Promise<unknown> {
  const native = host();
  return native ? native.invoke("vorna_tray", args) : Promise.reject(new Error("no host"));
}

function asTrayState(value: unknown): TrayState | null {
  if (!value || typeof value !== "object") return null;
  const state = value as Partial<TrayState>;
  if (typeof state.busy !== "boolean" || typeof state.enabled !== "boolean") return null;
  return {
    busy: state.busy,
    enabled: state.enabled,
    language: typeof state.language === "string" ? state.language : "zh-CN",
    theme: typeof state.theme === "string" ? state.theme : "day",
  };
}

export default function TrayMenu() {
  useLanguage();
  const [state, setState] = useState<TrayState | null>(null);
  const [pending, setPending] = useState(false);
  const menu = useRef<HTMLDivElement>(null);
  const readySent = useRef(false);

  const apply = (value: unknown) => {
    const next = asTrayState(value);
    if (!next) return;
    if (isLanguageId(next.language)) applyNativeLanguage(next.language);
    adoptTheme(next.theme);
    setState(next);
  };
  const refresh = () => {
    tray({ action: "state" }).then(apply, () => {});
  };

  useEffect(() => {
    host()?.listen("vorna-tray-state", (message) => apply(message.payload));
    refresh();
    const onFocus = () => {
      refresh();
      requestAnimationFrame(() => menu.current?.focus());
    };
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, []);

  useEffect(() => {
    if (!state || readySent.current) return;
    readySent.current = true;
    tray({ action: "ready" }).catch(() => {});
  }, [state !== null]);

  // A state that first appears, or stops being busy, puts the focus on the menu.
  useEffect(() => {
    if (state && !state.busy) menu.current?.focus();
  }, [state !== null, state?.busy]);

  const disabled = !state || state.busy || pending;
  const choose = async (id: string) => {
    if (!state || state.busy || pending) return;
    setPending(true);
    try {
      await tray(id === "trace" ? { action: "trace", enabled: !state.enabled } : { action: "exit" });
    } catch {
      refresh();
    } finally {
      setPending(false);
    }
  };

  const enabled = state?.enabled === true;
  return (
    <div class="tray-menu-wrap">
      <Menu
        label="Qel Vask"
        class="qel-combobox-popup tray-menu"
        itemClass="tray-menu-item"
        menuRef={menu}
        items={[
          {
            id: "trace",
            label: (
              <>
                {enabled ? <Square size={14} aria-hidden="true" /> : <Play size={14} aria-hidden="true" />}
                <span>{enabled ? translate("关闭 Trace") : translate("开启 Trace")}</span>
              </>
            ),
            disabled,
          },
          {
            id: "exit",
            label: (
              <>
                <LogOut size={14} aria-hidden="true" />
                <span>{translate("退出")}</span>
              </>
            ),
            disabled,
          },
        ]}
        onSelect={(id) => void choose(id)}
        onClose={() => void tray({ action: "hide" }).catch(() => {})}
      />
    </div>
  );
}
