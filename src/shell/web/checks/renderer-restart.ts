// Renderer restart: the onboarding's progress and the interface preferences are
// kept across full restarts of the program, one stage per process (the runner
// starts the program once per stage with a persistent web-view store):
//   1. the onboarding opens; the welcome is passed, the rail collapsed, night chosen;
//   2. the first frame is night, the rail collapsed, the onboarding resumes at the
//      step it had reached; it is then skipped;
//   3. the onboarding stays closed and the preferences are still there.
import { click, element, rpc, runSuite, skipOnboarding, sleep, state, waitFor, type Run } from "./lib/window-checks";

const keys = { theme: "mje-wnnz.theme", sidebar: "mje-wnnz.sidebar", seen: "mje-wnnz.onboardingSeen", progress: "mje-wnnz.onboardingProgress.v1" };

// What the page looked like before any of its own scripts could change it.
const firstFrame = {
  theme: document.documentElement.getAttribute("data-theme"),
  sidebar: document.body?.getAttribute("data-sidebar") ?? null,
};

function setupStep(): string | null {
  return element("#onboarding-setup")?.getAttribute("data-step") ?? null;
}

function storedStep(): number | null {
  try {
    const progress = JSON.parse(localStorage.getItem(keys.progress) ?? "null") as { setupStep?: number } | null;
    return typeof progress?.setupStep === "number" ? progress.setupStep : null;
  } catch {
    return null;
  }
}

async function chooseNight(run: Run): Promise<void> {
  window.dispatchEvent(new CustomEvent("qelvask:navigate", { detail: "signal" }));
  click(await waitFor("the appearance button", () => element("[data-page='signal']:not([hidden]) .qv-trace-appearance")), "the appearance button");
  const night = await waitFor("the night switch", () => element<HTMLButtonElement>(".qv-drawer [role='switch'][aria-label='夜间模式']"));
  if (night.getAttribute("aria-checked") !== "true") night.click();
  await run.eventually("阶段 1：选择夜间主题", async () => localStorage.getItem(keys.theme) === "night" && (await state()).theme === "night");
  click(element(".qv-drawer [aria-label='关闭外观设置']"), "the drawer's close button");
}

async function stageOne(run: Run): Promise<void> {
  await run.eventually("阶段 1：新手引导打开", () => setupStep() === "0", 60000);
  run.expect("阶段 1：引导尚未完成", localStorage.getItem(keys.seen) === null);
  click(await waitFor("the welcome's start button", () => element(".qv-onboarding-start")), "the start button");
  const reached = await run.eventually("阶段 1：引导进入下一步", () => (setupStep() !== "0" && setupStep() !== null ? setupStep() : null), 30000);
  await run.eventually("阶段 1：引导进度已保存", () => String(storedStep()) === reached);
  run.evidence.onboardingStep = reached;

  const rail = await waitFor("the rail's toggle", () => element<HTMLButtonElement>("#railToggle"));
  if (element(".qv-rail[data-collapsed='true']") === null) rail.click();
  await run.eventually("阶段 1：收起侧栏", () => localStorage.getItem(keys.sidebar) === "collapsed");
  await chooseNight(run);
  // The onboarding is still open at the step it reached: the restart must bring it back there.
  run.expect("阶段 1：引导仍停在该步", setupStep() === reached, setupStep());
}

async function stageTwo(run: Run): Promise<void> {
  run.expect("阶段 2：载入时即为夜间主题", firstFrame.theme === "night", firstFrame);
  run.expect("阶段 2：主题偏好保留", localStorage.getItem(keys.theme) === "night");
  await run.eventually("阶段 2：侧栏保持收起", () => element(".qv-rail[data-collapsed='true']") && document.body.getAttribute("data-sidebar") === "collapsed", 30000);
  const stored = storedStep();
  run.expect("阶段 2：引导进度保留", stored !== null && stored > 0, localStorage.getItem(keys.progress));
  await run.eventually("阶段 2：引导从保存的步骤继续", () => setupStep() === String(stored), 60000);
  await skipOnboarding();
  run.expect("阶段 2：跳过后引导记为已看过", localStorage.getItem(keys.seen) === "true");
}

async function stageThree(run: Run): Promise<void> {
  run.expect("阶段 3：载入时即为夜间主题", firstFrame.theme === "night", firstFrame);
  await waitFor("the Trace page", () => element("#captureBtn"), 60000);
  await waitFor("the state", async () => (await state()).theme === "night");
  // Give the onboarding the time it takes to open on a busy machine before calling it absent.
  for (let look = 0; look < 20; look++) {
    if (element("#onboarding-setup") || element(".qv-tour")) throw new Error("阶段 3：新手引导再次打开");
    await sleep(150);
  }
  run.pass("阶段 3：新手引导不再打开");
  run.expect("阶段 3：已看过的记录保留", localStorage.getItem(keys.seen) === "true");
  run.expect("阶段 3：侧栏保持收起", localStorage.getItem(keys.sidebar) === "collapsed" && element(".qv-rail[data-collapsed='true']") !== null);
  run.expect("阶段 3：页面为夜间主题", document.documentElement.getAttribute("data-theme") === "night");
  await run.eventually("阶段 3：界面操作可用", async () => typeof (await rpc<Record<string, unknown>>("getState")).readiness !== "undefined");
}

async function body(run: Run): Promise<void> {
  const stage = (window as unknown as { __nativeRendererRestartStage?: number }).__nativeRendererRestartStage;
  run.stage = String(stage ?? "none");
  if (stage === 1) await stageOne(run);
  else if (stage === 2) await stageTwo(run);
  else if (stage === 3) await stageThree(run);
  else throw new Error(`no restart stage 1 to 3 was given (${String(stage)})`);
}

runSuite("renderer-restart", 240000, body);
