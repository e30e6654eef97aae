// The Settings page's pure rules, as tables: the storage limit as typed, the
// backup list's day headings, restore states, the Trace index check's sentence,
// the release-note summary and the update failures' family.
import { describe, expect, it } from "vitest";
import { plainText } from "../src/notices/notices";
import {
  dayHeadings,
  inspectionText,
  parseLimit,
  refreshReportText,
  releaseSummary,
  repairReportText,
  restoreStateOf,
  storageView,
  updateFamily,
  type BackupEntry,
} from "../src/pages/settings/rules";

describe("the storage limit as typed", () => {
  it.each([
    ["5", 5],
    [" 12 ", 12],
    ["1", 1],
    ["0", null],
    ["1.5", null],
    ["-3", null],
    ["", null],
    ["1e3", null],
    ["9007199254740993", null],
  ])("%j gives %j", (typed, limit) => expect(parseLimit(typed)).toBe(limit));
});

describe("the storage view", () => {
  const GiB = 1024 ** 3;
  it.each([
    { runtime: {}, view: { usageOnly: false, limitGB: 1, percent: 0, overLimit: false } },
    { runtime: { traceWarningGB: 2, traceStorageBytes: GiB, traceAutoCleanup: false }, view: { usageOnly: false, limitGB: 2, percent: 50, overLimit: false } },
    { runtime: { traceWarningGB: 1, traceStorageBytes: 3 * GiB, traceAutoCleanup: false }, view: { usageOnly: false, limitGB: 1, percent: 100, overLimit: true } },
    { runtime: { traceWarningGB: 1, traceStorageBytes: 3 * GiB, traceAutoCleanup: true }, view: { usageOnly: false, limitGB: 1, percent: 100, overLimit: false } },
    // Without traceUsageOnly, a warning size of 0 means usage-only; its limit is the detail limit.
    { runtime: { traceWarningGB: 0, traceDetailLimitGB: 4, traceStorageBytes: 5 * GiB }, view: { usageOnly: true, limitGB: 4, percent: 100, overLimit: false } },
    { runtime: { traceUsageOnly: true, traceWarningGB: 3 }, view: { usageOnly: true, limitGB: 1, percent: 0, overLimit: false } },
  ])("$runtime", ({ runtime, view }) => expect(storageView(runtime)).toMatchObject(view));
});

describe("backup days", () => {
  const at = (text: string) => new Date(text).getTime();
  it("names today and yesterday, and shows the year only on dates of another year", () => {
    const now = new Date("2027-01-02T10:00:00");
    const entries = [
      at("2027-01-02T09:30:00"),
      at("2027-01-02T08:00:00"),
      at("2027-01-01T23:59:00"),
      at("2026-12-31T12:00:00"),
      at("2026-12-31T11:00:00"),
      at("2026-12-30T12:00:00"),
    ];
    expect(dayHeadings(entries, now, "en")).toEqual(["今天", null, "昨天", "Dec 31, 2026", null, "Dec 30, 2026"]);
    expect(dayHeadings([at("2026-12-20T10:00:00")], new Date("2026-12-31T10:00:00"), "en")).toEqual(["Dec 20"]);
    expect(dayHeadings([at("2026-12-20T10:00:00")], new Date("2026-12-31T10:00:00"), "zh-CN")).toEqual(["12月20日"]);
  });
  it("starts a heading wherever the day changes, in the native order", () => {
    const now = new Date("2027-03-10T10:00:00");
    const entries = [at("2027-03-01T10:00:00"), at("2027-03-05T10:00:00"), at("2027-03-05T09:00:00"), at("2027-03-01T08:00:00")];
    expect(dayHeadings(entries, now, "en")).toEqual(["Mar 1", "Mar 5", null, "Mar 1"]);
  });
});

describe("restore states", () => {
  const entry = (extra: Partial<BackupEntry>): BackupEntry => ({ id: "a", title: "应用设置", path: "/b", createdAt: 0, ...extra });
  it.each([
    [{ restoreState: "ready" }, false, "ready"],
    [{ restoreState: "ready" }, true, "trace-active"],
    [{ canRestore: true }, false, "ready"],
    [{ canRestore: true }, true, "trace-active"],
    [{ canRestore: false }, false, "unsupported"],
    [{ restoreState: "invalid-backup", canRestore: true }, false, "invalid-backup"],
    [{ restoreState: "unsafe-target" }, true, "unsafe-target"],
    [{ restoreState: "trace-active" }, false, "trace-active"],
    [{ restoreState: "archive" }, false, "unsupported"],
  ])("%j while tracing %j is %s", (extra, tracing, state) => expect(restoreStateOf(entry(extra), tracing)).toBe(state));
});

describe("the Trace index check", () => {
  it.each([
    [{ indexStatus: "missing", jsonlFiles: 0, candidates: [], missingIndexedFiles: [], needsRepair: false }, "暂无记录。", false],
    [{ indexStatus: "valid", jsonlFiles: 2, candidates: [{ malformedRecords: 0 }, { malformedRecords: 0 }], missingIndexedFiles: [], needsRepair: false }, "记录正常。", false],
    [{ indexStatus: "invalid", jsonlFiles: 1, candidates: [{ malformedRecords: 0 }], missingIndexedFiles: [], needsRepair: true }, "索引损坏，可重建 1 个片段。", true],
    [{ indexStatus: "missing", jsonlFiles: 3, candidates: [{}, {}, {}], missingIndexedFiles: [], needsRepair: true }, "索引缺失，可重建 3 个片段。", true],
    [{ indexStatus: "valid", jsonlFiles: 1, candidates: [{ malformedRecords: 2 }, { malformedRecords: 1 }], missingIndexedFiles: ["/x", "/y"], needsRepair: false },
      "索引需要更新，可重建 2 个片段，缺失文件 2 个。 3 条无效记录无法恢复，原文件保留。", true],
    [{ indexStatus: "valid", jsonlFiles: 1, candidates: [{ malformedRecords: 4 }], missingIndexedFiles: [], needsRepair: false }, "记录正常。 4 条无效记录无法恢复，原文件保留。", false],
  ])("%j", (inspection, text, repair) => {
    const answer = inspectionText(inspection);
    expect(plainText(answer.text)).toBe(text);
    expect(answer.repair).toBe(repair);
  });
});

describe("repair and refresh reports", () => {
  it.each([
    [{ removedCachePaths: 0, removedBytes: 0 }, "已清理 0 项缓存，共 0 B。"],
    [{ removedCachePaths: 3, removedBytes: 1536, preservedModelCatalogs: 2, metadataRefresh: { status: "skipped" } },
      "已清理 3 项缓存，共 1.5 KB。Trace 运行中，保留了 2 个模型列表。"],
    [{ removedCachePaths: 1, removedBytes: 10, metadataRefresh: { status: "error", errors: ["x"] } }, "已清理 1 项缓存，共 10 B。模型与价格数据未能全部刷新。"],
  ])("repair %j", (report, text) => expect(plainText(repairReportText(report))).toBe(text));
  it.each([
    [{ status: "ready", parvexCount: 7, refreshedModels: 2, errors: [] }, "已读取 7 个模型的资料，更新 2 个模型。"],
    [{ status: "partial", parvexCount: 0, refreshedModels: 0, errors: ["HTTP 503 Service Unavailable"] },
      "已读取 0 个模型的资料，更新 0 个模型。部分数据未刷新：HTTP 503：上游服务暂时不可用。请稍后重试；本地已经保存的配置不会因此丢失。"],
  ])("refresh %j", (report, text) => expect(plainText(refreshReportText(report))).toBe(text));
});

describe("the release-note summary", () => {
  it("keeps the first five non-empty lines", () => {
    const notes = ["  one ", "", "two", "three", "   ", "four", "five", "six", "seven", "eight"].join("\r\n");
    expect(releaseSummary(notes)).toBe("one\ntwo\nthree\nfour\nfive");
  });
  it("cuts 400 characters to 279 and an ellipsis, trimmed at the cut", () => {
    const long = "字".repeat(400);
    expect([...releaseSummary(long)].length).toBe(280);
    expect(releaseSummary(long)).toBe(`${"字".repeat(279)}…`);
    expect(releaseSummary(`${"a".repeat(278)} ${"b".repeat(50)}`)).toBe(`${"a".repeat(278)}…`);
    expect(releaseSummary("x".repeat(280))).toBe("x".repeat(280));
  });
  it.each([undefined, "", "\n \n", 12])("%j has the default text", (notes) => expect(releaseSummary(notes)).toBe("下载完成后重启即可更新。"));
});

describe("the update failures' family", () => {
  it.each([
    ["HttpError: 503", "更新服务器返回 HTTP 503，未能确认是否有新版本。请稍后重试或检查更新服务。"],
    [new Error("HTTP 404 Not Found"), "更新服务器返回 HTTP 404，未能确认是否有新版本。请稍后重试或检查更新服务。"],
    ["connect ECONNREFUSED 127.0.0.1:9", "无法连接更新服务器；服务器可能未启动，也可能是网络或代理中断。请检查后重试。"],
    ["socket hang up", "无法连接更新服务器；服务器可能未启动，也可能是网络或代理中断。请检查后重试。"],
    ["getaddrinfo ENOTFOUND updates.example", "无法找到更新服务器或当前网络不可用，未能确认是否有新版本。请检查网络与代理后重试。"],
    ["net::ERR_INTERNET_DISCONNECTED", "无法找到更新服务器或当前网络不可用，未能确认是否有新版本。请检查网络与代理后重试。"],
    ["AbortError: the request was aborted", "连接更新服务器超时，未能确认是否有新版本。请检查网络或稍后重试。"],
    ["request timed out", "连接更新服务器超时，未能确认是否有新版本。请检查网络或稍后重试。"],
    ["更新清单签名无效", "更新清单签名无效"],
    ["something odd", "更新请求未完成，请检查更新服务器、网络或代理后重试。"],
  ])("%j", (failure, text) => expect(plainText(updateFamily(failure))).toBe(text));
});
