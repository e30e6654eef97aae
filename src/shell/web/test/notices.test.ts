import { describe, expect, it } from "vitest";
import families from "../src/notices/families.json";
import {
  closeNotice,
  failureText,
  generalFamily,
  isStandingNotice,
  isStillWorking,
  NoticeQueue,
  notices,
  operationFailure,
  plainText,
  shortNetworkText,
  showLifecycleNotice,
  timeOnScreen,
  traceStartedNotice,
  traceStoppedNotice,
} from "../src/notices/notices";
import { ManualClock } from "./manual-clock";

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

describe("operation failures", () => {
  const row = (id: string) => families.operation.families.find((family) => family.id === id)!;
  const said = (id: string) => row(id).description!;
  const failed = "开启 Trace 失败";
  const other = (general: string) => `操作未完成：${general}。请按提示检查后重试；完整技术信息已写入运行日志。`;
  // [failure, title, description, action, action label, secondary action, persistent]
  it.each([
    ["本地转发服务已停止，端口 40001", failed, said("forwarding-stopped"), "start-trace", undefined, "stop-trace", true],
    ["所选模型需要 Trace 提供协议转换", failed, said("trace-required"), "start-trace", undefined, "models", false],
    ["检测到环境变量 OPENAI_BASE_URL", failed, said("environment"), undefined, undefined, undefined, false],
    ["SOCKS proxy unsupported", failed, said("system-proxy"), undefined, undefined, undefined, false],
    ["设置文件损坏，原文件已保留；修复前不会覆盖连接与选择", failed, said("settings"), "repair-settings", "修复", undefined, true],
    ["settings.json: invalid JSON at 3", failed, said("settings"), "repair-settings", "修复", undefined, true],
    ["ChatGPT config.toml 格式错误：第 3 行", failed, said("codex-toml"), "repair-codex-config", "修复", undefined, false],
    ["客户端配置恢复未完成：codex", "Trace 已关闭，但直连恢复未完成", said("restore-unfinished"), "stop-trace", "恢复直连", "repair", true],
    // The index row comes before the write failures.
    ["Trace 索引写入失败", failed, said("trace-index"), undefined, undefined, undefined, true],
    ["write ENOSPC", failed, said("disk-full"), undefined, undefined, undefined, true],
    ["EACCES: permission denied, open '/x/config.toml'", failed, said("not-writable"), undefined, undefined, undefined, false],
    ["Claude Code 配置已被其他软件修改", failed, row("restore-conflict").modified!.description, "repair", "修复", undefined, false],
    ["ChatGPT 配置已被其他软件修改", failed, row("restore-conflict").modified!.description, "repair-codex-config", "修复", undefined, false],
    ["配置仍指向已停止的本地服务", failed, row("restore-conflict").otherwise!.description, "models", undefined, undefined, true],
    // The expired login comes before the authentication row.
    ["token_expired (401)", failed, said("login-expired"), undefined, undefined, undefined, false],
    ["HTTP 401 Unauthorized", failed, said("authentication"), "models", undefined, undefined, false],
    ["429 Too Many Requests", failed, said("rate-limit"), undefined, undefined, undefined, false],
    // The three Gateway rows come before the general one.
    ["Gateway 请求仍在传输", failed, said("old-gateway"), undefined, undefined, undefined, false],
    ["Gateway 升级尚未完成", failed, said("gateway-switch"), undefined, undefined, undefined, false],
    ["Gateway control timed out", failed, said("uncertain"), undefined, undefined, undefined, false],
    ["listen EADDRINUSE 127.0.0.1:45233", failed, said("occupied"), undefined, undefined, undefined, false],
    ["helper not ready", failed, said("not-ready"), undefined, undefined, undefined, false],
    ["connect ECONNREFUSED 127.0.0.1:9", failed, said("connection"), undefined, undefined, undefined, false],
    ["缺少 base_url", failed, said("incomplete-service"), undefined, undefined, undefined, false],
    ["Not Found", failed, other("服务没有提供这个接口。请检查 API 地址；如果只是模型目录检查失败，可以直接使用已知模型名"), undefined, undefined, undefined, false],
    ["something odd", failed, "操作未完成，但返回的信息不足以安全展示具体原因。请查看“诊断与修复”中的运行日志；不要仅凭此提示清空数据。", undefined, undefined, undefined, false],
    // A Chinese text with advice of its own is shown, masked.
    ["上传到 https://x.example/a?k=1 失败，请检查 sk-abcdef123", failed, "上传到 [服务地址] 失败，请检查 [密钥已隐藏]", undefined, undefined, undefined, false],
    ["升级配置迁移未完成：ChatGPT 配置暂时无法读取", "升级配置迁移待重试", "升级配置迁移未完成：ChatGPT 配置暂时无法读取", "models", undefined, undefined, true],
    ["升级配置迁移未完成：HTTP 503", "升级配置迁移待重试", `HTTP 503：${upstream}`, "repair", undefined, undefined, true],
    ["启动恢复未完成：读取 Claude 记录", failed, other("启动恢复未完成：读取 Claude 记录"), "start-trace", "重试 Trace", "models", true],
    ["Gateway 后台进程提前退出", failed, said("not-ready"), "start-trace", "重试 Trace", "models", true],
    // A Chinese text whose general family advises replaces the row's description.
    ["HTTP 503 上游不可用，原配置保留", failed, `HTTP 503：${upstream}已保留原服务配置。`, undefined, undefined, undefined, false],
    ["连通性检查失败，原配置未更改", failed, said("connection") + "本次检查保留了原客户端配置。", undefined, undefined, undefined, false],
    ["本次关闭已取消：2 个工具调用仍在等待", "Trace 关闭未完成", other("本次关闭已取消：2 个工具调用仍在等待"), "stop-trace", "恢复直连", "repair", true],
    ["后台清理未完成", "Trace 关闭未完成", other("后台清理未完成"), "stop-trace", "恢复直连", "repair", true],
    ["会话写入不完整", failed, other("会话写入不完整"), undefined, undefined, undefined, true],
  ] as const)("%j", (failure, title, description, action, label, secondary, persistent) => {
    const notice = operationFailure(`Error invoking remote method 'vorna_rpc': Error: ${failure}`, "开启 Trace");
    expect({
      title: plainText(notice.message),
      description: plainText(notice.description ?? ""),
      action: notice.action,
      label: notice.actionLabel,
      secondary: notice.secondaryAction,
      persistent: notice.persistent,
    }).toEqual({ title, description, action, label, secondary, persistent });
    expect(notice.type).toBe("error");
  });

  it("joins the title to a Chinese operation name without a space", () => {
    expect(plainText(operationFailure("something odd", "恢复运行状态").message)).toBe("恢复运行状态失败");
  });
});

describe("Trace switch results", () => {
  const { texts } = families.trace;
  it.each([
    [{}, "success", [texts.startedPlain]],
    [{ codexModelCatalogManaged: true, claudeDesktopRestart: "local" }, "info", [texts.codexCatalog, texts.claudeDesktopStart]],
    [{ claudeDesktopRestart: "direct" }, "success", [texts.startedPlain]],
  ])("started with %j", (snapshot, type, description) => {
    expect(traceStartedNotice(snapshot)).toMatchObject({ message: "Trace 已开启", type, description: description.length === 1 ? description[0] : description });
  });

  it.each([
    [{ backgroundGatewayAction: "close" }, { message: "Trace 关闭未完成", type: "error", persistent: true, action: "stop-trace" }],
    [{}, { message: "Trace 已关闭", type: "success" }],
    [
      { connectionNotice: { action: "start-trace" }, claudeDesktopRestart: "direct" },
      { message: "Trace 已关闭", type: "info", action: "start-trace", description: [texts.restartNeeded, texts.claudeDesktopStop] },
    ],
  ])("stopped with %j", (snapshot, expected) => {
    expect(traceStoppedNotice(snapshot)).toMatchObject(expected);
  });

  it.each([
    ["Error: 2 个回复正在生成或连接仍在使用。", true],
    ["1 个工具调用仍在等待", true],
    ["客户端配置恢复未完成", false],
  ])("%j is a refusal while work runs: %s", (failure, expected) => {
    expect(isStillWorking(failure)).toBe(expected);
  });
});

describe("lifecycle notices", () => {
  it("keeps a persistent one under the standing key without a time limit, and a success closes it", () => {
    closeNotice();
    showLifecycleNotice({ message: "恢复运行状态失败", persistent: true, action: "repair-settings", actionLabel: "修复" });
    const [shown] = notices.view();
    expect(shown).toMatchObject({ key: "runtime-lifecycle-issue", ms: 0, type: "error", buttons: [{ action: "repair-settings", label: "修复" }] });
    expect(isStandingNotice("runtime-lifecycle-issue")).toBe(true);
    expect(notices.latestDiagnostic?.title).toBe("恢复运行状态失败");
    showLifecycleNotice({ message: "设置已修复", type: "success" });
    expect(notices.view().map((n) => [n.title, n.closing])).toEqual([
      ["恢复运行状态失败", true],
      ["设置已修复", false],
    ]);
    expect(isStandingNotice("runtime-lifecycle-issue")).toBe(false);
  });

  it("shows a composed description translated piece by piece", () => {
    closeNotice();
    notices.show({ text: "{0}失败", args: ["恢复运行状态"] }, "error", undefined, { description: ["已使用 1.5 GB。", "已保留原服务配置。"] });
    expect(notices.view().at(-1)).toMatchObject({ key: "error:恢复运行状态失败", title: "恢复运行状态失败", description: "已使用 1.5 GB。已保留原服务配置" });
  });
});
