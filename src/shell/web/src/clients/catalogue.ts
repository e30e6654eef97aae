// The page's copy of the client catalogue (the native side keeps the same rows
// with their model-management flag), the id normalisation every page shares,
// and which clients the Models page can manage.

export interface CatalogueRow {
  id: string;
  label: string;
  downloadLabel?: string;
  icon: string;
}

const row = (id: string, label: string, icon = id, downloadLabel?: string): CatalogueRow =>
  downloadLabel ? { id, label, icon, downloadLabel } : { id, label, icon };

export const clientCatalogue: readonly CatalogueRow[] = [
  row("codex", "ChatGPT", "chatgpt", "ChatGPT Desktop"),
  row("claude", "Claude", "claude", "Claude Desktop"),
  row("deepseek-harness", "DeepSeek Harness", "deepseek"),
  row("zcode", "ZCode（智谱）", "zhipu"),
  row("kimi-code", "Kimi Code", "kimi"),
  row("minimax-code", "MiniMax Agent", "minimax", "MiniMax Desktop"),
  row("codex-cli", "Codex CLI", "chatgpt"),
  row("claude-code", "Claude Code", "claude", "Claude Code CLI"),
  row("gemini-cli", "Gemini CLI", "gemini"),
  row("qwen-code", "Qwen Code", "qwen", "Qwen Code CLI"),
  row("grok-build", "Grok Build", "xai"),
  row("cursor", "Cursor", "cursor", "Cursor Desktop"),
  row("windsurf", "Devin（Windsurf）"),
  row("vscode", "VS Code Copilot", "vscode", "VS Code"),
  row("zed", "Zed"),
  row("trae", "TRAE"),
  row("opencode", "OpenCode", "opencode", "OpenCode Desktop"),
  row("cline", "Cline"),
  row("goose", "Goose"),
  row("pi", "Pi", "pi", "Pi CLI"),
  row("oh-my-pi", "oh-my-pi", "omp", "oh-my-pi CLI"),
  row("crush", "Crush", "crush", "Crush CLI"),
  row("qoder", "Qoder", "qoder", "Qoder CLI"),
  row("droid", "Droid", "factory", "Droid CLI"),
  row("copilot-cli", "GitHub Copilot CLI", "copilot", "GitHub Copilot CLI"),
  row("cursor-cli", "Cursor CLI", "cursor"),
  row("mimo-code", "MiMo Code", "mimocode", "MiMo Code CLI"),
  row("workbuddy", "WorkBuddy", "workbuddy", "WorkBuddy Desktop"),
  row("codebuddy-code", "CodeBuddy Code", "codebuddy", "CodeBuddy Code CLI"),
  row("hermes-agent", "Hermes Agent", "hermes", "Hermes Agent CLI"),
  row("antigravity-cli", "Antigravity", "antigravity", "Antigravity CLI"),
  row("openchamber", "OpenChamber", "openchamber", "OpenChamber Desktop"),
  row("t3-code", "T3 Code", "t3code", "T3 Code Desktop"),
  row("cherry-studio", "Cherry Studio"),
  row("ollama-app", "Ollama", "ollama"),
  row("lmstudio-app", "LM Studio", "lmstudio"),
];

const byId = new Map(clientCatalogue.map((entry) => [entry.id, entry]));

export function catalogueRow(id: string): CatalogueRow | undefined {
  return byId.get(id);
}

// The command-line rows stand for their client.
export function normalizeClientId(id: string): string {
  if (id === "claude-code") return "claude";
  if (id === "codex-cli") return "codex";
  if (id === "cursor-cli") return "cursor";
  return id;
}

// Clients whose model configuration the program writes.
export const modelManagedClients: readonly string[] = [
  "claude", "codex", "opencode", "gemini-cli", "qwen-code", "pi", "mimo-code", "crush", "droid", "codebuddy-code",
  "workbuddy", "deepseek-harness", "cline", "vscode", "kimi-code", "grok-build",
];
// Clients where the user enters the gateway's details by hand.
export const gatewayGuidedClients: readonly string[] = ["copilot-cli", "oh-my-pi", "hermes-agent", "qoder", "zed", "goose"];

export function belongsToModelsPage(id: string): boolean {
  const normal = normalizeClientId(id);
  return modelManagedClients.includes(normal) || gatewayGuidedClients.includes(normal);
}

// The command-line rows are reached through their client's row.
const commandLineRows = new Set(["codex-cli", "claude-code", "cursor-cli"]);
export const addableRows: readonly CatalogueRow[] = clientCatalogue.filter(
  (entry) => !commandLineRows.has(entry.id) && belongsToModelsPage(entry.id),
);
export const gridRows: readonly CatalogueRow[] = clientCatalogue.filter((entry) => !commandLineRows.has(entry.id));

export function clientLabel(id: string): string {
  const entry = byId.get(id) ?? byId.get(normalizeClientId(id));
  return entry?.label ?? id;
}

// The grid names the Codex row after both of its programs.
export function gridLabel(id: string): string {
  return id === "codex" ? "ChatGPT / Codex" : clientLabel(id);
}

export function downloadName(id: string): string {
  const entry = byId.get(id);
  return entry?.downloadLabel ?? entry?.label ?? id;
}
