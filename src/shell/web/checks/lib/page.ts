// What the suites do with the main page as a user would: its rail, its
// onboarding, its settings sections and forms, and the state snapshot behind
// them. Everything is found by the page's ids, roles and data attributes, so a
// check reads the same in every interface language.
import { rpc } from "./host";
import { runSuite, type Checks } from "./recorder";
import { sleep, waitFor, waitForElement } from "./wait";

export type Snapshot = Record<string, unknown>;
export type PageId = "signal" | "models" | "settings";

export const snapshot = () => rpc<Snapshot>("getState");

export function isShown(element: Element | null): boolean {
  if (!(element instanceof HTMLElement)) return false;
  if (element.closest("[hidden]")) return false;
  const box = element.getBoundingClientRect();
  return box.width > 0 && box.height > 0;
}

// The first enabled element of the selector that shows, clicked.
export async function click(selector: string, root: ParentNode = document): Promise<HTMLElement> {
  const target = await waitFor(
    () =>
      [...root.querySelectorAll<HTMLElement>(selector)].find(
        (element) => isShown(element) && !(element as HTMLButtonElement).disabled && !element.closest("[inert]"),
      ),
    { what: `${selector} to be clickable` },
  );
  target.click();
  return target;
}

// Types a value into a field the way the page's handlers hear it.
export function fill(field: HTMLInputElement | HTMLTextAreaElement, value: string): void {
  const prototype = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(prototype, "value")?.set?.call(field, value);
  field.dispatchEvent(new Event("input", { bubbles: true }));
}

const frames = () => new Promise<void>((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve())));

// Fields of one form filled one at a time: each input re-renders the form from
// its state, so the next field is typed only after that render, and a field
// that a render reset is typed again.
export async function fillForm(form: ParentNode, values: Record<string, string>): Promise<void> {
  for (let round = 0; round < 5; round++) {
    for (const [name, value] of Object.entries(values)) {
      const field = form.querySelector<HTMLInputElement>(`[name="${name}"]`);
      if (!field) throw new Error(`the form has no field ${name}`);
      if (field.value === value) continue;
      fill(field, value);
      await frames();
    }
    await frames();
    if (Object.entries(values).every(([name, value]) => form.querySelector<HTMLInputElement>(`[name="${name}"]`)?.value === value)) return;
  }
  throw new Error("the form does not keep what was typed");
}

export function choose(select: HTMLSelectElement, value: string): void {
  select.value = value;
  select.dispatchEvent(new Event("change", { bubbles: true }));
}

export function key(target: EventTarget, name: string): void {
  target.dispatchEvent(new KeyboardEvent("keydown", { key: name, bubbles: true, cancelable: true }));
}

export const currentPage = () => document.querySelector<HTMLElement>(".qv-page:not([hidden])")?.dataset.page;

// A press on the rail's entry for the page, then the page shown.
export async function navigate(page: PageId): Promise<void> {
  await click(`.qv-rail button[data-page="${page}"]`);
  await waitFor(() => currentPage() === page, { what: `the ${page} page` });
}

// The main page with its first snapshot shown.
export async function pageReady(): Promise<void> {
  await waitFor(() => document.querySelector('.qv-trace[data-state-ready="true"]'), {
    tries: 1200,
    what: "the main page with its state",
  });
}

// Settles a first start's onboarding by skipping it, so that a suite starts on a
// plain page; a page whose onboarding was seen before has none.
export async function skipOnboarding(): Promise<void> {
  await sleep(300);
  for (let round = 0; round < 20; round++) {
    const setup = document.querySelector<HTMLElement>("#onboarding-setup .qv-onboarding-skip");
    const tour = document.querySelector<HTMLElement>(".qv-tour-bubble .qv-tour-foot button:not(.qv-primary)");
    if (setup && !(setup as HTMLButtonElement).disabled) setup.click();
    else if (tour && document.querySelector('.qv-tour[data-step="0"]')) tour.click();
    else if (!document.querySelector("#onboarding-setup, .qv-tour")) break;
    await sleep(250);
  }
  await waitFor(() => !document.querySelector("#onboarding-setup, .qv-tour"), { what: "the onboarding to close" });
  // Finishing the onboarding shows the Models page; the suites start on Trace.
  if (currentPage() !== "signal") await navigate("signal");
}

// The Models page showing one client's panel, chosen in its client switcher by
// the client's display name (a brand name, the same in every language).
export async function chooseClient(id: "codex" | "claude"): Promise<HTMLElement> {
  if (currentPage() !== "models") await navigate("models");
  const name = id === "codex" ? "ChatGPT" : "Claude";
  const tab = await waitForElement<HTMLElement>('.qv-client-switcher [role="tab"]', {
    tries: 600,
    test: (element) => (element.textContent ?? "").trim() === name,
  });
  if (tab.getAttribute("aria-selected") !== "true") tab.click();
  return waitForElement<HTMLElement>(`#client-panel-${id}`, { tries: 600 });
}

// Opens a section of the Settings page (models, trace, application).
export async function openSettingsSection(area: string): Promise<HTMLElement> {
  if (currentPage() !== "settings") await navigate("settings");
  const section = await waitForElement<HTMLElement>(`.qv-settings-section[data-area="${area}"]`);
  if (section.dataset.open !== "true") section.querySelector<HTMLElement>(".qv-section-toggle")?.click();
  await waitFor(() => section.dataset.open === "true", { what: `the ${area} settings to open` });
  return section;
}

// The language chosen in the Settings page's language menu, then applied.
export async function chooseLanguage(language: string): Promise<void> {
  const section = await openSettingsSection("application");
  const select = await waitForElement<HTMLSelectElement>("#qv-language", { test: (field) => section.contains(field) });
  if (select.value !== language) choose(select, language);
  await waitFor(() => document.documentElement.lang === language && select.value === language, {
    what: `the language ${language}`,
  });
}

// Every notice text shown from now on, even one that closes itself before a
// slow check looks for it.
export function noticeLog(): { texts: string[]; stop(): void } {
  const texts: string[] = [];
  const take = () => {
    for (const notice of document.querySelectorAll<HTMLElement>(".qv-notice")) {
      const text = notice.textContent ?? "";
      if (!texts.includes(text)) texts.push(text);
    }
  };
  const observer = new MutationObserver(take);
  observer.observe(document.body, { childList: true, subtree: true, characterData: true });
  take();
  return { texts, stop: () => observer.disconnect() };
}

// The open confirmation dialog (role alertdialog) and its buttons by text.
export async function confirmation(): Promise<HTMLElement> {
  return waitForElement<HTMLElement>('[role="alertdialog"]', { tries: 600, what: "the confirmation dialog" });
}

export function buttonNamed(root: ParentNode, text: string): HTMLButtonElement | undefined {
  return [...root.querySelectorAll<HTMLButtonElement>("button")].find((button) => (button.textContent ?? "").trim() === text);
}

// Trace switched off, by force when answers are still under way, so that the
// run can end: the program keeps running after the report while its gateway does.
export async function stopTrace(): Promise<void> {
  const state = await snapshot().catch(() => null);
  if (!state || (state.tracingEnabled !== true && !state.localBaseUrl)) return;
  try {
    await rpc("toggleTracing", [false]);
  } catch {
    await rpc("toggleTracing", [false, true]);
  }
}

export async function startTrace(): Promise<Snapshot> {
  const state = await snapshot();
  if (state.tracingEnabled === true && typeof state.localBaseUrl === "string") return state;
  return rpc<Snapshot>("toggleTracing", [true]);
}

export function limitedRun<T>(work: Promise<T>, limitMs: number, what: string): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} did not finish within ${Math.round(limitMs / 1000)} s`)), limitMs);
  });
  return Promise.race([work, limit]).finally(() => clearTimeout(timer));
}

// A suite with a time limit over all of it: whatever happens, the one report
// goes out, after Trace is off so that "--smoke-exit" can end the process.
export function runTimedSuite(suite: string, limitMs: number, body: (checks: Checks) => Promise<void>): Promise<unknown> {
  return runSuite(suite, async (checks) => {
    try {
      await limitedRun(body(checks), limitMs, `the ${suite} suite`);
    } finally {
      await limitedRun(stopTrace(), 60000, "stopping Trace").catch(() => undefined);
    }
  });
}

export const connections = async () =>
  ((await rpc<{ connections?: Record<string, unknown>[] }>("getProviders")).connections ?? []) as Record<string, unknown>[];

// A custom API connection added through the configuration dialog's form, as a
// user adds one; answers the saved connection.
export async function addConnection(name: string, baseUrl: string, bearerToken: string): Promise<Record<string, unknown>> {
  const section = await openSettingsSection("models");
  await click("#provider-add", section);
  const dialog = await waitForElement<HTMLElement>("#add-configuration-dialog");
  await click('[data-preset="custom"]', dialog);
  const form = await waitForElement<HTMLFormElement>('form[name="provider-editor"]');
  await fillForm(form, { displayName: name, baseUrl, bearerToken });
  await click('button[type="submit"]', form);
  const saved = await waitFor(async () => (await connections()).find((row) => row.displayName === name), {
    tries: 600,
    what: `the connection ${name}`,
  });
  await closeConfiguration();
  return saved;
}

export async function closeConfiguration(): Promise<void> {
  if (!document.querySelector("#add-configuration-dialog")) return;
  await click("#add-configuration-dialog .qv-config-close");
  await waitFor(() => !document.querySelector("#add-configuration-dialog"), { what: "the configuration dialog to close" });
}
