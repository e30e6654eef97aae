// The sample backend of a browser preview: the page served over http(s)
// without the desktop bridge. It keeps no files and answers from sample data.
import type { QelVaskFacade } from "./bridge/bridge";
import { plainOperations } from "./bridge/operations";
import { setupWebsites } from "./bridge/links";

export function previewFacade(params: URLSearchParams): QelVaskFacade {
  const state = { readiness: { ready: true }, theme: params.get("theme") ?? "system", tracing: { enabled: false } };
  const stateHandlers = new Set<(payload: unknown) => void>();
  const facade: Record<string, unknown> = {};
  for (const name of plainOperations) facade[name] = async () => null;
  facade.getState = async () => {
    for (const handler of stateHandlers) handler(state);
    return state;
  };
  facade.toggleGatewayClient = async () => state;
  facade.setupWebsites = setupWebsites;
  const none = () => () => {};
  facade.onState = (handler: (payload: unknown) => void) => {
    stateHandlers.add(handler);
    return () => stateHandlers.delete(handler);
  };
  facade.onUpdateState = none;
  facade.onNotice = none;
  facade.onStorageMigrationProgress = none;
  facade.onWindowState = (handler: (payload: unknown) => void) => {
    handler({ nativeFrame: false, maximized: false, fullscreen: false });
    return () => {};
  };
  return facade as QelVaskFacade;
}
