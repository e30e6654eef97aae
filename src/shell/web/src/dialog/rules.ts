// The configuration dialog's pure rules: names, addresses, the model test's
// texts, sign-in flows, account ordering and the save queues. Components call
// these and stay thin.
import { providerPresets, type ProviderPreset } from "./presets";

export interface Connection {
  id: string;
  displayName?: string;
  baseUrl?: string;
  bearerToken?: string;
  adapter?: string;
  providerPreset?: string;
  codexProviderId?: string;
  codexModel?: string;
  claudeModels?: Record<string, string>;
  subscriptionAccountId?: string;
  [member: string]: unknown;
}

export const nameLimit = 80;

// Blank, longer than 80 code points, or holding a C0 or C1 control character.
export function nameIsValid(name: string): boolean {
  if (name.trim() === "") return false;
  if ([...name].length > nameLimit) return false;
  return !/[\u0000-\u001f\u007f-\u009f]/.test(name);
}

function parsedUrl(address: string): URL | null {
  try {
    return new URL(address.trim());
  } catch {
    return null;
  }
}

// A key may stay empty only for a server on this machine.
export function keyOptional(address: string): boolean {
  const host = parsedUrl(address)?.hostname.toLowerCase();
  return host === "127.0.0.1" || host === "localhost" || host === "[::1]";
}

// An address that already names a whole interface path, which the gateway appends itself.
export function endsWithEndpointPath(address: string): boolean {
  const path = parsedUrl(address)?.pathname ?? address.trim();
  return /\/(?:responses(?:\/compact)?|chat\/completions|messages)\/?$/.test(path);
}

// The preset's default name, made unique against every display name and Codex provider id.
export function uniqueDisplayName(base: string, connections: readonly Connection[]): string {
  const taken = new Set<string>();
  for (const connection of connections) {
    if (connection.displayName) taken.add(connection.displayName.toLowerCase());
    if (connection.codexProviderId) taken.add(connection.codexProviderId.toLowerCase());
  }
  if (!taken.has(base.toLowerCase())) return base;
  for (let suffix = 2; ; suffix += 1) {
    const name = `${base}-${suffix}`;
    if (!taken.has(name.toLowerCase())) return name;
  }
}

const originAndPath = (address: string): string | null => {
  const url = parsedUrl(address);
  return url ? `${url.origin}${url.pathname.replace(/\/+$/, "")}` : null;
};

// The preset a saved connection came from, else the brand its host names
// ("api.deepseek.com" gives "deepseek").
export function presetOfConnection(connection: Connection): { preset?: ProviderPreset; brand: string } {
  const byName = connection.providerPreset
    ? providerPresets.find((preset) => preset.providerPreset === connection.providerPreset)
    : undefined;
  const where = originAndPath(connection.baseUrl ?? "");
  const preset = byName ?? (where ? providerPresets.find((p) => originAndPath(p.baseUrl) === where) : undefined);
  if (preset) return { preset, brand: preset.icon ?? preset.id };
  const labels = (parsedUrl(connection.baseUrl ?? "")?.hostname ?? "").split(".").filter(Boolean);
  return { brand: labels.length >= 2 ? labels[labels.length - 2] : (labels[0] ?? "custom") };
}

// A new custom edit whose address is a preset's base address takes that preset's protocol.
export function adapterForAddress(address: string): string {
  const where = originAndPath(address);
  return providerPresets.find((preset) => where !== null && originAndPath(preset.baseUrl) === where)?.adapter ?? "auto";
}

export interface TestAnswer {
  status?: string;
  failureReason?: string | null;
  httpStatus?: number | null;
}

const reasonTexts: Record<string, string> = {
  refused: "服务商拒绝了此测试请求，请核对服务商策略后重试",
  "empty-response": "请求未返回文本，请重试或核对模型服务状态",
  "model-not-enabled": "此账号尚未开通该模型，请到服务商控制台开通",
  "endpoint-required": "此账号不能直接使用模型 ID，请填写有权限的推理接入点 ID",
  "model-not-found": "模型或推理接入点不存在，或此账号无权访问",
  "endpoint-not-found": "接口路径不存在，请核对基础地址和协议",
  "not-found": "接口或模型不存在，请核对协议、模型 ID 和访问权限",
};
const statusTexts: Record<string, string> = {
  valid: "模型请求通过",
  "authentication-error": "密钥无效或权限不足",
  "model-error": "此模型不可用",
  reachable: "接口可达，尚未验证模型请求",
  suggestion: "请核对接口地址和协议，配置未更改",
};
const unavailableText = "连接测试未通过，请检查地址或网络后重试";

// The model test's text, untranslated, with the HTTP status appended where the table says.
export function testText(answer: TestAnswer): { text: string; suffix: string } {
  const reason = answer.failureReason ?? "";
  if (reasonTexts[reason]) return { text: reasonTexts[reason], suffix: "" };
  if (answer.status === "unavailable" && typeof answer.httpStatus === "number") {
    return { text: unavailableText, suffix: ` (HTTP ${answer.httpStatus})` };
  }
  if (reason === "timeout") return { text: "请求超时，请重试或核对模型服务状态", suffix: "" };
  return { text: statusTexts[answer.status ?? ""] ?? unavailableText, suffix: "" };
}

// Subscription platforms and the ids their connections carry.
export const platforms = ["chatgpt", "grok", "claude", "copilot", "cursor"] as const;
export type Platform = (typeof platforms)[number];

export function platformOfAccountId(accountId: string): Platform {
  if (accountId.startsWith("cursor-")) return "cursor";
  if (accountId.startsWith("claude-subscription-")) return "claude";
  if (accountId.startsWith("copilot-")) return "copilot";
  if (accountId.startsWith("grok-")) return "grok";
  return "chatgpt";
}

export const isOfficialAccountId = (accountId: string) => accountId.startsWith("official-chatgpt");

export interface Flow {
  id?: string;
  status?: string;
  platform?: string;
  authKind?: string;
  accountId?: string;
  userCode?: string;
  error?: string;
}

const running = (flow: Flow | null | undefined) => flow?.status === "waiting" || flow?.status === "exchanging";
const rank: Record<string, number> = { waiting: 0, exchanging: 1, complete: 2, failed: 2, cancelled: 2 };

// A polled flow never replaces a running flow with another one, nor moves a flow backwards.
export function mergeFlow(shown: Flow | null | undefined, polled: Flow | null | undefined): Flow | null {
  if (!shown) return polled ?? null;
  if (!polled) return running(shown) ? shown : null;
  if (running(shown) && polled.id !== shown.id) return shown;
  if (polled.id === shown.id && (rank[polled.status ?? ""] ?? 0) < (rank[shown.status ?? ""] ?? 0)) return shown;
  return polled;
}

// A completed sign-in is connected when its account has no connection yet,
// or when this view started it or saw it running.
export function connectsCompletedFlow(flow: Flow | null, handled: ReadonlySet<string>, seenRunning: ReadonlySet<string>,
  connections: readonly Connection[]): boolean {
  if (!flow || flow.status !== "complete" || !flow.accountId || !flow.id || handled.has(flow.id)) return false;
  if (seenRunning.has(flow.id)) return true;
  return !connections.some((connection) => connection.subscriptionAccountId === flow.accountId);
}

export interface Account {
  id: string;
  label?: string;
  email?: string;
  platform?: string;
  authKind?: string;
  status?: string;
  routingStatus?: string;
  externalLogin?: boolean;
  importedLogin?: boolean;
  accountKey?: string;
  quota?: { remainingPercent?: number; resetsAt?: number } | null;
  quotaDetails?: { windows?: unknown[]; resetCredits?: unknown[]; availableResetCredits?: number } | null;
  quotaError?: string | null;
  sourceError?: string | null;
  [member: string]: unknown;
}

export interface Policy {
  strategy: string;
  fixedAccountId: string;
  excludedAccountIds: string[];
  accountOrder?: string[];
}

export const defaultPolicy: Policy = { strategy: "exhaust", fixedAccountId: "", excludedAccountIds: [] };

// The fixed account kept when still listed, else the first connected, else the first.
export function fixedAccountFor(current: string, accounts: readonly Account[]): string {
  if (current && accounts.some((account) => account.id === current)) return current;
  return (accounts.find((account) => account.status === "connected") ?? accounts[0])?.id ?? "";
}

// Accounts in the policy's order; the ones it does not name follow in their own order.
export function orderedAccounts<T extends { id: string }>(items: readonly T[], order: readonly string[] | undefined): T[] {
  const at = new Map((order ?? []).map((id, index) => [id, index]));
  return [...items].sort((a, b) => (at.get(a.id) ?? Infinity) - (at.get(b.id) ?? Infinity));
}

export type OrderKey = "ArrowUp" | "ArrowDown" | "Home" | "End";

// Where a row lands after a key press, or null when the key does not move it.
export function movedIndex(index: number, count: number, key: string): number | null {
  const target = { ArrowUp: index - 1, ArrowDown: index + 1, Home: 0, End: count - 1 }[key as OrderKey];
  if (target === undefined || target < 0 || target >= count || target === index) return null;
  return target;
}

export function moveItem<T>(items: readonly T[], from: number, to: number): T[] {
  const next = [...items];
  const [item] = next.splice(from, 1);
  next.splice(to, 0, item);
  return next;
}

// Reset credits still on offer: available and not expired (expiry in Unix seconds).
export interface ResetCredit {
  id: string;
  title?: string;
  status?: string;
  expiresAt?: number | null;
}

export function offeredCredits(credits: readonly ResetCredit[] | undefined, nowSeconds: number): ResetCredit[] {
  return (credits ?? []).filter(
    (credit) => credit.status === "available" && (typeof credit.expiresAt !== "number" || credit.expiresAt > nowSeconds),
  );
}

// One idempotency key per (account, credit): a retry after a failure redeems
// the same credit under the same key, so the service counts it once.
export class IdempotencyKeys {
  private keys = new Map<string, string>();
  constructor(private fresh: () => string) {}

  keyFor(accountId: string, creditId: string): string {
    const pair = JSON.stringify([accountId, creditId]);
    let key = this.keys.get(pair);
    if (!key) this.keys.set(pair, (key = this.fresh()));
    return key;
  }
}

// One save in flight per key; while it runs only the newest wanted value waits,
// and the values in between are never sent.
export class LatestQueue<T> {
  private busy = new Set<string>();
  private waiting = new Map<string, T>();

  constructor(private save: (key: string, value: T) => Promise<unknown>, private failed: (key: string, value: T, failure: unknown) => void) {}

  want(key: string, value: T): void {
    if (this.busy.has(key)) {
      this.waiting.set(key, value);
      return;
    }
    void this.run(key, value);
  }

  private async run(key: string, value: T): Promise<void> {
    this.busy.add(key);
    try {
      await this.save(key, value);
    } catch (failure) {
      if (!this.waiting.has(key)) this.failed(key, value, failure);
    } finally {
      this.busy.delete(key);
      const next = this.waiting.get(key);
      this.waiting.delete(key);
      if (next !== undefined) void this.run(key, next);
    }
  }
}

export interface SwitchingPolicy {
  enabled: boolean;
  providerIds: string[];
}

export const defaultSwitching: SwitchingPolicy = { enabled: false, providerIds: [] };

export function withoutProviders(policy: SwitchingPolicy, removed: readonly string[]): SwitchingPolicy {
  return { ...policy, providerIds: policy.providerIds.filter((id) => !removed.includes(id)) };
}

export interface CatalogEntry {
  id: string;
  lifecycleStatus?: string;
  runtimeRetired?: boolean;
  modelKind?: string;
  taskTypes?: string[];
  outputModalities?: string[];
  [member: string]: unknown;
}

const otherKinds = /^(image|video|embeddings?|rerank(ing)?|speech|audio|3d|translation)$/i;
const otherTasks = /embedding|rerank|image|video|speech|transcription/i;
const otherFamilies = /^(text-embedding|gpt-image|dall-e|embed|rerank|bge-reranker|sora|veo|imagen|whisper|tts)/i;

export function isRetiredModel(entry: CatalogEntry): boolean {
  return entry.runtimeRetired === true || /^(shutdown|retired|discontinued|offline)$/i.test(entry.lifecycleStatus ?? "");
}

// Not text-producing by kind, task or family.
export function isNonChatModel(entry: CatalogEntry): boolean {
  if (entry.modelKind && otherKinds.test(entry.modelKind)) return true;
  const tasks = entry.taskTypes ?? [];
  if (tasks.length > 0 && tasks.every((task) => otherTasks.test(task))) return true;
  if (entry.outputModalities && !entry.outputModalities.includes("text")) return true;
  return tasks.length === 0 && otherFamilies.test(entry.id.replace(/^.*\//, ""));
}

// Models a client can hold a conversation with: not retired, and text-producing.
export function isChatModel(entry: CatalogEntry): boolean {
  return !isRetiredModel(entry) && !isNonChatModel(entry);
}

// The same id listed twice (by two sources) is one model.
export function uniqueModels(entries: readonly CatalogEntry[]): CatalogEntry[] {
  const seen = new Set<string>();
  return entries.filter((entry) => typeof entry.id === "string" && !seen.has(entry.id) && seen.add(entry.id));
}

// The description of a failed catalogue read, first match.
export function catalogFamily(failureText: string): string | null {
  const text = failureText;
  if (/modified by other|被其他软件修改/i.test(text)) return "ChatGPT 配置在写入前被其他软件修改。Qel Vask 未覆盖新内容，可重新读取并重试。";
  if (/config\.toml|toml/i.test(text)) return "ChatGPT 配置格式错误。可先备份原文件，再根据已保存的模型选择修复。";
  if (/\b40[45]\b|未公开模型目录|no public catalog/i.test(text)) return "该模型服务未公开模型目录。服务选择仍已保存，可以直接输入已知模型名。";
  if (/\b40[13]\b|authenticat|api key|密钥/i.test(text)) return "模型目录需要有效的地址、密钥或权限。请检查后重试；服务选择仍已保存。";
  if (/\b429\b|rate limit|限流/i.test(text)) return "模型目录请求被限流或额度不足。请稍后重试；服务选择仍已保存。";
  if (/invalid json|JSON/i.test(text)) return "模型服务返回了无法识别的 JSON。请检查 API 地址和服务兼容性；服务选择仍已保存。";
  if (/\b5\d\d\b/.test(text)) return "模型服务暂时不可用（上游 HTTP 5xx）。请稍后重试；服务选择仍已保存。";
  if (/network|timeout|timed out|超时|网络|connect/i.test(text)) return "模型目录暂时无法访问。请检查网络、代理和服务地址；服务选择仍已保存。";
  return null;
}
