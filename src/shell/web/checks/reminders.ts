// Reminders while answers are under way (the runner's upstream streams slowly):
// the main window hidden and restored around an unfinished streamed request,
// the question before stopping a busy Trace with its safe default, the forced
// stop, and the exit question during a conversation.
import { rpc, waitFor } from "./lib";
import {
  buttonNamed,
  click,
  confirmation,
  key,
  pageReady,
  skipOnboarding,
  snapshot,
  runTimedSuite,
} from "./lib/page";

interface Answer {
  status: number;
  body: string;
  visibleDuringRequest: boolean;
}

// A request that the upstream keeps open for several seconds; its promise is
// watched so that a check knows whether it is still under way.
function heldRequest(): { done: Promise<Answer>; settled: () => boolean } {
  let settled = false;
  const done = rpc<Answer>("smokeRequest", [{ hold: true }]).finally(() => {
    settled = true;
  });
  done.catch(() => undefined);
  return { done, settled: () => settled };
}

// The dialog moves the focus to its safe button once it has rendered.
const focusOn = (text: string) =>
  waitFor(() => (document.activeElement?.textContent ?? "").trim() === text, { what: `the focus on "${text}"` });

const tracing = async () => (await snapshot()).tracingEnabled === true;

async function startTraceFromDial(): Promise<void> {
  await click("#captureBtn");
  await waitFor(async () => (await tracing()) && document.querySelector('.qv-trace[data-trace-state="live"]'), {
    tries: 1200,
    what: "Trace running",
  });
}

// The stop dial pressed while `request` is under way, answered by the busy question.
async function askToStopWhileBusy(request: { settled: () => boolean }): Promise<HTMLElement> {
  // The request reaches the gateway first: the upstream's first event comes at once.
  await new Promise((resolve) => setTimeout(resolve, 1500));
  if (request.settled()) throw new Error("the held request ended before the stop was asked");
  await click("#stopCaptureBtn");
  const dialog = await confirmation();
  if (!/个回复正在生成|等待工具调用继续|个工具调用仍在等待/.test(dialog.textContent ?? "")) {
    throw new Error(`the question does not name the busy answers: ${dialog.textContent}`);
  }
  return dialog;
}

void runTimedSuite("windows-active-reminders", 300000, async (checks) => {
  await checks.check("main page ready", () => pageReady());
  await skipOnboarding();
  await checks.check("Trace starts", () => startTraceFromDial());
  checks.progress("hidden window");

  // Hidden during an unfinished streamed request, shown again when it ends.
  const hidden = await checks.check("request while the window is hidden", () => rpc<Answer>("smokeRequest", [true]));
  checks.expect("window hidden during the request", hidden.visibleDuringRequest === false);
  checks.expect("streamed answer completed", hidden.status === 200 && hidden.body.includes("checked"), `${hidden.status}`);
  await checks.check("window shown again", () =>
    waitFor(async () => (await rpc<{ visible: boolean }>("smokeManagerWindow", ["status"])).visible === true, {
      what: "the main window visible",
    }),
  );
  checks.progress("busy stop");

  // A stop while an answer streams asks first; its default keeps Trace running.
  const first = heldRequest();
  const question = await checks.check("busy stop asks first", () => askToStopWhileBusy(first));
  await checks.check("safe choice has the focus", () => focusOn("继续等待"));
  checks.expect("question offers the forced stop", !!buttonNamed(question, "强制停止"));
  await checks.check("Escape keeps Trace running", async () => {
    key(document.activeElement ?? question, "Escape");
    await waitFor(() => !document.querySelector('[role="alertdialog"]'), { what: "the question to close" });
    if (!(await tracing())) throw new Error("Trace stopped");
  });
  const finished = await checks.check("answer completes after waiting", () => first.done);
  checks.expect("waited answer is whole", finished.status === 200 && finished.body.includes("response.completed"), `${finished.status}`);
  checks.progress("forced stop");

  // The forced stop ends Trace while an answer is still streaming.
  const second = heldRequest();
  const forced = await checks.check("busy stop asks again", () => askToStopWhileBusy(second));
  await checks.check("forced stop ends Trace", async () => {
    buttonNamed(forced, "强制停止")!.click();
    await waitFor(async () => !(await tracing()), { tries: 1200, what: "Trace stopped" });
    await waitFor(() => document.querySelector('.qv-trace[data-trace-state="idle"]'), { what: "the idle page" });
  });
  await checks.check("interrupted request returns", () =>
    waitFor(() => second.settled(), { tries: 1200, what: "the interrupted request to return" }),
  );
  checks.progress("exit during a conversation");

  // Exit during a conversation: asked, and keeping the program running keeps the conversation.
  await checks.check("Trace starts again", () => startTraceFromDial());
  const third = heldRequest();
  await new Promise((resolve) => setTimeout(resolve, 1500));
  await rpc("smokeRequestExit");
  const exit = await checks.check("exit asks during a conversation", () => confirmation());
  checks.expect("exit question names both choices", !!buttonNamed(exit, "继续运行") && !!buttonNamed(exit, "恢复直连并退出"));
  await checks.check("keep running has the focus", () => focusOn("继续运行"));
  await checks.check("keep running keeps the conversation", async () => {
    buttonNamed(exit, "继续运行")!.click();
    await waitFor(() => !document.querySelector('[role="alertdialog"]'), { what: "the question to close" });
    const answer = await third.done;
    if (answer.status !== 200 || !answer.body.includes("response.completed")) throw new Error(`answer ${answer.status}`);
    if (!(await tracing())) throw new Error("Trace stopped");
  });
  checks.progress(null);
});
