// Rules of the import view: which items can be chosen, how a status is shown,
// the sources of the next preview and the notice of an import's result.
import { phrase } from "../i18n";

export interface ImportItem {
  fingerprint: string;
  name: string;
  baseUrl: string;
  status: string;
  reason: string;
  accountKind?: string;
}

export interface ImportSource {
  source: string;
  name: string;
  path: string;
  found: boolean;
  error: string;
  items: ImportItem[];
}

export interface Preview {
  targetDigest: string;
  sources: ImportSource[];
}

export interface SourceSpec {
  source: string;
  path: string;
}

// Names the native preview gives its sources, translated at display.
export const sourceNames = [phrase("旧版 Qel Vask"), phrase("客户端配置")];

const selectable = new Set(["new", "paused", "needs-login"]);

export function isSelectable(item: ImportItem): boolean {
  return selectable.has(item.status);
}

export function previewOf(answer: unknown): Preview {
  const value = (answer ?? {}) as { targetDigest?: unknown; sources?: unknown };
  const sources = Array.isArray(value.sources) ? value.sources : [];
  return {
    targetDigest: typeof value.targetDigest === "string" ? value.targetDigest : "",
    sources: sources.map((raw) => {
      const source = (raw ?? {}) as Record<string, unknown>;
      const items = Array.isArray(source.items) ? source.items : [];
      return {
        source: String(source.source ?? ""),
        name: String(source.name ?? source.source ?? ""),
        path: String(source.path ?? ""),
        found: source.found === true,
        error: typeof source.error === "string" ? source.error : "",
        items: items.map((rawItem) => {
          const item = (rawItem ?? {}) as Record<string, unknown>;
          return {
            fingerprint: String(item.fingerprint ?? ""),
            name: String(item.name ?? ""),
            baseUrl: String(item.baseUrl ?? ""),
            status: String(item.status ?? ""),
            reason: String(item.reason ?? ""),
            ...(typeof item.accountKind === "string" ? { accountKind: item.accountKind } : {}),
          };
        }),
      };
    }),
  };
}

// The count the onboarding waits for: selectable items of found sources, or -1 when a source failed.
export function importableCount(preview: Preview): number {
  if (preview.sources.some((source) => source.error)) return -1;
  return preview.sources.filter((source) => source.found).reduce((sum, source) => sum + source.items.filter(isSelectable).length, 0);
}

// Items shown in the list (duplicates are not), with the source they came from.
export function listedItems(preview: Preview): { source: ImportSource; item: ImportItem }[] {
  return preview.sources.flatMap((source) =>
    source.items.filter((item) => item.status !== "duplicate").map((item) => ({ source, item })),
  );
}

export function keepSelectable(preview: Preview, selected: readonly string[]): string[] {
  const still = new Set(listedItems(preview).filter(({ item }) => isSelectable(item)).map(({ item }) => item.fingerprint));
  return selected.filter((fingerprint) => still.has(fingerprint));
}

export function statusLabel(item: ImportItem): string | null {
  switch (item.status) {
    case "existing":
      return phrase("已保存");
    case "paused":
      return phrase("已停用");
    case "needs-login":
      return phrase("需登录");
    case "unsupported":
      return item.reason.includes("登录") ? phrase("需登录") : phrase("无法导入");
    default:
      return null;
  }
}

export function accountKindLabel(item: ImportItem): string | null {
  if (item.accountKind === "official") return phrase("官方账号登录");
  if (item.accountKind === "api") return phrase("API 授权");
  return null;
}

// A picked file takes the place of the one picked before; the other sources of the preview stay.
export function sourcesWithPick(preview: Preview | null, previous: string | null, picked: string): SourceSpec[] {
  const kept = (preview?.sources ?? [])
    .filter((source) => source.path !== previous && source.path !== picked)
    .map(({ source, path }) => ({ source, path }));
  return [...kept, { source: "auto", path: picked }];
}

export interface ImportResult {
  added?: unknown;
  addedAccounts?: unknown;
  addedClients?: unknown;
  backupPath?: unknown;
  providers?: unknown;
  modelClients?: unknown;
}

const countOf = (value: unknown) => (Array.isArray(value) ? value.length : typeof value === "number" ? value : 0);

export function resultNotice(result: ImportResult): { title: string; args: number[]; type: "success" | "info" } {
  const items = countOf(result.added) + countOf(result.addedAccounts);
  const clients = countOf(result.addedClients);
  if (items > 0 && clients > 0) return { title: phrase("已导入 {0} 个配置与账号，已添加 {1} 个客户端"), args: [items, clients], type: "success" };
  if (clients > 0) return { title: phrase("已添加 {0} 个客户端"), args: [clients], type: "success" };
  if (items > 0) return { title: phrase("已导入 {0} 个配置与账号"), args: [items], type: "success" };
  return { title: phrase("所选配置已存在"), args: [], type: "info" };
}
