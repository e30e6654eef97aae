// Window lifecycle: the cold start, a second launch bringing the hidden window
// back, what the page sees of the window through maximize, minimize and restore,
// removing a client, the dashboard's size, and restoring and closing the
// dashboard while Trace runs.
//
// The second launch comes from outside: the suite hides the main window and
// reports the pending stage "second-launch"; the runner then starts the program
// a second time on the same folder.
import { element, rpc, runSuite, skipOnboarding, sleep, startTrace, state, stopTrace, type Run } from "./lib/window-checks";

interface Dashboard {
  width: number;
  height: number;
  scale: number;
  visible: boolean;
  minimized: boolean;
  fullscreen: boolean;
}

interface WindowState {
  maximized: boolean;
  fullscreen: boolean;
}

const manager = (action: string) => rpc<{ visible: boolean }>("smokeManagerWindow", action);
const dashboard = (action: string) => rpc<Dashboard | null>("smokeDashboardWindow", action);
const windowState = () => rpc<WindowState>("getWindowState");

async function coldStart(run: Run): Promise<void> {
  run.expect("冷启动：主窗口可见", (await manager("status")).visible === true);
  run.expect("冷启动：页面可见", document.visibilityState === "visible", document.visibilityState);
  const timing = performance.getEntriesByType("navigation")[0] as PerformanceNavigationTiming | undefined;
  run.evidence.timings = {
    domContentLoadedMs: Math.round(timing?.domContentLoadedEventEnd ?? 0),
    loadMs: Math.round(timing?.loadEventEnd ?? 0),
    scriptStartMs: Math.round(performance.now()),
  };
  run.expect("冷启动：Trace 页就绪", element("#captureBtn") !== null);
}

async function secondLaunch(run: Run): Promise<void> {
  await manager("close");
  await run.eventually("关闭主窗口后窗口隐藏", async () => (await manager("status")).visible === false);
  run.expect("隐藏后程序仍在运行", typeof (await state()) === "object");
  run.progress("second-launch");
  await run.eventually("第二次启动唤回主窗口", async () => (await manager("status")).visible === true, 120000);
  await run.eventually("唤回后页面可见", () => document.visibilityState === "visible");
}

async function visibility(run: Run): Promise<void> {
  run.progress("maximize");
  if ((await windowState()).maximized) await rpc("toggleMaximize");
  await rpc("toggleMaximize");
  await run.eventually("最大化", async () => (await windowState()).maximized === true);
  run.expect("最大化后窗口可见", (await manager("status")).visible && document.visibilityState === "visible");
  const size = { width: innerWidth, height: innerHeight };
  run.expect("最大化后页面占满屏幕宽度", size.width >= screen.availWidth * 0.8, { size, screen: screen.availWidth });

  run.progress("minimize");
  await rpc("minimizeWindow");
  await run.eventually("最小化后页面不可见", () => document.visibilityState === "hidden" || document.hidden, 20000);
  await manager("show");
  await run.eventually("还原后页面可见", () => document.visibilityState === "visible");
  run.expect("还原后窗口可见", (await manager("status")).visible === true);
  await run.eventually("还原后保持最大化", async () => (await windowState()).maximized === true);
  await rpc("toggleMaximize");
  await run.eventually("取消最大化", async () => (await windowState()).maximized === false);
  run.evidence.geometry = { maximized: size, restored: { width: innerWidth, height: innerHeight } };
}

async function clientRemoval(run: Run): Promise<void> {
  run.progress("client-removal");
  const before = await rpc<unknown[]>("getModelClients");
  const added = await rpc<unknown[]>("addModelClient", "opencode");
  run.expect("添加客户端到模型页", Array.isArray(added) && added.map(String).includes("opencode"), added);
  const removed = await rpc<unknown[]>("removeModelClient", "opencode");
  run.expect("移除客户端", Array.isArray(removed) && !removed.map(String).includes("opencode"), removed);
  run.expect("移除后客户端列表恢复原样", JSON.stringify(removed) === JSON.stringify(before), { before, removed });
  run.expect("移除客户端后主窗口仍可见", (await manager("status")).visible === true);
}

async function dashboardWhileTracing(run: Run): Promise<void> {
  run.progress("dashboard");
  await startTrace(run, "开启 Trace");
  await rpc("openDashboard");
  const opened = await run.eventually("仪表盘窗口打开", async () => {
    const found = await dashboard("status");
    return found?.visible ? found : null;
  }, 30000);
  run.evidence.dashboard = opened;
  run.expect("仪表盘尺寸合理", opened.width >= 640 && opened.height >= 400 && opened.width <= screen.width + 1 && opened.height <= screen.height + 1, opened);

  await dashboard("minimize");
  await run.eventually("仪表盘最小化", async () => (await dashboard("status"))?.minimized === true);
  await rpc("openDashboard");
  await run.eventually("再次打开仪表盘会还原窗口", async () => {
    const found = await dashboard("status");
    return found && found.visible && !found.minimized;
  });
  const restored = await dashboard("status");
  run.expect("还原后仪表盘尺寸不变", restored !== null && Math.abs(restored.width - opened.width) < 2 && Math.abs(restored.height - opened.height) < 2, { opened, restored });

  run.progress("dashboard-close");
  const closing = await dashboard("close");
  run.expect("关闭请求立即返回", closing === null);
  await run.eventually("仪表盘关闭", async () => (await dashboard("status")) === null);
  await sleep(500);
  run.expect("关闭仪表盘后 Trace 仍在运行", (await state()).tracingEnabled === true);
  run.expect("关闭仪表盘后主窗口可见", (await manager("status")).visible === true);
  await stopTrace();
  run.pass("关闭 Trace");
}

async function body(run: Run): Promise<void> {
  await skipOnboarding();
  await stopTrace();
  run.progress("cold-start");
  await coldStart(run);
  await secondLaunch(run);
  await visibility(run);
  await clientRemoval(run);
  await dashboardWhileTracing(run);
  run.progress("done");
}

runSuite("window-lifecycle", 420000, body, async () => {
  await rpc("smokeCloseViewer").catch(() => null);
  await manager("show").catch(() => null);
  await stopTrace();
});
