import { describe, expect, it, beforeEach } from "vitest";
import { mkdtempSync, mkdirSync, writeFileSync, cpSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { spawnSync } from "node:child_process";
import {
  applyNativeLanguage,
  chooseLanguage,
  currentLanguage,
  startLanguageStore,
  systemLanguage,
  translate,
  translateIn,
  withoutFinalStop,
} from "../src/i18n";
// @ts-expect-error the build tool is plain JavaScript
import { checkFolder, checkTexts, familyTexts, tableIds, translatedLiterals } from "../tools/check-texts.mjs";

class MemoryStorage {
  items = new Map<string, string>();
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.items.set(key, value);
  }
}

function fakeBrowser(preferred: string[], stored?: string) {
  const storage = new MemoryStorage();
  if (stored) storage.setItem("mje-wnnz.language", stored);
  Object.assign(globalThis, {
    localStorage: storage,
    navigator: { languages: preferred, language: preferred[0] },
    document: { documentElement: { lang: "" } },
  });
  return storage;
}

describe("language from the web view's preferred languages", () => {
  it.each([
    [["zh-Hant-HK"], "zh-TW"],
    [["zh_HK.UTF-8"], "zh-TW"],
    [["zh-Hans-HK"], "zh-CN"],
    [["zh-SG"], "zh-CN"],
    [["zh-mo"], "zh-TW"],
    [["zh-motw"], "zh-CN"],
    [["pt-PT"], "pt-BR"],
    [["nl-NL", "de-AT"], "de"],
    [["nl"], "en"],
    [[" FR_ca.UTF-8 "], "fr"],
    [[], "en"],
  ])("%j gives %s", (preferred, expected) => {
    expect(systemLanguage(preferred)).toBe(expected);
  });

  it("uses the single preferred language when the list is empty", () => {
    expect(systemLanguage([], "ko-KR")).toBe("ko");
  });
});

describe("language store", () => {
  beforeEach(() => fakeBrowser(["ja-JP"]));

  it("takes a stored valid language over the system one and ignores an invalid one", () => {
    fakeBrowser(["ja-JP"], "fr");
    startLanguageStore();
    expect(currentLanguage()).toBe("fr");
    fakeBrowser(["ja-JP"], "it");
    startLanguageStore();
    expect(currentLanguage()).toBe("ja");
    expect(document.documentElement.lang).toBe("ja");
  });

  it("keeps the user's choice over later native languages and restores the previous one when saving fails", async () => {
    const storage = fakeBrowser(["de-DE"]);
    startLanguageStore();
    applyNativeLanguage("zh-CN");
    expect(currentLanguage()).toBe("zh-CN");
    applyNativeLanguage("it");
    expect(currentLanguage()).toBe("de");

    await expect(chooseLanguage("fr", () => Promise.reject(new Error("写入失败")))).rejects.toThrow("写入失败");
    expect(currentLanguage()).toBe("de");
    await chooseLanguage("en", () => Promise.resolve());
    applyNativeLanguage("zh-CN");
    expect(currentLanguage()).toBe("en");
    expect(storage.getItem("mje-wnnz.language")).toBe("en");
    expect(translate("已获取 {0} 个模型", 12)).toBe("Loaded 12 models");
  });
});

describe("translate", () => {
  const tables = { en: { 甲: "A {0}", 乙: "B" }, ja: { 乙: "ビー" } };
  it.each([
    ["ja", "乙", [], "ビー"],
    ["ja", "甲", [3], "A 3"],
    ["ja", "丙", [], "丙"],
    ["zh-CN", "乙", [], "乙"],
    ["en", "甲", [], "A {0}"],
    ["en", "甲", ["x", "y"], "A x"],
    ["zh-CN", "{1} 与 {0} 和 {x}", ["a"], "{1} 与 a 和 {x}"],
  ] as const)("%s %s %j → %s", (language, text, args, expected) => {
    expect(translateIn(tables, language, text, args)).toBe(expected);
  });

  it.each([
    ["已保存。", "已保存"],
    ["Saved.", "Saved"],
    ["Loading…", "Loading…"],
    ["Wait..", "Wait.."],
    ["完成。。", "完成。"],
  ])("a notice shows %s as %s", (text, expected) => {
    expect(withoutFinalStop(text)).toBe(expected);
  });
});

describe("build check of the tables", () => {
  const complete = () => Object.fromEntries(tableIds.map((id: string) => [id, { "下载 {0}，{1}%": `${id} {1}\u00a0% {0}` }]));

  it("passes the program's own tables", () => {
    expect(checkFolder(join(__dirname, ".."))).toEqual([]);
  });

  it.each([
    ["a missing entry", (t: Record<string, Record<string, string>>) => delete t.ko["下载 {0}，{1}%"], /ko: no entry/],
    ["a lost placeholder", (t: Record<string, Record<string, string>>) => (t.de["下载 {0}，{1}%"] = "{1} %"), /de: .*placeholders/],
    ["a French plain space before %", (t: Record<string, Record<string, string>>) => (t.fr["下载 {0}，{1}%"] = "{0} {1} %"), /fr: .*no-break space/],
  ])("finds %s", (_name, spoil, fault) => {
    const tables = complete();
    spoil(tables);
    const needed = [{ text: "下载 {0}，{1}%", from: "x.ts" }];
    expect(checkTexts(needed, complete())).toEqual([]);
    expect(checkTexts(needed, tables).join("\n")).toMatch(fault);
  });

  it("reads literals with escapes and either quote", () => {
    expect(translatedLiterals(`translate("a\\"b", 1); translate( 'c\\'d' ); notTranslate("x")`)).toEqual(['a"b', "c'd"]);
  });

  it("reads texts marked for later translation and the shown groups of the family tables", () => {
    expect(translatedLiterals(`const a = phrase("退出 Qel Vask"); rephrase("x")`)).toEqual(["退出 Qel Vask"]);
    expect(familyTexts({ op: { pattern: "失败", titles: { stop: "已停止" }, labels: { a: "修复" }, other: { fallback: "兜底" } } }))
      .toEqual(["已停止", "修复", "兜底"]);
  });

  it("fails the build of a folder whose page or family text lacks an entry", () => {
    const root = mkdtempSync(join(tmpdir(), "qv-texts-"));
    try {
      cpSync(join(__dirname, "..", "src", "i18n"), join(root, "src", "i18n"), { recursive: true });
      writeFileSync(join(root, "src", "page.tsx"), `export const a = translate("设置");\n`);
      const run = () =>
        spawnSync(process.execPath, [join(__dirname, "..", "tools", "check-texts.mjs"), root], { encoding: "utf8" });
      expect(run().status).toBe(0);
      mkdirSync(join(root, "src", "notices"));
      writeFileSync(join(root, "src", "notices", "families.json"), JSON.stringify({ x: [{ pattern: "无", text: "没有这条译文" }] }));
      const failed = run();
      expect(failed.status).toBe(1);
      expect(failed.stderr).toContain('no entry for "没有这条译文"');
      writeFileSync(join(root, "src", "notices", "families.json"), "{}");
      writeFileSync(join(root, "src", "page.tsx"), `export const a = translate("未翻译的文字");\n`);
      expect(run().status).toBe(1);
    } finally {
      rmSync(root, { recursive: true, force: true });
    }
  }, 60000);
});
