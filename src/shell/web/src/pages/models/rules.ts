// The Models page's pure rules: which models a picker offers and in what order,
// the context-window variants of GPT models, the genuine-Claude-id test, the
// service selector's entries and the connection details of gateway-guided clients.
import { isChatModel, isNonChatModel, isOfficialAccountId, isRetiredModel, platformOfAccountId, type CatalogEntry, type Connection } from "../../dialog/rules";
import { phrase } from "../../i18n";
import type { Phrase } from "../../notices/notices";

export { isChatModel, isNonChatModel, isRetiredModel };

export interface ModelEntry extends CatalogEntry {
  vendor?: string;
  protocols?: string[];
  clients?: string[];
  contextWindow?: number | null;
  codexContextWindow?: number | null;
}

export const vendorOrder = [
  "Anthropic", "DeepSeek", "Google", "Kimi", "MiniMax", "OpenAI", "xAI", "阿里百炼", "火山方舟", "智谱", "已配置", "其他",
];

const vendorRank = (vendor: string | undefined) => {
  const at = vendorOrder.indexOf(vendor ?? "其他");
  return at < 0 ? vendorOrder.length : at;
};

const byText = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

// The picker's list: no retired and no non-chat models, by vendor (the known
// ones in their order, then the rest by name) and then by id.
export function pickerModels<T extends ModelEntry>(entries: readonly T[]): T[] {
  return entries
    .filter(isChatModel)
    .sort(
      (a, b) =>
        vendorRank(a.vendor) - vendorRank(b.vendor) ||
        (vendorRank(a.vendor) === vendorOrder.length ? byText(a.vendor ?? "", b.vendor ?? "") : 0) ||
        byText(a.id, b.id),
    );
}

const officialCodexIds = /^(gpt-|chatgpt-|codex-|computer-use-|o\d)/;

// Models the Codex client can use: no embedding or image models, only entries
// that list Codex when they list clients, and for the official service only
// the OpenAI families it serves.
export function codexUsable(entry: ModelEntry, official: boolean): boolean {
  if (/embed|image|dall-e/i.test(`${entry.modelKind ?? ""} ${entry.id}`)) return false;
  if (Array.isArray(entry.clients) && entry.clients.length > 0 && !entry.clients.includes("codex")) return false;
  if (official) return officialCodexIds.test(entry.id) && entry.id !== "codex-auto-review";
  return true;
}

export const millionWindow = 1_000_000;

const grouped = (value: number) => String(value).replace(/\B(?=(\d{3})+(?!\d))/g, ",");

// A window as the picker writes it: M from one million up in steps of 100,000,
// else K by 1024 or 1000, else the digits grouped.
export function windowText(window: number): string {
  if (window >= millionWindow && window % 100_000 === 0) return `${window / millionWindow}M`;
  if (window % 1024 === 0) return `${window / 1024}K`;
  if (window % 1000 === 0) return `${window / 1000}K`;
  return grouped(window);
}

export interface CodexChoice {
  key: string;
  model: string;
  window: number | null;
  label: string;
}

export const choiceKey = (model: string, window: number | null) => (window ? `${model}[${windowText(window)}]` : model);

const isGpt = (id: string) => /^gpt-/i.test(id.replace(/^.*\//, ""));

// One entry per model; a GPT model whose known window reaches one million
// tokens offers a second entry that asks for exactly one million.
export function windowVariants(entry: ModelEntry): CodexChoice[] {
  const plain = { key: entry.id, model: entry.id, window: null, label: entry.id };
  const known = entry.codexContextWindow ?? entry.contextWindow ?? 0;
  if (!isGpt(entry.id) || known < millionWindow) return [plain];
  return [plain, { key: choiceKey(entry.id, millionWindow), model: entry.id, window: millionWindow, label: `${entry.id}[1M]` }];
}

// The configured model as the picker shows it: with its window when one is set.
export function configuredChoice(model: string, window: number | null | undefined): CodexChoice {
  const set = typeof window === "number" && window > 0 ? window : null;
  return { key: choiceKey(model, set), model, window: set, label: set ? `${model}[${windowText(set)}]` : model };
}

const otherFamilyMarkers = [
  "ark-code", "astron", "command-r", "deepseek", "doubao", "gemini", "gemma", "glm", "gpt", "grok", "hermes", "hy3", "kimi",
  "lfm", "longcat", "mimo", "minimax", "mistral", "mixtral", "moonshot", "nemotron", "openai", "phi-", "qianfan", "qwen",
  "tc-code", "yi-", "stepfun", "step-3", "seed-", "bytedance", "hunyuan", "granite", "amazon.nova", "nova-", "devstral",
  "ministral", "ernie", "codex", "arcee", "trinity", "abab", "jamba", "arctic", "solar", "mercury", "zamba", "kat-coder", "dpsk",
];
const wordMarkers = [/phi\d/, /(^|[^a-z0-9])(ling|unic)([^a-z0-9]|$)/, /(^|[^a-z0-9])(k2\.|m2\.|ds-)/];
const claudeFamily = "claude-(haiku|sonnet|opus|fable|mythos)([-.@:]|$)";
const genuineForms = [new RegExp(`^${claudeFamily}`), new RegExp(`(^|[./])anthropic\\.${claudeFamily}`)];

// An id that Claude Desktop shows as a Claude model: a Claude family name, bare
// or behind a cloud's "anthropic." prefix, and no trace of another family.
export function isGenuineClaudeId(id: string): boolean {
  const text = id.trim().toLowerCase();
  if (otherFamilyMarkers.some((marker) => text.includes(marker))) return false;
  if (wordMarkers.some((marker) => marker.test(text))) return false;
  return genuineForms.some((form) => form.test(text));
}

// Protocols that need the gateway's conversion for a client speaking `own`.
// Catalogues name the Responses protocol "openai-responses".
export function needsConversion(entry: ModelEntry | undefined, own: "responses" | "anthropic-messages"): boolean {
  const protocols = (entry?.protocols ?? []).map((name) => (name === "openai-responses" ? "responses" : name));
  if (protocols.length === 0) return false;
  return !protocols.includes(own);
}

export interface ServiceItem {
  value: string;
  label: string;
  connection: Connection;
}

const subscriptionLabels: Record<string, string> = {
  "chatgpt-official": phrase("ChatGPT 官方登录"),
  chatgpt: phrase("ChatGPT API 授权"),
  claude: phrase("Claude 订阅"),
  copilot: phrase("GitHub Copilot 订阅"),
  grok: phrase("Grok 订阅"),
  cursor: phrase("Cursor 订阅"),
};

const subscriptionGroup = (accountId: string) => (isOfficialAccountId(accountId) ? "chatgpt-official" : platformOfAccountId(accountId));

export const claudeAdapters = ["auto", "responses", "chat-completions", "anthropic-messages"];

// The selector's entries for a client kind: its usable connections, and one
// entry per subscription platform (the chosen account's, else the first).
export function serviceItems(connections: readonly Connection[], kind: string, chosen: string | null): ServiceItem[] {
  const usable = connections.filter((c) => kind !== "claude" || claudeAdapters.includes(c.adapter ?? "auto"));
  const items: ServiceItem[] = [];
  const groups = new Map<string, ServiceItem>();
  for (const connection of usable) {
    if (!connection.subscriptionAccountId) {
      items.push({ value: connection.id, label: connection.displayName || connection.id, connection });
      continue;
    }
    const group = subscriptionGroup(connection.subscriptionAccountId);
    const item = { value: connection.id, label: subscriptionLabels[group], connection };
    const held = groups.get(group);
    if (!held) {
      groups.set(group, item);
      items.push(item);
    } else if (connection.id === chosen && held.value !== chosen) {
      items[items.indexOf(held)] = item;
      groups.set(group, item);
    }
  }
  return items;
}

// A subscription whose upstream credentials only the running gateway supplies.
export function needsGatewayAuthentication(connection: Connection | undefined): boolean {
  return Boolean(connection?.subscriptionAccountId) && !isOfficialAccountId(connection!.subscriptionAccountId!);
}

export const pathWithoutVersion = ["gemini-cli", "antigravity-cli"];

export function connectionAddress(localBaseUrl: string, client: string): string {
  return `${localBaseUrl.replace(/\/+$/, "")}/clients/${client}${pathWithoutVersion.includes(client) ? "" : "/v1"}`;
}

export const placeholderKey = "mje-wnnz";

// The quota window's label by its length in seconds.
export function quotaWindowLabel(seconds: number | null | undefined): { text: string; args: number[] } {
  if (!seconds || seconds <= 0) return { text: phrase("额度窗口"), args: [] };
  if (seconds === 18_000) return { text: phrase("5h 限额"), args: [] };
  if (seconds === 604_800) return { text: phrase("每周限额"), args: [] };
  if (seconds % 86_400 === 0) return { text: phrase("{0} 天"), args: [seconds / 86_400] };
  if (seconds % 3600 === 0) return { text: phrase("{0} 小时"), args: [seconds / 3600] };
  if (seconds % 60 === 0) return { text: phrase("{0} 分钟"), args: [seconds / 60] };
  return { text: phrase("{0} 秒"), args: [seconds] };
}

export interface HistoryResult {
  skippedReason?: string | null;
  skippedLockedJsonlFiles?: number;
  skippedLockedStateDbs?: number;
  migratedJsonlFiles?: number;
  migratedStateRows?: number;
  restoredJsonlFiles?: number;
  restoredStateRows?: number;
}

// The notice after a change of the session-history management, from the answer's `history`.
export function historyNotice(history: HistoryResult | null | undefined, on: boolean): Phrase {
  if (!history) return { text: on ? phrase("已开启会话历史管理") : phrase("已关闭会话历史管理") };
  const locked = (history.skippedLockedJsonlFiles ?? 0) + (history.skippedLockedStateDbs ?? 0);
  switch (history.skippedReason) {
    case "live_not_target":
      return { text: phrase("当前 ChatGPT 配置未使用 qel_vask，未迁移会话") };
    case "locked_history":
      return { text: phrase("{0} 项历史正在被 ChatGPT 使用，Qel Vask 稍后会自动重试"), args: [String(locked)] };
    case "restore_deferred":
      return { text: on ? phrase("ChatGPT 正在运行；已开启管理，完全退出 ChatGPT 后自动迁移") : phrase("ChatGPT 正在运行；完全退出后自动恢复迁移前分类") };
    case "no_matching_history":
      return { text: phrase("没有需要迁移的现有会话") };
    case "no_backup_ledger":
      return { text: phrase("没有可恢复的迁移前分类记录") };
    case "nothing_to_restore":
      return { text: phrase("会话已经恢复为迁移前的分类") };
  }
  const tail: Phrase = locked > 0 ? { text: phrase("；另有 {0} 项正在使用，稍后自动重试"), args: [String(locked)] } : "";
  return on
    ? { text: phrase("已迁移 {0} 个会话文件、{1} 条侧边栏索引到 qel_vask{2}"), args: [String(history.migratedJsonlFiles ?? 0), String(history.migratedStateRows ?? 0), tail] }
    : { text: phrase("已恢复 {0} 个会话文件、{1} 条侧边栏索引{2}"), args: [String(history.restoredJsonlFiles ?? 0), String(history.restoredStateRows ?? 0), tail] };
}
