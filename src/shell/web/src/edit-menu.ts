// Placeholder replaced below.
export function installEditMenu(): void {
  document.documentElement.setAttribute("data-edit-menu-installed", "true");
}
