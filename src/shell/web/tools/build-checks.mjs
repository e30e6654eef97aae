// Builds every check script (checks/*.ts; the helpers in checks/lib/ are inlined)
// into <output folder>/<suite>.js and writes <output folder>/checks-manifest.tsv,
// the table the program embeds apart from the pages: the scripts are evaluated by
// the shell in a verification run and never served to a page.
// Usage: node tools/build-checks.mjs <output folder>
import { mkdirSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";

const here = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const [outArg] = process.argv.slice(2);
if (!outArg) {
  console.error("usage: build-checks.mjs <output folder>");
  process.exit(2);
}
const out = resolve(outArg);
rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });

const suites = readdirSync(join(here, "checks"))
  .filter((name) => name.endsWith(".ts") && !name.endsWith(".d.ts"))
  .map((name) => name.slice(0, -3))
  .sort();
for (const suite of suites) {
  if (!/^[a-z0-9][a-z0-9-]*$/.test(suite)) throw new Error(`checks/${suite}.ts: suite names are lowercase words joined by "-"`);
}
process.env.QV_CHECKS_OUT = out;
for (const suite of suites) {
  process.env.QV_CHECK_SUITE = suite;
  await build({ root: here, configFile: join(here, "vite.checks.config.ts"), logLevel: "warn" });
}
const rows = suites.map((suite) => ["asset", suite, "text/javascript; charset=utf-8", join(out, `${suite}.js`), ""].join("\t"));
writeFileSync(join(out, "checks-manifest.tsv"), rows.join("\n") + "\n");
