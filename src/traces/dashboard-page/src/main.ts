// The trace dashboard: an overview of the trace store and a view of one
// conversation's requests. Every address is relative to the server root; the
// server's cookie carries the token, so the token is dropped from the address bar.

import "./style.css";
import { el, replace } from "./dom";
import * as fmt from "./format";
import { htmlLanguage, setLanguage, t } from "./i18n";
import { answerText, num, obj, promptText, str, type JsonObject } from "./record";

declare global {
  interface Window {
    __QEL_NATIVE_VIEWER_THEME__?: string;
    __qelTraceDispose?: () => void;
  }
}

const PAGE_SIZE = 200;
const THEME_POLL_MS = 1500;
const RECONNECT_FIRST_MS = 1000;
const RECONNECT_MOST_MS = 30000;
const DETAIL_CACHE = 32;

type Mode = "read" | "compare" | "raw";

interface SessionView {
  id: string;
  key: unknown;
  source: unknown;
  physicalIds: Set<string>;
  records: JsonObject[];
  offset: number;
  total: number;
  hasMoreBefore: boolean;
  hasMoreAfter: boolean;
  selected?: string;
  mode: Mode;
  search: string;
  error?: string;
}

const page = {
  state: undefined as JsonObject | undefined,
  preference: "day",
  session: undefined as SessionView | undefined,
  details: new Map<string, JsonObject>(),
  pending: new Set<AbortController>(),
  timers: new Set<number>(),
  events: undefined as EventSource | undefined,
  reconnectDelay: RECONNECT_FIRST_MS,
  disposed: false,
  pricingOpen: false,
};

const root = document.getElementById("app") ?? document.body.appendChild(el("div", { id: "app" }));
const darkQuery = window.matchMedia ? window.matchMedia("(prefers-color-scheme: dark)") : undefined;

// ---------------------------------------------------------------- loading

class LoadError extends Error {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
  }
}

async function request(path: string, init: RequestInit = {}): Promise<JsonObject> {
  const controller = new AbortController();
  page.pending.add(controller);
  try {
    const answer = await fetch(path, { cache: "no-store", credentials: "same-origin", ...init, signal: controller.signal });
    const text = await answer.text();
    let body: unknown = undefined;
    try {
      body = text ? JSON.parse(text) : {};
    } catch {
      body = undefined;
    }
    if (!answer.ok) {
      const message = str(obj(obj(body)?.error)?.message) || answer.statusText || String(answer.status);
      throw new LoadError(message, answer.status);
    }
    return obj(body) ?? {};
  } finally {
    page.pending.delete(controller);
  }
}

function later(callback: () => void, ms: number): void {
  if (page.disposed) return;
  const id = window.setTimeout(() => {
    page.timers.delete(id);
    if (!page.disposed) callback();
  }, ms);
  page.timers.add(id);
}

function ignoreAbort(error: unknown): void {
  if (page.disposed || (error instanceof DOMException && error.name === "AbortError")) return;
  toast(error instanceof Error ? error.message : String(error));
}

async function loadState(): Promise<void> {
  try {
    const state = await request("api/state");
    page.state = state;
    applyPreferences(state);
    render();
  } catch (error) {
    ignoreAbort(error);
  }
}

async function pollTheme(): Promise<void> {
  try {
    applyPreferences(await request("api/theme"));
  } catch {
    // The next poll tries again; a closed server shows in the live indicator.
  }
  later(() => void pollTheme(), THEME_POLL_MS);
}

// ---------------------------------------------------------------- theme and language

function resolvedTheme(preference: string): "day" | "night" {
  if (preference === "night") return "night";
  if (preference === "system") return darkQuery?.matches ? "night" : "day";
  return "day";
}

function applyTheme(preference: string): void {
  page.preference = preference === "night" || preference === "system" ? preference : "day";
  const html = document.documentElement;
  html.dataset.themePreference = page.preference;
  html.dataset.theme = resolvedTheme(page.preference);
}

function applyPreferences(values: JsonObject): void {
  let changed = false;
  if (typeof values.theme === "string" && values.theme !== page.preference) {
    applyTheme(values.theme);
    changed = true;
  }
  if (typeof values.language === "string" && values.language !== "" && values.language !== currentTag) {
    currentTag = values.language;
    setLanguage(currentTag);
    document.documentElement.lang = htmlLanguage();
    changed = true;
  }
  if (changed) render();
}

let currentTag = "";

// ---------------------------------------------------------------- live events

function connectEvents(): void {
  if (page.disposed) return;
  let failed = false;
  const source = new EventSource("events");
  page.events = source;
  setLive("connecting");
  source.onopen = () => {
    setLive("open");
    if (reconnecting) {
      reconnecting = false;
      void loadState();
    }
    page.reconnectDelay = RECONNECT_FIRST_MS;
  };
  source.onerror = () => {
    if (failed) return;
    failed = true;
    source.close();
    if (page.events === source) page.events = undefined;
    setLive("closed");
    const delay = page.reconnectDelay;
    page.reconnectDelay = Math.min(delay * 2, RECONNECT_MOST_MS);
    reconnecting = true;
    later(connectEvents, delay);
  };
  source.addEventListener("trace", (event) => {
    try {
      mergeTrace(JSON.parse((event as MessageEvent).data));
    } catch {
      // A frame that does not read is left out; the next reset reloads the state.
    }
  });
  source.addEventListener("theme", (event) => {
    try {
      applyPreferences(obj(JSON.parse((event as MessageEvent).data)) ?? {});
    } catch {
      // As above: the theme poll corrects it.
    }
  });
  source.addEventListener("reset", () => void loadState());
}

let reconnecting = false;

function setLive(status: "connecting" | "open" | "closed"): void {
  document.documentElement.dataset.live = status;
  const badge = document.querySelector<HTMLElement>("[data-qv=live]");
  if (badge) badge.textContent = status === "open" ? t("实时", "Live") : t("重新连接中", "Reconnecting");
}

function isMain(record: JsonObject): boolean {
  return (record.auxiliary === undefined || record.auxiliary === null) &&
    (record.subagent === undefined || record.subagent === null);
}

function mergeTrace(value: unknown): void {
  const summary = obj(value);
  if (!summary) return;
  const physical = str(summary.sessionId);
  const sessions = sessionList();
  const listed = sessions.find((session) => session.id === physical);
  if (listed) {
    listed.traceCount = (num(listed.traceCount) ?? 0) + 1;
    listed.totalTokens = (num(listed.totalTokens) ?? 0) + (num(obj(summary.usage)?.totalTokens) ?? 0);
    if (typeof summary.completedAt === "string") listed.updatedAt = summary.completedAt;
  }
  const view = page.session;
  const sameConversation =
    view &&
    (view.physicalIds.has(physical) ||
      (typeof view.key === "string" && view.key !== "" && summary.clientConversationKey === view.key &&
        summary.source === view.source));
  if (view && sameConversation && !view.hasMoreAfter && !view.records.some((r) => r.id === summary.id)) {
    const record: JsonObject = { ...summary, physicalSessionId: physical, sessionId: view.id };
    record.turn = view.total + 1;
    if (isMain(record)) {
      const lastMain = [...view.records].reverse().find(isMain);
      record.mainOrdinal = (num(lastMain?.mainOrdinal) ?? 0) + 1;
    } else {
      delete record.mainOrdinal;
    }
    view.physicalIds.add(physical);
    view.records.push(record);
    view.total += 1;
  }
  render();
}

// ---------------------------------------------------------------- overview

function sessionList(): JsonObject[] {
  const sessions = page.state?.sessions;
  return Array.isArray(sessions) ? (sessions.map(obj).filter(Boolean) as JsonObject[]) : [];
}

interface ModelRow {
  model: string;
  input: number;
  output: number;
  cacheRead: number;
  cacheWrite: number;
  total: number;
  cost: number;
  costKnown: boolean;
}

function modelRows(): ModelRow[] {
  const rows = new Map<string, ModelRow>();
  const add = (usageByModel: unknown) => {
    const models = obj(usageByModel);
    if (!models) return;
    for (const [model, value] of Object.entries(models)) {
      const usage = obj(value);
      if (!usage) continue;
      const row = rows.get(model) ?? {
        model, input: 0, output: 0, cacheRead: 0, cacheWrite: 0, total: 0, cost: 0, costKnown: false,
      };
      row.input += num(usage.input) ?? 0;
      row.output += num(usage.output) ?? 0;
      row.cacheRead += num(usage.cacheRead) ?? 0;
      row.cacheWrite += num(usage.cacheCreation) ?? 0;
      row.total += num(usage.total) ?? 0;
      const cost = num(obj(usage.capturedCost)?.cost);
      if (cost !== undefined) {
        row.cost += cost;
        row.costKnown = true;
      }
      rows.set(model, row);
    }
  };
  for (const session of sessionList()) add(session.usageByModel);
  const summaries = page.state?.usageSummaries;
  if (Array.isArray(summaries)) for (const summary of summaries) add(obj(summary)?.usageByModel);
  return [...rows.values()].sort((a, b) => b.total - a.total);
}

function sessionCost(session: JsonObject): number | undefined {
  let cost: number | undefined;
  for (const value of Object.values(obj(session.usageByModel) ?? {})) {
    const amount = num(obj(obj(value)?.capturedCost)?.cost);
    if (amount !== undefined) cost = (cost ?? 0) + amount;
  }
  return cost;
}

function renderOverview(): HTMLElement {
  const sessions = sessionList().filter((session) => session.hidden !== true);
  const requests = sessions.reduce((sum, session) => sum + (num(session.traceCount) ?? 0), 0);
  let cacheRead = 0;
  let inputTokens = 0;
  for (const session of sessionList()) {
    const hits = obj(session.cacheHitUsage);
    cacheRead += num(hits?.cacheReadTokens) ?? 0;
    inputTokens += num(hits?.inputTokens) ?? 0;
  }
  const rows = modelRows();
  const cost = rows.some((row) => row.costKnown) ? rows.reduce((sum, row) => sum + row.cost, 0) : undefined;
  const storage = obj(page.state?.storage);

  const figure = (name: string, label: string, value: string) =>
    el("div", { class: "figure", "data-qv": `figure-${name}` }, el("span", { class: "label" }, label),
      el("strong", {}, value));

  const headline = el("section", { class: "headline", "data-qv": "headline" },
    figure("sessions", t("会话", "Sessions"), fmt.tokens(sessions.length)),
    figure("requests", t("请求", "Requests"), fmt.tokens(requests)),
    figure("cache", t("缓存命中率", "Cache hit rate"), fmt.percent(cacheRead, inputTokens)),
    figure("cost", t("预估费用", "Estimated cost"), fmt.usd(cost)));

  const usage = el("section", { class: "panel" },
    el("div", { class: "panel-head" }, el("h2", {}, t("各模型用量", "Usage by model")),
      el("button", { type: "button", "data-qv": "pricing", onclick: () => { page.pricingOpen = true; render(); } },
        t("价格", "Pricing"))),
    el("table", { "data-qv": "models" },
      el("thead", {}, el("tr", {}, ...[t("模型", "Model"), t("输入", "Input"), t("输出", "Output"),
        t("缓存读取", "Cache read"), t("缓存写入", "Cache write"), t("总计", "Total"), t("费用", "Cost")]
        .map((label) => el("th", {}, label)))),
      el("tbody", {}, ...rows.map((row) => el("tr", {}, el("td", {}, row.model || "—"),
        el("td", { class: "num" }, fmt.tokens(row.input)), el("td", { class: "num" }, fmt.tokens(row.output)),
        el("td", { class: "num" }, fmt.tokens(row.cacheRead)), el("td", { class: "num" }, fmt.tokens(row.cacheWrite)),
        el("td", { class: "num" }, fmt.tokens(row.total)),
        el("td", { class: "num" }, row.costKnown ? fmt.usd(row.cost) : "—"))))));

  const table = el("table", { "data-qv": "sessions" },
    el("thead", {}, el("tr", {}, ...[t("会话", "Session"), t("来源", "Source"), t("模型", "Model"),
      t("请求", "Requests"), "Tokens", t("费用", "Cost"), t("更新时间", "Updated"), t("操作", "Actions")]
      .map((label) => el("th", {}, label)))),
    el("tbody", {}, ...sessions.map((session) => {
      const id = str(session.id);
      const title = str(session.title) || str(session.firstPrompt) || id;
      return el("tr", { "data-session-id": id },
        el("td", { class: "title", title }, title),
        el("td", {}, str(session.source) || "—"),
        el("td", {}, str(session.firstModel) || "—"),
        el("td", { class: "num", "data-qv": "session-requests" }, fmt.tokens(num(session.traceCount) ?? 0)),
        el("td", { class: "num", "data-qv": "session-tokens" }, fmt.tokens(num(session.totalTokens) ?? 0)),
        el("td", { class: "num", "data-qv": "session-cost" }, fmt.usd(sessionCost(session))),
        el("td", {}, fmt.time(session.updatedAt)),
        el("td", { class: "actions" },
          el("button", { type: "button", "data-qv": "open-session", onclick: () => void openSession(id) }, t("打开", "Open")),
          el("button", { type: "button", class: "danger", "data-qv": "delete-session", onclick: () => askDelete(id, title) },
            t("删除", "Delete"))));
    })));

  return el("main", { class: "overview" }, headline, usage,
    el("section", { class: "panel" }, el("h2", {}, t("会话", "Sessions")),
      sessions.length ? table : el("p", { class: "empty" }, t("暂无会话", "No sessions yet"))),
    el("footer", { "data-qv": "storage" }, `${t("存储空间", "Storage")}: ${fmt.bytes(num(storage?.totalBytes))} / ${
      fmt.bytes(num(storage?.maxBytes))}`),
    page.pricingOpen ? renderPricing(rows) : null);
}

// The price each model came to over its recorded requests.
function renderPricing(rows: ModelRow[]): HTMLElement {
  const close = () => { page.pricingOpen = false; render(); };
  return el("div", { class: "overlay", "data-qv": "pricing-overlay", onclick: (event: Event) => {
    if (event.target === event.currentTarget) close();
  } },
  el("div", { class: "dialog" },
    el("h2", {}, t("预估价格（美元 / 百万 tokens）", "Estimated Pricing (USD / 1M tokens)")),
    el("table", {}, el("thead", {}, el("tr", {}, el("th", {}, t("模型", "Model")), el("th", {}, "USD / 1M"))),
      el("tbody", {}, ...rows.map((row) => el("tr", {}, el("td", {}, row.model || "—"),
        el("td", { class: "num" }, row.costKnown && row.total > 0 ? fmt.usd((row.cost / row.total) * 1e6) : "—"))))),
    el("button", { type: "button", onclick: close }, t("关闭", "Close"))));
}

function askDelete(id: string, title: string): void {
  const clear = el("input", { type: "checkbox", "data-qv": "delete-usage" });
  const dialog = el("div", { class: "overlay", "data-qv": "delete-dialog" },
    el("div", { class: "dialog" },
      el("h2", {}, t("删除此会话？", "Delete this session?")),
      el("p", { class: "title" }, title),
      el("label", {}, clear, " ", t("同时删除其用量与费用统计", "Also delete its usage and cost statistics")),
      el("div", { class: "buttons" },
        el("button", { type: "button", onclick: () => dialog.remove() }, t("取消", "Cancel")),
        el("button", { type: "button", class: "danger", "data-qv": "confirm-delete", onclick: () => {
          dialog.remove();
          void deleteSession(id, clear.checked);
        } }, t("删除", "Delete")))));
  document.body.appendChild(dialog);
}

async function deleteSession(id: string, clearUsage: boolean): Promise<void> {
  try {
    await request(`api/session/${id}${clearUsage ? "?clearUsage=1" : ""}`, { method: "DELETE" });
  } catch (error) {
    if (error instanceof LoadError) toast(`${t("无法删除会话", "Could not delete session")} (${error.status})`);
    else ignoreAbort(error);
  }
  if (page.session?.id === id) page.session = undefined;
  await loadState();
}

// ---------------------------------------------------------------- session view

function sessionQuery(parts: Record<string, string | number>): string {
  return Object.entries(parts).map(([k, v]) => `${k}=${encodeURIComponent(String(v))}`).join("&");
}

async function openSession(id: string): Promise<void> {
  const listed = sessionList().find((session) => session.id === id);
  const view: SessionView = {
    id, key: listed?.clientConversationKey, source: listed?.source, physicalIds: new Set([id]), records: [],
    offset: 0, total: 0, hasMoreBefore: false, hasMoreAfter: false, mode: "read", search: "",
  };
  page.session = view;
  render();
  await loadWindow(view, sessionQuery({ limit: PAGE_SIZE, summary: 1 }), "replace");
}

async function loadWindow(view: SessionView, query: string, place: "replace" | "before" | "after"): Promise<void> {
  try {
    const answer = await request(`api/session/${view.id}?${query}`);
    if (page.session !== view) return;
    const traces = (Array.isArray(answer.traces) ? answer.traces.map(obj).filter(Boolean) : []) as JsonObject[];
    const offset = num(answer.offset) ?? 0;
    for (const record of traces) if (typeof record.physicalSessionId === "string") view.physicalIds.add(record.physicalSessionId);
    if (place === "replace") {
      view.records = traces;
      view.offset = offset;
      view.hasMoreBefore = answer.hasMoreBefore === true;
    } else if (place === "before") {
      view.records = [...traces, ...view.records];
      view.offset = offset;
      view.hasMoreBefore = answer.hasMoreBefore === true;
    } else {
      view.records = [...view.records, ...traces.filter((r) => !view.records.some((have) => have.id === r.id))];
    }
    if (place !== "before") view.hasMoreAfter = answer.hasMoreAfter === true;
    view.total = num(answer.total) ?? view.records.length;
    view.error = undefined;
    if (!view.selected && view.records.length) view.selected = str(view.records[view.records.length - 1].id);
  } catch (error) {
    if (page.session !== view) return;
    if (error instanceof LoadError) view.error = `${t("无法加载会话", "Could not load session")} (${error.status})`;
    else ignoreAbort(error);
  }
  render();
  if (view.selected) void loadDetail(view, view.selected);
}

async function loadDetail(view: SessionView, requestId: string): Promise<JsonObject | undefined> {
  const cached = page.details.get(requestId);
  if (cached) return cached;
  try {
    const answer = await request(`api/session/${view.id}?${sessionQuery({ requestId, limit: 1 })}`);
    const record = Array.isArray(answer.traces) ? obj(answer.traces[0]) : undefined;
    if (!record) return undefined;
    page.details.set(requestId, record);
    if (page.details.size > DETAIL_CACHE) page.details.delete(page.details.keys().next().value as string);
    if (page.session === view) render();
    return record;
  } catch (error) {
    ignoreAbort(error);
    return undefined;
  }
}

function selectRecord(view: SessionView, id: string): void {
  view.selected = id;
  render();
  void loadDetail(view, id);
  if (view.mode === "compare") {
    const earlier = earlierRecord(view, id);
    if (earlier) void loadDetail(view, str(earlier.id));
  }
}

function earlierRecord(view: SessionView, id: string): JsonObject | undefined {
  const at = view.records.findIndex((record) => record.id === id);
  for (let i = at - 1; i >= 0; i -= 1) if (isMain(view.records[i])) return view.records[i];
  return at > 0 ? view.records[at - 1] : undefined;
}

function recordLabel(record: JsonObject): string {
  if (isMain(record)) return `#${num(record.mainOrdinal) ?? num(record.turn) ?? "?"}`;
  if (record.subagent !== undefined && record.subagent !== null) return t("子代理", "Sub-agent");
  return `${t("辅助请求", "Auxiliary")}${typeof record.auxiliary === "string" ? ` · ${record.auxiliary}` : ""}`;
}

function matchesSearch(record: JsonObject, search: string): boolean {
  if (!search) return true;
  const needle = search.toLowerCase();
  const detail = page.details.get(str(record.id));
  const haystack = [str(record.id), str(obj(record.request)?.model), str(record.error), recordLabel(record),
    detail ? promptText(detail) : "", detail ? answerText(detail) : ""].join("\n").toLowerCase();
  return haystack.includes(needle);
}

function railItem(view: SessionView, record: JsonObject): HTMLElement {
  const id = str(record.id);
  const usage = obj(record.usage);
  return el("li", {},
    el("button", {
      type: "button", class: `rail-item${view.selected === id ? " selected" : ""}${isMain(record) ? "" : " side"}`,
      "data-qv": "rail-item", "data-request-id": id, "data-main": isMain(record) ? "true" : "false",
      onclick: () => selectRecord(view, id),
    },
    el("span", { class: "ordinal" }, recordLabel(record)),
    el("span", { class: "model" }, str(obj(record.request)?.model) || "—"),
    el("span", { class: "meta" }, `${fmt.tokens(num(usage?.totalTokens))} · ${fmt.time(record.startedAt)}`),
    record.error !== undefined && record.error !== null ? el("span", { class: "error-mark" }, "!") : null));
}

function renderRail(view: SessionView): HTMLElement {
  const list = el("ul", { class: "rail", "data-qv": "rail" });
  const visible = view.records.filter((record) => matchesSearch(record, view.search));
  let group: HTMLElement | undefined;
  for (const record of visible) {
    if (isMain(record)) {
      group = undefined;
      list.appendChild(railItem(view, record));
      continue;
    }
    // Auxiliary requests and sub-agent segments fold under one toggle per run.
    if (!group) {
      const items = el("ul", {});
      const details = el("details", { class: "side-group", open: true },
        el("summary", {}, record.subagent !== undefined && record.subagent !== null ? t("子代理", "Sub-agent")
          : t("辅助请求", "Auxiliary")), items);
      list.appendChild(el("li", {}, details));
      group = items;
    }
    group.appendChild(railItem(view, record));
  }
  return list;
}

function textBlock(label: string, text: string, role: string): HTMLElement {
  return el("section", { class: "block" }, el("h3", {}, label), el("pre", { "data-qv": role }, text || "—"));
}

function renderDetail(view: SessionView): HTMLElement {
  const summary = view.records.find((record) => record.id === view.selected);
  if (!summary) return el("div", { class: "detail empty" }, t("选择一个请求", "Select a request"));
  const record = page.details.get(str(summary.id));
  const modes: [Mode, string][] = [["read", t("阅读", "Read")], ["compare", t("比较", "Compare")], ["raw", t("原始日志", "Raw")]];
  const tabs = el("div", { class: "tabs" }, ...modes.map(([mode, label]) => el("button", {
    type: "button", class: view.mode === mode ? "active" : "", "data-qv": `mode-${mode}`,
    onclick: () => {
      view.mode = mode;
      if (mode === "compare" && view.selected) {
        const earlier = earlierRecord(view, view.selected);
        if (earlier) void loadDetail(view, str(earlier.id));
      }
      render();
    },
  }, label)));
  const usage = obj(summary.usage);
  const meta = el("dl", { class: "meta" },
    el("dt", {}, t("模型", "Model")), el("dd", {}, str(obj(summary.request)?.model) || "—"),
    el("dt", {}, "Tokens"), el("dd", {}, fmt.tokens(num(usage?.totalTokens))),
    el("dt", {}, t("费用", "Cost")), el("dd", {}, fmt.usd(num(obj(summary.costSnapshot)?.knownCostUsd))),
    el("dt", {}, "HTTP"), el("dd", {}, String(num(obj(summary.response)?.statusCode) ?? "—")),
    el("dt", {}, "ms"), el("dd", {}, fmt.duration(summary.durationMs)));
  let body: HTMLElement;
  if (!record) {
    body = el("div", { class: "loading" }, "…");
  } else if (view.mode === "raw") {
    body = el("pre", { class: "raw", "data-qv": "raw" }, JSON.stringify(record, null, 2));
  } else if (view.mode === "compare") {
    const earlierSummary = earlierRecord(view, str(summary.id));
    const earlier = earlierSummary ? page.details.get(str(earlierSummary.id)) : undefined;
    body = el("div", { class: "compare", "data-qv": "compare" },
      textBlock(`${t("较早的请求", "Earlier request")} ${earlierSummary ? recordLabel(earlierSummary) : "—"}`,
        earlier ? promptText(earlier) : "", "compare-earlier"),
      textBlock(`${recordLabel(summary)}`, promptText(record), "compare-current"));
  } else {
    body = el("div", { class: "read" },
      textBlock(t("提示", "Prompt"), promptText(record), "prompt"),
      textBlock(t("回答", "Answer"), answerText(record), "answer"),
      record.error !== undefined && record.error !== null ? textBlock("Error", String(record.error), "error") : null);
  }
  return el("div", { class: "detail", "data-qv": "detail" }, tabs, meta, body);
}

async function revealFolder(view: SessionView): Promise<void> {
  try {
    const answer = await request(`api/session/${view.id}/reveal`, { method: "POST" });
    if (answer.ok !== true) toast(str(obj(answer.error)?.message) || "reveal failed");
  } catch (error) {
    ignoreAbort(error);
  }
}

function renderSession(view: SessionView): HTMLElement {
  const listed = sessionList().find((session) => session.id === view.id);
  const title = str(listed?.title) || str(listed?.firstPrompt) || view.id;
  const search = el("input", {
    type: "search", placeholder: t("在会话中搜索", "Search"), value: view.search, "data-qv": "search",
    oninput: (event: Event) => {
      view.search = (event.target as HTMLInputElement).value;
      const rail = document.querySelector("[data-qv=rail]");
      rail?.replaceWith(renderRail(view));
    },
  });
  return el("main", { class: "session", "data-qv": "session-view", "data-session-id": view.id },
    el("div", { class: "session-head" },
      el("button", { type: "button", "data-qv": "back", onclick: () => { page.session = undefined; render(); void loadState(); } },
        t("返回", "Back")),
      el("h2", { class: "title", title }, title),
      search,
      el("button", { type: "button", "data-qv": "reveal", onclick: () => void revealFolder(view) }, t("打开文件夹", "Open folder"))),
    view.error ? el("p", { class: "error", "data-qv": "session-error" }, view.error) : null,
    el("div", { class: "session-body" },
      el("nav", { class: "rail-column" },
        view.hasMoreBefore ? el("button", { type: "button", "data-qv": "load-earlier", onclick: () =>
          void loadWindow(view, sessionQuery({ before: view.offset, limit: PAGE_SIZE, summary: 1 }), "before") },
        t("加载更早的请求", "Load earlier")) : null,
        renderRail(view),
        view.hasMoreAfter ? el("button", { type: "button", "data-qv": "load-later", onclick: () =>
          void loadWindow(view, sessionQuery({ offset: view.offset + view.records.length, limit: PAGE_SIZE, summary: 1 }), "after") },
        t("加载更新的请求", "Load later")) : null),
      renderDetail(view)));
}

// ---------------------------------------------------------------- frame

function preferenceLabel(): string {
  if (page.preference === "night") return t("夜间", "Night");
  if (page.preference === "system") return t("跟随系统", "System");
  return t("日间", "Day");
}

function render(): void {
  if (page.disposed) return;
  const scroll = document.querySelector("[data-qv=rail]")?.parentElement?.scrollTop;
  const live = document.documentElement.dataset.live ?? "connecting";
  const header = el("header", { class: "top" },
    el("h1", {}, t("Trace 模型请求追踪", "Trace model request tracing")),
    el("span", { class: `badge ${page.state?.active === true ? "on" : ""}`, "data-qv": "gateway" },
      page.state?.active === true ? t("网关运行中", "Gateway running") : t("网关已停止", "Gateway stopped")),
    el("span", { class: "badge", "data-qv": "theme-preference" }, `${t("主题", "Theme")}: ${preferenceLabel()}`),
    el("span", { class: "badge live", "data-qv": "live" }, live === "open" ? t("实时", "Live") : t("重新连接中", "Reconnecting")));
  const focused = document.activeElement?.getAttribute("data-qv") === "search";
  const view = page.session ? renderSession(page.session) : renderOverview();
  // The list's buttons act on what their row shows, so an unchanged list keeps its nodes: a reload
  // that changed nothing must not swap a button out from under a pointer that is pressing it.
  if (!page.session && shows(root, [header, view])) return;
  replace(root, header, view);
  if (focused) (document.querySelector("[data-qv=search]") as HTMLInputElement | null)?.focus();
  const column = document.querySelector("[data-qv=rail]")?.parentElement;
  if (column && scroll !== undefined) column.scrollTop = scroll;
}

function shows(parent: Element, nodes: Node[]): boolean {
  return parent.childNodes.length === nodes.length && nodes.every((node, i) => node.isEqualNode(parent.childNodes[i]));
}

function toast(message: string): void {
  const note = el("div", { class: "toast", role: "alert", "data-qv": "toast" }, message);
  document.body.appendChild(note);
  window.setTimeout(() => note.remove(), 6000);
}

function dispose(): void {
  if (page.disposed) return;
  page.disposed = true;
  page.events?.close();
  page.events = undefined;
  for (const controller of page.pending) controller.abort();
  page.pending.clear();
  for (const id of page.timers) window.clearTimeout(id);
  page.timers.clear();
}

function start(): void {
  window.__qelTraceDispose = dispose;
  window.addEventListener("pagehide", dispose);
  // The address carried the token once; the cookie the server set carries it from here.
  if (location.search) history.replaceState(null, "", location.pathname);
  applyTheme(typeof window.__QEL_NATIVE_VIEWER_THEME__ === "string" ? window.__QEL_NATIVE_VIEWER_THEME__ : "day");
  darkQuery?.addEventListener?.("change", () => applyTheme(page.preference));
  setLanguage(currentTag);
  render();
  void loadState().then(() => {
    connectEvents();
    later(() => void pollTheme(), THEME_POLL_MS);
  });
}

start();
