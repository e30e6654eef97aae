// The Trace page's pure rules: which clients it offers as sources, their names,
// and how the readout writes tokens and dollars.
import catalog from "../../../../../clients/resources/client-catalog.json";

export interface SnapshotClient {
  id?: unknown;
  label?: unknown;
  enabled?: unknown;
  status?: unknown;
  statusText?: unknown;
  detail?: unknown;
}

export interface PeriodStats {
  tokens?: unknown;
  costUsd?: unknown;
  costComplete?: unknown;
  knownCostRequests?: unknown;
}

export type Period = "total" | "today" | "week";
export const periods: readonly Period[] = ["total", "today", "week"];

// The command-line clients share their desktop twin's entry in the Models page's list.
const modelsPageId = (id: string) => (id === "claude-cli" ? "claude" : id === "codex-cli" ? "codex" : id);

export function capturedSources(clients: unknown, modelClients: unknown): SnapshotClient[] {
  if (!Array.isArray(clients)) return [];
  const listed = new Set(Array.isArray(modelClients) ? modelClients.map(String) : []);
  return clients.filter((client): client is SnapshotClient =>
    typeof client === "object" && client !== null && typeof (client as SnapshotClient).id === "string" && listed.has(modelsPageId((client as { id: string }).id)),
  );
}

const fixedNames: Record<string, string> = {
  "deepseek-harness": "DeepSeek",
  codex: "ChatGPT",
  "codex-cli": "ChatGPT",
  "codex-vscode": "ChatGPT",
  claude: "Claude",
  "claude-code": "Claude",
  "claude-cli": "Claude",
  "claude-vscode": "Claude",
};
const catalogLabels = new Map((catalog as { id: string; label: string }[]).map((row) => [row.id, row.label]));

export function clientDisplayName(client: SnapshotClient): string {
  const id = String(client.id ?? "");
  return fixedNames[id] ?? catalogLabels.get(id) ?? (typeof client.label === "string" ? client.label : id);
}

const finite = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : 0);

export function formatTokens(tokens: unknown, language: string): string {
  return new Intl.NumberFormat(language).format(Math.max(0, Math.round(finite(tokens))));
}

// Small costs keep six significant digits so that a first request never shows as $0.
const smallCost = new Intl.NumberFormat("en-US", { maximumSignificantDigits: 6, useGrouping: false });

export function formatCost(stats: PeriodStats | undefined): string {
  const cost = finite(stats?.costUsd);
  if (stats?.costComplete !== true && cost === 0 && finite(stats?.knownCostRequests) === 0) return "—";
  let shown: string;
  if (cost > 0 && cost < 1) shown = smallCost.format(cost);
  else if (cost < 1) shown = cost.toFixed(4);
  else if (cost < 100) shown = cost.toFixed(2);
  else shown = cost.toFixed(0);
  return `$${shown}`;
}

export type WidthClass = "normal" | "wide" | "extra-wide";

export function widthClass(text: string): WidthClass {
  const length = [...text].length;
  return length >= 16 ? "extra-wide" : length >= 12 ? "wide" : "normal";
}

// The source toggle's label: the name, the translated status and detail.
export function sourceLabel(name: string, statusText: string, detail: string): string {
  return `${name}：${statusText}，${detail}`;
}
