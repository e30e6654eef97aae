import { describe, expect, it } from "vitest";
import { AppStore, loadSteps, storageOverLimit } from "../src/state/store";
import { ManualClock } from "./manual-clock";

const idle = () => new AppStore(() => new Promise(() => {}), () => {}, new ManualClock());

describe("patching the store", () => {
  const seven = { revision: 7, tracingEnabled: true, traceTransition: undefined, lastError: null, connectionNotice: null };
  it.each([
    ["agreeing on the four members", {}, true],
    ["tracing differs", { tracingEnabled: false }, false],
    ["transition differs", { traceTransition: "stopping" }, false],
    ["last error differs", { lastError: "失败" }, false],
    ["connection notice differs", { connectionNotice: { message: "x" } }, false],
    ["only other members differ", { clients: [1] }, true],
  ])("drops revision 5 after 7 (%s)", (_name, change, answer) => {
    const store = idle();
    expect(store.patch({ runtime: seven })).toBe(true);
    expect(store.patch({ runtime: { ...seven, revision: 5, ...change } })).toBe(answer);
    expect(store.state.runtime).toBe(seven);
  });

  it("drops a member a newer sequence already wrote, and counts a missing revision as 0", () => {
    const store = idle();
    const early = store.nextSequence();
    const late = store.nextSequence();
    store.patch({ traceStats: "late", runtime: {} }, late);
    expect(store.patch({ traceStats: "early", runtime: { revision: 0, tracingEnabled: true } }, early)).toBe(false);
    expect(store.state.traceStats).toBe("late");
    expect(store.patch({ traceStats: "newest" })).toBe(true);
    expect(store.state.traceStats).toBe("newest");
  });
});

describe("initial loads", () => {
  it("runs the eleven steps, marks a slow one at 8 s and clears it on the answer; a failure is reported with the step's label", async () => {
    const clock = new ManualClock();
    const answers = new Map<string, { resolve(v: unknown): void; reject(e: unknown): void }>();
    const reported: string[] = [];
    const store = new AppStore(
      (operation) => new Promise((resolve, reject) => answers.set(operation, { resolve, reject })),
      (step, failure) => reported.push(`${step.label}/${String(failure)}`),
      clock,
    );
    const started = store.start();
    expect([...answers.keys()]).toEqual(loadSteps.map((step) => step.operation));
    clock.advance(7999);
    expect(store.state.loadIssues).toEqual([]);
    clock.advance(1);
    expect(store.state.loadIssues).toHaveLength(11);
    expect(store.state.loadIssues[1]).toBe("加载 Trace 统计：仍在加载，可继续使用其他功能或重试");
    for (const [operation, answer] of answers) {
      if (operation === "getProviders") answer.reject("HTTP 503");
      else answer.resolve(operation === "getModelClients" ? null : { from: operation });
    }
    await started;
    expect(store.state.loadIssues).toEqual(["加载模型服务列表：加载失败，可重试"]);
    expect(reported).toEqual(["加载模型服务列表/HTTP 503"]);
    expect(store.state.modelClients).toEqual([]);
    expect(store.state.runtime).toEqual({ from: "getState" });
  });
});

describe("storage notice condition", () => {
  const gib = 1024 ** 3;
  it.each([
    [{ traceStorageBytes: 2 * gib }, true],
    [{ traceStorageBytes: gib }, false],
    [{ traceStorageBytes: 50 * gib, traceWarningGB: 0 }, false],
    [{ traceStorageBytes: 3 * gib, traceWarningGB: 2 }, true],
    [{ traceStorageBytes: 3 * gib, traceAutoCleanup: true }, false],
  ])("%j → %s", (runtime, over) => {
    expect(storageOverLimit(runtime)).toBe(over);
  });
});

describe("snapshots after the first", () => {
  it("reload the statistics when the records change, keep only a still-current answer, and reload what depends on Trace when it switches", async () => {
    const calls: string[] = [];
    const pending: ((value: unknown) => void)[] = [];
    const store = new AppStore(
      (operation) => {
        calls.push(operation);
        return new Promise((resolve) => pending.push(resolve));
      },
      () => {},
      new ManualClock(),
    );
    store.receiveSnapshot({ revision: 1, traces: 1, tracingEnabled: false });
    expect(calls).toEqual([]);
    store.receiveSnapshot({ revision: 2, traces: 1, tracingEnabled: false, clients: [] });
    expect(calls).toEqual([]);
    store.receiveSnapshot({ revision: 3, traces: 2, tracingEnabled: false });
    store.receiveSnapshot({ revision: 4, traces: 3, tracingEnabled: false });
    expect(calls).toEqual(["getTraceStats", "getTraceStats"]);
    pending[1]("three");
    pending[0]("two");
    await Promise.resolve();
    expect(store.state.traceStats).toBe("three");
    calls.length = 0;
    store.receiveSnapshot({ revision: 5, traces: 3, tracingEnabled: true });
    expect(calls.sort()).toEqual(["getCodexConfig", "getModelServices", "getProviders", "getTraceStats"]);
  });

  it("run the model and configuration loads again when the metadata changed", () => {
    const calls: string[] = [];
    const store = new AppStore((operation) => (calls.push(operation), new Promise(() => {})), () => {}, new ManualClock());
    void store.metadataChanged();
    expect(calls).toEqual(["getClaudeModels", "getCodexConfig", "getCompatibleServiceConfig", "getProviders"]);
  });
});
