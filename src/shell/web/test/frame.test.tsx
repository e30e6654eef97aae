// @vitest-environment jsdom
// The frame's flows against a scripted facade and a real store: which questions
// they ask, which operations follow, and which notices they leave.
import { render } from "preact";
import { act } from "preact/test-utils";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { QelVaskFacade } from "../src/bridge/bridge";
import { confirm, ConfirmHost, type ConfirmOptions } from "../src/frame/confirm";
import { FrameFlows, formatBytes } from "../src/frame/flows";
import { Relocation, relocationRetryMs } from "../src/frame/Relocation";
import { closeNotice, notices, plainText } from "../src/notices/notices";
import { AppStore, type Runtime } from "../src/state/store";

type Answer = (...args: unknown[]) => unknown;

function rig(answers: Record<string, Answer>, questions: { answer: (options: ConfirmOptions) => boolean } = { answer: () => true }) {
  const calls: [string, unknown[]][] = [];
  const api = new Proxy({} as QelVaskFacade, {
    get: (_target, name: string) => async (...args: unknown[]) => {
      calls.push([name, args]);
      const answer = answers[name];
      if (!answer) return null;
      return answer(...args);
    },
  });
  const store = new AppStore((operation) => (api as unknown as Record<string, () => Promise<unknown>>)[operation](), () => {}, {
    set: () => 0 as unknown as ReturnType<typeof setTimeout>,
    clear: () => {},
  });
  const asked: ConfirmOptions[] = [];
  const pages: string[] = [];
  const flows = new FrameFlows({
    api,
    store,
    confirm: async (options) => (asked.push(options), questions.answer(options)),
    navigate: (page) => pages.push(page),
    setBusy: () => {},
    storage: null,
  });
  return { api, store, flows, calls, asked, pages, methods: () => calls.map(([name]) => name) };
}

const shown = () =>
  notices
    .view()
    .filter((n) => !n.closing)
    .map((n) => ({ title: n.title, description: n.description, buttons: n.buttons.map((b) => b.label), key: n.key }));

const tracing = (enabled: boolean, revision: number, extra: Partial<Runtime> = {}): Runtime => ({ revision, tracingEnabled: enabled, clients: [], ...extra });

// The notice queue is the page's one queue: each case starts with it emptied.
vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
beforeEach(() => {
  closeNotice();
  vi.advanceTimersByTime(1000);
});
const settle = async () => {
  for (let i = 0; i < 20; i += 1) await Promise.resolve();
};

describe("the Trace switch", () => {
  it("asks before forcing a stop that answers are still being generated for, and forces it only when confirmed", async () => {
    for (const confirmed of [true, false]) {
      closeNotice();
      vi.advanceTimersByTime(1000);
      const refusal = "Error invoking remote method 'vorna_rpc': Error: 2 个回复正在生成或连接仍在使用。";
      const { store, flows, calls, asked } = rig(
        { toggleTracing: (enabled, force) => (force ? tracing(false, 3) : Promise.reject(refusal)) },
        { answer: () => confirmed },
      );
      store.patch({ runtime: tracing(true, 2) });
      await flows.traceAction(false);
      expect(asked.map((q) => [q.title, plainText(q.body), q.confirmText, q.cancelText, q.tone])).toEqual([
        ["关闭 Trace？", "2 个回复正在生成或连接仍在使用。现在关闭会中断它们；继续等待则保持 Trace 开启。", "强制停止", "继续等待", "danger"],
      ]);
      expect(calls.filter(([name]) => name === "toggleTracing").map(([, args]) => args)).toEqual(confirmed ? [[false], [false, true]] : [[false]]);
      expect(store.state.runtime?.tracingEnabled).toBe(!confirmed);
      expect(shown().map((n) => n.title)).toEqual(confirmed ? ["Trace 已关闭"] : []);
    }
  });

  it("backs up and restores both clients before forcing a stop whose client restore failed", async () => {
    const { store, flows, calls, asked } = rig({
      toggleTracing: (_enabled, force) => (force ? tracing(false, 3) : Promise.reject(new Error("客户端配置恢复未完成：Claude 配置已被修改"))),
    });
    store.patch({ runtime: tracing(true, 2) });
    await flows.traceAction(false);
    expect(asked.map((q) => [q.title, q.confirmText])).toEqual([["恢复直连配置？", "备份并恢复"]]);
    expect(calls.filter(([name]) => name !== "getState")).toEqual([
      ["toggleTracing", [false]],
      ["repairClientProviderSwitch", [{ client: "codex" }]],
      ["repairClientProviderSwitch", [{ client: "claude" }]],
      ["toggleTracing", [false, true]],
    ]);
  });

  it("reloads the snapshot and reports another failure through the operation families", async () => {
    const { store, flows, methods } = rig({
      toggleTracing: () => Promise.reject("listen EADDRINUSE 127.0.0.1:45233"),
      getState: () => tracing(false, 4),
    });
    store.patch({ runtime: tracing(false, 2) });
    await flows.traceAction(true);
    expect(methods()).toEqual(["toggleTracing", "getState"]);
    expect(store.state.runtime?.revision).toBe(4);
    expect(shown()).toEqual([
      expect.objectContaining({ title: "开启 Trace 失败", description: expect.stringMatching(/^本地服务资源被其他实例占用/) }),
    ]);
  });

  it("builds no notice on a stale answer", async () => {
    const { store, flows } = rig({ toggleTracing: () => tracing(true, 1) });
    store.patch({ runtime: tracing(false, 5) });
    await flows.traceAction(true);
    expect(store.state.runtime?.revision).toBe(5);
    expect(shown()).toEqual([]);
  });

  it("runs the start asked for during a running stop once the stop has finished", async () => {
    let finishStop: (value: unknown) => void = () => {};
    const { store, flows, calls } = rig({
      toggleTracing: (enabled) => (enabled ? tracing(true, 4) : new Promise((resolve) => (finishStop = resolve))),
    });
    store.patch({ runtime: tracing(true, 2) });
    const stop = flows.traceAction(false);
    await flows.traceAction(false);
    await flows.traceAction(true);
    expect(calls.map(([, args]) => args)).toEqual([[false]]);
    finishStop(tracing(false, 3));
    await stop;
    await settle();
    expect(calls.map(([, args]) => args)).toEqual([[false], [true]]);
    expect(store.state.runtime?.tracingEnabled).toBe(true);
  });
});

describe("the Trace page's switch", () => {
  it("titles its notices as the page does and leaves the skipped-client notice to the frame", async () => {
    const refusal = "1 个回复正在生成。";
    const cases: { name: string; from: boolean; answers: Record<string, Answer>; confirmed?: boolean; outcome: string; toggles: unknown[]; titles: string[] }[] = [
      { name: "a start", from: false, answers: { toggleTracing: () => tracing(true, 3) }, outcome: "done", toggles: [[true]], titles: ["Trace 已开启"] },
      {
        name: "a start with a skipped client",
        from: false,
        answers: { toggleTracing: () => tracing(true, 3, { clients: [{ id: "codex-cli", enabled: true, status: "skipped" }] }) },
        outcome: "done",
        toggles: [[true]],
        titles: [],
      },
      {
        name: "a start whose takeover failed",
        from: false,
        answers: { toggleTracing: () => tracing(true, 3, { lastError: "写入客户端配置失败" }) },
        outcome: "done",
        toggles: [[true]],
        titles: ["接入 Trace 失败"],
      },
      { name: "a refused start", from: false, answers: { toggleTracing: () => Promise.reject("端口被占用") }, outcome: "done", toggles: [[true]], titles: ["开启 Trace 失败"] },
      { name: "a refused stop", from: true, answers: { toggleTracing: () => Promise.reject("端口被占用") }, outcome: "done", toggles: [[false]], titles: ["停止 Trace 失败"] },
      {
        name: "a stop kept waiting",
        from: true,
        answers: { toggleTracing: () => Promise.reject(refusal) },
        confirmed: false,
        outcome: "declined",
        toggles: [[false]],
        titles: [],
      },
      {
        name: "a forced stop that failed",
        from: true,
        answers: { toggleTracing: () => Promise.reject(refusal) },
        confirmed: true,
        outcome: "done",
        toggles: [[false], [false, true]],
        titles: ["强制停止 Trace 失败"],
      },
      {
        name: "a forced stop whose restore failed",
        from: true,
        answers: { toggleTracing: (_on, force) => (force ? tracing(false, 3, { lastError: "写入客户端配置失败" }) : Promise.reject(refusal)) },
        confirmed: true,
        outcome: "done",
        toggles: [[false], [false, true]],
        titles: ["恢复客户端配置失败"],
      },
    ];
    for (const entry of cases) {
      closeNotice();
      vi.advanceTimersByTime(1000);
      const { store, flows, calls, asked } = rig(entry.answers, { answer: () => entry.confirmed ?? true });
      store.patch({ runtime: tracing(entry.from, 2) });
      expect([entry.name, await flows.pageSwitch(!entry.from)]).toEqual([entry.name, entry.outcome]);
      expect([entry.name, calls.filter(([name]) => name === "toggleTracing").map(([, args]) => args)]).toEqual([entry.name, entry.toggles]);
      expect([entry.name, asked.length]).toEqual([entry.name, entry.confirmed === undefined ? 0 : 1]);
      expect([entry.name, shown().map((n) => n.title)]).toEqual([entry.name, entry.titles]);
    }
  });

  it("keeps the started notice under its own key and makes a tray request wait for the page's switch", async () => {
    let finish: (value: unknown) => void = () => {};
    const { store, flows, calls } = rig({
      toggleTracing: (enabled) => (enabled ? new Promise((resolve) => (finish = resolve)) : tracing(false, 4)),
    });
    store.patch({ runtime: tracing(false, 2) });
    const press = flows.pageSwitch(true);
    await flows.traceAction(false);
    expect(calls.map(([, args]) => args)).toEqual([[true]]);
    const show = vi.spyOn(notices, "show");
    finish(tracing(true, 3));
    await press;
    expect(show.mock.calls.filter(([, , key]) => key === "trace-waiting-client").map(([title]) => title)).toEqual(["Trace 已开启"]);
    show.mockRestore();
    await settle();
    expect(calls.map(([, args]) => args)).toEqual([[true], [false]]);
  });
});

describe("repairing unreadable settings", () => {
  it("backs up, reloads what depends on the settings and says the file was rebuilt, with the backup one click away", async () => {
    const { store, flows, methods, asked, pages } = rig({
      repairUnreadableSettings: () => ({ backupPath: "/data/backups/settings-backup-1.json", lostProviderSettings: true }),
      getState: () => tracing(false, 9),
    });
    store.patch({ runtime: tracing(false, 8, { lastError: "设置文件损坏，原文件已保留；修复前不会覆盖连接与选择" }) });
    await flows.repairSettings();
    expect(asked.map((q) => [q.title, q.confirmText])).toEqual([["修复 Qel Vask 设置？", "备份并修复"]]);
    expect(methods().sort()).toEqual(["getCodexConfig", "getModelServices", "getProviders", "getState", "repairUnreadableSettings"]);
    const rebuilt = shown().filter((n) => n.title === "设置文件已重建");
    expect(rebuilt).toEqual([
      expect.objectContaining({ description: "原文件已备份。服务连接、ChatGPT 和 Claude 的模型选择需要重新设置", buttons: ["查看备份"] }),
    ]);
    let opened: unknown;
    window.addEventListener("qelvask:open-backups", (event) => (opened = (event as CustomEvent).detail), { once: true });
    notices.view().find((n) => n.title === "设置文件已重建")!.buttons[0].run!();
    expect([pages, opened]).toEqual([["settings"], "/data/backups/settings-backup-1.json"]);
  });

  it("offers the repair again when it fails", async () => {
    const { flows } = rig({ repairUnreadableSettings: () => Promise.reject("设置文件正在被占用") });
    await flows.repairSettings();
    expect(shown()).toEqual([expect.objectContaining({ title: "设置修复失败", description: "设置文件正在被占用", buttons: ["修复"] })]);
  });
});

describe("the exit request", () => {
  it("asks once, sends the exit on confirmation and reports a refused exit in short form", async () => {
    let answer: (ok: boolean) => void = () => {};
    const asked: ConfirmOptions[] = [];
    const { flows, calls } = rig({ confirmApplicationExit: () => Promise.reject("Error: TypeError: Failed to fetch") });
    (flows as unknown as { deps: { confirm: (o: ConfirmOptions) => Promise<boolean> } }).deps.confirm = (options) =>
      new Promise((resolve) => (asked.push(options), (answer = resolve)));
    const first = flows.requestExit();
    await flows.requestExit();
    expect(asked.map((q) => [q.title, q.confirmText, q.cancelText, q.tone])).toEqual([["退出 Qel Vask", "恢复直连并退出", "继续运行", "danger"]]);
    answer(true);
    await first;
    expect(calls.map(([name]) => name)).toEqual(["confirmApplicationExit"]);
    expect(shown()).toEqual([
      expect.objectContaining({ title: "配置恢复未完成，Gateway 继续运行", description: "网络连接失败，请检查网络或代理后重试" }),
    ]);
  });
});

describe("standing notices from the snapshot", () => {
  const gib = 1024 ** 3;
  it("shows unreadable settings as a standing notice whose action repairs them, and closes it once the error is gone", () => {
    const { store, flows } = rig({});
    store.patch({ runtime: tracing(false, 1, { lastError: "设置文件损坏，原文件已保留；修复前不会覆盖连接与选择" }) });
    flows.onSnapshot();
    expect(shown()).toEqual([
      expect.objectContaining({ key: "runtime-lifecycle-issue", title: "恢复运行状态失败", buttons: ["修复"] }),
    ]);
    expect(notices.view()[0].buttons[0].action).toBe("repair-settings");
    store.patch({ runtime: tracing(false, 2) });
    flows.onSnapshot();
    expect(shown()).toEqual([]);
  });

  it.each([
    [{ traceStorageBytes: 1.5 * gib }, ["已使用 1.5 GB，超过 1 GB。可调整上限或开启自动清理"]],
    [{ traceStorageBytes: 50 * gib, traceWarningGB: 0 }, []],
    [{ traceStorageBytes: 50 * gib, traceAutoCleanup: true }, []],
  ])("storage of %j", (runtime, descriptions) => {
    const { store, flows } = rig({});
    store.patch({ runtime: tracing(false, 1, runtime) });
    flows.onSnapshot();
    expect(shown().map((n) => n.description)).toEqual(descriptions);
  });

  it.each([
    [0, "0 B"],
    [1536, "1.5 KB"],
    [10 * 1024 * 1024, "10 MB"],
    [3 * 1024 ** 4, "3 TB"],
  ])("formats %d bytes as %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});

describe("the confirmation service", () => {
  it("answers an open question as not confirmed when a second one opens, and Escape declines", async () => {
    const host = document.createElement("div");
    document.body.appendChild(host);
    act(() => render(<ConfirmHost />, host));
    let first: Promise<boolean>;
    act(() => void (first = confirm({ title: "一", body: "甲" })));
    let second: Promise<boolean>;
    act(() => void (second = confirm({ title: "二", body: "乙", tone: "danger", confirmText: "强制停止" })));
    expect(await first!).toBe(false);
    expect(host.querySelector("h2")!.textContent).toBe("二");
    expect(document.activeElement!.textContent).toBe("取消");
    expect(host.querySelector('[data-tone="danger"]')!.textContent).toBe("强制停止");
    act(() => void host.querySelector('[role="alertdialog"]')!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(await second!).toBe(false);
    expect(host.querySelector('[role="alertdialog"]')).toBeNull();
  });
});

describe("moving the data folder", () => {
  it("waits while the move is deferred or the onboarding's setup shows, then follows the copy and warns of kept originals", async () => {
    const progress: ((payload: unknown) => void)[] = [];
    let finish: (value: unknown) => void = () => {};
    let inspections = 0;
    const answers: unknown[] = [{ deferred: true }, { destination: "/home/u/.local/share/mje-wnnz/data" }];
    const api = {
      inspectStorageMigration: async () => answers[Math.min(inspections++, 1)],
      migrateStorage: () => new Promise((resolve) => (finish = resolve)),
      onStorageMigrationProgress: (handler: (payload: unknown) => void) => (progress.push(handler), () => progress.splice(0)),
    } as unknown as QelVaskFacade;
    const store = new AppStore(async () => null, () => {}, { set: () => 0 as never, clear: () => {} });
    const setup = document.createElement("div");
    setup.id = "onboarding-setup";
    document.body.appendChild(setup);
    const host = document.createElement("div");
    document.body.appendChild(host);
    act(() => render(<Relocation api={api} store={store} />, host));
    await act(() => vi.advanceTimersByTimeAsync(relocationRetryMs));
    expect(inspections).toBe(0);
    // The setup's removal is a change of the page's elements: it asks at once.
    setup.remove();
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(inspections).toBe(1);
    expect(host.textContent).toBe("");
    await act(() => vi.advanceTimersByTimeAsync(relocationRetryMs));
    expect(inspections).toBe(2);
    expect(host.querySelector("h2")!.textContent).toBe("正在整理数据目录");
    expect(host.querySelector("progress")!.hasAttribute("value")).toBe(false);
    act(() => progress[0]({ phase: "copying", percent: 41.6, completedFiles: 5, totalFiles: 12 }));
    expect(host.querySelector('[role="status"]')!.textContent).toBe("正在迁移并校验数据 5 / 12 42%");
    await act(async () => finish({ revision: 3, storageMigrationResult: { cleanupPending: 2 } }));
    expect(host.querySelector("h2")).toBeNull();
    expect(store.state.runtime?.revision).toBe(3);
    expect(shown().map((n) => n.title)).toEqual(["数据已迁移，2 个发生变化或被占用的原文件已保留"]);
    await act(() => vi.advanceTimersByTimeAsync(5 * relocationRetryMs));
    expect(inspections).toBe(2);
  });

  it("offers to retry a move that failed", async () => {
    let attempts = 0;
    const api = {
      inspectStorageMigration: async () => ({ destination: "/data" }),
      migrateStorage: async () => {
        attempts += 1;
        throw new Error("目标目录空间不足\n详细信息");
      },
      onStorageMigrationProgress: () => () => {},
    } as unknown as QelVaskFacade;
    const store = new AppStore(async () => null, () => {}, { set: () => 0 as never, clear: () => {} });
    const host = document.createElement("div");
    document.body.appendChild(host);
    await act(async () => render(<Relocation api={api} store={store} />, host));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(host.querySelector("h2")!.textContent).toBe("数据迁移未完成");
    expect(host.querySelector(".qv-warning")!.textContent).toBe("目标目录空间不足");
    const retry = [...host.querySelectorAll("button")].find((b) => b.textContent === "重试迁移")!;
    await act(async () => retry.click());
    expect(attempts).toBe(2);
    act(() => [...host.querySelectorAll("button")].find((b) => b.textContent === "稍后处理")!.click());
    expect(host.querySelector("h2")).toBeNull();
  });
});

describe("the once-per-load checks", () => {
  it.each([
    ["此版本尚未提供该操作，未做任何修改：getApplicationResetResult", []],
    ["Error: 重置记录无法解析", ["无法读取重置记录"]],
  ])("a reset result answered with %j shows %j", async (failure, titles) => {
    const { flows } = rig({ getApplicationResetResult: () => Promise.reject(failure) });
    await flows.showResetResult();
    expect(shown().map((n) => n.title)).toEqual(titles);
  });

  it("shows an unseen reset result once and acknowledges it with the choice", async () => {
    const { flows, calls, asked } = rig({
      getApplicationResetResult: () => ({ status: "completed", atMs: 17, backupPath: "/b/reset-1", skippedClientPaths: ["a", "b"] }),
    });
    await flows.showResetResult();
    expect(asked.map((q) => [q.title, plainText(q.body), q.confirmText, q.cancelText])).toEqual([
      ["重置完成", "应用重置完成；2 个客户端文件因外部变化或占用而保留，请核对后再处理。备份：/b/reset-1", "打开备份", "继续"],
    ]);
    expect(calls.at(-1)).toEqual(["acknowledgeApplicationResetResult", [17, true]]);
    const seen = rig({ getApplicationResetResult: () => ({ status: "completed", atMs: 17, noticeSeen: true }) });
    await seen.flows.showResetResult();
    expect(seen.asked).toEqual([]);
  });
});
