// The Trace page in Chromium against the real program in line mode, with a
// connection to a fake model service on 127.0.0.1: the dial, the readout and
// its refresh, the refused stop, and the dot field's pausing.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { createServer, request as httpRequest } from "node:http";
import { join } from "node:path";
import { hostedContext, LineProgram, launchBrowser, serveAssets, waitFor } from "./harness.mjs";

const program = process.env.QV_PROGRAM;
const out = process.env.QV_WEB_OUT;
const shots = process.env.QV_SCREENSHOTS;
const windowState = { nativeFrame: false, maximized: false, fullscreen: false };

// A Responses service: "hold" streams that never end, anything else a finished answer with usage.
class FakeUpstream {
  constructor() {
    this.received = [];
    this.held = [];
    this.server = createServer((request, response) => {
      let body = "";
      request.on("data", (chunk) => (body += chunk));
      request.on("end", () => {
        this.received.push({ path: request.url, body });
        let input = "";
        try {
          input = JSON.parse(body).input;
        } catch {
          // Not a model request.
        }
        if (input === "hold") {
          response.writeHead(200, { "content-type": "text/event-stream" });
          response.write('event: response.created\ndata: {"type":"response.created"}\n\n');
          this.held.push(response);
          return;
        }
        response.writeHead(200, { "content-type": "application/json" }).end(
          JSON.stringify({
            id: "resp_1", object: "response", status: "completed", model: "gpt-4.1",
            output: [{ type: "message", id: "m1", role: "assistant", status: "completed", content: [{ type: "output_text", text: "4", annotations: [] }] }],
            usage: { input_tokens: 1200, output_tokens: 34, total_tokens: 1234 },
          }),
        );
      });
    });
  }

  start() {
    return new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
  }

  stop() {
    for (const response of this.held) response.end();
    this.server.close();
  }
}

// One request through the gateway; answers the client request so that a held one can be cut.
function sendThrough(localBaseUrl, input) {
  const client = httpRequest(`${localBaseUrl}/v1/responses`, { method: "POST", headers: { "content-type": "application/json" } });
  client.on("error", () => {});
  client.on("response", (response) => response.resume());
  client.end(JSON.stringify({ model: "gpt-4.1", input, stream: input === "hold" }));
  return client;
}

describe("Trace page in Chromium", () => {
  let running, served, browser, fake;

  before(async () => {
    fake = new FakeUpstream();
    await fake.start();
    running = new LineProgram(program, {
      prepare: (root) => {
        const path = join(root, "settings.json");
        const settings = JSON.parse(readFileSync(path, "utf8"));
        settings.connections = [{ id: "c1", displayName: "Fake", baseUrl: `http://127.0.0.1:${fake.server.address().port}/v1`,
          bearerToken: "sk-trace-0123456789", codexModel: "gpt-4.1" }];
        settings.selected = { codex: "c1", claude: null };
        settings.language = "zh-CN";
        writeFileSync(path, JSON.stringify(settings, null, 2));
      },
    });
    served = await serveAssets(out);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    served?.server.close();
    fake?.stop();
    await running?.stop();
  });

  const state = async () => {
    const answer = await running.send("getState", []);
    assert.ok(answer.ok, answer.error);
    return answer.result;
  };

  const open = async (options = {}) => {
    const hosted = await hostedContext(browser, running, out, {
      ...options,
      // The window-only operations the line mode refuses, answered as a window with nothing to report would.
      answers: { getWindowState: () => windowState, confirmUpdateStartup: () => null, getApplicationResetResult: () => null,
        inspectStorageMigration: () => null, ...options.answers },
    });
    // Onboarding opens on a fresh start otherwise.
    await hosted.context.addInitScript(() => localStorage.setItem("mje-wnnz.onboardingSeen", "true"));
    const page = await hosted.context.newPage();
    const errors = [];
    page.on("pageerror", (error) => errors.push(String(error)));
    await page.goto(`${served.origin}/index.html`);
    await page.waitForSelector('[data-state-ready="true"]');
    const ofMethod = (method) => hosted.calls.filter((call) => call.method === method);
    return { ...hosted, page, errors, ofMethod };
  };

  const traceState = (page) => page.locator(".qv-trace").getAttribute("data-trace-state");
  const switchEnded = (page) => page.evaluate(() => !document.body.hasAttribute("data-trace-switching"));
  const readoutText = (page) => page.locator(".qv-readout-plain").textContent();

  it("starts Trace from the dial once for two quick presses, and the token readout shows a request within one refresh", async () => {
    // The start is held until both presses are in, so that the second lands while the
    // first is still switching however slowly this machine runs the page's timers.
    let release;
    const pressesIn = new Promise((resolve) => (release = resolve));
    const { context, page, ofMethod, errors } = await open({
      answers: {
        toggleTracing: async (args) => {
          await pressesIn;
          const answer = await running.send("toggleTracing", args);
          if (!answer.ok) throw new Error(answer.error);
          return answer.result;
        },
      },
    });
    assert.equal(await traceState(page), "idle");
    assert.equal(await page.locator("#captureBtn").getAttribute("aria-label"), "开启 Trace");
    await page.screenshot({ path: join(shots, "trace-idle-day.png") });

    const ripples = await page.evaluate(() => {
      window.__ripples = [];
      document.addEventListener("qel:field-ripple", (event) => window.__ripples.push(event.detail));
      const dial = document.getElementById("captureBtn");
      dial.click();
      return new Promise((resolve) => setTimeout(() => {
        dial.click();
        resolve(window.__ripples.length);
      }, 50));
    });
    release();
    assert.equal(ripples, 1);
    await waitFor(async () => (await traceState(page)) === "live" && (await switchEnded(page)), 30000, "Trace live on the page");
    assert.deepEqual(ofMethod("toggleTracing").map((call) => call.args), [[true]]);
    const started = await state();
    assert.equal(started.tracingEnabled, true);
    assert.match(started.localBaseUrl, /^http:\/\/127\.0\.0\.1:\d+/);
    assert.equal(await page.evaluate(() => document.body.getAttribute("data-capturing")), "true");
    assert.equal(await readoutText(page), "0");

    // The readout follows the statistics refresh, not a snapshot event.
    const refreshes = ofMethod("getTraceStats").length;
    sendThrough(started.localBaseUrl, "hi");
    await waitFor(async () => fake.received.length === 1, 20000, "the request upstream");
    await waitFor(async () => (await readoutText(page)) === "1,234", 20000, "the tokens in the readout");
    assert.ok(ofMethod("getTraceStats").length - refreshes <= 3, "shown after the first refreshes that could see it");
    assert.equal(await page.locator(".qv-readout").getAttribute("title"), "点击查看费用");
    await page.screenshot({ path: join(shots, "trace-live-day.png") });
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("writes the cost of the period, and a dash when nothing was priced", async () => {
    let stats = null;
    const period = (costUsd, costComplete, knownCostRequests) => ({ tokens: 10, costUsd, costComplete, knownCostRequests });
    const { context, page } = await open({
      answers: { getTraceStats: () => stats ?? { total: period(0, false, 0), today: period(0, false, 0), week: period(0, false, 0) } },
    });
    await waitFor(async () => (await traceState(page)) === "live", 20000, "the live page");
    await page.locator(".qv-readout").click();
    assert.equal(await page.locator(".qv-readout-caption").textContent(), "USD");
    assert.equal(await page.locator(".qv-readout").getAttribute("title"), "点击查看 Token 使用量");
    for (const [costUsd, complete, known, shown] of [
      [0, false, 0, "—"],
      [0.00012345678, true, 1, "$0.000123457"],
      [12.5, true, 3, "$12.50"],
      [250, false, 9, "$250"],
    ]) {
      stats = { total: period(costUsd, complete, known), today: period(0, false, 0), week: period(0, false, 0) };
      await waitFor(async () => (await readoutText(page)) === shown, 15000, `the cost ${shown}`);
    }
    // The period tabs choose which figure the readout shows.
    await page.getByRole("tab", { name: "今日" }).click();
    await waitFor(async () => (await readoutText(page)) === "—", 5000, "today's cost");
    await page.locator(".qv-readout").press("Enter");
    assert.equal(await page.locator(".qv-readout-caption").textContent(), "TOKENS");
    await context.close();
  });

  it("pauses the dot field in an inactive window and the statistics in a hidden page", async () => {
    const { context, page, ofMethod } = await open();
    const canvas = page.locator("canvas.qv-dot-field");
    await waitFor(async () => (await canvas.getAttribute("data-rendering")) === "active", 10000, "the field running");
    const setWindow = (active, visible) =>
      page.evaluate(([active, visible]) => {
        document.documentElement.dataset.nativeWindowActive = active;
        document.documentElement.dataset.nativeWindowVisible = visible;
        window.dispatchEvent(new Event("qel:native-window-focus"));
      }, [active, visible]);
    await setWindow("false", "true");
    assert.equal(await canvas.getAttribute("data-rendering"), "paused");
    assert.ok(await page.evaluate(() => document.querySelector("canvas.qv-dot-field").width > 1), "a visible pause keeps the frame");
    await setWindow("false", "false");
    assert.equal(await page.evaluate(() => document.querySelector("canvas.qv-dot-field").width), 1);
    await setWindow("true", "true");
    assert.equal(await canvas.getAttribute("data-rendering"), "active");
    assert.ok(await page.evaluate(() => document.querySelector("canvas.qv-dot-field").width > 1));

    await waitFor(async () => ofMethod("getTraceStats").length >= 2, 15000, "the statistics timer");
    await page.evaluate(() => {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
      document.dispatchEvent(new Event("visibilitychange"));
    });
    assert.equal(await canvas.getAttribute("data-rendering"), "paused");
    const hiddenAt = ofMethod("getTraceStats").length;
    await page.waitForTimeout(7000);
    assert.equal(ofMethod("getTraceStats").length, hiddenAt, "no refresh while hidden");
    await page.evaluate(() => {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "visible" });
      document.dispatchEvent(new Event("visibilitychange"));
    });
    await waitFor(async () => ofMethod("getTraceStats").length > hiddenAt, 10000, "the refresh resumed");
    assert.equal(await canvas.getAttribute("data-rendering"), "active");
    await context.close();
  });

  it("asks before stopping while an answer streams: waiting keeps Trace on, a forced stop ends it", async () => {
    await running.send("setTheme", ["night"]);
    const { context, page, ofMethod } = await open();
    await waitFor(async () => (await page.evaluate(() => document.documentElement.dataset.theme)) === "night", 10000, "night");
    await waitFor(async () => (await traceState(page)) === "live", 20000, "the live page");
    await page.screenshot({ path: join(shots, "trace-live-night.png") });
    const { localBaseUrl } = await state();
    const before = fake.received.length;
    const held = sendThrough(localBaseUrl, "hold");
    try {
      await waitFor(async () => fake.received.length === before + 1, 20000, "the held request upstream");
      const dialog = page.getByRole("alertdialog");
      await page.locator("#stopCaptureBtn").click();
      await dialog.waitFor({ timeout: 20000 });
      assert.equal(await dialog.locator("h2").textContent(), "关闭 Trace？");
      assert.match(await dialog.locator("p").textContent(), /个回复正在生成.*现在关闭会中断它们；继续等待则保持 Trace 开启。$/);
      const noticesBefore = await page.locator(".qv-notice").count();
      await dialog.getByRole("button", { name: "继续等待" }).click();
      await dialog.waitFor({ state: "detached" });
      await waitFor(() => switchEnded(page), 10000, "the declined stop ended");
      assert.equal((await state()).tracingEnabled, true);
      assert.equal(await traceState(page), "live");
      assert.equal(await page.locator(".qv-notice").count(), noticesBefore, "waiting adds no notice");

      await page.locator("#stopCaptureBtn").click();
      await dialog.waitFor({ timeout: 20000 });
      await dialog.getByRole("button", { name: "强制停止" }).click();
      await waitFor(async () => (await traceState(page)) === "idle" && (await switchEnded(page)), 30000, "the idle page");
      assert.deepEqual(ofMethod("toggleTracing").map((call) => call.args), [[false], [false], [false, true]]);
      assert.equal((await state()).tracingEnabled, false);
      await page.locator(".qv-notice", { hasText: "Trace 已关闭" }).waitFor({ timeout: 20000 });
      assert.equal(await page.evaluate(() => document.body.getAttribute("data-capturing")), "false");
      await page.locator(".qv-notice").first().waitFor({ state: "detached", timeout: 20000 }).catch(() => {});
      await page.screenshot({ path: join(shots, "trace-idle-night.png") });
    } finally {
      held.destroy();
      await running.send("setTheme", ["day"]);
      await context.close();
    }
  });
});
