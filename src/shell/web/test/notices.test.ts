import { describe, expect, it } from "vitest";
import { failureText, generalFamily, NoticeQueue, shortNetworkText, timeOnScreen, type Clock } from "../src/notices/notices";

const upstream = "上游服务暂时不可用。请稍后重试；本地已经保存的配置不会因此丢失。";
const network = "网络连接失败，请检查网络、网络代理和服务地址后重试。";
const fallback = "操作失败。请重试；如果持续失败，可打开“诊断与修复”查看技术细节。";

describe("failure reduction", () => {
  it.each([
    ["Error invoking remote method 'vorna_rpc': Error: 401 Unauthorized\nstack", "401 Unauthorized"],
    ['Error invoking remote method "x": Uncaught TypeError: boom', "boom"],
    ["  RangeError:  a: b  ", "a: b"],
    [new Error("Error: Error: 深层"), "深层"],
    [undefined, ""],
  ])("%j → %j", (failure, expected) => {
    expect(failureText(failure)).toBe(expected);
  });
});

describe("general families, in their order", () => {
  it.each([
    ["HTTP 401 from upstream", "服务拒绝了身份验证。请检查登录状态、服务地址和访问密钥后重试。"],
    ["invalid_api-key given", "服务拒绝了身份验证。请检查登录状态、服务地址和访问密钥后重试。"],
    ["code 4010 happened", fallback],
    ["Permission denied", "服务拒绝了当前权限。请检查访问密钥、账号权限和服务地址后重试。"],
    ["405 Method Not Allowed", "服务没有提供这个接口。请检查 API 地址；如果只是模型目录检查失败，可以直接使用已知模型名。"],
    ["rate-limit reached", "请求过于频繁或服务额度不足。请稍后重试，并检查服务商额度。"],
    ["JSON could not parse", "服务返回了无法识别的数据格式。请检查 API 地址和服务兼容性；已保存的配置不会因此丢失。"],
    ["Error invoking remote method 'vorna_rpc': Error: HTTP 503 Bad Gateway", `HTTP 503：${upstream}`],
    ["bad gateway", upstream],
    ["connect ECONNREFUSED 127.0.0.1:9", "无法连接到服务，服务可能尚未启动。请检查服务地址和网络代理后重试。"],
    ["read ECONNRESET", "连接被服务端中断。请检查网络、代理和服务状态后重试。"],
    ["TypeError: Failed to fetch", network],
    ["ENOTFOUND then ECONNRESET", fallback],
    ["AbortError: The operation was aborted", "连接检查超时或已取消，请检查网络、代理和服务状态后重试。"],
    ["request ETIMEDOUT", "连接检查超时或已取消，请检查网络、代理和服务状态后重试。"],
    [
      "无法访问 https://api.example.com/v1/models，密钥 sk-abc123XYZ 无效，Bearer tok.en，api_key=secret1",
      "无法访问 [服务地址]，密钥 [密钥已隐藏] 无效，Bearer [已隐藏]，[凭据已隐藏]",
    ],
    ["something odd", fallback],
  ])("%j", (failure, expected) => {
    expect(generalFamily(failure)).toBe(expected);
  });

  it.each([
    ["fetch failed", "网络连接失败，请检查网络或代理后重试。"],
    ["Error: The operation was aborted", "请求超时或已取消，请稍后重试。"],
    ["磁盘已满", "磁盘已满"],
    ["", "操作失败，请稍后重试。"],
  ])("short network family: %j", (failure, expected) => {
    expect(shortNetworkText(failure)).toBe(expected);
  });
});

describe("time on screen", () => {
  it.each([
    ["error", "x".repeat(400), false, undefined, 28000],
    ["error", "x".repeat(500), false, undefined, 30000],
    ["success", "已保存", true, undefined, 8000],
    ["success", "已保存", false, undefined, 3000],
    ["info", "已保存", false, 12000, 12000],
    ["warning", "已保存", true, 0, 0],
  ] as const)("%s of %j with an action %s and timeout %s: %d ms", (type, title, action, timeout, ms) => {
    expect(timeOnScreen(type, title, "", action, timeout)).toBe(ms);
  });
});

describe("notice queue", () => {
  class ManualClock implements Clock {
    now = 0;
    timers = new Map<number, { at: number; run: () => void }>();
    last = 0;
    set(run: () => void, ms: number) {
      this.timers.set(++this.last, { at: this.now + ms, run });
      return this.last as unknown as ReturnType<typeof setTimeout>;
    }
    clear(timer: ReturnType<typeof setTimeout> | undefined) {
      this.timers.delete(timer as unknown as number);
    }
    // Runs due timers in time order, each at its own moment, including those they set.
    advance(ms: number) {
      const end = this.now + ms;
      for (;;) {
        const due = [...this.timers].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        this.timers.delete(due[0]);
        this.now = due[1].at;
        due[1].run();
      }
      this.now = end;
    }
  }

  it("shows three of four, hands the fourth over when one is removed, and merges repeats", () => {
    const clock = new ManualClock();
    const queue = new NoticeQueue(clock);
    for (const title of ["一", "二", "三", "四"]) queue.show(title, "info");
    expect(queue.view().map((n) => [n.id, n.title])).toEqual([
      ["qelvask-notification-1", "一"],
      ["qelvask-notification-2", "二"],
      ["qelvask-notification-3", "三"],
    ]);
    queue.show("二", "info");
    queue.show("四", "info");
    expect(queue.waitingCount()).toBe(1);
    queue.close("info:一");
    expect(queue.view()[0].closing).toBe(true);
    clock.advance(749);
    expect(queue.view()).toHaveLength(3);
    clock.advance(1);
    expect(queue.view().map((n) => [n.id, n.title])).toEqual([
      ["qelvask-notification-2", "二"],
      ["qelvask-notification-3", "三"],
      ["qelvask-notification-4", "四"],
    ]);
  });

  it("replaces a notice of the same key in place and closes it after its time, the repeat restarting the time", () => {
    const clock = new ManualClock();
    const queue = new NoticeQueue(clock);
    queue.show("容量", "warning", "trace-capacity-warning", { description: "已用 1 GB" });
    clock.advance(4000);
    queue.show("容量", "warning", "trace-capacity-warning", { description: "已用 2 GB" });
    expect(queue.view().map((n) => [n.id, n.description])).toEqual([["qelvask-notification-1", "已用 2 GB"]]);
    clock.advance(4999);
    expect(queue.view()[0].closing).toBe(false);
    clock.advance(1 + 750);
    expect(queue.view()).toEqual([]);
    queue.show("失败", "error", undefined, { description: "原因。" });
    expect(queue.latestDiagnostic).toEqual({ title: "失败", description: "原因。", type: "error" });
    expect(queue.view()[0].description).toBe("原因");
  });
});
