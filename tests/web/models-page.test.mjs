// The Models page in Chromium against the real program in line mode, with
// model services faked on 127.0.0.1; the clients' files are read back from the
// program's isolated root.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { hostedContext, LineProgram, launchBrowser, serveAssets, waitFor } from "./harness.mjs";

const program = process.env.QV_PROGRAM;
const out = process.env.QV_WEB_OUT;
const shots = process.env.QV_SCREENSHOTS;
const windowState = { nativeFrame: false, maximized: false, fullscreen: false };
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Model lists under /a, /b and /claude; every list request is recorded.
class FakeModels {
  constructor() {
    this.requests = [];
    this.lists = {
      "/a/v1/models": ["a-chat-1", "gpt-5.4", "text-embedding-3-small"],
      "/b/v1/models": ["b-chat-1", "b-chat-2"],
      "/claude/v1/models": ["claude-sonnet-4-5", "claude-opus-4-1"],
    };
    this.server = createServer((request, response) => {
      request.resume();
      request.on("end", () => {
        const path = new URL(request.url, "http://x").pathname;
        this.requests.push(path);
        const ids = this.lists[path];
        if (!ids) return response.writeHead(404, { "Content-Type": "application/json" }).end('{"error":{"message":"not found"}}');
        response
          .writeHead(200, { "Content-Type": "application/json" })
          .end(JSON.stringify({ object: "list", data: ids.map((id) => ({ id, object: "model", type: "model" })) }));
      });
    });
  }

  start() {
    return new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
  }

  url(path) {
    return `http://127.0.0.1:${this.server.address().port}${path}`;
  }
}

describe("models page in Chromium", () => {
  let running, served, browser, fake;
  const ids = {};

  const forward = async (method, args) => {
    const answer = await running.send(method, args);
    if (!answer.ok) throw new Error(answer.error);
    return answer.result;
  };

  before(async () => {
    fake = new FakeModels();
    await fake.start();
    running = new LineProgram(program);
    await forward("setLanguage", ["zh-CN"]);
    // Third-party services are written into the clients' files directly, not kept behind the official sign-in.
    await forward("updateCodexEnhancements", [{ preserveOfficialLogin: false }]);
    // Installed clients where the isolated program looks for them.
    const bin = join(running.root, "installations", ".local", "bin");
    mkdirSync(bin, { recursive: true });
    for (const name of ["codex", "claude", "copilot"]) writeFileSync(join(bin, name), "", { mode: 0o755 });
    for (const client of ["codex-cli", "claude-code", "copilot-cli"]) await forward("addModelClient", [client]);
    for (const [key, name, path, adapter] of [
      ["a", "Service A", "/a/v1", "responses"],
      ["b", "Service B", "/b/v1", "responses"],
      ["claude", "Anthropic Local", "/claude/v1", "anthropic-messages"],
    ]) {
      const answer = await forward("saveProvider", [
        { displayName: name, baseUrl: fake.url(path), bearerToken: `sk-${key}`, adapter, codexModel: key === "claude" ? "" : `${key}-chat-1` },
      ]);
      ids[key] = answer.connections.find((connection) => connection.displayName === name).id;
    }
    served = await serveAssets(out);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    served?.server.close();
    fake?.server.close();
    await running?.stop();
  });

  const open = async (options = {}) => {
    const hosted = await hostedContext(browser, running, out, {
      ...options,
      answers: { getWindowState: () => windowState, confirmUpdateStartup: () => null, copyText: () => null, ...options.answers },
    });
    const page = await hosted.context.newPage();
    const errors = [];
    page.on("pageerror", (error) => errors.push(String(error)));
    // Onboarding stays closed; every notice title that ever shows is logged.
    await page.addInitScript((theme) => {
      localStorage.setItem("mje-wnnz.onboardingSeen", "true");
      if (theme) localStorage.setItem("mje-wnnz.theme", theme);
      window.__noticeLog = [];
      new MutationObserver(() => {
        for (const notice of document.querySelectorAll(".qv-notice")) {
          const text = notice.textContent ?? "";
          if (!window.__noticeLog.includes(text)) window.__noticeLog.push(text);
        }
      }).observe(document, { childList: true, subtree: true, characterData: true });
    }, options.theme ?? null);
    await page.goto(`${served.origin}/index.html`);
    await page.click('.qv-rail [data-page="models"]');
    await page.waitForSelector('section[data-page="models"] .qv-client-switcher');
    const ofMethod = (method) => hosted.calls.filter((call) => call.method === method);
    return { ...hosted, page, errors, ofMethod };
  };

  const codexConfig = () => readFileSync(join(running.root, "codex", "config.toml"), "utf8");
  const notice = (page, title) => page.locator(".qv-notice", { hasText: title });
  const serviceSelect = (page, client) => page.locator(`#client-panel-${client} select[name="service"]`);
  const tab = (page, name) => page.getByRole("tab", { name, exact: true });
  const noticeLog = (page) => page.evaluate(() => window.__noticeLog);
  const optionValues = (select) => select.locator("option").evaluateAll((options) => options.map((option) => option.value));

  it("shows the later of two quick service choices, never the earlier one's notice, and writes it to config.toml", async () => {
    let releaseA;
    const heldA = new Promise((resolve) => (releaseA = resolve));
    const { context, page, errors, ofMethod } = await open({
      answers: {
        // The program switches at once; only the answer for A is held back, and
        // it would warn if the page ever showed it.
        switchClientProvider: async (args) => {
          const result = await forward("switchClientProvider", args);
          if (args[0].providerId !== ids.a) return result;
          await heldA;
          return { ...result, warning: "A-ANSWER-WARNING", traceRequired: true };
        },
      },
    });
    await tab(page, "ChatGPT").click();
    await serviceSelect(page, "codex").selectOption(ids.a);
    await waitFor(async () => ofMethod("switchClientProvider").length === 1, 10000, "the switch to A");
    await serviceSelect(page, "codex").selectOption(ids.b);
    await notice(page, "模型服务已切换").waitFor();
    assert.equal(await serviceSelect(page, "codex").inputValue(), ids.b);
    releaseA();
    await sleep(2500);
    assert.equal(await serviceSelect(page, "codex").inputValue(), ids.b);
    assert.ok(!(await noticeLog(page)).some((text) => text.includes("A-ANSWER-WARNING")), "A's answer shows nothing");
    assert.deepEqual(
      ofMethod("switchClientProvider").map((call) => call.args[0]),
      [
        { client: "codex", providerId: ids.a, takeOverExternalConfig: false },
        { client: "codex", providerId: ids.b, takeOverExternalConfig: false },
      ],
    );
    assert.ok(codexConfig().includes(fake.url("/b/v1")), codexConfig());
    // B's catalogue, without the embedding model of A's, fills the picker.
    await waitFor(async () => (await optionValues(page.locator('#client-panel-codex select[name="model"]'))).includes("b-chat-2"), 15000, "B's models");
    await page.screenshot({ path: join(shots, "models-chatgpt-day.png") });
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("asks before taking over a config.toml another tool owns, then takes it over", async () => {
    await forward("switchClientProvider", [{ client: "codex", providerId: null }]);
    writeFileSync(
      join(running.root, "codex", "config.toml"),
      'model_provider = "othertool"\nmodel = "x-1"\n\n[model_providers.othertool]\nname = "Other"\nbase_url = "http://127.0.0.1:9/v1"\n',
    );
    const { context, page, ofMethod } = await open();
    await tab(page, "ChatGPT").click();
    await page.locator("#client-panel-codex >> text=检测到外部连接配置").waitFor();
    await serviceSelect(page, "codex").selectOption(ids.a);
    const question = page.locator('[role="alertdialog"]');
    await question.waitFor();
    assert.equal(await question.locator("#qv-confirm-title").textContent(), "接管 ChatGPT 配置？");
    assert.equal(ofMethod("switchClientProvider").length, 0, "nothing is written before the answer");
    await question.locator("text=备份并切换").click();
    await notice(page, "模型服务已切换").waitFor();
    assert.deepEqual(ofMethod("switchClientProvider").map((call) => call.args[0]), [
      { client: "codex", providerId: ids.a, takeOverExternalConfig: true },
    ]);
    assert.ok(codexConfig().includes(fake.url("/a/v1")), codexConfig());
    await context.close();
  });

  it("keeps a catalogue that comes after two seconds, and says that the list is still loading", async () => {
    const { context, page } = await open({
      answers: {
        fetchModels: async (args) => {
          const result = await forward("fetchModels", args);
          if (args[0]?.expectedProviderId === ids.b) await sleep(3500);
          return result;
        },
      },
    });
    await tab(page, "ChatGPT").click();
    await serviceSelect(page, "codex").selectOption(ids.b);
    const shown = notice(page, "模型服务已切换");
    await shown.waitFor();
    assert.match(await shown.textContent(), /列表仍在加载，服务配置已保存，可继续操作/);
    await waitFor(async () => (await optionValues(page.locator('#client-panel-codex select[name="model"]'))).includes("b-chat-2"), 15000, "the late list");
    await context.close();
  });

  it("reports a model that reads back differently from the choice", async () => {
    await forward("switchClientProvider", [{ client: "codex", providerId: ids.a }]);
    const { context, page, ofMethod } = await open({
      answers: {
        updateCodexConfig: async (args) => {
          const result = await forward("updateCodexConfig", args);
          return { ...result, compatible: { ...result.compatible, model: "something-else" } };
        },
      },
    });
    await tab(page, "ChatGPT").click();
    const picker = page.locator('#client-panel-codex select[name="model"]');
    await waitFor(async () => (await optionValues(picker)).includes("gpt-5.4"), 15000, "A's models");
    // The embedding model is not offered.
    assert.ok(!(await optionValues(picker)).some((value) => value.startsWith("text-embedding")));
    await picker.selectOption("gpt-5.4");
    const failed = notice(page, "ChatGPT 模型未完全写入，选择已保留");
    await failed.waitFor();
    assert.match(await failed.textContent(), /模型回读与选择不一致，请重试保存/);
    assert.equal(ofMethod("updateCodexConfig")[0].args[0].compatibleModel, "gpt-5.4");
    assert.equal(ofMethod("updateCodexConfig")[0].args[0].compatibleBaseUrl, fake.url("/a/v1"));
    assert.equal(await picker.inputValue(), "gpt-5.4", "the choice stays visible");
    await context.close();
  });

  it("saves a Claude role into Claude Code's settings.json", async () => {
    const { context, page, errors } = await open();
    // Claude is the page's first tab.
    await page.locator("#client-panel-claude").waitFor();
    await serviceSelect(page, "claude").selectOption(ids.claude);
    await notice(page, "模型服务已切换").waitFor();
    const sonnet = page.locator('#client-panel-claude [data-role="sonnet"] select');
    await waitFor(async () => (await optionValues(sonnet)).includes("claude-sonnet-4-5"), 15000, "Claude models");
    await sonnet.selectOption("claude-sonnet-4-5");
    await notice(page, "Claude 模型已保存").waitFor();
    const settings = join(running.root, "claude", "settings.json");
    await waitFor(async () => existsSync(settings) && readFileSync(settings, "utf8").includes("claude-sonnet-4-5"), 10000, "settings.json");
    await page.screenshot({ path: join(shots, "models-claude-day.png") });
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("gives a gateway-guided client its connection details only while Trace runs", async () => {
    const { context, page, ofMethod } = await open();
    await tab(page, "GitHub Copilot CLI").click();
    const details = page.locator('[data-connection-details="copilot-cli"]');
    await details.waitFor();
    assert.equal(await details.locator('[data-detail="address"]').textContent(), "开启 Trace 后可连接");
    const copyAddress = details.getByRole("button", { name: "复制接入地址" });
    assert.equal(await copyAddress.isDisabled(), true);
    assert.equal(await details.getByRole("button", { name: "复制接入密钥" }).isDisabled(), true);
    await page.screenshot({ path: join(shots, "models-route-day.png") });
    const snapshot = await page.evaluate(() => window.qelVask.toggleTracing(true));
    assert.equal(snapshot.tracingEnabled, true);
    const expected = `${snapshot.localBaseUrl}/clients/copilot-cli/v1`;
    await waitFor(async () => !(await copyAddress.isDisabled()), 10000, "copying enabled");
    assert.equal(await details.locator('[data-detail="address"]').textContent(), expected);
    await copyAddress.click();
    await details.locator("text=已复制").waitFor();
    assert.deepEqual(ofMethod("copyText").map((call) => call.args), [[expected]]);
    assert.equal(await details.locator('[data-detail="key"]').textContent(), "mje-wnnz");
    await page.evaluate(() => window.qelVask.toggleTracing(false, true));
    await context.close();
  });

  it("looks right at night", async () => {
    const before = (await forward("getState", [])).theme;
    await forward("setTheme", ["night"]);
    const { context, page } = await open({ colorScheme: "dark", theme: "night" });
    await waitFor(async () => (await page.evaluate(() => document.documentElement.dataset.theme)) === "night", 10000, "the night theme");
    await page.locator("#client-panel-claude").waitFor();
    await page.screenshot({ path: join(shots, "models-claude-night.png") });
    await tab(page, "ChatGPT").click();
    await page.locator("#client-panel-codex").waitFor();
    await page.screenshot({ path: join(shots, "models-chatgpt-night.png") });
    await tab(page, "GitHub Copilot CLI").click();
    await page.locator('[data-connection-details="copilot-cli"]').waitFor();
    await page.screenshot({ path: join(shots, "models-route-night.png") });
    await context.close();
    await forward("setTheme", [before ?? "system"]);
  });
});
