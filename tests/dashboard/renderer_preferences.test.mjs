// The previous edition's interface preferences reach the new page through the
// initialization script the running program builds (isolated line mode), run in
// a real Chromium before the page's own scripts: values the page already holds
// stay, the marker is sealed only when every write went in, and pages outside the
// shell's own origin and start page are left alone.

import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { createServer } from "node:http";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const program = process.env.QV_PROGRAM;
const browserPath = process.env.QV_CHROMIUM || "/usr/bin/chromium";
const marker = "qelvask.rendererMigration.v1";

// One request to a fresh line-mode run of the program, settled once that run has
// ended: it holds the data folder until then, and the next run would be refused.
function askOnce(root, method) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, ["--vorna-root", root, "--rpc"], { stdio: ["pipe", "pipe", "pipe"] });
    let stderr = "";
    let answer;
    child.stderr.on("data", (chunk) => (stderr += chunk));
    const timer = setTimeout(() => reject(new Error(`${method} got no answer; stderr: ${stderr}`)), 60000);
    createInterface({ input: child.stdout }).on("line", (line) => {
      let parsed;
      try {
        parsed = JSON.parse(line);
      } catch {
        return;
      }
      if (parsed?.requestId !== "r1") return;
      answer = { parsed, line };
      child.stdin.end();
    });
    child.on("close", () => {
      clearTimeout(timer);
      if (answer === undefined) reject(new Error(`${method} got no answer; stderr: ${stderr}`));
      else if (answer.parsed.ok !== true) reject(new Error(`${method} failed: ${answer.line}`));
      else resolve(answer.parsed.result);
    });
    child.stdin.write(JSON.stringify({ requestId: "r1", method, args: [] }) + "\n");
  });
}

// The shell's pages as Windows' web view addresses them: http://qel-app.localhost.
function startPages() {
  const server = createServer((request, response) => {
    response.writeHead(200, { "content-type": "text/html; charset=utf-8" });
    response.end("<!doctype html><title>page</title><body></body>");
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

describe("the interface preference script in Chromium", () => {
  let root, pages, browser, script, origin;

  before(async () => {
    assert.ok(existsSync(browserPath), `Chromium is missing at ${browserPath}: run scripts/install-deps`);
    root = mkdtempSync(join(tmpdir(), "qel-preferences-"));
    await askOnce(root, "getState");
    // A backup of an earlier read: the program answers it without a worker.
    writeFileSync(join(root, "renderer-preferences-legacy-v1.json"), JSON.stringify({
      version: 1, status: "read", sourceSha256: "a".repeat(64),
      values: { "mje-wnnz.theme": "day", "mje-wnnz.sidebar": "collapsed" },
    }));
    const status = await askOnce(root, "getLegacyRendererPreferences");
    assert.equal(status.status, "read");
    script = status.initializationScript;
    pages = await startPages();
    origin = `http://qel-app.localhost:${pages.address().port}`;
    browser = await chromium.launch({
      executablePath: browserPath,
      headless: true,
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
        "--disable-component-update", "--no-first-run",
        `--host-resolver-rules=MAP qel-app.localhost 127.0.0.1`],
    });
  });

  after(async () => {
    await browser?.close();
    pages?.close();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  // A fresh browser profile holding `stored`, then the start page loaded with the script.
  async function load(stored, path = "/index.html", before = "") {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(`${origin}/seed.html`);
    await page.evaluate((entries) => {
      for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
    }, stored);
    if (before) await context.addInitScript(before);
    await context.addInitScript(script);
    await page.goto(`${origin}${path}`);
    const seen = await page.evaluate(() => Object.fromEntries(Object.keys(localStorage).map((k) => [k, localStorage.getItem(k)])));
    await context.close();
    return seen;
  }

  it("keeps the page's own values and seals", async () => {
    const seen = await load({ "mje-wnnz.theme": "night" });
    assert.equal(seen["mje-wnnz.theme"], "night");
    assert.equal(seen["mje-wnnz.sidebar"], "collapsed");
    assert.equal(seen[marker], "done");
  });

  it("leaves the marker unset when storage refuses a write", async () => {
    const refusing = `(() => { const set = Storage.prototype.setItem;
      Storage.prototype.setItem = function (k, v) {
        if (k === "mje-wnnz.sidebar") throw new DOMException("full", "QuotaExceededError");
        return set.call(this, k, v);
      }; })();`;
    const seen = await load({ "mje-wnnz.theme": "night" }, "/index.html", refusing);
    assert.equal(seen["mje-wnnz.theme"], "night");
    assert.equal(seen[marker], undefined);
  });

  it("acts only on the start page", async () => {
    const seen = await load({}, "/other.html");
    assert.deepEqual(seen, {});
  });
});
