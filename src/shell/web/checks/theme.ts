// Theme: the page's background painting in day and night, the day and night
// controls of the appearance drawer, the native title bars of the main window and
// the dashboard, and following the system preference.
import { click, element, luminance, rpc, runSuite, skipOnboarding, sleep, state, waitFor, type Run } from "./lib/window-checks";

type Themes = Record<string, string>;

const themeKey = "mje-wnnz.theme";

function painted(): string {
  return document.documentElement.getAttribute("data-theme") ?? "";
}

function background(): string {
  const body = getComputedStyle(document.body).backgroundColor;
  const transparent = body === "transparent" || /rgba\(.*,\s*0\)$/.test(body);
  return transparent ? getComputedStyle(document.documentElement).backgroundColor : body;
}

function switchNamed(label: string): HTMLButtonElement | null {
  return element<HTMLButtonElement>(`.qv-drawer [role='switch'][aria-label='${label}']`);
}

async function themes(): Promise<Themes> {
  return rpc<Themes>("smokeWindowThemes");
}

async function paintedAs(run: Run, theme: "day" | "night", label: string): Promise<void> {
  await run.eventually(`${label}：页面主题`, () => painted() === theme && document.documentElement.classList.contains("dark") === (theme === "night"));
  const light = luminance(background());
  run.expect(`${label}：背景${theme === "night" ? "为深色" : "为浅色"}`, theme === "night" ? light < 0.3 : light > 0.5, background());
  await run.eventually(`${label}：主窗口原生标题栏`, async () => (await themes()).main === theme);
  await run.eventually(`${label}：设置已保存`, async () => (await state()).theme === theme);
  run.expect(`${label}：下次首帧的主题已保存`, localStorage.getItem(themeKey) === theme, localStorage.getItem(themeKey));
}

async function body(run: Run): Promise<void> {
  await skipOnboarding();
  if ((await state()).theme !== "day") await rpc("setTheme", "day");

  run.progress("drawer");
  await waitFor("the Trace page", () => element("[data-page='signal'] .qv-trace-appearance"));
  click(element("[data-page='signal']:not([hidden]) .qv-trace-appearance") ?? (await navigateToTrace()), "the appearance button");
  await run.eventually("外观面板打开", () => element(".qv-drawer-layer[data-open='true']") && switchNamed("夜间模式"));

  run.progress("night");
  click(switchNamed("夜间模式"), "the night switch");
  await paintedAs(run, "night", "夜间");
  run.expect("夜间开关显示为开", switchNamed("夜间模式")?.getAttribute("aria-checked") === "true");

  run.progress("dashboard");
  await rpc("openDashboard");
  const dashboard = await waitFor("the dashboard window", async () => {
    const found = await rpc<{ visible: boolean } | null>("smokeDashboardWindow", "status");
    return found?.visible ? found : null;
  }, 30000);
  run.evidence.dashboard = dashboard;
  await run.eventually("夜间：仪表盘原生标题栏", async () => (await themes()).dashboard === "night");

  run.progress("day");
  click(switchNamed("夜间模式"), "the night switch");
  await paintedAs(run, "day", "白天");
  await run.eventually("白天：仪表盘原生标题栏", async () => (await themes()).dashboard === "day");
  run.evidence.windowThemes = await themes();
  await rpc("smokeCloseViewer");
  await waitFor("the dashboard to close", async () => (await rpc("smokeDashboardWindow", "status")) === null);

  run.progress("system");
  const systemDark = matchMedia("(prefers-color-scheme: dark)").matches;
  const expected = systemDark ? "night" : "day";
  click(switchNamed("跟随系统"), "the system switch");
  await run.eventually("跟随系统：偏好已记录", () => document.documentElement.getAttribute("data-theme-preference") === "system");
  run.expect("跟随系统：按系统偏好着色", painted() === expected, { painted: painted(), systemDark });
  await run.eventually("跟随系统：设置已保存", async () => (await state()).theme === "system");
  await run.eventually("跟随系统：主窗口原生标题栏", async () => (await themes()).main === expected);
  run.expect("跟随系统：开关显示为开", switchNamed("跟随系统")?.getAttribute("aria-checked") === "true");
  click(switchNamed("跟随系统"), "the system switch");
  await run.eventually("关闭跟随系统后保留当前主题", async () => (await state()).theme === expected && painted() === expected);
  run.evidence.systemDark = systemDark;
  click(element(".qv-drawer [aria-label='关闭外观设置']"), "the drawer's close button");
  await run.eventually("外观面板关闭", () => element(".qv-drawer-layer[data-open='false']"));
  run.progress("done");
}

async function navigateToTrace(): Promise<HTMLElement | null> {
  window.dispatchEvent(new CustomEvent("qelvask:navigate", { detail: "signal" }));
  await sleep(300);
  return element<HTMLElement>("[data-page='signal']:not([hidden]) .qv-trace-appearance");
}

runSuite("theme", 240000, body, async () => {
  await rpc("smokeCloseViewer").catch(() => null);
  await rpc("setTheme", "day").catch(() => null);
});
