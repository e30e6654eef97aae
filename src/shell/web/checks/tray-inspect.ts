// Runs inside the tray menu's page (not the main page): reads what the menu
// shows once its animations are over and stores it through the tray command,
// where the tray suite reads it back.
interface TrayHost {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
}

const trayHost = (window as unknown as { __QEL_HOST__?: TrayHost }).__QEL_HOST__;

const frame = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));

async function inspect(): Promise<Record<string, unknown>> {
  await frame();
  await frame();
  const items = [...document.querySelectorAll<HTMLElement>('[role="menuitem"]')];
  const running = items.flatMap((item) => (typeof item.getAnimations === "function" ? item.getAnimations({ subtree: true }) : []));
  await Promise.all(running.map((animation) => animation.finished.catch(() => null)));
  const state = await trayHost!.invoke("vorna_tray", { action: "state" }).catch(() => null);
  const menu = document.querySelector<HTMLElement>('[role="menu"]');
  const focused = document.activeElement as HTMLElement | null;
  return {
    items: items.map((item) => {
      const rect = item.getBoundingClientRect();
      const atPoint = document.elementFromPoint(rect.left + 20, rect.top + 18);
      return {
        label: (item.textContent ?? "").trim(),
        disabled: (item as HTMLButtonElement).disabled === true,
        rect: rect.toJSON(),
        hit: atPoint !== null && item.contains(atPoint),
      };
    }),
    theme: document.documentElement.dataset.theme ?? null,
    language: document.documentElement.lang,
    background: menu ? getComputedStyle(menu).backgroundColor : null,
    font: items[0] ? getComputedStyle(items[0]).fontFamily : null,
    itemBackgrounds: items.map((item) => getComputedStyle(item).backgroundColor),
    menuFocused: menu !== null && focused === menu,
    itemHovered: items.map((item) => item.matches(":hover")),
    focused: (focused?.textContent ?? "").trim(),
    stateKeys: state && typeof state === "object" ? Object.keys(state).sort() : [],
    managerMounted: document.getElementById("page-signal") !== null,
    viewport: { width: innerWidth, height: innerHeight },
  };
}

if (trayHost) {
  void inspect()
    .catch((failure: unknown) => ({ error: String(failure instanceof Error ? failure.message : failure) }))
    .then((report) => trayHost.invoke("vorna_tray", { action: "smoke-report", report }))
    .catch(() => {});
}
