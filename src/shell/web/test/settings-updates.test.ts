// The update and reset flows against a scripted facade and a real store: the
// notice of a found version, when the restart question comes, what a check
// says, and how download and reset failures read.
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { QelVaskFacade } from "../src/bridge/bridge";
import type { ConfirmCheckedOptions, ConfirmOptions } from "../src/frame/confirm";
import { closeNotice, notices } from "../src/notices/notices";
import { UpdateFlows } from "../src/pages/settings/updates";
import { AppStore } from "../src/state/store";

type Answer = (...args: unknown[]) => unknown;

function rig(answers: Record<string, Answer>, options: { confirm?: boolean; checked?: boolean; preview?: boolean } = {}) {
  const calls: [string, unknown[]][] = [];
  const api = new Proxy({} as QelVaskFacade, {
    get: (_target, name: string) => async (...args: unknown[]) => {
      calls.push([name, args]);
      return answers[name] ? answers[name](...args) : null;
    },
  });
  const store = new AppStore(async () => null, () => {}, { set: () => 0 as unknown as ReturnType<typeof setTimeout>, clear: () => {} });
  const asked: (ConfirmOptions | ConfirmCheckedOptions)[] = [];
  const flows = new UpdateFlows({
    api,
    store,
    confirm: async (question) => (asked.push(question), options.confirm ?? false),
    confirmChecked: async (question) => (asked.push(question), { confirmed: options.confirm ?? false, checked: options.checked ?? false, secondaryChecked: false }),
    preview: () => options.preview ?? false,
  });
  const raise = (state: Record<string, unknown>) => {
    store.patch({ updateState: state });
    flows.onUpdateState();
  };
  return { flows, store, calls, asked, raise, methods: () => calls.map(([name]) => name) };
}

const shown = () => notices.view().filter((n) => !n.closing).map((n) => ({ title: n.title, description: n.description, buttons: n.buttons.map((b) => b.label) }));
const settle = async () => {
  for (let i = 0; i < 20; i += 1) await Promise.resolve();
};

vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
beforeEach(() => {
  closeNotice();
  vi.advanceTimersByTime(1000);
});

describe("the update notice", () => {
  it("shows a found version once per summary, and closes once the status moves on", async () => {
    const { raise } = rig({});
    const found = { status: "available", updateAvailable: true, targetVersion: "2.0.0", releaseNotes: "Faster\n\nSafer" };
    raise(found);
    expect(shown()).toEqual([{ title: "Qel Vask 2.0.0 可更新", description: "Faster\nSafer", buttons: ["立即下载"] }]);
    closeNotice();
    vi.advanceTimersByTime(1000);
    raise({ ...found });
    expect(shown()).toEqual([]);
    raise({ ...found, releaseNotes: "Faster" });
    expect(shown().map((n) => n.description)).toEqual(["Faster"]);
    raise({ ...found, status: "downloading", percent: 3 });
    expect(shown()).toEqual([]);
  });

  it("downloads from its action; an HttpError 503 reads as the update service's HTTP text", async () => {
    const { raise, methods } = rig({ downloadUpdate: () => Promise.reject("HttpError: 503") });
    raise({ status: "available", updateAvailable: true, targetVersion: "2.0.0" });
    notices.view()[0].buttons[0].run!();
    await settle();
    expect(methods()).toEqual(["downloadUpdate"]);
    expect(shown()).toEqual([
      { title: "更新下载失败", description: "更新服务器返回 HTTP 503，未能确认是否有新版本。请稍后重试或检查更新服务", buttons: [] },
    ]);
  });
});

describe("the restart question", () => {
  it("comes once per ready version, not for a background update until its cue, and again after a failed install", async () => {
    const { raise, asked, flows, methods, calls } = rig({ restartAndInstall: () => Promise.reject("安装包已被修改，未打开") }, { confirm: true });
    raise({ status: "ready", updateAvailable: true, targetVersion: "2.0.0", background: true });
    await settle();
    expect(asked).toEqual([]);
    await flows.cue();
    expect(asked.map((q) => q.title)).toEqual(["Qel Vask 2.0.0 已准备好"]);
    expect(asked[0]).toMatchObject({ confirmText: "重启更新", cancelText: "稍后", body: "重启后将自动完成更新，无需执行其他安装操作。" });
    expect(methods()).toEqual(["restartAndInstall"]);
    expect(shown().map((n) => [n.title, n.description])).toEqual([["重启并完成更新失败", "安装包已被修改，未打开"]]);
    // The failure cleared the offered version: the next ready state asks again, once.
    raise({ status: "ready", updateAvailable: true, targetVersion: "2.0.0" });
    raise({ status: "ready", updateAvailable: true, targetVersion: "2.0.0", percent: 100 });
    await settle();
    expect(asked.length).toBe(2);
    expect(calls.length).toBe(2);
  });
});

describe("checking for updates", () => {
  it.each([
    [{ supported: true, status: "portable" }, "当前更新通道暂无可用新版本"],
    [{ supported: true, status: "up-to-date" }, "当前更新通道暂无可用新版本"],
    [{ supported: false, status: "idle" }, "当前运行方式不支持应用内更新检查"],
    [{ supported: true, status: "error", error: "connect ECONNREFUSED 127.0.0.1:1" }, "检查更新失败"],
    [{ supported: true, status: "checking" }, "更新检查尚未完成，无法确认是否有新版本"],
    [{ supported: true, status: "available", updateAvailable: true, targetVersion: "3.1.0" }, "Qel Vask 3.1.0 可更新"],
  ])("%j says %s", async (answer, title) => {
    const { flows, store } = rig({ checkForUpdates: () => answer });
    await flows.check();
    expect(shown().map((n) => n.title)).toEqual([title]);
    expect(store.state.updateState).toEqual(answer);
  });

  it("says so in the browser preview without asking the program", async () => {
    const { flows, methods } = rig({}, { preview: true });
    await flows.check();
    expect(methods()).toEqual([]);
    expect(shown().map((n) => n.title)).toEqual(["浏览器预览无法检查更新"]);
  });
});

describe("the reset", () => {
  it("asks with the archive sentence only when archives are made, and sends the checkbox", async () => {
    const { flows, asked, calls } = rig({}, { confirm: true, checked: true });
    await flows.reset(true);
    expect(asked[0]).toMatchObject({ title: "重置 Qel Vask？", tone: "danger", size: "wide", confirmText: "重置" });
    expect((asked[0].body as string[]).length).toBe(3);
    expect(calls).toEqual([["resetApplication", [{ resetClientConfigs: true }]]]);
    await flows.reset(false);
    expect((asked[1].body as string[]).length).toBe(2);
  });

  it.each([
    ["Codex 客户端未能完全关闭，重置尚未执行", "客户端未能关闭", "warning"],
    ["无法确认 Claude 已退出", "客户端未能关闭", "warning"],
    ["后台操作仍在运行，请完成或取消后再次重置", "重置失败", "error"],
  ])("%j shows %s", async (failure, title, type) => {
    const { flows } = rig({ resetApplication: () => Promise.reject(failure) }, { confirm: true });
    await flows.reset(false);
    expect(notices.view().filter((n) => !n.closing).map((n) => [n.title, n.type])).toEqual([[title, type]]);
  });

  it("deletes nothing in the browser preview", async () => {
    const { flows, methods } = rig({}, { confirm: true, preview: true });
    await flows.reset(false);
    expect(methods()).toEqual([]);
    expect(shown().map((n) => n.title)).toEqual(["浏览器预览不会删除本地数据"]);
  });
});
