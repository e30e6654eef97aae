// The theme store: the stored preference, the painted theme and the system
// colour scheme while the preference is "system".
import { storageKeys } from "./edition";

export type ThemePreference = "day" | "night" | "system";
export type Theme = "day" | "night";

const darkQuery = "(prefers-color-scheme: dark)";

// The same rule as the inline first-frame script.
export function resolveTheme(stored: string | null, systemDark: boolean): Theme {
  const value = stored === "system" ? (systemDark ? "night" : "day") : stored;
  return value === "night" ? "night" : "day";
}

export function paintTheme(root: HTMLElement, theme: Theme): void {
  root.setAttribute("data-theme", theme);
  root.classList.toggle("dark", theme === "night");
}

function readPreference(): string | null {
  try {
    return localStorage.getItem(storageKeys.theme);
  } catch {
    return null;
  }
}

let preference: string | null = null;
let preferenceSetInPage = false;

export function setThemePreference(value: ThemePreference): void {
  preference = value;
  preferenceSetInPage = true;
  try {
    localStorage.setItem(storageKeys.theme, value);
  } catch {
    // Without storage the choice lasts as long as the page.
  }
  apply();
}

function apply(): void {
  const systemDark = typeof matchMedia === "function" && matchMedia(darkQuery).matches;
  paintTheme(document.documentElement, resolveTheme(preference, systemDark));
}

export function startThemeStore(): void {
  if (!preferenceSetInPage) preference = readPreference();
  apply();
  if (typeof matchMedia === "function") {
    matchMedia(darkQuery).addEventListener("change", () => {
      if (preference === "system") apply();
    });
  }
}
