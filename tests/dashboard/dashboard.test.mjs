// The dashboard page as a user meets it: the program runs in isolated line mode
// over a seeded trace folder, Chromium opens the address that getDashboardUrl
// answers, and the test reads what the page shows while it sends a request
// through the gateway, changes the theme and deletes a session. The fake upstream
// is a small server on 127.0.0.1 started here.

import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { createInterface } from "node:readline";
import { createServer } from "node:http";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const program = process.env.QV_PROGRAM;
const seeder = process.env.QV_SEEDER;
const shots = process.env.QV_SCREENSHOTS;
const browserPath = process.env.QV_CHROMIUM || "/usr/bin/chromium";
const hostilePrompt = '<img src=x onerror="window.__qelInjected=1">';

// A program in line mode: one JSON request per line in, one answer per line out.
class LineProgram {
  constructor(args) {
    this.child = spawn(program, args, { stdio: ["pipe", "pipe", "pipe"] });
    this.waiting = new Map();
    this.stderr = "";
    this.child.stderr.on("data", (chunk) => (this.stderr += chunk));
    createInterface({ input: this.child.stdout }).on("line", (line) => {
      let answer;
      try {
        answer = JSON.parse(line);
      } catch {
        return;
      }
      const waiter = this.waiting.get(String(answer?.requestId));
      if (waiter) {
        this.waiting.delete(String(answer.requestId));
        waiter(answer);
      }
    });
    this.next = 0;
  }

  call(method, args = []) {
    const requestId = `r${++this.next}`;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${method} got no answer; stderr: ${this.stderr}`)), 30000);
      this.waiting.set(requestId, (answer) => {
        clearTimeout(timer);
        if (answer.ok !== true) reject(new Error(`${method} failed: ${JSON.stringify(answer)}`));
        else resolve(answer.result);
      });
      this.child.stdin.write(JSON.stringify({ requestId, method, args }) + "\n");
    });
  }

  stop() {
    return new Promise((resolve) => {
      if (this.child.exitCode !== null) return resolve(this.child.exitCode);
      this.child.once("exit", (code) => resolve(code));
      this.child.stdin.end();
    });
  }
}

function startFakeUpstream() {
  const requests = [];
  const server = createServer((request, response) => {
    let body = "";
    request.on("data", (chunk) => (body += chunk));
    request.on("end", () => {
      requests.push({ method: request.method, url: request.url, body });
      response.writeHead(200, { "content-type": "application/json" });
      response.end(JSON.stringify({
        id: "resp_live", object: "response", status: "completed", model: "gpt-4.1",
        output: [{ type: "message", role: "assistant", content: [{ type: "output_text", text: "live answer" }] }],
        usage: { input_tokens: 12, output_tokens: 3, total_tokens: 15 },
      }));
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, requests })));
}

async function waitFor(probe, ms, what, shown = async () => "") {
  const end = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out: ${what}${await shown()}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

function readReport(path, key) {
  if (!existsSync(path)) return undefined;
  try {
    const report = JSON.parse(readFileSync(path, "utf8"));
    return key in report ? report : undefined;
  } catch {
    return undefined;
  }
}

// What the page shows of a request and its notes, for a wait that timed out.
const shownDetail = (page) => page.evaluate(() => `; the detail shows ${JSON.stringify(
  document.querySelector("[data-qv=detail]")?.textContent ?? null)} and the notes ${JSON.stringify(
  [...document.querySelectorAll("[data-qv=toast]")].map((note) => note.textContent))}`).catch((error) => `; ${error}`);

const rowText = (page, id, role) => page.locator(`[data-session-id="${id}"] [data-qv=${role}]`).textContent();

describe("dashboard page in Chromium", () => {
  let root, upstream, sessions, running, browser, context, page, address, reportPath;

  before(async () => {
    assert.ok(existsSync(browserPath), `Chromium is missing at ${browserPath}: run scripts/install-deps`);
    root = mkdtempSync(join(tmpdir(), "qel-dashboard-"));
    reportPath = join(root, "traces", "native-viewer-smoke.json");
    upstream = await startFakeUpstream();
    const base = `http://127.0.0.1:${upstream.server.address().port}/v1`;
    sessions = JSON.parse(execFileSync(seeder, [program, root, base], { encoding: "utf8" })).sessions;
    running = new LineProgram(["--vorna-root", root, "--rpc", "--smoke"]);
    address = await running.call("getDashboardUrl");
    browser = await chromium.launch({
      executablePath: browserPath,
      headless: true,
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
        "--disable-component-update", "--no-first-run"],
    });
    context = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: "light" });
    page = await context.newPage();
    page.on("dialog", (dialog) => {
      throw new Error(`the page opened a dialog: ${dialog.message()}`);
    });
  });

  after(async () => {
    await browser?.close();
    await running?.stop();
    upstream?.server.close();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  it("lists the seeded sessions with their requests, tokens and cost", async () => {
    await page.goto(address);
    await page.locator(`[data-session-id="${sessions.alpha}"]`).waitFor();
    assert.equal(await rowText(page, sessions.alpha, "session-requests"), "3");
    assert.equal(await rowText(page, sessions.alpha, "session-tokens"), "3,600");
    assert.match(await rowText(page, sessions.alpha, "session-cost"), /^\$\d+\.\d+$/);
    assert.equal(await page.locator("[data-qv=figure-sessions] strong").textContent(), "3");
    assert.equal(await page.locator("[data-qv=figure-requests] strong").textContent(), "6");
    assert.equal(await page.locator("[data-qv=figure-cache] strong").textContent(), "20.0%");
    assert.ok(!page.url().includes("token="), "the token stays out of the address bar");
    await page.screenshot({ path: join(shots, "overview-day.png"), fullPage: true });
  });

  it("loads the program's own faces from the dashboard's /fonts/ path", async () => {
    const fontAnswers = [];
    const listener = (response) => {
      if (new URL(response.url()).pathname.startsWith("/fonts/")) fontAnswers.push(response.status());
    };
    page.on("response", listener);
    const loaded = await page.evaluate(async () => {
      await document.fonts.load('14px "Urbanist"', "Aa");
      await document.fonts.load('14px "Noto Sans SC"', "会话");
      await document.fonts.load('14px "Geist Mono Variable"', "0x1");
      return [...document.fonts].filter((face) => face.status === "loaded").map((face) => face.family.replaceAll('"', ""));
    });
    page.off("response", listener);
    for (const family of ["Urbanist", "Noto Sans SC", "Geist Mono Variable"]) {
      assert.ok(loaded.includes(family), `${family} loaded (${loaded})`);
    }
    assert.ok(fontAnswers.length > 0 && fontAnswers.every((status) => status === 200), String(fontAnswers));
  });

  it("shows a prompt that looks like markup as text and runs nothing", async () => {
    const title = page.locator(`[data-session-id="${sessions.hostile}"] td.title`);
    assert.equal(await title.textContent(), hostilePrompt);
    await page.locator(`[data-session-id="${sessions.hostile}"] [data-qv=open-session]`).click();
    await page.locator('[data-qv=rail-item][data-request-id="hostile-1"]').click();
    await waitFor(async () => (await page.locator("[data-qv=prompt]").count()) > 0 &&
      (await page.locator("[data-qv=prompt]").textContent()) === hostilePrompt, 10000, "the hostile prompt",
      () => shownDetail(page));
    assert.equal(await page.evaluate(() => window.__qelInjected), undefined);
    assert.equal(await page.locator("#app img").count(), 0);
    await page.locator("[data-qv=back]").click();
  });

  it("opens a session with its requests numbered and the chosen prompt and answer", async () => {
    await page.locator(`[data-session-id="${sessions.alpha}"] [data-qv=open-session]`).click();
    const items = page.locator("[data-qv=rail-item]");
    await waitFor(async () => (await items.count()) === 3, 10000, "three requests in the rail");
    assert.deepEqual(await page.locator("[data-qv=rail-item] .ordinal").allTextContents(), ["#1", "#2", "#3"]);
    await page.locator('[data-qv=rail-item][data-request-id="alpha-2"]').click();
    await waitFor(async () => (await page.locator("[data-qv=prompt]").textContent().catch(() => "")) === "alpha prompt 2",
      10000, "the second prompt");
    assert.equal(await page.locator("[data-qv=answer]").textContent(), "alpha answer 2");
    await page.screenshot({ path: join(shots, "session-day.png"), fullPage: true });
    await page.locator("[data-qv=back]").click();
    await page.locator("[data-qv=headline]").waitFor();
  });

  it("shows a request sent through the gateway without a reload", async () => {
    await page.evaluate(() => (window.__sameDocument = true));
    const gateway = await running.call("toggleTracing", [true]);
    const port = new URL(gateway.localBaseUrl).port;
    const answer = await fetch(`http://127.0.0.1:${port}/v1/responses`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ model: "gpt-4.1", input: "live hello from the browser test" }),
    });
    assert.equal(answer.status, 200, await answer.text());
    assert.ok(upstream.requests.some((request) => request.url.endsWith("/responses")), JSON.stringify(upstream.requests));
    await waitFor(() => page.evaluate(() => [...document.querySelectorAll("[data-qv=sessions] td.title")]
      .some((cell) => cell.textContent.includes("live hello from the browser test"))), 20000, "the live request's session");
    assert.equal(await page.locator("[data-qv=figure-sessions] strong").textContent(), "4");
    assert.equal(await page.evaluate(() => window.__sameDocument), true);
    await running.call("toggleTracing", [false]);
  });

  it("turns dark after setTheme night", async () => {
    await running.call("setTheme", ["night"]);
    await waitFor(async () => {
      const theme = await page.evaluate(() => fetch("api/theme", { cache: "no-store" }).then((r) => r.json()));
      return theme.theme === "night" ? "night" : undefined;
    }, 5000, "api/theme");
    await page.locator("html[data-theme=night]").waitFor({ state: "attached", timeout: 5000 });
    const dark = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(dark, "rgb(20, 23, 29)");
    await page.screenshot({ path: join(shots, "overview-night.png"), fullPage: true });
    await page.locator(`[data-session-id="${sessions.alpha}"] [data-qv=open-session]`).click();
    await page.locator('[data-qv=rail-item][data-request-id="alpha-3"]').waitFor();
    await page.locator("[data-qv=prompt]").waitFor();
    await page.screenshot({ path: join(shots, "session-night.png"), fullPage: true });
    await page.locator("[data-qv=back]").click();
  });

  it("removes a session deleted from the table, pressed while the list reloads", async () => {
    // Going back shows the list at once and reloads it; the reload is held until the
    // button is down, so a list rebuilt under the pointer would swallow the click.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await page.route(/\/api\/state$/, async (route) => {
      await held;
      await route.continue();
    });
    await page.locator(`[data-session-id="${sessions.alpha}"] [data-qv=open-session]`).click();
    await page.locator("[data-qv=session-view]").waitFor();
    await page.locator("[data-qv=back]").click();
    const row = page.locator(`[data-session-id="${sessions.gamma}"]`);
    const box = await row.locator("[data-qv=delete-session]").boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    const reloaded = page.waitForEvent("requestfinished", (request) => request.url().endsWith("/api/state"));
    release();
    await reloaded;
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 100)));
    await page.mouse.up();
    await page.unroute(/\/api\/state$/);
    await page.locator("[data-qv=delete-usage]").check();
    await page.locator("[data-qv=confirm-delete]").click();
    await row.waitFor({ state: "detached", timeout: 10000 });
    assert.equal(existsSync(join(root, "traces", `${sessions.gamma}.jsonl`)), false);
    assert.equal(await page.locator(`[data-session-id="${sessions.alpha}"]`).count(), 1);
  });

  it("shows no data at the address without its token", async () => {
    const stranger = await browser.newContext();
    const other = await stranger.newPage();
    const bare = address.replace(/\?token=.*$/, "");
    const response = await other.goto(bare);
    assert.equal(response.status(), 403);
    const text = await other.locator("body").textContent();
    assert.ok(!text.includes(sessions.alpha) && !text.includes("alpha prompt"), text);
    const state = await other.evaluate(() => fetch("api/state").then((r) => r.status));
    assert.equal(state, 403);
    await stranger.close();
  });

  it("gets the general self-check's report", async () => {
    const report = await waitFor(() => readReport(reportPath, "userAgent") ?? readReport(reportPath, "error"), 20000,
      "the general report");
    assert.equal(report.passed, true, JSON.stringify(report));
    assert.ok(Array.isArray(report.checks) && report.checks.length >= 5, JSON.stringify(report));
    assert.ok(Array.isArray(report.environmentBlocks));
    assert.match(report.userAgent, /Chrome/);
  });

  it("gets the theme self-check's report with the night page", async () => {
    await running.stop();
    rmSync(reportPath, { force: true });
    running = new LineProgram(["--vorna-root", root, "--rpc", "--smoke", "--smoke-theme"]);
    address = await running.call("getDashboardUrl");
    await page.goto(address);
    const report = await waitFor(() => readReport(reportPath, "themes") ?? readReport(reportPath, "error"), 20000,
      "the theme report");
    assert.equal(report.passed, true, JSON.stringify(report));
    assert.equal(report.nativeWebView, true);
    assert.equal(report.themes.preference, "night");
    assert.equal(report.resolved.theme, "night");
    assert.equal(report.resolved.background, "rgb(20, 23, 29)");
    assert.match(report.capacity, /\d/);
  });
});
