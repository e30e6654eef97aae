// The check recorder: runs a suite's checks in order, records the label of each
// one that passed, and ends the run with exactly one report, passed or failed.
import { messageOf, progress, report } from "./host";

export type Evidence = Record<string, unknown>;

export class Checks {
  readonly passed: string[] = [];
  // Evidence members merged into the report ("geometry", "timings", ...).
  readonly evidence: Evidence = {};
  stage: string | undefined;

  constructor(readonly suite: string) {}

  // Runs one check; its label is recorded when it returns, and a throw ends the suite.
  async check<T>(label: string, body: () => T | Promise<T>): Promise<T> {
    let value: T;
    try {
      value = await body();
    } catch (error) {
      throw new CheckFailure(label, messageOf(error));
    }
    this.passed.push(label);
    return value;
  }

  // A plain assertion as a check.
  expect(label: string, condition: unknown, detail = ""): void {
    if (!condition) throw new CheckFailure(label, detail || "not as expected");
    this.passed.push(label);
  }

  // Sends the checks passed so far; not awaited, so a slow write never holds a check up.
  progress(pending?: string | null): void {
    void progress(this.passed, pending).catch(() => undefined);
  }
}

export class CheckFailure extends Error {
  constructor(
    readonly label: string,
    detail: string,
  ) {
    super(`${label}: ${detail}`);
  }
}

export interface SuiteReport extends Evidence {
  passed: boolean;
  checks: string[];
  error?: string;
  suite: string;
  stage?: string;
  errors: string[];
}

export function buildReport(checks: Checks, failure: unknown): SuiteReport {
  const errors = (window as unknown as { __vornaErrors?: string[] }).__vornaErrors ?? [];
  const built: SuiteReport = {
    ...checks.evidence,
    passed: failure === undefined,
    checks: [...checks.passed],
    suite: checks.suite,
    errors: [...errors],
  };
  if (checks.stage !== undefined) built.stage = checks.stage;
  if (failure !== undefined) built.error = messageOf(failure);
  return built;
}

// Runs a suite and sends its one report. The native side answers a report with
// null; should sending fail, there is nothing further the page can do.
export async function runSuite(suite: string, body: (checks: Checks) => Promise<void>): Promise<SuiteReport> {
  const checks = new Checks(suite);
  // Shows which suite runs in the page, for whoever looks at it.
  document.documentElement.dataset.qelCheckSuite = suite;
  let failure: unknown = undefined;
  try {
    await body(checks);
  } catch (error) {
    failure = error ?? new Error("failed");
  }
  const built = buildReport(checks, failure);
  try {
    await report(built);
  } catch (error) {
    console.error(`report of ${suite} not saved: ${messageOf(error)}`);
  }
  return built;
}
