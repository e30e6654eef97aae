// Self-checks of the verification mode. The program puts this script before the
// closing body tag, followed by a call of run() with the check its switches
// choose; it runs before the page's own module, so every check waits for what
// the page shows. Reports go to the server, which keeps the last one.

type Report = Record<string, unknown>;

interface Check {
  name: string;
  passed: boolean;
  detail?: string;
}

const WAIT_MS = 20000;

function send(report: Report): Promise<unknown> {
  return fetch("/__native-viewer-smoke", {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify(report),
  }).catch(() => undefined);
}

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function until<T>(probe: () => T | undefined | null | false, ms = WAIT_MS): Promise<T> {
  const end = Date.now() + ms;
  for (;;) {
    const value = probe();
    if (value) return value;
    if (Date.now() > end) throw new Error("timed out waiting for the page");
    await sleep(50);
  }
}

function q<T extends HTMLElement = HTMLElement>(selector: string): T | null {
  return document.querySelector<T>(selector);
}

function visible(element: Element | null): boolean {
  if (!element) return false;
  const box = element.getBoundingClientRect();
  return box.width > 0 && box.height > 0;
}

function background(): string {
  return getComputedStyle(document.body).backgroundColor;
}

function expectedTheme(preference: string): string {
  if (preference === "system") return matchMedia("(prefers-color-scheme: dark)").matches ? "night" : "day";
  return preference === "night" ? "night" : "day";
}

async function general(): Promise<void> {
  const checks: Check[] = [];
  const environmentBlocks: string[] = [];
  const check = (name: string, passed: boolean, detail?: string) => checks.push({ name, passed, detail });
  try {
    await until(() => visible(q("[data-qv=headline]")));
    const family = getComputedStyle(document.documentElement).fontFamily;
    check("fonts", family.length > 0 && (document.fonts ? document.fonts.status !== "error" as string : true), family);
    const overflow = document.documentElement.scrollWidth - document.documentElement.clientWidth;
    check("layout", visible(q("[data-qv=headline]")) && overflow <= 1, `overflow ${overflow}px`);
    try {
      await until(() => document.documentElement.dataset.live === "open", 10000);
      check("liveConnection", true);
    } catch {
      check("liveConnection", false, document.documentElement.dataset.live ?? "none");
    }
    const lang = document.documentElement.lang;
    check("language", lang !== "" && document.title === "Trace 模型请求追踪", lang);
    const figures = ["sessions", "requests", "cache", "cost"].map((name) => q(`[data-qv=figure-${name}] strong`)?.textContent ?? "");
    check("usageDisplay", figures.every((text) => text !== ""), figures.join(" | "));
    const state = (await (await fetch("api/state", { cache: "no-store" })).json()) as { sessions?: { id?: string }[] };
    const first = state.sessions?.[0]?.id;
    if (!first) {
      environmentBlocks.push("no recorded session to render");
    } else {
      const page = (await (await fetch(`api/session/${first}?limit=1&summary=1`, { cache: "no-store" })).json()) as {
        traces?: unknown[];
      };
      check("recordRendering", Array.isArray(page.traces) && page.traces.length === 1, first);
    }
    await send({ passed: checks.every((c) => c.passed), checks, environmentBlocks, userAgent: navigator.userAgent });
  } catch (error) {
    await send({ passed: false, checks, error: String(error instanceof Error ? error.message : error) });
  }
}

async function windowLifecycle(): Promise<void> {
  const openedAt = new Date().toISOString();
  try {
    await until(() => visible(q("[data-qv=headline]")) || visible(q("[data-qv=session-view]")));
    await send({ passed: true, openedAt, title: document.title, width: innerWidth, height: innerHeight, nativeWebView: true });
  } catch (error) {
    await send({ passed: false, openedAt, error: String(error) });
  }
}

async function theme(): Promise<void> {
  try {
    const answer = (await (await fetch("api/theme", { cache: "no-store" })).json()) as { theme?: string };
    const preference = answer.theme ?? "day";
    const resolved = expectedTheme(preference);
    const storage = await until(() => {
      const html = document.documentElement;
      const text = q("[data-qv=storage]")?.textContent ?? "";
      return html.dataset.themePreference === preference && html.dataset.theme === resolved && /\d/.test(text) ? text : "";
    });
    await send({
      passed: true,
      themes: { preference, page: document.documentElement.dataset.themePreference },
      resolved: { theme: resolved, background: background() },
      nativeWebView: true,
      capacity: storage,
    });
  } catch (error) {
    await send({ passed: false, error: String(error) });
  }
}

async function performanceRun(): Promise<void> {
  const checks: Check[] = [];
  const errors: string[] = [];
  let details = 0;
  let comparisons = 0;
  const progress = (phase: string) => send({ passed: false, complete: false, phase, checks });
  const click = (selector: string) => {
    const target = q(selector);
    if (!target) throw new Error(`missing ${selector}`);
    target.click();
  };
  try {
    await progress("start");
    await until(() => visible(q("[data-qv=headline]")));
    const open = await until(() => q<HTMLElement>("[data-qv=open-session]"));
    open.click();
    await progress("session");
    const rows = await until(() => {
      const items = document.querySelectorAll("[data-qv=rail-item]");
      return items.length ? items.length : 0;
    });
    checks.push({ name: "session", passed: rows > 0, detail: `${rows} rows` });
    const ids = [...document.querySelectorAll<HTMLElement>("[data-qv=rail-item]")].map((item) => item.dataset.requestId ?? "");
    for (const id of ids.slice(-4)) {
      click(`[data-qv=rail-item][data-request-id="${CSS.escape(id)}"]`);
      click("[data-qv=mode-read]");
      await until(() => q("[data-qv=prompt]"));
      details += 1;
      click("[data-qv=mode-raw]");
      await until(() => q("[data-qv=raw]"));
      click("[data-qv=mode-compare]");
      await until(() => q("[data-qv=compare]"));
      comparisons += 1;
    }
    checks.push({ name: "details", passed: details === Math.min(4, ids.length), detail: String(details) });
    await progress("detail");
    click("[data-qv=back]");
    await until(() => visible(q("[data-qv=headline]")));
    checks.push({ name: "dashboard", passed: true });
  } catch (error) {
    errors.push(String(error instanceof Error ? error.message : error));
  }
  const memory = (performance as unknown as { memory?: { usedJSHeapSize?: number } }).memory;
  await send({
    passed: errors.length === 0 && checks.every((c) => c.passed),
    complete: true,
    checks,
    details,
    comparisons,
    errors,
    heapBytes: memory?.usedJSHeapSize ?? null,
    rows: document.querySelectorAll("[data-qv=sessions] tbody tr").length,
  });
}

const checksByName: Record<string, () => Promise<void>> = {
  general,
  "window-lifecycle": windowLifecycle,
  theme,
  performance: performanceRun,
};

export function run(name: string): void {
  const chosen = checksByName[name] ?? general;
  const begin = () => void chosen();
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", begin, { once: true });
  else begin();
}
