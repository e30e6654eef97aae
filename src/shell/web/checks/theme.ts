// Theme: the page's background painting in day and night, the day and night
// controls of the appearance drawer, the native title bars of the main window and
// the dashboard, and following the system preference.
import { click as clickShown, currentPage, navigate } from "./lib/page";
import { click, element, luminance, rpc, runSuite, skipOnboarding, state, waitFor, type Run } from "./lib/window-checks";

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

// The drawer's day-and-night section holds two switches: night mode, then following the system.
function switchNamed(which: "night" | "system"): HTMLButtonElement | null {
  const switches = document.querySelectorAll<HTMLButtonElement>(".qv-drawer [role='switch']");
  return switches.length === 2 ? switches[which === "night" ? 0 : 1] : null;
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
  if (currentPage() !== "signal") await navigate("signal");
  await clickShown(".qv-page[data-page='signal'] .qv-trace-appearance");
  await run.eventually("外观面板打开", () => element(".qv-drawer-layer[data-open='true']") && switchNamed("night"));

  run.progress("night");
  click(switchNamed("night"), "the night switch");
  await paintedAs(run, "night", "夜间");
  run.expect("夜间开关显示为开", switchNamed("night")?.getAttribute("aria-checked") === "true");

  run.progress("dashboard");
  await rpc("openDashboard");
  const dashboard = await waitFor("the dashboard window", async () => {
    const found = await rpc<{ visible: boolean } | null>("smokeDashboardWindow", "status");
    return found?.visible ? found : null;
  }, 30000);
  run.evidence.dashboard = dashboard;
  await run.eventually("夜间：仪表盘原生标题栏", async () => (await themes()).dashboard === "night");

  run.progress("day");
  click(switchNamed("night"), "the night switch");
  await paintedAs(run, "day", "白天");
  await run.eventually("白天：仪表盘原生标题栏", async () => (await themes()).dashboard === "day");
  run.evidence.windowThemes = await themes();
  await rpc("smokeCloseViewer");
  await waitFor("the dashboard to close", async () => (await rpc("smokeDashboardWindow", "status")) === null);

  run.progress("system");
  const systemDark = matchMedia("(prefers-color-scheme: dark)").matches;
  const expected = systemDark ? "night" : "day";
  click(switchNamed("system"), "the system switch");
  await run.eventually("跟随系统：偏好已记录", () => document.documentElement.getAttribute("data-theme-preference") === "system");
  run.expect("跟随系统：按系统偏好着色", painted() === expected, { painted: painted(), systemDark });
  await run.eventually("跟随系统：设置已保存", async () => (await state()).theme === "system");
  await run.eventually("跟随系统：主窗口原生标题栏", async () => (await themes()).main === expected);
  run.expect("跟随系统：开关显示为开", switchNamed("system")?.getAttribute("aria-checked") === "true");
  click(switchNamed("system"), "the system switch");
  await run.eventually("关闭跟随系统后保留当前主题", async () => (await state()).theme === expected && painted() === expected);
  run.evidence.systemDark = systemDark;
  click(element(".qv-drawer-head .qv-icon-button"), "the drawer's close button");
  await run.eventually("外观面板关闭", () => element(".qv-drawer-layer[data-open='false']"));
  run.progress("done");
}

runSuite("theme", 240000, body, async () => {
  await rpc("smokeCloseViewer").catch(() => null);
  await rpc("setTheme", "day").catch(() => null);
});
