// @vitest-environment jsdom
import { describe, expect, it, vi, beforeAll } from "vitest";

let dark = false;
const changeListeners: (() => void)[] = [];
beforeAll(() => {
  window.matchMedia = ((query: string) => ({
    get matches() {
      return query === "(prefers-color-scheme: dark)" && dark;
    },
    addEventListener: (_: string, listener: () => void) => changeListeners.push(listener),
  })) as unknown as typeof window.matchMedia;
});

const root = () => document.documentElement;
const painted = () => [root().dataset.themePreference, root().dataset.theme, root().style.colorScheme, root().classList.contains("dark")];

describe("theme store", () => {
  it("paints the stored preference, follows the system while it is system, and ignores an invalid one", async () => {
    const { startThemeStore } = await import("../src/theme");
    localStorage.setItem("mje-wnnz.theme", "system");
    dark = true;
    const events = vi.fn();
    document.addEventListener("qel:themechange", events);
    startThemeStore();
    expect(painted()).toEqual(["system", "night", "dark", true]);
    dark = false;
    changeListeners.forEach((listener) => listener());
    expect(painted()).toEqual(["system", "day", "light", false]);
    expect(events).toHaveBeenCalledTimes(2);

    vi.resetModules();
    localStorage.setItem("mje-wnnz.theme", "dusk");
    (await import("../src/theme")).startThemeStore();
    expect(painted()).toEqual(["day", "day", "light", false]);
  });

  it("sends only the choices still latest when their turn comes and keeps them over later snapshots", async () => {
    vi.resetModules();
    const { adoptTheme, chooseTheme } = await import("../src/theme");
    adoptTheme("night");
    expect(painted()[1]).toBe("night");
    const sent: string[] = [];
    let release!: () => void;
    const first = new Promise<void>((resolve) => (release = resolve));
    const persist = async (preference: string) => {
      sent.push(preference);
      if (sent.length === 1) await first;
    };
    // The first save is under way when day and night follow: day is overtaken before its turn.
    const a = chooseTheme("night", persist);
    await vi.waitFor(() => expect(sent).toEqual(["night"]));
    const b = chooseTheme("day", persist);
    const c = chooseTheme("night", persist);
    release();
    await Promise.all([a, b, c]);
    expect(sent).toEqual(["night", "night"]);
    adoptTheme("day");
    expect(painted()).toEqual(["night", "night", "dark", true]);
    expect(localStorage.getItem("mje-wnnz.theme")).toBe("night");
  });

  it("keeps the painted choice and reports a failed save", async () => {
    vi.resetModules();
    const { chooseTheme } = await import("../src/theme");
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    await expect(chooseTheme("night", () => Promise.reject(new Error("磁盘已满")))).rejects.toThrow("磁盘已满");
    expect(painted()[1]).toBe("night");
    await chooseTheme("day", () => Promise.resolve());
    expect(logged.mock.calls[0][0]).toBe("[theme] Could not save the selected theme");
    logged.mockRestore();
  });
});
