// The Settings page's pure rules: the storage limit, backup days and restore
// states, the Trace index inspection's text, the repair and refresh reports,
// the release-note summary and the update failures' family. Components call
// these and stay thin.
import { phrase } from "../../i18n";
import { generalFamily, type Phrase, type Text } from "../../notices/notices";
import { formatBytes } from "../../frame/flows";

// The storage limit as typed: a positive whole number of GB, else null.
export function parseLimit(typed: string): number | null {
  const text = typed.trim();
  if (!/^\d+$/.test(text)) return null;
  const value = Number(text);
  return value >= 1 && Number.isSafeInteger(value) ? value : null;
}

export interface StorageView {
  usageOnly: boolean;
  limitGB: number;
  usedBytes: number;
  percent: number;
  overLimit: boolean;
}

const number = (value: unknown, fallback: number) => (typeof value === "number" && Number.isFinite(value) ? value : fallback);

// What the Trace storage row shows; usage-only mode shows its own limit.
export function storageView(runtime: Record<string, unknown> | undefined): StorageView {
  const warning = number(runtime?.traceWarningGB, 1);
  const usageOnly = typeof runtime?.traceUsageOnly === "boolean" ? runtime.traceUsageOnly : warning === 0;
  const limitGB = usageOnly ? number(runtime?.traceDetailLimitGB, 1) : warning;
  const usedBytes = Math.max(0, number(runtime?.traceStorageBytes, 0));
  const limitBytes = limitGB * 1024 ** 3;
  const percent = limitBytes > 0 ? Math.min(100, Math.max(0, (usedBytes / limitBytes) * 100)) : 0;
  const autoCleanup = runtime?.traceAutoCleanup !== false;
  return { usageOnly, limitGB, usedBytes, percent, overLimit: warning > 0 && !autoCleanup && usedBytes > warning * 1024 ** 3 };
}

export interface BackupEntry {
  id: string;
  title: string;
  path: string;
  createdAt: number;
  canRestore?: boolean;
  restoreState?: string;
  [member: string]: unknown;
}

const dayOf = (date: Date) => new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime();
const dayMs = 86_400_000;

// The heading before each entry whose local day differs from the previous entry's (null where none stands).
export function dayHeadings(createdAt: readonly number[], now: Date, language: string): (string | null)[] {
  const today = dayOf(now);
  let previous: number | null = null;
  return createdAt.map((ms) => {
    const date = new Date(ms);
    const day = dayOf(date);
    if (day === previous) return null;
    previous = day;
    // Days differ by 23 or 25 hours across a clock change.
    const back = Math.round((today - day) / dayMs);
    if (back === 0) return phrase("今天");
    if (back === 1) return phrase("昨天");
    const withYear = date.getFullYear() !== now.getFullYear();
    return new Intl.DateTimeFormat(language, withYear ? { year: "numeric", month: "short", day: "numeric" } : { month: "short", day: "numeric" })
      .format(date);
  });
}

export function clockTime(ms: number): string {
  const date = new Date(ms);
  return `${String(date.getHours()).padStart(2, "0")}:${String(date.getMinutes()).padStart(2, "0")}`;
}

export const fileName = (path: string) => path.split(/[\\/]/).filter(Boolean).pop() ?? path;

export type RestoreState = "ready" | "trace-active" | "invalid-backup" | "unsafe-target" | "unsupported";

export function restoreStateOf(entry: BackupEntry, tracing: boolean): RestoreState {
  const given = entry.restoreState ?? (entry.canRestore ? "ready" : "unsupported");
  const known: RestoreState[] = ["ready", "trace-active", "invalid-backup", "unsafe-target"];
  const state = known.includes(given as RestoreState) ? (given as RestoreState) : "unsupported";
  return state === "ready" && tracing ? "trace-active" : state;
}

export const restoreRefusals: Record<Exclude<RestoreState, "ready">, string> = {
  "trace-active": phrase("停止 Trace 后可恢复"),
  "invalid-backup": phrase("备份格式无效，请选择其他备份"),
  "unsafe-target": phrase("配置位置异常，请检查目录或链接"),
  unsupported: phrase("此备份暂不支持直接恢复"),
};

export interface IndexInspection {
  indexSha256?: string;
  needsRepair?: boolean;
  indexStatus?: string;
  candidates?: { malformedRecords?: number }[];
  missingIndexedFiles?: unknown;
  jsonlFiles?: number;
}

const countOf = (value: unknown) => (Array.isArray(value) ? value.length : typeof value === "number" ? value : 0);

// The inspection's sentence, and whether the repair is offered. Every readable
// session is a candidate, so candidates alone do not call for a repair.
export function inspectionText(inspection: IndexInspection): { text: Text; repair: boolean } {
  const candidates = Array.isArray(inspection.candidates) ? inspection.candidates : [];
  const missing = countOf(inspection.missingIndexedFiles);
  const repair = inspection.needsRepair === true || inspection.indexStatus === "invalid" || missing > 0;
  const parts: Phrase[] = [];
  if (repair) {
    const state = inspection.indexStatus === "invalid" ? phrase("损坏") : inspection.indexStatus === "missing" ? phrase("缺失") : phrase("需要更新");
    parts.push({
      text: phrase("索引{0}，可重建 {1} 个片段{2}。"),
      args: [state, String(candidates.length), missing > 0 ? { text: phrase("，缺失文件 {0} 个"), args: [String(missing)] } : ""],
    });
  } else {
    parts.push(countOf(inspection.jsonlFiles) > 0 ? phrase("记录正常。") : phrase("暂无记录。"));
  }
  const malformed = candidates.reduce((sum, c) => sum + (typeof c?.malformedRecords === "number" ? c.malformedRecords : 0), 0);
  if (malformed > 0) parts.push({ text: phrase(" {0} 条无效记录无法恢复，原文件保留。"), args: [String(malformed)] });
  return { text: parts, repair };
}

export interface RepairReport {
  removedCachePaths?: number;
  removedBytes?: number;
  preservedModelCatalogs?: number;
  metadataRefresh?: { status?: string; errors?: unknown[] } | null;
}

// The application repair's counts as one text.
export function repairReportText(report: RepairReport): Text {
  const parts: Phrase[] = [
    { text: phrase("已清理 {0} 项缓存，共 {1}。"), args: [String(report.removedCachePaths ?? 0), formatBytes(report.removedBytes ?? 0)] },
  ];
  if ((report.preservedModelCatalogs ?? 0) > 0) {
    parts.push({ text: phrase("Trace 运行中，保留了 {0} 个模型列表。"), args: [String(report.preservedModelCatalogs)] });
  }
  const refresh = report.metadataRefresh?.status;
  if (refresh === "error" || refresh === "partial") parts.push(phrase("模型与价格数据未能全部刷新。"));
  return parts;
}

export interface RefreshReport {
  status?: string;
  parvexCount?: number;
  refreshedModels?: number;
  errors?: unknown[];
}

export function refreshReportText(report: RefreshReport): Text {
  const counts: Phrase = {
    text: phrase("已读取 {0} 个模型的资料，更新 {1} 个模型。"),
    args: [String(report.parvexCount ?? 0), String(report.refreshedModels ?? 0)],
  };
  const errors = Array.isArray(report.errors) ? report.errors : [];
  if (report.status === "ready" || errors.length === 0) return counts;
  return [counts, { text: phrase("部分数据未刷新：{0}。"), args: [{ text: generalFamily(errors[0]), bare: true }] }];
}

export interface UpdateState {
  supported?: boolean;
  status?: string;
  updateAvailable?: boolean;
  currentVersion?: string;
  targetVersion?: string;
  percent?: number;
  releaseNotes?: string;
  background?: boolean;
  error?: string;
}

export const summaryLimit = 280;

// The first five non-empty lines of the notes, at most 280 characters.
export function releaseSummary(notes: unknown): string {
  const lines = typeof notes === "string" ? notes.split(/\r?\n/).map((line) => line.trim()).filter(Boolean).slice(0, 5) : [];
  if (lines.length === 0) return phrase("下载完成后重启即可更新。");
  const summary = lines.join("\n");
  const characters = [...summary];
  if (characters.length <= summaryLimit) return summary;
  return `${characters.slice(0, summaryLimit - 1).join("").trimEnd()}…`;
}

const messageOf = (failure: unknown): string => {
  const text =
    typeof failure === "string"
      ? failure
      : failure && typeof failure === "object" && "message" in failure
        ? String((failure as { message: unknown }).message ?? "")
        : String(failure ?? "");
  return text.split(/\r?\n/)[0]?.trim() ?? "";
};

// Update failures, tested on the message as it came ("HttpError: 503" keeps its name).
export function updateFamily(failure: unknown): Text {
  const text = messageOf(failure);
  const http = /(?:\bHTTP|HttpError:?)\s*(\d{3})(?!\d)/i.exec(text);
  if (http) return { text: phrase("更新服务器返回 HTTP {0}，未能确认是否有新版本。请稍后重试或检查更新服务。"), args: [http[1]] };
  if (/ECONNREFUSED|ECONNRESET|ERR_CONNECTION_REFUSED|ERR_CONNECTION_CLOSED|ERR_CONNECTION_RESET|ERR_EMPTY_RESPONSE|socket hang up/i.test(text)) {
    return phrase("无法连接更新服务器；服务器可能未启动，也可能是网络或代理中断。请检查后重试。");
  }
  if (/ENOTFOUND|EAI_AGAIN|ENETUNREACH|ERR_NAME_NOT_RESOLVED|ERR_INTERNET_DISCONNECTED|ERR_NETWORK_CHANGED/i.test(text)) {
    return phrase("无法找到更新服务器或当前网络不可用，未能确认是否有新版本。请检查网络与代理后重试。");
  }
  if (/ETIMEDOUT|ERR_TIMED_OUT|timed out|timeout|AbortError/i.test(text)) {
    return phrase("连接更新服务器超时，未能确认是否有新版本。请检查网络或稍后重试。");
  }
  return generalFamily(failure, phrase("更新请求未完成，请检查更新服务器、网络或代理后重试。"));
}

// A reset failure about clients that did not close.
export function isClientCloseFailure(failure: unknown): boolean {
  const text = messageOf(failure);
  return text.includes("客户端未能完全关闭") || /无法确认.*退出/.test(text);
}

export const sectionKey = (area: string) => `mje-wnnz:settings:${area}:expanded:v1`;
