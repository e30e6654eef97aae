// The tray menu window: its two items and where they can be hit, focus and keys,
// hiding when it loses the focus (ten times in a row), theme and language,
// starting and stopping Trace from it, the exit confirmation while Trace runs,
// and the refusal of the main window's command from its page.
import { byText, rpc, runSuite, skipOnboarding, sleep, state, stopTrace, waitFor, type Run } from "./lib/window-checks";

interface TrayWindow {
  visible: boolean;
  focused: boolean;
  nativeFocus: { foreground: number; window: number; activations: number; armed: boolean };
  width: number;
  height: number;
  scale: number;
}

interface TrayItem {
  label: string;
  disabled: boolean;
  hit: boolean;
  rect: { width: number; height: number };
}

interface Inspection {
  items: TrayItem[];
  theme: string;
  language: string;
  background: string;
  font: string;
  menuFocused: boolean;
  focused: string;
  stateKeys: string[];
  managerMounted: boolean;
  viewport: { width: number; height: number };
}

const tray = (action: string) => rpc<TrayWindow | null>("smokeTrayWindow", action);

async function open(): Promise<TrayWindow> {
  await tray("open");
  // Shown, and armed to hide on the next loss of the focus.
  return waitFor("the tray menu to show", async () => {
    const window = await tray("status");
    return window && window.visible && window.nativeFocus.armed ? window : null;
  }, 20000);
}

async function hidden(what: string): Promise<void> {
  await waitFor(what, async () => (await tray("status"))?.visible === false, 20000);
}

// Starts the inspection in the tray page and reads the report it leaves.
async function inspect(): Promise<Inspection> {
  await tray("inspect");
  return waitFor("the tray page's inspection", async () => {
    const report = await rpc<Inspection | null>("smokeTrayReport");
    return report && Array.isArray(report.items) ? report : null;
  }, 20000);
}

async function menuItems(run: Run, labels: [string, string], label: string): Promise<Inspection> {
  const report = await inspect();
  const shown = report.items.map((item) => item.label);
  run.expect(label, shown.length === 2 && shown[0] === labels[0] && shown[1] === labels[1], shown);
  return report;
}

async function body(run: Run): Promise<void> {
  await skipOnboarding();
  await stopTrace();
  const start = await state();
  if (start.theme !== "day") await rpc("setTheme", "day");
  if (start.language !== "zh-CN") await rpc("setLanguage", "zh-CN");

  run.progress("open");
  const opened = await open();
  run.expect("托盘菜单窗口打开", opened.width > 0 && opened.height > 0, opened);
  await run.eventually("托盘菜单获得焦点", async () => {
    const window = await tray("status");
    return window && (window.focused || window.nativeFocus.foreground === window.nativeFocus.window);
  });

  const first = await menuItems(run, ["开启 Trace", "退出"], "托盘菜单只有开启 Trace 和退出两项");
  run.evidence.trayInspection = first;
  run.expect("两项都可用并能被点中", first.items.every((item) => !item.disabled && item.hit), first.items);
  run.expect("托盘菜单状态只有四个字段", first.stateKeys.join(",") === "busy,enabled,language,theme", first.stateKeys);
  run.expect("托盘页面不含主窗口的 Trace 页", first.managerMounted === false);
  run.expect("菜单在托盘窗口内", first.items.every((item) => item.rect.width <= first.viewport.width + 1));
  run.expect("托盘菜单使用应用字体", /Urbanist/i.test(first.font), first.font);

  // Keys: from nothing ArrowDown takes the first item, then the second, then wraps.
  run.progress("keys");
  const focusedAfterDown = async (expected: string) => {
    await tray("down");
    return waitFor(`focus on ${expected}`, async () => {
      const report = await inspect();
      return report.focused === expected ? report : null;
    });
  };
  await focusedAfterDown("开启 Trace");
  await focusedAfterDown("退出");
  await focusedAfterDown("开启 Trace");
  run.pass("方向键在两项间循环移动焦点");
  await tray("escape");
  await hidden("Escape to hide the tray menu");
  run.pass("Escape 隐藏托盘菜单");

  // Losing the focus hides it, every time.
  run.progress("blur");
  for (let cycle = 1; cycle <= 10; cycle++) {
    await open();
    await tray("blur");
    await hidden(`the tray menu to hide after losing the focus (cycle ${cycle})`);
  }
  run.pass("失去焦点后托盘菜单隐藏（连续 10 次）");

  // Theme and language follow the program's settings.
  run.progress("theme-language");
  await rpc("setTheme", "night");
  await rpc("setLanguage", "en");
  await open();
  const night = await waitFor("the tray page in night and English", async () => {
    const report = await inspect();
    return report.theme === "night" && report.language === "en" ? report : null;
  });
  run.expect("托盘菜单跟随夜间主题和英文", night.items[0]?.label !== "开启 Trace" && night.items.length === 2, night.items);
  run.evidence.trayNight = { theme: night.theme, language: night.language, background: night.background, labels: night.items.map((i) => i.label) };
  run.expect("夜间菜单背景与白天不同", night.background !== first.background, [night.background, first.background]);
  await tray("hide");
  await hidden("the tray menu to hide");
  await rpc("setTheme", "day");
  await rpc("setLanguage", "zh-CN");
  await open();
  await waitFor("the tray page back in day and Chinese", async () => {
    const report = await inspect();
    return report.theme === "day" && report.language === "zh-CN" && report.items[0]?.label === "开启 Trace";
  });
  run.pass("托盘菜单恢复白天主题和中文");

  // A stale stop while Trace is off changes nothing.
  await tray("stale-stop");
  await hidden("the stale stop to hide the tray menu");
  await sleep(500);
  run.expect("过期的停止请求不改变 Trace", (await state()).tracingEnabled !== true);

  // Start Trace from the tray: the main page performs it.
  run.progress("trace-start");
  await open();
  await tray("click-trace");
  await run.eventually("从托盘开启 Trace", async () => (await state()).tracingEnabled === true, 60000);
  await open();
  await waitFor("the tray item to offer the stop", async () => (await inspect()).items[0]?.label === "关闭 Trace");
  run.pass("托盘菜单显示关闭 Trace");

  // Exit while Trace runs asks first; keeping it running keeps Trace on.
  run.progress("exit-confirmation");
  await tray("click-exit");
  const dialog = await run.eventually("Trace 运行时退出先请求确认", () => {
    const found = document.querySelector<HTMLElement>("[role='alertdialog']");
    return found && found.textContent?.includes("退出 Qel Vask") ? found : null;
  });
  const keep = byText("[role='alertdialog'] button", "继续运行");
  if (!keep) throw new Error("the exit confirmation has no 继续运行 button");
  keep.click();
  await waitFor("the exit confirmation to close", () => !document.querySelector("[role='alertdialog']"));
  void dialog;
  await sleep(500);
  run.expect("选择继续运行后 Trace 仍在运行", (await state()).tracingEnabled === true);

  // Stop Trace from the tray.
  run.progress("trace-stop");
  await open();
  await tray("click-trace");
  await run.eventually("从托盘关闭 Trace", async () => (await state()).tracingEnabled === false, 60000);

  // The tray page may not call the main window's command.
  run.progress("deny");
  await open();
  await tray("deny");
  const denied = await waitFor("the deny report", async () => {
    const report = await rpc<{ denied?: boolean } | null>("smokeTrayReport");
    return report && typeof report.denied === "boolean" ? report : null;
  });
  run.expect("托盘页面调用 vorna_rpc 被拒绝", denied.denied === true, denied);
  await tray("hide");
  await hidden("the tray menu to hide at the end");
  run.progress("done");
}

runSuite("windows-tray-menu", 420000, body, async () => {
  await tray("hide").catch(() => null);
  await rpc("setTheme", "day").catch(() => null);
  await rpc("setLanguage", "zh-CN").catch(() => null);
  await stopTrace();
});
