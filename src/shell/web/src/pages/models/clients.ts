// The client catalogue as the pages know it (the program's own rows without
// their model-management flags) and which clients the Models page holds.
import catalogRows from "../../../../../clients/resources/client-catalog.json";

export interface ClientRow {
  id: string;
  label: string;
  downloadLabel?: string;
  icon: string;
  url: string;
}

export const clientCatalog: readonly ClientRow[] = (catalogRows as (ClientRow & { modelManagement?: boolean })[]).map(
  ({ modelManagement: _dropped, ...row }) => row,
);

// Clients whose model configuration the program writes.
export const modelManagedClients = [
  "claude", "codex", "opencode", "gemini-cli", "qwen-code", "pi", "mimo-code", "crush", "droid", "codebuddy-code",
  "workbuddy", "deepseek-harness", "cline", "vscode", "kimi-code", "grok-build",
];
// Clients the user points at the gateway by hand, helped by a documentation page.
export const gatewayGuidedClients = ["copilot-cli", "oh-my-pi", "hermes-agent", "qoder", "zed", "goose"];

const canonical: Record<string, string> = { "codex-cli": "codex", "claude-code": "claude", "cursor-cli": "cursor" };

export const normalizeClientId = (id: string) => canonical[id] ?? id;

export const isModelManaged = (id: string) => modelManagedClients.includes(normalizeClientId(id));
export const isGatewayGuided = (id: string) => gatewayGuidedClients.includes(normalizeClientId(id));

// The Models page's clients: the store's list, normalised, without repeats, and
// only the ones the page can configure (Cursor keeps its download card).
export function pageClients(modelClients: unknown): string[] {
  const ids = Array.isArray(modelClients) ? modelClients.filter((id): id is string => typeof id === "string") : [];
  const seen = new Set<string>();
  const kept: string[] = [];
  for (const raw of ids) {
    const id = normalizeClientId(raw);
    if (seen.has(id) || !(isModelManaged(id) || isGatewayGuided(id) || id === "cursor")) continue;
    seen.add(id);
    kept.push(id);
  }
  return kept;
}

export function clientLabel(id: string): string {
  return clientCatalog.find((row) => row.id === id)?.label ?? id;
}

export function clientIcon(id: string): string {
  return clientCatalog.find((row) => row.id === id)?.icon ?? id;
}
