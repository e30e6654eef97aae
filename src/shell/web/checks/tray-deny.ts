// Runs inside the tray menu's page: the main window's command must refuse it.
// The outcome is stored through the tray command for the tray suite.
interface TrayHost {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
}

const denyHost = (window as unknown as { __QEL_HOST__?: TrayHost }).__QEL_HOST__;

if (denyHost) {
  void denyHost
    .invoke("vorna_rpc", { method: "getProviders", args: [] })
    .then(
      () => false,
      () => true,
    )
    .then((denied) => denyHost.invoke("vorna_tray", { action: "smoke-report", report: { denied } }))
    .catch(() => {});
}
