// The start-up recovery window's check: the failure text is shown in the program's
// own page and typography, literally and without running, the close button is in
// view, the header's context menu is cancelled, and nothing of the main instance
// answers here. It reports once, passed or failed, through the recovery command.
import { buildReport, Checks, host, messageOf, waitForElement } from "./lib";

const page = window as unknown as { qelVask?: unknown; recoveryInjected?: unknown };

async function inspect(checks: Checks) {
  const message = await waitForElement<HTMLElement>("#recovery-message", {
    tries: 100,
    every: 50,
    test: (element) => (element.textContent ?? "") !== "",
  });
  const dialog = message.closest('[role="alertdialog"]');

  const family = getComputedStyle(document.body).fontFamily;
  checks.expect("page-typography", dialog !== null && family.includes("Urbanist"), `font family ${family}`);

  const text = message.textContent ?? "";
  checks.expect(
    "message-literal",
    text.includes("<script>") && message.querySelector("script") === null && page.recoveryInjected === undefined,
    `shown ${JSON.stringify(text)}, injected ${String(page.recoveryInjected)}`,
  );

  const box = dialog?.querySelector("footer button")?.getBoundingClientRect();
  checks.expect(
    "close-button-inside",
    box !== undefined && box.width > 0 && box.height > 0 && box.left >= 0 && box.top >= 0 &&
      box.right <= window.innerWidth && box.bottom <= window.innerHeight,
    box
      ? `button at ${box.left},${box.top} to ${box.right},${box.bottom} in ${window.innerWidth}x${window.innerHeight}`
      : "no close button",
  );

  const header = dialog?.querySelector("header") ?? null;
  const menu = new MouseEvent("contextmenu", { bubbles: true, cancelable: true, button: 2 });
  header?.dispatchEvent(menu);
  checks.expect("header-context-menu-cancelled", header !== null && menu.defaultPrevented,
    header ? "the context menu was not cancelled" : "no header");

  let answer = "answered";
  try {
    await host().invoke("vorna_rpc", { method: "getState", args: [] });
  } catch (error) {
    answer = `refused: ${messageOf(error)}`;
  }
  const mainPage =
    document.documentElement.getAttribute("data-surface") !== "recovery" || document.querySelector(".qv-titlebar") !== null;
  checks.expect(
    "main-instance-absent",
    answer.startsWith("refused") && page.qelVask === undefined && !mainPage,
    `vorna_rpc ${answer}, bridge ${page.qelVask === undefined ? "absent" : "present"}, main page ${mainPage}`,
  );
}

async function run() {
  const checks = new Checks("recovery");
  let failure: unknown = undefined;
  try {
    await inspect(checks);
  } catch (error) {
    failure = error ?? new Error("failed");
  }
  try {
    await host().invoke("recovery_action", { action: "report", report: buildReport(checks, failure) });
  } catch (error) {
    console.error(`report of recovery not saved: ${messageOf(error)}`);
  }
}

void run();
