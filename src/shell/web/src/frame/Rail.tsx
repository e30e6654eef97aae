// The navigation rail: collapse, the two page buttons, the dashboard and the
// settings button that carries the update's progress. Entries are data
// (`railPages`), so that a page added later needs one row here.
import { useState } from "preact/hooks";
import { Activity, Boxes, Gauge, Settings, PanelLeftClose, PanelLeftOpen, Check } from "lucide-preact";
import { storageKeys } from "../edition";
import { phrase, translate, useLanguage } from "../i18n";
import { Tooltip } from "../components/Tooltip";

export type PageId = "signal" | "models" | "settings";

export const railPages: { id: PageId; label: string; icon: typeof Activity }[] = [
  { id: "signal", label: phrase("Trace"), icon: Activity },
  { id: "models", label: phrase("模型"), icon: Boxes },
];

interface UpdateState {
  status?: string;
  targetVersion?: string;
  percent?: number;
}

// The settings button's label and status mark, from the update state.
export function settingsEntry(update: unknown): { label: string; mark: "spinner" | "check" | "dot" | null; percent?: number } {
  const state = (update ?? {}) as UpdateState;
  const version = state.targetVersion ?? "";
  if (state.status === "downloading") {
    const percent = Math.round(Number(state.percent ?? 0));
    return { label: translate("设置，正在下载 Qel Vask {0}，{1}%", version, percent), mark: "spinner", percent };
  }
  if (state.status === "ready") return { label: translate("设置，Qel Vask {0} 已准备好，点击重启更新", version), mark: "check" };
  if (state.status === "available") return { label: translate("设置，发现新版本 {0}", version), mark: "dot" };
  return { label: translate("设置"), mark: null };
}

function storedCollapsed(): boolean {
  try {
    return localStorage.getItem(storageKeys.sidebar) === "collapsed";
  } catch {
    return false;
  }
}

export function applySidebar(collapsed: boolean): void {
  document.body.setAttribute("data-sidebar", collapsed ? "collapsed" : "");
}

export function Rail(props: {
  page: PageId;
  navigate(page: PageId): void;
  openDashboard(): void;
  update: unknown;
  busy?: boolean;
}) {
  useLanguage();
  const [collapsed, setCollapsed] = useState(() => {
    const value = storedCollapsed();
    applySidebar(value);
    return value;
  });
  const toggle = () => {
    const next = !collapsed;
    setCollapsed(next);
    applySidebar(next);
    try {
      localStorage.setItem(storageKeys.sidebar, next ? "collapsed" : "expanded");
    } catch {
      // The rail still collapses for this page.
    }
  };
  const settings = settingsEntry(props.update);
  // `label` names the button and its tooltip; the rail itself shows `shown` (the short name).
  const entry = (id: string, label: string, icon: preact.ComponentChildren, onClick: () => void, current = false,
    extra?: preact.ComponentChildren, shown = label) => (
    <Tooltip text={label}>
      <button type="button" id={id === "dashboard" ? "dashBtn" : undefined} class="qv-rail-item" data-page={id} aria-label={label}
        aria-current={current ? "page" : undefined}
        onClick={onClick}>
        {icon}
        <span class="qv-rail-label">{shown}</span>
        {extra}
      </button>
    </Tooltip>
  );
  return (
    <nav class="qv-rail" aria-label={translate("主要功能")} data-collapsed={collapsed ? "true" : "false"}>
      <button type="button" id="railToggle" class="qv-rail-item" aria-label={collapsed ? translate("展开侧栏") : translate("收起侧栏")}
        onClick={toggle}>
        {collapsed ? <PanelLeftOpen size={16} aria-hidden="true" /> : <PanelLeftClose size={16} aria-hidden="true" />}
      </button>
      {railPages.map((page) =>
        entry(page.id, translate(page.label), <page.icon size={16} aria-hidden="true" />, () => props.navigate(page.id), props.page === page.id),
      )}
      <div class="qv-rail-spring" />
      {entry("dashboard", translate("仪表盘"), <Gauge size={16} aria-hidden="true" />, props.openDashboard)}
      {entry("settings", settings.label, <Settings size={16} aria-hidden="true" />, () => props.navigate("settings"), props.page === "settings",
        settings.mark ? (
          <span class="qv-update-mark" data-mark={settings.mark} aria-hidden="true">
            {settings.mark === "spinner" ? `${settings.percent}%` : settings.mark === "check" ? <Check size={10} /> : null}
          </span>
        ) : null, translate("设置"))}
    </nav>
  );
}
