// Completes the Vite output into the program's asset set:
//  - the font table: each packaged face (and the secret mask) copied to
//    fonts/<sha256>.woff2, with its @font-face rule put in front of app.css;
//  - the three pages, from pages/*.html;
//  - licenses.html, from the installed packages, the native library list, the
//    data notices and the font licences;
//  - the manifests: asset-manifest.tsv for qv-embed, asset-manifest.json for
//    the test server (path, MIME type, each page's inline-script hashes).
// Usage: node tools/finish.mjs <output folder> <font URL base>
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const [out, fontBase] = process.argv.slice(2);
if (!out || !fontBase) {
  console.error("usage: finish.mjs <output folder> <font URL base>");
  process.exit(2);
}

const sha256 = (bytes, encoding = "hex") => createHash("sha256").update(bytes).digest(encoding);

// Package faces keep their package's split; only the family names change.
const packagedFamilies = [
  ["@fontsource-variable/noto-sans-sc", "Noto Sans SC"],
  ["@fontsource-variable/urbanist", "Urbanist"],
  ["@fontsource-variable/geist-mono", "Geist Mono Variable"],
];
const faces = [];
for (const [pkg, family] of packagedFamilies) {
  const dir = join(here, "node_modules", pkg);
  const css = readFileSync(join(dir, "index.css"), "utf8");
  for (const block of css.match(/@font-face\s*{[^}]*}/g) ?? []) {
    const file = /url\(\.\/(files\/[^)]+\.woff2)\)/.exec(block)?.[1];
    if (!file) throw new Error(`${pkg}: a face without a WOFF2 file`);
    faces.push({
      bytes: readFileSync(join(dir, file)),
      family,
      weight: /font-weight:\s*([^;]+);/.exec(block)[1].trim(),
      display: "swap",
      range: /unicode-range:\s*([^;]+);/.exec(block)?.[1].trim(),
    });
  }
}
faces.push({
  bytes: readFileSync(join(here, "fonts", "vask-secret-mask.woff2")),
  family: "Vask Secret Mask",
  weight: "500",
  display: "block",
  range: "U+2022,U+25CF",
});
mkdirSync(join(out, "fonts"), { recursive: true });
const fontNames = [];
const fontRules = faces.map((face) => {
  if (face.bytes.subarray(0, 4).toString("latin1") !== "wOF2") throw new Error(`${face.family}: not a WOFF2 file`);
  const name = `${sha256(face.bytes)}.woff2`;
  writeFileSync(join(out, "fonts", name), face.bytes);
  fontNames.push(name);
  return (
    `@font-face{font-family:"${face.family}";font-style:normal;font-weight:${face.weight};` +
    `font-display:${face.display};src:url("${fontBase}${name}") format("woff2")` +
    (face.range ? `;unicode-range:${face.range}` : "") +
    "}"
  );
});
// The trace dashboard serves the same table under /fonts/ on its own origin;
// it uses the text and monospaced faces.
writeFileSync(
  join(out, "dashboard-fonts.css"),
  fontRules
    .filter((rule) => !rule.includes('"Vask Secret Mask"'))
    .map((rule) => rule.replaceAll(fontBase, "/fonts/"))
    .join("\n") + "\n",
);
const cssPath = join(out, "app.css");
writeFileSync(cssPath, fontRules.join("\n") + "\n" + readFileSync(cssPath, "utf8"));

// The pages: the build tag on the style sheet and the module entry, the
// first-frame theme script inline (its hash goes into the manifest).
// Bumped with the style sheet and module entry together.
const buildTag = process.env.QV_BUILD_TAG || "trace-layout-20260923-8";
const themeScript = readFileSync(join(here, "src", "theme-first-frame.js"), "utf8").trim();
for (const page of ["index.html", "tray.html", "recovery.html"]) {
  const html = readFileSync(join(here, "pages", page), "utf8")
    .replaceAll("__QEL_BUILD_TAG__", buildTag)
    .replace("__QEL_THEME_SCRIPT__", () => themeScript);
  writeFileSync(join(out, page), html);
}
writeFileSync(join(out, "licenses.html"), licencePage());

// Manifests. Every file of the output except the fonts (their own table) and the manifests.
const mimeTypes = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".json": "application/json",
};
const binaryTypes = new Set(["image/png"]);
const assets = [];
const walk = (dir) => {
  for (const entry of readdirSync(dir).sort()) {
    const full = join(dir, entry);
    if (statSync(full).isDirectory()) {
      if (relative(out, full) !== "fonts") walk(full);
      continue;
    }
    const path = relative(out, full).split("\\").join("/");
    if (path.startsWith("asset-manifest.") || path === "dashboard-fonts.css") continue;
    const ext = path.slice(path.lastIndexOf("."));
    const mime = mimeTypes[ext];
    if (!mime) throw new Error(`${path}: no MIME type for ${ext}`);
    const hashes = [];
    if (ext === ".html") {
      // Inline scripts only: those with a src attribute are covered by 'self'.
      for (const match of readFileSync(full, "utf8").matchAll(/<script>([\s\S]*?)<\/script>/g)) {
        hashes.push(`sha256-${sha256(Buffer.from(match[1], "utf8"), "base64")}`);
      }
    }
    assets.push({ path, mime, hashes });
  }
};
walk(out);
const tsv = [
  // Texts are compressed into the program; binary files are compressed already.
  ...assets.map((a) =>
    [binaryTypes.has(a.mime) ? "raw" : "asset", a.path, a.mime, join(out, a.path), a.hashes.join(" ")].join("\t"),
  ),
  ...fontNames.sort().map((name) => ["font", name, "font/woff2", join(out, "fonts", name), ""].join("\t")),
];
writeFileSync(join(out, "asset-manifest.tsv"), tsv.join("\n") + "\n");
writeFileSync(
  join(out, "asset-manifest.json"),
  JSON.stringify({ fontBase, assets, fonts: [...new Set(fontNames)].sort() }, null, 2) + "\n",
);

function licencePage() {
  const escape = (text) => text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
  const lock = JSON.parse(readFileSync(join(here, "package-lock.json"), "utf8"));
  const lines = [];
  const texts = [];
  // The packages whose code or files end up in the program (not the build tools).
  for (const [key, entry] of Object.entries(lock.packages ?? {}).sort()) {
    if (!key.startsWith("node_modules/") || entry.dev) continue;
    const name = key.slice("node_modules/".length);
    const meta = JSON.parse(readFileSync(join(here, key, "package.json"), "utf8"));
    const repo = typeof meta.repository === "string" ? meta.repository : (meta.repository?.url ?? meta.homepage ?? "");
    lines.push(`${name} ${entry.version} ${entry.license ?? meta.license ?? "UNKNOWN"} ${repo}`);
    const licenceFile = readdirSync(join(here, key)).find((f) => /^(licen[cs]e|copying)/i.test(f));
    if (licenceFile) texts.push(`== ${name} ${entry.version} ==\n${readFileSync(join(here, key, licenceFile), "utf8").trim()}`);
  }
  for (const line of readFileSync(join(here, "native-libraries.txt"), "utf8").split("\n")) {
    if (line.trim() && !line.startsWith("#")) lines.push(line.trim());
  }
  lines.push("Vask Secret Mask (the program's own masking face) OFL-1.1");
  const notices = readFileSync(join(here, "..", "..", "catalog", "resources", "THIRD-PARTY-NOTICES.md"), "utf8");
  return `<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>Qel Vask 开源许可证</title>
<style nonce="__QEL_STYLE_NONCE__">body{font:14px system-ui,sans-serif;margin:24px}pre{white-space:pre-wrap;word-break:break-word}</style>
</head>
<body>
<h1>开源许可证</h1>
<pre>${escape(lines.join("\n"))}</pre>
<pre>${escape(texts.join("\n\n"))}</pre>
<pre>${escape(notices.trim())}</pre>
<pre>Qel Vask: its own code and its masking face are the product's own work.</pre>
</body>
</html>
`;
}
