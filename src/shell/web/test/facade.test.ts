// The facade against the dispatchers' name lists, and the bridge's own rules on
// a stand-in window (the browser harness covers them against the program).
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { createBridge, type BridgeWindow, type QelHost } from "../src/bridge/bridge";
import { plainOperations } from "../src/bridge/operations";

const fixtures = new URL("../../../../tests/fixtures/operations/", import.meta.url);
// Reviewed: names the window never calls through the facade.
const notOnFacade = ["getLegacyRendererPreferences", "subscriptionTestAuthorizationUrl", "smokeStorageMigration"];

function namesOf(file: string): string[] {
  return readFileSync(new URL(file, fixtures), "utf8")
    .split("\n")
    .filter((line) => line.trim() && !line.startsWith("#"))
    .map((line) => line.trim().split(/\s+/)[0]);
}

function standIn(answers: Record<string, unknown> = {}) {
  const sent: { command: string; args: Record<string, unknown> }[] = [];
  const listeners = new Map<string, (event: { payload: unknown }) => void>();
  const events: Event[] = [];
  const attributes = new Map<string, string>();
  const win = {
    document: {
      documentElement: { setAttribute: (name: string, value: string) => attributes.set(name, value) },
      visibilityState: "visible",
    },
    navigator: { platform: "Linux x86_64" },
    addEventListener: () => {},
    dispatchEvent: (event: Event) => events.push(event) > 0,
    setInterval: () => 0,
  } as unknown as BridgeWindow;
  const host: QelHost = {
    invoke: async (command, args) => {
      sent.push({ command, args });
      const method = String(args.method);
      if (method in answers) return answers[method];
      throw "当前原生版本不支持操作 " + method;
    },
    listen: (event, handler) => listeners.set(event, handler),
  };
  return { win, host, sent, listeners, events, attributes };
}

describe("facade", () => {
  it("offers every name the dispatchers answer, less the reviewed ones, once each", () => {
    const dispatched = new Set(["core-names.txt", "window-names.txt", "line-names.txt"].flatMap(namesOf));
    for (const name of notOnFacade) dispatched.delete(name);
    expect([...plainOperations].sort()).toEqual([...dispatched].sort());
    expect(new Set(plainOperations).size).toBe(plainOperations.length);
  });

  it("sends the arguments as given and maps the gateway-client toggle", async () => {
    const { win, host, sent } = standIn({ toggleClient: { readiness: { ready: true } }, getProviders: {} });
    const facade = createBridge(win, host);
    await facade.toggleGatewayClient("vscode");
    await facade.getProviders();
    await facade.getProviders(1, undefined);
    expect(sent.filter((s) => s.args.method !== "getWindowState" && s.args.method !== "getSubscriptionNotices")).toEqual([
      { command: "vorna_rpc", args: { method: "toggleClient", args: ["vscode"] } },
      { command: "vorna_rpc", args: { method: "getProviders", args: [] } },
      { command: "vorna_rpc", args: { method: "getProviders", args: [1, undefined] } },
    ]);
  });

  it("publishes snapshots on state and window answers over the stored window state", async () => {
    const { win, host, attributes } = standIn({
      getState: { readiness: { ready: true } },
      getProviders: { connections: [] },
      toggleMaximize: { maximized: true, fullscreen: false },
    });
    const facade = createBridge(win, host);
    expect(attributes.get("data-platform")).toBe("linux");
    expect(attributes.get("data-native-frame")).toBe("false");
    const states: unknown[] = [];
    const windows: unknown[] = [];
    facade.onState((state) => states.push(state));
    facade.onWindowState((state) => windows.push(state));
    await facade.getProviders();
    expect(states).toEqual([]);
    const snapshot = await facade.getState();
    expect(states).toEqual([snapshot]);
    await facade.toggleMaximize();
    expect(windows.at(-1)).toEqual({ nativeFrame: false, maximized: true, fullscreen: false });
  });

  it("passes a refusal through as the native text", async () => {
    const { win, host } = standIn();
    const facade = createBridge(win, host);
    await expect(facade.toggleFullscreen()).rejects.toBe("当前原生版本不支持操作 toggleFullscreen");
  });

  it("defines nothing without the host's invoke function", () => {
    const { win } = standIn();
    expect(() => createBridge(win, undefined)).toThrow(/native host/);
    expect(() => createBridge(win, { listen: () => {} } as unknown as QelHost)).toThrow(/native host/);
  });
});
