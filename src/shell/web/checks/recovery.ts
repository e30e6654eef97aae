// The start-up recovery window's check: the failure text is shown in the program's
// own page and typography, literally and without running, the close button is in
// view, the header's context menu is cancelled, and nothing of the main instance
// answers here. It reports once, passed or failed, through the recovery command.

interface RecoveryHost {
  invoke(command: string, args?: unknown): Promise<unknown>;
}

type Report = { passed: boolean; checks: string[]; error?: string; suite: string; errors: unknown[] };

const suite = "recovery";
const checks: string[] = [];
const page = window as unknown as {
  __QEL_HOST__?: RecoveryHost;
  __vornaErrors?: unknown[];
  qelVask?: unknown;
  recoveryInjected?: unknown;
};

const sleep = (ms: number) => new Promise<void>((done) => setTimeout(done, ms));

function check(label: string, holds: boolean, detail: string) {
  if (!holds) throw new Error(`${label}: ${detail}`);
  checks.push(label);
}

async function messageParagraph(): Promise<HTMLElement | null> {
  for (let attempt = 0; attempt < 100; attempt += 1) {
    const found = document.getElementById("recovery-message");
    if (found && (found.textContent ?? "") !== "") return found;
    await sleep(50);
  }
  return null;
}

async function inspect(host: RecoveryHost) {
  const message = await messageParagraph();
  if (!message) throw new Error("recovery-message: the paragraph never appeared");
  const dialog = message.closest('[role="alertdialog"]');

  const family = getComputedStyle(document.body).fontFamily;
  check("page-typography", dialog !== null && family.includes("Urbanist"), `font family ${family}`);

  const text = message.textContent ?? "";
  check("message-literal",
    text.includes("<script>") && message.querySelector("script") === null && page.recoveryInjected === undefined,
    `shown ${JSON.stringify(text)}, injected ${String(page.recoveryInjected)}`);

  const button = dialog?.querySelector("footer button") ?? null;
  const box = button?.getBoundingClientRect();
  check("close-button-inside",
    box !== undefined && box.width > 0 && box.height > 0 && box.left >= 0 && box.top >= 0 &&
      box.right <= window.innerWidth && box.bottom <= window.innerHeight,
    box ? `button at ${box.left},${box.top} to ${box.right},${box.bottom} in ${window.innerWidth}x${window.innerHeight}` : "no button");

  const header = dialog?.querySelector("header") ?? null;
  const menu = new MouseEvent("contextmenu", { bubbles: true, cancelable: true, button: 2 });
  header?.dispatchEvent(menu);
  check("header-context-menu-cancelled", header !== null && menu.defaultPrevented, header ? "not cancelled" : "no header");

  let answer = "answered";
  try {
    await host.invoke("vorna_rpc", { method: "getState", args: [] });
  } catch (error) {
    answer = `refused: ${error instanceof Error ? error.message : String(error)}`;
  }
  const mainPage = document.documentElement.getAttribute("data-surface") !== "recovery" ||
    document.querySelector(".qv-titlebar") !== null;
  check("main-instance-absent", answer.startsWith("refused") && page.qelVask === undefined && !mainPage,
    `vorna_rpc ${answer}, bridge ${page.qelVask === undefined ? "absent" : "present"}, main page ${mainPage}`);
}

async function main() {
  const host = page.__QEL_HOST__;
  if (!host) return;
  const report: Report = { passed: false, checks, suite, errors: [] };
  try {
    await inspect(host);
    report.passed = true;
  } catch (error) {
    report.error = error instanceof Error ? error.message : String(error);
  }
  report.errors = page.__vornaErrors ?? [];
  await host.invoke("recovery_action", { action: "report", report });
}

void main();
export {};
