// The build's text check: every literal given to `translate` and every text of
// the message-family tables has an entry in each of the eight tables, every
// value keeps its key's placeholders, and French puts a no-break space before
// "%". Usage: node tools/check-texts.mjs [interface source folder]
import { readdirSync, readFileSync, existsSync } from "node:fs";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";

export const tableIds = ["en", "zh-TW", "ja", "ko", "fr", "de", "es", "pt-BR"];
// Members of the family tables that are shown to the user, and groups whose every member is.
const shownMembers = new Set(["title", "description", "text", "label", "fallback", "suffix"]);
const shownGroups = new Set(["titles", "labels", "texts"]);

function sourceFiles(folder) {
  const found = [];
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) found.push(...sourceFiles(path));
    else if (/\.(ts|tsx)$/.test(entry.name)) found.push(path);
  }
  return found;
}

// Literals written as translate("...") or translate('...') (or phrase(...), a text
// translated later), with their escapes.
export function translatedLiterals(code) {
  const found = [];
  const pattern = /\b(?:translate|phrase)\(\s*(?:"((?:[^"\\\n]|\\.)*)"|'((?:[^'\\\n]|\\.)*)')/g;
  for (const match of code.matchAll(pattern)) {
    const body = match[1] ?? match[2].replace(/\\'/g, "'").replace(/"/g, '\\"');
    found.push(JSON.parse(`"${body}"`));
  }
  return found;
}

export function familyTexts(value) {
  const found = [];
  const walk = (node, member, group) => {
    if (typeof node === "string") {
      if ((shownMembers.has(member) || shownGroups.has(group)) && node !== "") found.push(node);
    } else if (Array.isArray(node)) node.forEach((item) => walk(item, member, group));
    else if (node && typeof node === "object") for (const [key, item] of Object.entries(node)) walk(item, key, member);
  };
  walk(value, "", "");
  return found;
}

const placeholders = (text) => [...new Set(text.match(/\{\d+\}/g) ?? [])].sort().join(",");

// needed: [{text, from}]; tables: {id: {key: value}}. Answers the faults found.
export function checkTexts(needed, tables) {
  const faults = [];
  for (const id of tableIds) {
    const table = tables[id];
    if (!table) {
      faults.push(`table ${id} is missing`);
      continue;
    }
    for (const { text, from } of needed) {
      if (!Object.hasOwn(table, text)) faults.push(`${id}: no entry for ${JSON.stringify(text)} (${from})`);
    }
    for (const [key, value] of Object.entries(table)) {
      if (typeof value !== "string" || value === "") {
        faults.push(`${id}: the entry for ${JSON.stringify(key)} is not a text`);
        continue;
      }
      if (placeholders(key) !== placeholders(value)) {
        faults.push(`${id}: ${JSON.stringify(value)} does not keep the placeholders of ${JSON.stringify(key)}`);
      }
      if (id === "fr" && /(^|[^\u00a0])%/.test(value)) {
        faults.push(`fr: ${JSON.stringify(value)} lacks the no-break space before "%"`);
      }
      for (const other of tableIds) {
        if (tables[other] && !Object.hasOwn(tables[other], key)) faults.push(`${other}: no entry for ${JSON.stringify(key)} (table ${id})`);
      }
    }
  }
  return [...new Set(faults)];
}

export function checkFolder(root) {
  const src = join(root, "src");
  const needed = [];
  for (const file of sourceFiles(src)) {
    for (const text of translatedLiterals(readFileSync(file, "utf8"))) needed.push({ text, from: relative(root, file) });
  }
  const families = join(src, "notices", "families.json");
  if (existsSync(families)) {
    for (const text of familyTexts(JSON.parse(readFileSync(families, "utf8")))) needed.push({ text, from: "src/notices/families.json" });
  }
  const tables = {};
  for (const id of tableIds) {
    const path = join(src, "i18n", `${id}.json`);
    if (existsSync(path)) tables[id] = JSON.parse(readFileSync(path, "utf8"));
  }
  return checkTexts(needed, tables);
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const root = process.argv[2] ?? join(fileURLToPath(import.meta.url), "..", "..");
  const faults = checkFolder(root);
  if (faults.length > 0) {
    console.error(`Interface texts without a complete translation:\n  ${faults.join("\n  ")}`);
    process.exit(1);
  }
}
