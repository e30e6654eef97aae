// The Models page: a client switcher over the page's clients, then the chosen
// client's panel (ChatGPT, Claude, a route editor, or Cursor's download card).
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { ChevronDown } from "lucide-preact";
import { Tabs } from "../../components/Tabs";
import { phrase, translate, useLanguage } from "../../i18n";
import type { AppState, AppStore } from "../../state/store";
import { clientLabel, normalizeClientId, pageClients } from "./clients";
import { ModelsController, type Kind } from "./controller";
import { CodexPanel } from "./CodexPanel";
import { ClaudePanel } from "./ClaudePanel";
import { RoutePanel } from "./RoutePanel";
import { CursorPanel } from "./CursorPanel";
import "./models.css";

export const moreButtonWidth = 84;
const tabGap = 4;

// How many tabs fit, and which: the chosen one always takes the last visible place.
export function visibleTabs(ids: readonly string[], widths: readonly number[], room: number, chosen: string): { shown: string[]; rest: string[] } {
  const total = widths.reduce((sum, width) => sum + width + tabGap, 0);
  if (total <= room) return { shown: [...ids], rest: [] };
  let used = 0;
  let count = 0;
  for (const width of widths) {
    if (used + width + tabGap > room - moreButtonWidth) break;
    used += width + tabGap;
    count += 1;
  }
  count = Math.max(1, count);
  const shown = ids.slice(0, count);
  if (!shown.includes(chosen) && ids.includes(chosen)) shown[shown.length - 1] = chosen;
  return { shown, rest: ids.filter((id) => !shown.includes(id)) };
}

const clientName = (id: string) => (id === "codex" ? "ChatGPT" : clientLabel(id));

function ClientSwitcher(props: { clients: string[]; chosen: string; onChoose(id: string): void }) {
  const row = useRef<HTMLDivElement>(null);
  const measure = useRef<HTMLDivElement>(null);
  const [room, setRoom] = useState(10_000);
  const [widths, setWidths] = useState<number[]>([]);
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const language = useLanguage();

  useLayoutEffect(() => {
    const buttons = [...(measure.current?.querySelectorAll("button") ?? [])];
    setWidths(buttons.map((button) => button.getBoundingClientRect().width));
  }, [props.clients.join(","), language]);
  useEffect(() => {
    if (!row.current) return;
    const observer = new ResizeObserver(([entry]) => setRoom(entry.contentRect.width));
    observer.observe(row.current);
    return () => observer.disconnect();
  }, []);

  if (props.clients.length === 1) {
    return <div class="qv-client-switcher" data-tour="model-clients" ref={row}><strong class="qv-single-client">{clientName(props.clients[0])}</strong></div>;
  }
  const { shown, rest } = visibleTabs(props.clients, widths.length === props.clients.length ? widths : props.clients.map(() => 0), room, props.chosen);
  const needle = search.trim().toLowerCase();
  const matching = rest.filter((id) => !needle || clientName(id).toLowerCase().includes(needle) || id.includes(needle));
  const choose = (id: string) => {
    setOpen(false);
    setSearch("");
    props.onChoose(id);
  };
  return (
    <div class="qv-client-switcher" data-tour="model-clients" ref={row}>
      <div class="qv-tab-measure" ref={measure} aria-hidden="true">
        {props.clients.map((id) => (
          <button key={id} type="button" tabIndex={-1}>{clientName(id)}</button>
        ))}
      </div>
      <Tabs label={translate("客户端")} tabs={shown.map((id) => ({ id, label: clientName(id) }))} selected={props.chosen} onSelect={choose} />
      {rest.length > 0 ? (
        <div class="qv-more">
          <button type="button" class="qv-more-button" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
            {translate("更多")}
            <ChevronDown size={14} aria-hidden="true" />
          </button>
          {open ? (
            <div class="qv-more-menu" onKeyDown={(event) => event.key === "Escape" && setOpen(false)}>
              <input
                type="search"
                aria-label={translate("搜索{0}", translate("客户端"))}
                placeholder={translate("搜索…")}
                value={search}
                autoFocus
                onInput={(event) => setSearch(event.currentTarget.value)}
              />
              <div role="menu" aria-label={translate("客户端")}>
                {matching.map((id) => (
                  <button key={id} type="button" role="menuitem" onClick={() => choose(id)}>
                    {clientName(id)}
                  </button>
                ))}
              </div>
              {matching.length === 0 ? <p class="qv-muted">{translate("没有匹配项")}</p> : null}
            </div>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}

const openConfiguration = (tab: string, trigger: EventTarget | null) =>
  window.dispatchEvent(new CustomEvent("qelvask:open-configuration", { detail: { trigger, tab } }));

export function ModelsPage(props: { state: AppState; store: AppStore; active: boolean; navigate(page: string): void }) {
  useLanguage();
  const { state, store } = props;
  const [controller] = useState(() => new ModelsController(store));
  const [, setTick] = useState(0);
  const clients = pageClients(state.modelClients);
  const [wanted, setWanted] = useState("claude");
  const chosen = clients.includes(wanted) ? wanted : (clients[0] ?? "");
  const kind: Kind | null = chosen === "codex" || chosen === "claude" ? chosen : null;
  const kindChoice = kind ? controller.chosen(kind) : null;

  useEffect(() => controller.subscribe(() => setTick((n) => n + 1)), []);
  useEffect(() => {
    controller.setActive(props.active);
  }, [props.active]);
  controller.visibleClient = props.active ? chosen : null;

  useEffect(() => {
    const onAdded = (event: Event) => {
      const id = (event as CustomEvent).detail;
      if (typeof id !== "string") return;
      setWanted(normalizeClientId(id));
      window.dispatchEvent(new CustomEvent("qelvask:navigate", { detail: "models" }));
    };
    const onRepair = () => void controller.repairCodexConfiguration(props.navigate);
    const onRestore = (event: Event) => {
      const detail = (event as CustomEvent).detail as string | { client?: string; onComplete?: () => void } | undefined;
      const client = typeof detail === "string" ? detail : detail?.client;
      if (client !== "codex" && client !== "claude") return;
      void controller.chooseService(client, null, typeof detail === "object" ? detail?.onComplete : undefined);
    };
    const onMetadata = () => controller.metadataChanged();
    const events: [string, (event: Event) => void][] = [
      ["qelvask:model-client-added", onAdded],
      ["qelvask:repair-codex-config", onRepair],
      ["qelvask:restore-client-config", onRestore],
      ["qelvask:metadata-changed", onMetadata],
    ];
    for (const [name, handler] of events) window.addEventListener(name, handler);
    return () => {
      for (const [name, handler] of events) window.removeEventListener(name, handler);
    };
  }, []);

  // A panel's catalogue loads when it is first shown and whenever its service changes elsewhere.
  const providersLoaded = state.providers !== undefined;
  useEffect(() => {
    if (!props.active || !kind || !providersLoaded) return;
    const view = controller.kinds[kind];
    if (view.catalogFor !== kindChoice && !view.busy) void controller.loadCatalog(kind);
  }, [props.active, kind, kindChoice, providersLoaded]);

  return (
    <div class="qv-models-page">
      {clients.length > 0 ? (
        <ClientSwitcher clients={clients} chosen={chosen} onChoose={setWanted} />
      ) : (
        <p class="qv-muted qv-empty-clients">
          {translate("从「{0}」添加已安装的客户端", translate("客户端管理"))}
        </p>
      )}
      <div class="qv-config-group" role="group" aria-label={translate("配置管理")}>
        <button type="button" onClick={(event) => openConfiguration("saved", event.currentTarget)}>{translate("我的配置")}</button>
        <button type="button" onClick={(event) => openConfiguration("clients", event.currentTarget)}>{translate("客户端管理")}</button>
      </div>
      {chosen === "codex" ? <CodexPanel controller={controller} state={state} store={store} /> : null}
      {chosen === "claude" ? <ClaudePanel controller={controller} state={state} store={store} /> : null}
      {chosen === "cursor" ? <CursorPanel /> : null}
      {chosen && !kind && chosen !== "cursor" ? (
        <RoutePanel key={chosen} client={chosen} state={state} store={store} visible={props.active} />
      ) : null}
    </div>
  );
}

export const modelsPageTexts = [phrase("已配置"), phrase("其他")];
