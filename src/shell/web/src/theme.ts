// The theme store: the preference ("day", "night" or "system"), the painted
// theme, the stored copy for the next first frame, and the saves of the user's
// choices, of which only the still-latest one is sent.
import { useEffect, useState } from "preact/hooks";
import { storageKeys } from "./edition";

export type ThemePreference = "day" | "night" | "system";
export type Theme = "day" | "night";

const darkQuery = "(prefers-color-scheme: dark)";

export function isThemePreference(value: unknown): value is ThemePreference {
  return value === "day" || value === "night" || value === "system";
}

// The same rule as the inline first-frame script.
export function resolveTheme(stored: string | null, systemDark: boolean): Theme {
  const value = stored === "system" ? (systemDark ? "night" : "day") : stored;
  return value === "night" ? "night" : "day";
}

function systemDark(): boolean {
  return typeof matchMedia === "function" && matchMedia(darkQuery).matches;
}

export function readThemePreference(): ThemePreference {
  try {
    const stored = localStorage.getItem(storageKeys.theme);
    return isThemePreference(stored) ? stored : "day";
  } catch {
    return "day";
  }
}

let preference: ThemePreference = "day";
let chosenInPage = false;
let choices = 0;
let saves: Promise<void> = Promise.resolve();
const listeners = new Set<(preference: ThemePreference) => void>();

export function currentThemePreference(): ThemePreference {
  return preference;
}

export function paintedTheme(): Theme {
  return document.documentElement.getAttribute("data-theme") === "night" ? "night" : "day";
}

export function applyTheme(next: ThemePreference): void {
  preference = next;
  const theme = resolveTheme(next, systemDark());
  const root = document.documentElement;
  root.setAttribute("data-theme-preference", next);
  root.setAttribute("data-theme", theme);
  root.style.colorScheme = theme === "night" ? "dark" : "light";
  root.classList.toggle("dark", theme === "night");
  try {
    localStorage.setItem(storageKeys.theme, next);
  } catch {
    // Painting goes on; the next first frame shows day until the snapshot arrives.
  }
  document.dispatchEvent(new Event("qel:themechange"));
  for (const listener of [...listeners]) listener(next);
}

// The native settings' theme, until the user chooses one in this page.
export function adoptTheme(next: unknown): void {
  if (chosenInPage || !isThemePreference(next)) return;
  applyTheme(next);
}

export function chooseTheme(next: ThemePreference, persist: (preference: ThemePreference) => Promise<unknown>): Promise<void> {
  const choice = ++choices;
  chosenInPage = true;
  applyTheme(next);
  const turn = saves.then(async () => {
    if (choice !== choices) return;
    await persist(next);
  });
  saves = turn.catch((failure: unknown) => {
    console.error("[theme] Could not save the selected theme", failure);
  });
  return turn;
}

export function startThemeStore(): void {
  if (!chosenInPage) applyTheme(readThemePreference());
  if (typeof matchMedia === "function") {
    matchMedia(darkQuery).addEventListener("change", () => {
      if (preference === "system") applyTheme("system");
    });
  }
}

export function subscribeTheme(listener: (preference: ThemePreference) => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// The current preference and the user's setter; adopts the snapshot's theme when it changes.
export function useTheme(
  snapshotTheme: unknown,
  persist: (preference: ThemePreference) => Promise<unknown>,
): [ThemePreference, (next: ThemePreference) => Promise<void>] {
  const [shown, setShown] = useState(preference);
  useEffect(() => subscribeTheme(setShown), []);
  useEffect(() => adoptTheme(snapshotTheme), [snapshotTheme]);
  return [shown, (next) => chooseTheme(next, persist)];
}
