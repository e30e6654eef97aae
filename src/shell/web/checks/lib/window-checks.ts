// What the window suites share: the native host, polling waits, the list of
// passed checks, progress and the one report every run ends with. The scripts
// run inside the real main page, so they only use its public elements and the
// program's operations.

interface Host {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
}

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

function host(): Host {
  const found = (window as unknown as { __QEL_HOST__?: Host }).__QEL_HOST__;
  if (!found || typeof found.invoke !== "function") throw new Error("the native host is missing");
  return found;
}

export function rpc<T = unknown>(method: string, ...args: unknown[]): Promise<T> {
  return host().invoke("vorna_rpc", { method, args }) as Promise<T>;
}

export function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export function text(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === "string") return failure;
  try {
    return JSON.stringify(failure);
  } catch {
    return String(failure);
  }
}

// Polls until `probe` answers something truthy (a throwing probe counts as not yet).
// Waits are generous: the machine that runs them may be busy.
export async function waitFor<T>(what: string, probe: () => T | Promise<T>, timeoutMs = 20000, everyMs = 100): Promise<NonNullable<T>> {
  const until = Date.now() + timeoutMs;
  let last: unknown = undefined;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value as NonNullable<T>;
      last = value;
    } catch (failure) {
      last = failure;
    }
    if (Date.now() > until) throw new Error(`timed out waiting for ${what} (last: ${text(last)})`);
    await sleep(everyMs);
  }
}

export function element<E extends Element = HTMLElement>(selector: string): E | null {
  return document.querySelector<E>(selector);
}

export function visible(node: Element | null): boolean {
  if (!node) return false;
  const box = node.getBoundingClientRect();
  const style = getComputedStyle(node);
  return box.width > 0 && box.height > 0 && style.visibility !== "hidden" && style.display !== "none";
}

export function byText<E extends HTMLElement = HTMLButtonElement>(selector: string, label: string): E | null {
  for (const node of document.querySelectorAll<E>(selector)) {
    if ((node.textContent ?? "").trim() === label || node.getAttribute("aria-label") === label) return node;
  }
  return null;
}

export function click(node: Element | null, what: string): void {
  if (!node) throw new Error(`${what} is missing`);
  (node as HTMLElement).click();
}

// Relative luminance of a computed CSS colour, 0 (black) to 1 (white).
export function luminance(color: string): number {
  const parts = color.match(/[\d.]+/g)?.map(Number) ?? [];
  if (parts.length < 3) return NaN;
  const channel = (value: number) => {
    const c = value / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * channel(parts[0]) + 0.7152 * channel(parts[1]) + 0.0722 * channel(parts[2]);
}

export interface State {
  tracingEnabled?: boolean;
  theme?: string;
  language?: string;
  localBaseUrl?: string;
  [key: string]: unknown;
}

export function state(): Promise<State> {
  return rpc<State>("getState");
}

export class Run {
  readonly checks: string[] = [];
  readonly evidence: Record<string, unknown> = {};
  stage: string | undefined;

  constructor(readonly suite: string) {}

  pass(label: string): void {
    this.checks.push(label);
  }

  // A check that must hold now.
  expect(label: string, holds: boolean, detail?: unknown): void {
    if (!holds) throw new Error(`${label}${detail === undefined ? "" : `: ${text(detail)}`}`);
    this.pass(label);
  }

  // A check that must come to hold within the wait.
  async eventually<T>(label: string, probe: () => T | Promise<T>, timeoutMs = 20000): Promise<NonNullable<T>> {
    const value = await waitFor(label, probe, timeoutMs);
    this.pass(label);
    return value;
  }

  // Progress is fire-and-forget: a refused write must not stop the suite.
  progress(pending: string | null): void {
    this.stage = pending ?? this.stage;
    host()
      .invoke("vorna_smoke_progress", { checks: this.checks.slice(-300), pending })
      .catch(() => {});
  }
}

// The first-start onboarding covers the page in a fresh folder; the suites here
// are about the window, so they skip it as a user would.
export async function skipOnboarding(): Promise<void> {
  await waitFor("the main page", () => element("#captureBtn") ?? element(".qv-onboarding-skip"), 30000);
  for (let round = 0; round < 50; round++) {
    const skip = element<HTMLButtonElement>(".qv-onboarding-skip") ?? byText(".qv-tour-foot button", "跳过");
    if (!skip) {
      if (!element("[data-tour-active='true']") && !element(".qv-onboarding")) return;
    } else if (!skip.disabled) {
      skip.click();
    }
    await sleep(200);
  }
  throw new Error("the onboarding did not close");
}

// Runs a suite and sends exactly one report, passed or failed, before the time limit.
export function runSuite(suite: string, limitMs: number, body: (run: Run) => Promise<void>, cleanup?: (run: Run) => Promise<void>): void {
  const marker = "__qvWindowSuiteRunning";
  const scope = window as unknown as Record<string, unknown>;
  if (scope[marker]) return;
  scope[marker] = true;
  const run = new Run(suite);
  let failure: string | undefined;
  let reported = false;
  const report = async () => {
    if (reported) return;
    reported = true;
    const errors = (window as unknown as { __vornaErrors?: string[] }).__vornaErrors ?? [];
    const result: Record<string, unknown> = {
      ...run.evidence,
      passed: failure === undefined,
      checks: [...run.checks],
      suite,
      errors: [...errors],
    };
    if (run.stage !== undefined) result.stage = run.stage;
    if (failure !== undefined) result.error = failure;
    try {
      await host().invoke("vorna_smoke_report", { report: result });
    } catch (saved) {
      console.error("[checks] the report was not saved", saved);
    }
  };
  const limit = new Promise<void>((resolve) =>
    setTimeout(() => {
      failure ??= `the suite did not finish within ${Math.round(limitMs / 1000)} s (stage ${run.stage ?? "start"})`;
      resolve();
    }, limitMs),
  );
  const work = (async () => {
    try {
      await body(run);
    } catch (thrown) {
      failure = text(thrown);
    }
  })();
  void Promise.race([work, limit])
    .then(async () => {
      if (cleanup) {
        const tidy = cleanup(run).catch((thrown) => {
          if (failure === undefined) failure = `cleanup: ${text(thrown)}`;
        });
        await Promise.race([tidy, sleep(30000)]);
      }
    })
    .finally(() => void report());
}

// Trace must be off before the report: with the gateway running the program
// stays open after the report instead of ending.
export async function stopTrace(): Promise<void> {
  const now = await state().catch(() => null);
  if (!now?.tracingEnabled) return;
  try {
    await rpc("toggleTracing", false);
  } catch {
    await rpc("toggleTracing", false, true);
  }
  await waitFor("Trace to stop", async () => (await state()).tracingEnabled !== true, 30000);
}

export async function startTrace(run: Run, label: string): Promise<void> {
  await rpc("toggleTracing", true);
  await run.eventually(label, async () => (await state()).tracingEnabled === true, 30000);
}
