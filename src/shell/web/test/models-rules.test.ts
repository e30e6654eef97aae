import { describe, expect, it } from "vitest";
import {
  codexUsable, configuredChoice, needsConversion, connectionAddress, historyNotice, isGenuineClaudeId, pickerModels, quotaWindowLabel, serviceItems,
  windowText, windowVariants, type ModelEntry,
} from "../src/pages/models/rules";
import { pageClients } from "../src/pages/models/clients";
import { plainText } from "../src/notices/notices";

describe("genuine Claude ids", () => {
  it.each([
    ["claude-sonnet-4-5", true],
    ["  Claude-Opus-4-1  ", true],
    ["claude-haiku", true],
    ["claude-fable@2026", true],
    ["claude-mythos:latest", true],
    ["bedrock/anthropic.claude-opus-4", true],
    ["us.anthropic.claude-sonnet-4-5-v1:0", true],
    ["anthropic.claude-haiku-4", true],
    // A Claude family name with another family's marker is a look-alike.
    ["claude-sonnet-4-5-kimi", false],
    ["claude-sonnet-kimi-k2", false],
    ["claude-opus-4-glm", false],
    ["claude-sonnet-phi3", false],
    ["claude-sonnet-4.ling", false],
    ["claude-sonnet-4 ds-r1", false],
    // Word-start markers count only at the start of a word.
    ["claude-sonnet-4-ceiling", true],
    ["claude-opus-4-unicorn", true],
    // Not a Claude family, or not at a place a cloud prefix stands.
    ["claude-3-5-sonnet", false],
    ["claude-sonnets", false],
    ["claude-instant", false],
    ["myanthropic.claude-opus-4", false],
    ["sonnet-4-5", false],
    ["", false],
  ])("%j is genuine: %s", (id, genuine) => expect(isGenuineClaudeId(id)).toBe(genuine));
});

describe("context-window variants", () => {
  it("gives a GPT model with a window of 1,050,000 tokens a second entry of exactly one million", () => {
    const variants = windowVariants({ id: "gpt-5.4", contextWindow: 1_050_000 });
    expect(variants.map((v) => [v.label, v.window])).toEqual([["gpt-5.4", null], ["gpt-5.4[1M]", 1_000_000]]);
    expect(variants[0].key).not.toBe(variants[1].key);
  });

  it.each([
    [{ id: "gpt-5", contextWindow: 400_000 }, 1],
    [{ id: "gpt-5", codexContextWindow: 1_000_000, contextWindow: 200_000 }, 2],
    [{ id: "openai/gpt-4.1", contextWindow: 1_047_576 }, 2],
    // Only GPT models get the variant.
    [{ id: "gemini-2.5-pro", contextWindow: 1_048_576 }, 1],
    [{ id: "gpt-5" }, 1],
  ] as [ModelEntry, number][])("%j offers %i entries", (entry, count) => expect(windowVariants(entry)).toHaveLength(count));

  it.each([
    [1_000_000, "1M"],
    [1_500_000, "1.5M"],
    [2_000_000, "2M"],
    [262_144, "256K"],
    [200_000, "200K"],
    [1_050_000, "1050K"],
    [123_456, "123,456"],
  ])("window %i is written %s", (window, text) => expect(windowText(window)).toBe(text));

  it("shows a configured window after the id", () => {
    expect(configuredChoice("gpt-5", 400_000).label).toBe("gpt-5[400K]");
    expect(configuredChoice("gpt-5", null)).toMatchObject({ label: "gpt-5", window: null });
  });
});

describe("model picker", () => {
  it.each([
    ["lifecycle shutdown", { id: "a", lifecycleStatus: "shutdown" }],
    ["lifecycle retired", { id: "a", lifecycleStatus: "Retired" }],
    ["lifecycle discontinued", { id: "a", lifecycleStatus: "discontinued" }],
    ["lifecycle offline", { id: "a", lifecycleStatus: "offline" }],
    ["retired at run time", { id: "a", runtimeRetired: true }],
    ...["image", "video", "embedding", "embeddings", "rerank", "reranking", "speech", "audio", "3d", "translation"].map(
      (kind) => [`kind ${kind}`, { id: "a", modelKind: kind }],
    ),
    ["only embedding and rerank tasks", { id: "a", taskTypes: ["text-embedding", "rerank"] }],
    ["only transcription", { id: "a", taskTypes: ["speech-transcription"] }],
    ["no text output", { id: "a", outputModalities: ["image"] }],
    ...["text-embedding-3-large", "gpt-image-1", "dall-e-3", "embed-v4", "bge-reranker-v2", "sora-2", "veo-3", "imagen-4", "whisper-1", "tts-1", "openai/tts-1-hd"].map(
      (id) => [`family ${id}`, { id }],
    ),
  ] as [string, ModelEntry][])("leaves out %s", (_name, entry) => {
    expect(pickerModels([entry, { id: "kept" }]).map((e) => e.id)).toEqual(["kept"]);
  });

  it("keeps a family id when task types say it chats", () => {
    expect(pickerModels([{ id: "embed-chat", taskTypes: ["chat", "embedding"] }])).toHaveLength(1);
  });

  it("orders by the known vendors, then the others by name, then by id", () => {
    const entries: ModelEntry[] = [
      { id: "z", vendor: "Zeta" }, { id: "b", vendor: "其他" }, { id: "cfg", vendor: "已配置" }, { id: "g2", vendor: "智谱" },
      { id: "o2", vendor: "OpenAI" }, { id: "o1", vendor: "OpenAI" }, { id: "a", vendor: "Anthropic" }, { id: "x", vendor: "Alpha" },
      { id: "k", vendor: "Kimi" }, { id: "n" },
    ];
    expect(pickerModels(entries).map((e) => e.id)).toEqual(["a", "k", "o1", "o2", "g2", "cfg", "b", "n", "x", "z"]);
  });

  it.each([
    [{ id: "gpt-5" }, true, true],
    [{ id: "o3" }, true, true],
    [{ id: "codex-mini" }, true, true],
    [{ id: "codex-auto-review" }, true, false],
    [{ id: "deepseek-chat" }, true, false],
    [{ id: "deepseek-chat" }, false, true],
    [{ id: "gpt-5", clients: ["claude"] }, false, false],
    [{ id: "gpt-5", clients: ["claude", "codex"] }, false, true],
    [{ id: "text-embedding-3", }, false, false],
  ] as [ModelEntry, boolean, boolean][])("Codex can use %j (official %s): %s", (entry, official, usable) =>
    expect(codexUsable(entry, official)).toBe(usable),
  );
});

describe("protocol conversion", () => {
  it.each([
    [["openai-responses"], "responses", false],
    [["openai-responses", "chat-completions"], "responses", false],
    [["chat-completions"], "responses", true],
    [["anthropic-messages"], "responses", true],
    [["anthropic-messages"], "anthropic-messages", false],
    [["openai-responses"], "anthropic-messages", true],
    [[], "responses", false],
  ] as [string[], "responses" | "anthropic-messages", boolean][])("%j for a %s client needs conversion: %s", (protocols, own, needed) =>
    expect(needsConversion({ id: "m", protocols }, own)).toBe(needed),
  );
});

describe("service selector", () => {
  const connections = [
    { id: "p1", displayName: "DeepSeek", adapter: "responses" },
    { id: "cg1", subscriptionAccountId: "chatgpt-a" },
    { id: "cg2", subscriptionAccountId: "chatgpt-b" },
    { id: "off", subscriptionAccountId: "official-chatgpt-x" },
    { id: "cl1", subscriptionAccountId: "claude-subscription-1" },
    { id: "gem", displayName: "Gemini native", adapter: "gemini" },
  ];

  it("offers one entry per subscription platform, the chosen account's when it has one", () => {
    expect(serviceItems(connections, "codex", null).map((i) => [i.value, i.label])).toEqual([
      ["p1", "DeepSeek"], ["cg1", "ChatGPT API 授权"], ["off", "ChatGPT 官方登录"], ["cl1", "Claude 订阅"], ["gem", "Gemini native"],
    ]);
    expect(serviceItems(connections, "codex", "cg2").map((i) => i.value)).toEqual(["p1", "cg2", "off", "cl1", "gem"]);
  });

  it("offers Claude only the connections of the protocols it can be served by", () => {
    expect(serviceItems(connections, "claude", null).map((i) => i.value)).not.toContain("gem");
  });
});

describe("clients and connection details", () => {
  it("keeps the page's clients normalised, once, and only those it can configure", () => {
    expect(pageClients(["claude-code", "claude", "codex-cli", "zcode", "copilot-cli", 7, "cursor-cli"])).toEqual([
      "claude", "codex", "copilot-cli", "cursor",
    ]);
    expect(pageClients(null)).toEqual([]);
  });

  it.each([
    ["copilot-cli", "http://127.0.0.1:5000/clients/copilot-cli/v1"],
    ["gemini-cli", "http://127.0.0.1:5000/clients/gemini-cli"],
    ["antigravity-cli", "http://127.0.0.1:5000/clients/antigravity-cli"],
  ])("the address of %s is %s", (client, address) => expect(connectionAddress("http://127.0.0.1:5000", client)).toBe(address));
});

describe("account card and session history texts", () => {
  it.each([
    [18_000, "5h 限额"],
    [604_800, "每周限额"],
    [172_800, "2 天"],
    [7200, "2 小时"],
    [300, "5 分钟"],
    [45, "45 秒"],
    [null, "额度窗口"],
  ])("a window of %s seconds is labelled %s", (seconds, text) => {
    const label = quotaWindowLabel(seconds);
    expect(plainText({ text: label.text, args: label.args.map(String) })).toBe(text);
  });

  it.each([
    [{ skippedReason: "live_not_target" }, true, "当前 ChatGPT 配置未使用 qel_vask，未迁移会话"],
    [{ skippedReason: "locked_history", skippedLockedJsonlFiles: 2, skippedLockedStateDbs: 1 }, true, "3 项历史正在被 ChatGPT 使用，Qel Vask 稍后会自动重试"],
    [{ skippedReason: "restore_deferred" }, true, "ChatGPT 正在运行；已开启管理，完全退出 ChatGPT 后自动迁移"],
    [{ skippedReason: "restore_deferred" }, false, "ChatGPT 正在运行；完全退出后自动恢复迁移前分类"],
    [{ skippedReason: "no_matching_history" }, true, "没有需要迁移的现有会话"],
    [{ skippedReason: "no_backup_ledger" }, false, "没有可恢复的迁移前分类记录"],
    [{ skippedReason: "nothing_to_restore" }, false, "会话已经恢复为迁移前的分类"],
    [{ migratedJsonlFiles: 4, migratedStateRows: 3 }, true, "已迁移 4 个会话文件、3 条侧边栏索引到 qel_vask"],
    [{ migratedJsonlFiles: 4, migratedStateRows: 3, skippedLockedJsonlFiles: 1 }, true, "已迁移 4 个会话文件、3 条侧边栏索引到 qel_vask；另有 1 项正在使用，稍后自动重试"],
    [{ restoredJsonlFiles: 2, restoredStateRows: 0 }, false, "已恢复 2 个会话文件、0 条侧边栏索引"],
    [null, true, "已开启会话历史管理"],
    [null, false, "已关闭会话历史管理"],
  ])("history %j (on %s) says %s", (history, on, text) => expect(plainText(historyNotice(history, on))).toBe(text));
});
