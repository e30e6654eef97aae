// vorna-bridge.js: a classic script of the main page, run before the module entry.
import { createBridge, type BridgeWindow, type QelHost } from "./bridge";

const host = (window as unknown as { __QEL_HOST__?: QelHost }).__QEL_HOST__;
(window as unknown as { qelVask: unknown }).qelVask = createBridge(window as unknown as BridgeWindow, host);
