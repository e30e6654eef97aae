// What the window suites add to the shared recorder: waits measured in time,
// checks that must come to hold, a cleanup step, and a time limit after which
// the one report still goes out. The scripts run inside the real main page, so
// they only use its public elements and the program's operations.
import { host, messageOf, rpc as call } from "./host";
import { pageReady, skipOnboarding as skipSetup } from "./page";
import { buildReport, Checks } from "./recorder";
import { sleep } from "./wait";

// The variadic form of `rpc` these suites use.
export function rpc<T = unknown>(method: string, ...args: unknown[]): Promise<T> {
  return call<T>(method, args);
}

export { sleep };

export function text(failure: unknown): string {
  return messageOf(failure);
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

export class Run extends Checks {
  pass(label: string): void {
    this.passed.push(label);
  }

  get checks(): string[] {
    return this.passed;
  }

  // A check that must hold now; the detail says what was seen instead.
  override expect(label: string, holds: unknown, detail?: unknown): void {
    if (!holds) throw new Error(`${label}${detail === undefined ? "" : `: ${text(detail)}`}`);
    this.pass(label);
  }

  // A check that must come to hold within the wait.
  async eventually<T>(label: string, probe: () => T | Promise<T>, timeoutMs = 20000): Promise<NonNullable<T>> {
    const value = await waitFor(label, probe, timeoutMs);
    this.pass(label);
    return value;
  }

  // Fire-and-forget, and it names the stage the report will carry.
  override progress(pending?: string | null): void {
    this.stage = pending ?? this.stage;
    super.progress(pending);
  }
}

// The first-start onboarding covers the page in a fresh folder; the suites here
// are about the window, so they skip it as a user would, once the page shows its state.
export async function skipOnboarding(): Promise<void> {
  await pageReady();
  await skipSetup();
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
    try {
      await host().invoke("vorna_smoke_report", { report: buildReport(run, failure === undefined ? undefined : new Error(failure)) });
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
