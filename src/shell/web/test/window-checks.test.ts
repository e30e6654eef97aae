// @vitest-environment jsdom
// The window suites must always leave exactly one report: when they pass, when a
// check throws, and when a step hangs past the suite's time limit (a late finish
// must not send a second report).
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { runSuite, type Run } from "../checks/lib/window-checks";

interface Sent {
  command: string;
  args: Record<string, unknown>;
}

let sent: Sent[] = [];

beforeEach(() => {
  vi.useFakeTimers();
  sent = [];
  const scope = window as unknown as Record<string, unknown>;
  delete scope.__qvWindowSuiteRunning;
  scope.__vornaErrors = ["page error"];
  scope.__QEL_HOST__ = {
    invoke: (command: string, args: Record<string, unknown>) => {
      sent.push({ command, args });
      return Promise.resolve(null);
    },
  };
});

afterEach(() => {
  vi.useRealTimers();
});

const reports = () => sent.filter((entry) => entry.command === "vorna_smoke_report").map((entry) => entry.args.report as Record<string, unknown>);

describe("runSuite", () => {
  const cases: { name: string; body: (run: Run) => Promise<void>; passed: boolean; checks: string[]; error?: RegExp }[] = [
    {
      name: "a suite that passes",
      body: async (run) => {
        run.pass("one");
        run.expect("two", true);
      },
      passed: true,
      checks: ["one", "two"],
    },
    {
      name: "a check that fails",
      body: async (run) => {
        run.pass("one");
        run.expect("two", false, { seen: 3 });
        run.pass("never");
      },
      passed: false,
      checks: ["one"],
      error: /^two: \{"seen":3\}$/,
    },
    {
      name: "a step that hangs past the limit and finishes later",
      body: async (run) => {
        run.pass("before the hang");
        await new Promise((resolve) => setTimeout(resolve, 120000));
        run.pass("after the limit");
      },
      passed: false,
      checks: ["before the hang"],
      error: /did not finish within 60 s/,
    },
  ];

  for (const item of cases) {
    it(`sends exactly one report for ${item.name}`, async () => {
      runSuite("suite-x", 60000, item.body);
      await vi.advanceTimersByTimeAsync(200000);
      const sentReports = reports();
      expect(sentReports).toHaveLength(1);
      const report = sentReports[0];
      expect(report.passed).toBe(item.passed);
      expect(report.suite).toBe("suite-x");
      expect(report.errors).toEqual(["page error"]);
      if (item.error) expect(String(report.error)).toMatch(item.error);
      else expect(report).not.toHaveProperty("error");
      // The checks passed by the time of the report; a later pass is not reported.
      expect((report.checks as string[]).slice(0, item.checks.length)).toEqual(item.checks);
      expect(report.checks).toHaveLength(item.checks.length);
    });
  }

  it("reports after a cleanup that fails, with the cleanup named, and runs once per page", async () => {
    runSuite("suite-y", 60000, async (run) => run.pass("done"), async () => {
      throw new Error("tray stayed open");
    });
    runSuite("suite-y", 60000, async (run) => run.pass("second"));
    await vi.advanceTimersByTimeAsync(1000);
    const sentReports = reports();
    expect(sentReports).toHaveLength(1);
    expect(sentReports[0]).toMatchObject({ passed: false, checks: ["done"], error: "cleanup: tray stayed open" });
  });
});
