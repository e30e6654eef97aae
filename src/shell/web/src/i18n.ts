// The language store. Texts are written in Simplified Chinese and translated at
// display through tables keyed by the exact Chinese text (src/i18n/<id>.json;
// tools/check-texts.mjs fails the build when a table lacks a text).
import { useEffect, useState } from "preact/hooks";
import { storageKeys } from "./edition";
import en from "./i18n/en.json";
import zhTW from "./i18n/zh-TW.json";
import ja from "./i18n/ja.json";
import ko from "./i18n/ko.json";
import fr from "./i18n/fr.json";
import de from "./i18n/de.json";
import es from "./i18n/es.json";
import ptBR from "./i18n/pt-BR.json";

export const languages = [
  { id: "zh-CN", name: "简体中文" },
  { id: "zh-TW", name: "繁體中文" },
  { id: "en", name: "English" },
  { id: "ja", name: "日本語" },
  { id: "ko", name: "한국어" },
  { id: "fr", name: "Français" },
  { id: "de", name: "Deutsch" },
  { id: "es", name: "Español" },
  { id: "pt-BR", name: "Português (Brasil)" },
] as const;

export type LanguageId = (typeof languages)[number]["id"];
export type Tables = Partial<Record<LanguageId, Record<string, string>>>;

const tables: Tables = { en, "zh-TW": zhTW, ja, ko, fr, de, es, "pt-BR": ptBR };

export function isLanguageId(value: unknown): value is LanguageId {
  return languages.some((language) => language.id === value);
}

// The first preferred language that decides, in the web view's order.
export function systemLanguage(preferred: readonly string[] | undefined, single?: string): LanguageId {
  const list = preferred && preferred.length > 0 ? preferred : single ? [single] : ["en"];
  for (const raw of list) {
    const entry = raw.trim().split(".")[0].toLowerCase().replace(/_/g, "-");
    if (entry.startsWith("zh")) {
      if (entry.includes("hans")) return "zh-CN";
      const words = entry.split(/[^a-z0-9]+/);
      if (entry.includes("hant") || words.some((word) => word === "tw" || word === "hk" || word === "mo")) return "zh-TW";
      return "zh-CN";
    }
    if (entry.startsWith("pt")) return "pt-BR";
    const base = entry.split("-")[0];
    if (base !== "zh" && base !== "pt" && isLanguageId(base)) return base;
  }
  return "en";
}

// "{N}" with N below the number of arguments takes args[N]; other braces stay.
export function fillPlaceholders(text: string, args: readonly unknown[]): string {
  return text.replace(/\{(\d+)\}/g, (whole, digits: string) => {
    const index = Number(digits);
    return index < args.length ? String(args[index]) : whole;
  });
}

export function translateIn(all: Tables, language: LanguageId, text: string, args: readonly unknown[] = []): string {
  const shown = language === "zh-CN" ? text : (all[language]?.[text] ?? all.en?.[text] ?? text);
  return fillPlaceholders(shown, args);
}

// A notice shows its texts without one trailing full stop; an ellipsis keeps its dots.
export function withoutFinalStop(text: string): string {
  if (text.endsWith("。")) return text.slice(0, -1);
  if (text.endsWith(".") && !text.endsWith("..") && !text.endsWith("…")) return text.slice(0, -1);
  return text;
}

type Listener = (language: LanguageId) => void;
let current: LanguageId = "zh-CN";
let chosenInPage = false;
const listeners = new Set<Listener>();

function storage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

function browserLanguage(): LanguageId {
  if (typeof navigator === "undefined") return "en";
  return systemLanguage(navigator.languages, navigator.language);
}

// Marks a text that is stored now and translated when shown, so that the build's
// text check finds it as it finds the literals given to `translate`.
export function phrase(text: string): string {
  return text;
}

export function translate(text: string, ...args: unknown[]): string {
  return translateIn(tables, current, text, args);
}

export function currentLanguage(): LanguageId {
  return current;
}

export function startLanguageStore(): void {
  current = browserLanguage();
  try {
    const stored = storage()?.getItem(storageKeys.language);
    if (isLanguageId(stored)) current = stored;
  } catch {
    // An unreadable store leaves the system language.
  }
  chosenInPage = false;
  if (typeof document !== "undefined") document.documentElement.lang = current;
}

export function setLanguage(id: LanguageId): void {
  current = id;
  if (typeof document !== "undefined") document.documentElement.lang = id;
  try {
    storage()?.setItem(storageKeys.language, id);
  } catch {
    // The language still changes for this page.
  }
  for (const listener of [...listeners]) listener(id);
}

// The native settings' language, until the user picks one in this page.
export function applyNativeLanguage(value: unknown): void {
  if (chosenInPage) return;
  const next = isLanguageId(value) ? value : browserLanguage();
  if (next !== current) setLanguage(next);
}

export async function chooseLanguage(id: LanguageId, persist: (id: LanguageId) => Promise<unknown>): Promise<void> {
  const previous = current;
  chosenInPage = true;
  setLanguage(id);
  try {
    await persist(id);
  } catch (failure) {
    setLanguage(previous);
    throw failure;
  }
}

export function subscribeLanguage(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// Components read the language through this, so every text re-translates on change.
export function useLanguage(): LanguageId {
  const [language, setShown] = useState(current);
  useEffect(() => {
    setShown(current);
    return subscribeLanguage(setShown);
  }, []);
  return language;
}

export function isEnglishDocument(doc: Document = document): boolean {
  return (doc.documentElement.lang || "").toLowerCase().startsWith("en");
}
