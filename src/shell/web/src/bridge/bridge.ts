// The interface bridge: the facade `window.qelVask` over the one invoke command
// `vorna_rpc`, the shell's interface events turned into subscriptions and window
// events, the subscription-notice poll and the page's error list.
//
// Host object: the shell (and the browser test harness) installs
// `window.__QEL_HOST__` before any page script runs:
//   invoke(command: string, args: object): Promise<unknown>
//     rejects with the native message text;
//   listen(event: string, handler: (event: { payload: unknown }) => void): void
import { plainOperations, type PlainOperation } from "./operations";
import { setupWebsites } from "./links";

export interface QelHost {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: { payload: unknown }) => void): void;
}

export interface WindowState {
  nativeFrame: boolean;
  maximized: boolean;
  fullscreen: boolean;
}

type Handler = (payload: unknown) => void;
type Unsubscribe = () => void;
type Operation = (...args: unknown[]) => Promise<unknown>;

export type QelVaskFacade = { [name in PlainOperation]: Operation } & {
  toggleGatewayClient(clientId: unknown): Promise<unknown>;
  setupWebsites: Readonly<Record<string, string>>;
  onState(handler: Handler): Unsubscribe;
  onUpdateState(handler: Handler): Unsubscribe;
  onNotice(handler: Handler): Unsubscribe;
  onStorageMigrationProgress(handler: Handler): Unsubscribe;
  onWindowState(handler: Handler): Unsubscribe;
};

export const noticePollMs = 2000;
export const errorListLimit = 64;
export const errorTextLimit = 4096;

export function platformOf(navigatorPlatform: string): "darwin" | "win32" | "linux" {
  if (navigatorPlatform.startsWith("Mac")) return "darwin";
  if (navigatorPlatform.startsWith("Win")) return "win32";
  return "linux";
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null;
}

// The part of the browser window the bridge touches; tests hand in their own.
export interface BridgeWindow {
  document: Document;
  navigator: { platform: string };
  addEventListener: Window["addEventListener"];
  dispatchEvent(event: Event): boolean;
  setInterval(handler: () => void, ms: number): unknown;
  __vornaErrors?: string[];
}

export function appendError(list: string[], value: unknown): void {
  // An independent copy of the text: later changes to the error object do not reach the list.
  list.push(String(value).slice(0, errorTextLimit));
  while (list.length > errorListLimit) list.shift();
}

export function createBridge(win: BridgeWindow, host: QelHost | undefined): QelVaskFacade {
  if (!host || typeof host.invoke !== "function") {
    throw new Error("Qel Vask needs its native host: the interface bridge found no invoke function.");
  }
  const root = win.document.documentElement;
  const platform = platformOf(win.navigator.platform || "");
  root.setAttribute("data-platform", platform);
  let windowState: WindowState = { nativeFrame: platform === "darwin", maximized: false, fullscreen: false };
  root.setAttribute("data-native-frame", windowState.nativeFrame ? "true" : "false");

  const topics = new Map<string, Set<Handler>>();
  const subscribe = (topic: string, handler: Handler): Unsubscribe => {
    let set = topics.get(topic);
    if (!set) topics.set(topic, (set = new Set()));
    set.add(handler);
    return () => {
      set!.delete(handler);
    };
  };
  const publish = (topic: string, payload: unknown) => {
    for (const handler of [...(topics.get(topic) ?? [])]) handler(payload);
  };

  const call = async (method: string, args: unknown[]): Promise<unknown> => {
    const result = await host.invoke("vorna_rpc", { method, args });
    if (isObject(result) && result.readiness) publish("state", result);
    if (isObject(result) && typeof result.fullscreen === "boolean") publish("window", { ...windowState, ...result });
    return result;
  };

  const facade = {} as Record<string, unknown>;
  for (const name of plainOperations) facade[name] = (...args: unknown[]) => call(name, args);
  facade.toggleGatewayClient = (clientId: unknown) => call("toggleClient", [clientId]);
  facade.setupWebsites = Object.freeze({ ...setupWebsites });
  facade.onState = (handler: Handler) => subscribe("state", handler);
  facade.onUpdateState = (handler: Handler) => subscribe("update", handler);
  facade.onNotice = (handler: Handler) => subscribe("notice", handler);
  facade.onStorageMigrationProgress = (handler: Handler) => subscribe("storageMigrationProgress", handler);
  facade.onWindowState = (handler: Handler) => {
    handler(windowState);
    return subscribe("window", handler);
  };

  // Interface events.
  const listen = (event: string, handler: (payload: unknown) => void) =>
    host.listen?.(event, (message) => handler(message?.payload));
  listen("vorna-state", (payload) => publish("state", payload));
  listen("vorna-update", (payload) => publish("update", payload));
  listen("vorna-notice", (payload) => publish("notice", payload));
  listen("vorna-window", (payload) => {
    windowState = payload as WindowState;
    publish("window", windowState);
  });
  listen("qelvask-storage-migration-progress", (payload) => publish("storageMigrationProgress", payload));
  listen("vorna-metadata", () => win.dispatchEvent(new CustomEvent("qelvask:metadata-changed")));
  listen("vorna-exit-requested", () => win.dispatchEvent(new Event("qelvask:request-exit")));
  listen("vorna-trace-action", (payload) => {
    if (typeof payload === "boolean") win.dispatchEvent(new CustomEvent("qelvask:trace-action", { detail: payload }));
  });
  call("getWindowState", []).then(
    (state) => {
      windowState = state as WindowState;
      publish("window", windowState);
    },
    () => {},
  );

  // Subscription notices: those present at load form the baseline and are never shown.
  let baseline = 0;
  let established = false;
  let inFlight = false;
  const absorb = (notices: unknown, show: boolean) => {
    if (!Array.isArray(notices)) return;
    for (const notice of notices) {
      if (!isObject(notice) || typeof notice.id !== "number" || notice.id <= baseline) continue;
      baseline = notice.id;
      if (show) publish("notice", { message: notice.message, type: "info" });
    }
  };
  call("getSubscriptionNotices", []).then(
    (notices) => {
      absorb(notices, false);
      established = true;
    },
    () => {
      established = true;
    },
  );
  win.setInterval(() => {
    if (win.document.visibilityState !== "visible" || inFlight) return;
    inFlight = true;
    call("getSubscriptionNotices", [])
      .then((notices) => {
        absorb(notices, established);
        established = true;
      })
      .catch(() => {})
      .finally(() => {
        inFlight = false;
      });
  }, noticePollMs);

  // Uncaught script errors, kept for the isolated verification mode.
  const errors: string[] = [];
  win.__vornaErrors = errors;
  win.addEventListener("error", (event) => appendError(errors, (event as ErrorEvent).message));
  win.addEventListener("unhandledrejection", (event) => appendError(errors, (event as PromiseRejectionEvent).reason));

  return facade as QelVaskFacade;
}
