import { describe, expect, it } from "vitest";
import {
  adapterForAddress, catalogFamily, isChatModel, uniqueModels, connectsCompletedFlow, endsWithEndpointPath, fixedAccountFor, IdempotencyKeys, keyOptional,
  LatestQueue, mergeFlow, movedIndex, nameIsValid, offeredCredits, orderedAccounts, platformOfAccountId,
  presetOfConnection, testText, uniqueDisplayName,
} from "../src/dialog/rules";
import { providerPresets, visiblePresets } from "../src/dialog/presets";

describe("connection editor rules", () => {
  it.each([
    ["DeepSeek", true],
    ["  ", false],
    ["", false],
    ["名".repeat(80), true],
    ["名".repeat(81), false],
    // 80 code points of which each is two UTF-16 units.
    ["\u{1F600}".repeat(80), true],
    ["a\u0085b", false],
    ["a\u0000", false],
    ["a\u001f", false],
    ["a\u007f", false],
    ["a\u009f", false],
    ["a\u00a0b", true],
  ])("name %j valid: %s", (name, valid) => expect(nameIsValid(name)).toBe(valid));

  it.each([
    ["http://localhost:11434/v1", true],
    ["http://LOCALHOST:11434/v1", true],
    ["http://127.0.0.1:8080/v1", true],
    ["http://[::1]:8000/v1", true],
    ["http://127.0.0.2/v1", false],
    ["https://localhost.example.com/v1", false],
    ["http://user@evil.com/?x=localhost", false],
    ["not an address", false],
  ])("key optional for %s: %s", (address, optional) => expect(keyOptional(address)).toBe(optional));

  it.each([
    ["https://api.example.com/v1/chat/completions", true],
    ["https://api.example.com/v1/chat/completions/", true],
    ["https://api.example.com/v1/responses", true],
    ["https://api.example.com/v1/responses/compact", true],
    ["https://api.example.com/v1/messages/", true],
    ["https://api.example.com/v1", false],
    ["https://api.example.com/v1/messages-archive", false],
    ["https://api.example.com/v1/chat/completions?x=1", true],
  ])("path hint for %s: %s", (address, hint) => expect(endsWithEndpointPath(address)).toBe(hint));

  it("proposes unique default names against display names and Codex provider ids", () => {
    expect(uniqueDisplayName("DeepSeek", [])).toBe("DeepSeek");
    expect(uniqueDisplayName("DeepSeek", [{ id: "a", displayName: "DeepSeek" }])).toBe("DeepSeek-2");
    expect(uniqueDisplayName("DeepSeek", [{ id: "a", displayName: "DeepSeek" }, { id: "b", displayName: "DeepSeek-2" }]))
      .toBe("DeepSeek-3");
    expect(uniqueDisplayName("Kimi", [{ id: "a", displayName: "Mine", codexProviderId: "kimi" }])).toBe("Kimi-2");
  });

  it("finds a saved connection's preset by name, then by address, then names the host's brand", () => {
    expect(presetOfConnection({ id: "1", providerPreset: "volcengine-ark", baseUrl: "https://x.example/v1" }).preset?.id)
      .toBe("ark");
    expect(presetOfConnection({ id: "1", baseUrl: "https://api.deepseek.com///" }).preset?.id).toBe("deepseek");
    expect(presetOfConnection({ id: "1", baseUrl: "https://api.moonshot.cn/v2" })).toEqual({ brand: "moonshot" });
    expect(adapterForAddress("https://api.anthropic.com/v1/")).toBe("anthropic-messages");
    expect(adapterForAddress("https://api.anthropic.com/v2")).toBe("auto");
  });

  it("offers 30 of the 33 presets, each id once", () => {
    expect(providerPresets).toHaveLength(33);
    expect(visiblePresets).toHaveLength(30);
    expect(new Set(providerPresets.map((p) => p.id)).size).toBe(33);
  });
});

describe("model test texts", () => {
  it.each([
    [{ status: "valid", failureReason: null, httpStatus: 200 }, "模型请求通过", ""],
    [{ status: "authentication-error", httpStatus: 401 }, "密钥无效或权限不足", ""],
    [{ status: "model-error", failureReason: "model-not-found", httpStatus: 404 }, "模型或推理接入点不存在，或此账号无权访问", ""],
    [{ status: "unavailable", failureReason: "not-found", httpStatus: 404 }, "接口或模型不存在，请核对协议、模型 ID 和访问权限", ""],
    [{ status: "unavailable", failureReason: "timeout", httpStatus: 502 }, "连接测试未通过，请检查地址或网络后重试", " (HTTP 502)"],
    [{ status: "unavailable", failureReason: "timeout" }, "请求超时，请重试或核对模型服务状态", ""],
    [{ status: "unavailable", failureReason: "connect" }, "连接测试未通过，请检查地址或网络后重试", ""],
    [{ status: "model-error" }, "此模型不可用", ""],
    [{ status: "reachable" }, "接口可达，尚未验证模型请求", ""],
    [{ status: "suggestion" }, "请核对接口地址和协议，配置未更改", ""],
    [{ status: "strange" }, "连接测试未通过，请检查地址或网络后重试", ""],
  ])("%j", (answer, text, suffix) => expect(testText(answer)).toEqual({ text, suffix }));
});

describe("sign-in flows", () => {
  const waiting = { id: "f1", status: "waiting", accountId: "" };
  it.each([
    ["a running flow is not replaced by another", waiting, { id: "f0", status: "complete" }, waiting],
    ["a finished flow is not moved back", { id: "f1", status: "complete" }, waiting, { id: "f1", status: "complete" }],
    ["exchanging does not return to waiting", { id: "f1", status: "exchanging" }, waiting, { id: "f1", status: "exchanging" }],
    ["the same flow moves on", waiting, { id: "f1", status: "complete", accountId: "a" }, { id: "f1", status: "complete", accountId: "a" }],
    ["a new flow after a finished one", { id: "f0", status: "failed" }, waiting, waiting],
    ["a running flow survives a snapshot without one", waiting, null, waiting],
  ])("%s", (_name, shown, polled, kept) => expect(mergeFlow(shown, polled)).toEqual(kept));

  it("connects a completed flow only when its account is new or the flow was seen here", () => {
    const done = { id: "f1", status: "complete", accountId: "acc-1" };
    const connected = [{ id: "c1", subscriptionAccountId: "acc-1" }];
    expect(connectsCompletedFlow(done, new Set(), new Set(), [])).toBe(true);
    expect(connectsCompletedFlow(done, new Set(), new Set(), connected)).toBe(false);
    expect(connectsCompletedFlow(done, new Set(), new Set(["f1"]), connected)).toBe(true);
    expect(connectsCompletedFlow(done, new Set(["f1"]), new Set(["f1"]), [])).toBe(false);
    expect(connectsCompletedFlow({ ...done, status: "failed" }, new Set(), new Set(["f1"]), [])).toBe(false);
  });

  it.each([
    ["cursor-1", "cursor"], ["claude-subscription-2", "claude"], ["copilot-x", "copilot"], ["grok-3", "grok"],
    ["official-chatgpt-1", "chatgpt"], ["acct-9", "chatgpt"],
  ])("account %s belongs to %s", (id, platform) => expect(platformOfAccountId(id)).toBe(platform));
});

describe("account order and strategy", () => {
  const accounts = [
    { id: "a", status: "needs-login" }, { id: "b", status: "connected" }, { id: "c", status: "connected" },
  ];
  it.each([
    ["keeps the fixed account still listed", "c", accounts, "c"],
    ["takes the first connected one when the fixed account is gone", "gone", accounts, "b"],
    ["takes the first account when none is connected", "", [{ id: "x" }, { id: "y" }], "x"],
    ["nothing without accounts", "gone", [], ""],
  ])("%s", (_name, current, list, chosen) => expect(fixedAccountFor(current, list)).toBe(chosen));

  it.each([
    [1, 3, "ArrowUp", 0], [1, 3, "ArrowDown", 2], [0, 3, "ArrowUp", null], [2, 3, "ArrowDown", null],
    [2, 3, "Home", 0], [0, 3, "End", 2], [0, 3, "Home", null], [0, 1, "ArrowDown", null], [1, 3, "Enter", null],
  ])("row %i of %i moved by %s lands at %s", (index, count, key, landing) => expect(movedIndex(index, count, key)).toBe(landing));

  it("lists accounts in the saved order, unnamed ones after", () => {
    expect(orderedAccounts(accounts, ["c", "a"]).map((a) => a.id)).toEqual(["c", "a", "b"]);
  });

  it("offers available credits that have not expired", () => {
    const credits = [
      { id: "1", status: "available", expiresAt: 2000 }, { id: "2", status: "available", expiresAt: 1000 },
      { id: "3", status: "redeemed" }, { id: "4", status: "available", expiresAt: null },
    ];
    expect(offeredCredits(credits, 1000).map((c) => c.id)).toEqual(["1", "4"]);
  });

  it("keeps one idempotency key per account and credit", () => {
    let n = 0;
    const keys = new IdempotencyKeys(() => `key-${++n}`);
    expect(keys.keyFor("a", "1")).toBe("key-1");
    expect(keys.keyFor("a", "1")).toBe("key-1");
    expect(keys.keyFor("a", "2")).toBe("key-2");
    expect(keys.keyFor("b", "1")).toBe("key-3");
  });
});

describe("save queue", () => {
  it("sends the first value, then only the newest one wanted meanwhile, per key", async () => {
    const sent: string[] = [];
    const gates: (() => void)[] = [];
    const failures: string[] = [];
    const queue = new LatestQueue<string>(
      (key, value) => {
        sent.push(`${key}:${value}`);
        return new Promise<void>((resolve) => gates.push(resolve));
      },
      (key, value) => failures.push(`${key}:${value}`),
    );
    queue.want("codex", "1");
    queue.want("codex", "2");
    queue.want("claude", "x");
    queue.want("codex", "3");
    expect(sent).toEqual(["codex:1", "claude:x"]);
    gates.shift()!();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(sent).toEqual(["codex:1", "claude:x", "codex:3"]);
    gates.forEach((open) => open());
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(sent).toHaveLength(3);
    expect(failures).toEqual([]);
  });

  it("reports a failed save only when nothing newer waits", async () => {
    const failures: string[] = [];
    const queue = new LatestQueue<string>(async (_key, value) => {
      if (value === "bad") throw new Error("refused");
    }, (_key, value) => failures.push(value));
    queue.want("codex", "bad");
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(failures).toEqual(["bad"]);
  });
});

describe("model catalogue", () => {
  it.each([
    [{ id: "deepseek-chat" }, true],
    [{ id: "text-embedding-3-small" }, false],
    [{ id: "org/whisper-large" }, false],
    [{ id: "embedder", taskTypes: ["chat"] }, true],
    [{ id: "m", taskTypes: ["embedding", "rerank"] }, false],
    [{ id: "m", modelKind: "image" }, false],
    [{ id: "m", outputModalities: ["image"] }, false],
    [{ id: "m", runtimeRetired: true }, false],
    [{ id: "m", lifecycleStatus: "Retired" }, false],
  ])("%j is a chat model: %s", (entry, chat) => expect(isChatModel(entry)).toBe(chat));

  it("lists a model named twice once", () => {
    expect(uniqueModels([{ id: "a" }, { id: "b" }, { id: "a", vendor: "x" }]).map((m) => m.id)).toEqual(["a", "b"]);
  });

  it.each([
    ["HTTP 404 Not Found", "该模型服务未公开模型目录。服务选择仍已保存，可以直接输入已知模型名。"],
    ["upstream answered 401", "模型目录需要有效的地址、密钥或权限。请检查后重试；服务选择仍已保存。"],
    ["HTTP 429 Too Many Requests", "模型目录请求被限流或额度不足。请稍后重试；服务选择仍已保存。"],
    ["invalid JSON in answer", "模型服务返回了无法识别的 JSON。请检查 API 地址和服务兼容性；服务选择仍已保存。"],
    ["HTTP 503 Service Unavailable", "模型服务暂时不可用（上游 HTTP 5xx）。请稍后重试；服务选择仍已保存。"],
    ["request timed out", "模型目录暂时无法访问。请检查网络、代理和服务地址；服务选择仍已保存。"],
    ["something odd", null],
  ])("catalogue failure %j", (text, family) => expect(catalogFamily(text)).toBe(family));
});
