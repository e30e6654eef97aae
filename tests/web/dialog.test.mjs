// The configuration dialog in Chromium against the real program in line mode,
// with the model services and the authorization service faked on 127.0.0.1.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { createSign, generateKeyPairSync } from "node:crypto";
import { mkdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { hostedContext, LineProgram, launchBrowser, serveAssets, waitFor } from "./harness.mjs";

const program = process.env.QV_PROGRAM;
const out = process.env.QV_WEB_OUT;
const shots = process.env.QV_SCREENSHOTS;
const windowState = { nativeFrame: false, maximized: false, fullscreen: false };

const b64url = (value) => Buffer.from(value).toString("base64url");

// Model services under /ok, /bad-key and /gone, and an authorization service
// whose ID tokens are signed with a key of its own.
class FakeServices {
  constructor() {
    const { publicKey, privateKey } = generateKeyPairSync("rsa", { modulusLength: 2048 });
    this.privateKey = privateKey;
    this.jwk = { ...publicKey.export({ format: "jwk" }), kid: "k1", alg: "RS256", use: "sig" };
    this.requests = [];
    this.tokenAnswer = null;
    this.server = createServer((request, response) => {
      let body = "";
      request.on("data", (chunk) => (body += chunk));
      request.on("end", () => {
        const path = new URL(request.url, "http://x").pathname;
        this.requests.push({ method: request.method, path, body });
        const json = (status, value) =>
          response.writeHead(status, { "Content-Type": "application/json" }).end(JSON.stringify(value));
        if (path.endsWith("/models")) return json(200, { object: "list", data: [{ id: "m1", object: "model" }] });
        if (path === "/ok/v1/chat/completions") {
          return json(200, { choices: [{ message: { role: "assistant", content: "4" }, finish_reason: "stop" }] });
        }
        if (path === "/bad-key/v1/chat/completions") return json(401, { error: { message: "Incorrect API key provided" } });
        if (path === "/gone/v1/chat/completions") return json(404, { error: { code: "InvalidEndpointOrModel.NotFound" } });
        if (path === "/.well-known/jwks.json") return json(200, { keys: [this.jwk] });
        if (path === "/api/accounts/oauth/token" && this.tokenAnswer) return json(200, this.tokenAnswer);
        return json(404, { error: { message: "not found" } });
      });
    });
  }

  start() {
    return new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
  }

  url(path) {
    return `http://127.0.0.1:${this.server.address().port}${path}`;
  }

  idToken(claims) {
    const signed = `${b64url(JSON.stringify({ alg: "RS256", kid: "k1", typ: "JWT" }))}.${b64url(JSON.stringify(claims))}`;
    return `${signed}.${createSign("RSA-SHA256").update(signed).sign(this.privateKey).toString("base64url")}`;
  }

  answerTokens(nonce, subject) {
    const claims = {
      iss: this.url(""), aud: "client-new", sub: subject, email: `${subject}@example.com`, exp: 4000000000, nonce,
      "https://api.openai.com/auth": { chatgpt_account_id: `cg-${subject}` },
    };
    this.tokenAnswer = {
      access_token: "access-1", refresh_token: "refresh-1", id_token: this.idToken(claims), token_type: "Bearer",
      expires_in: 3600, scope: "openid resource.invoke chatgpt.tokens.use.direct",
    };
  }
}

describe("configuration dialog in Chromium", () => {
  let running, served, browser, fake;

  before(async () => {
    fake = new FakeServices();
    await fake.start();
    running = new LineProgram(program, { arguments: ["--subscription-test-endpoint", fake.url("/")] });
    const language = await running.send("setLanguage", ["zh-CN"]);
    assert.ok(language.ok, language.error);
    // Service switching is offered for the clients on the Models page: a Codex
    // installation where the isolated program looks for one.
    const bin = join(running.folder, "root", "installations", ".local", "bin");
    mkdirSync(bin, { recursive: true });
    writeFileSync(join(bin, "codex"), "", { mode: 0o755 });
    const added = await running.send("addModelClient", ["codex-cli"]);
    assert.ok(added.ok, added.error);
    served = await serveAssets(out);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    served?.server.close();
    fake?.server.close();
    await running?.stop();
  });

  const forward = async (method, args) => {
    const answer = await running.send(method, args);
    if (!answer.ok) throw new Error(answer.error);
    return answer.result;
  };

  const open = async (options = {}) => {
    const hosted = await hostedContext(browser, running, out, {
      ...options,
      answers: { getWindowState: () => windowState, confirmUpdateStartup: () => null, ...options.answers },
    });
    const page = await hosted.context.newPage();
    const errors = [];
    page.on("pageerror", (error) => errors.push(String(error)));
    page.on("console", (message) => {
      if (message.type() === "error") errors.push(message.text());
    });
    await page.goto(`${served.origin}/index.html`);
    await page.waitForSelector('[data-state-ready="true"]');
    const ofMethod = (method) => hosted.calls.filter((call) => call.method === method);
    return { ...hosted, page, errors, ofMethod };
  };

  const openDialog = (page, tab) =>
    page.evaluate((tab) => window.dispatchEvent(new CustomEvent("qelvask:open-configuration", { detail: { tab } })), tab);
  const editor = (page) => page.locator('form[name="provider-editor"]');
  const notice = (page, title) => page.locator(".qv-notice strong", { hasText: title });
  const connectionNamed = async (name) =>
    (await forward("getProviders", [])).connections.find((connection) => connection.displayName === name);

  it("adds connections from the presets under unique names, keeps bad names unsaved and hints at endpoint paths", async () => {
    const { context, page, errors, ofMethod } = await open();
    // The settings page hosts the dialog.
    await page.click('.qv-rail [data-page="settings"]');
    await page.click('section[data-page="settings"] >> text=添加配置');
    await page.waitForSelector("#add-configuration-dialog");
    await page.screenshot({ path: join(shots, "dialog-services-day.png") });
    const name = editor(page).locator('input[name="displayName"]');
    const save = editor(page).locator('button[type="submit"]');
    // The first two keep their default names; their addresses are not the preset's, so DeepSeek stays addable.
    for (const [proposed, path] of [["DeepSeek", "/ok/v1"], ["DeepSeek-2", "/bad-key/v1"]]) {
      await page.click('[data-preset="deepseek"]');
      assert.equal(await name.inputValue(), proposed);
      await editor(page).locator('input[name="baseUrl"]').fill(fake.url(path));
      await editor(page).locator('input[name="bearerToken"]').fill(`sk-${proposed}`);
      await save.click();
      await notice(page, `已添加配置「${proposed}」`).waitFor();
    }
    await page.click('[data-preset="deepseek"]');
    assert.equal(await name.inputValue(), "DeepSeek-3");
    await editor(page).locator('input[name="bearerToken"]').fill("sk-3");
    const problem = "名称需为 1–80 个字符，不能包含控制字符。";
    for (const bad of ["Deep\u0085Seek", "名".repeat(81)]) {
      await name.fill(bad);
      assert.equal(await save.isDisabled(), true, JSON.stringify(bad));
      assert.equal(await editor(page).locator(".qv-field-problem").textContent(), problem);
    }
    await name.fill("名".repeat(80));
    assert.equal(await save.isDisabled(), false);

    // A server on this machine needs no key.
    await name.fill("Local");
    await editor(page).locator('input[name="baseUrl"]').fill("http://localhost:11434/v1");
    await editor(page).locator('input[name="bearerToken"]').fill("");
    assert.equal(await editor(page).locator('input[name="bearerToken"]').getAttribute("placeholder"), "可留空");
    await save.click();
    await notice(page, "已添加配置「Local」").waitFor();
    assert.equal((await connectionNamed("Local")).baseUrl, "http://localhost:11434/v1");

    await page.click('[data-preset="custom"]');
    assert.equal(await name.inputValue(), "Custom");
    await editor(page).locator('input[name="baseUrl"]').fill(fake.url("/ok/v1/chat/completions"));
    await editor(page).locator('input[name="bearerToken"]').fill("sk-custom");
    await save.click();
    await notice(page, "请核对 API 地址路径").waitFor();
    assert.ok(await connectionNamed("Custom"), "the address with the full path is saved");
    assert.equal(ofMethod("saveProvider").length, 4);
    assert.deepEqual(errors, []);
    // Keys stay out of the page's error list.
    assert.deepEqual((await page.evaluate(() => window.__vornaErrors ?? [])).filter((entry) => entry.includes("sk-")), []);
    await context.close();
  });

  it("tests models against the service and names each answer, but not with unsaved edits", async () => {
    const made = {};
    for (const [name, path] of [["Passes", "/ok/v1"], ["Refused", "/bad-key/v1"], ["Missing", "/gone/v1"]]) {
      const answer = await forward("saveProvider", [
        { displayName: name, baseUrl: fake.url(path), bearerToken: `sk-${name}`, adapter: "chat-completions", codexModel: "m1" },
      ]);
      made[name] = answer.connections.find((connection) => connection.displayName === name).id;
    }
    const { context, page, errors, ofMethod } = await open();
    for (const [name, text] of [
      ["Passes", "可用"],
      ["Refused", "密钥无效或权限不足"],
      ["Missing", "模型或推理接入点不存在，或此账号无权访问"],
    ]) {
      await page.evaluate((id) => window.dispatchEvent(new CustomEvent("qelvask:open-provider-settings", { detail: id })), made[name]);
      await page.getByRole("tab", { name: "模型", exact: true }).click();
      await page.click('button[aria-label="测试模型 m1"]');
      const result = page.locator('[data-model="m1"] .qv-test-result');
      await result.waitFor();
      assert.equal(await result.textContent(), text, name);
      if (name === "Passes") await page.screenshot({ path: join(shots, "dialog-models-day.png") });
    }
    const tests = ofMethod("validateProvider").length;
    await page.getByRole("tab", { name: "配置", exact: true }).click();
    await editor(page).locator('input[name="bearerToken"]').fill("sk-changed");
    await page.getByRole("tab", { name: "模型", exact: true }).click();
    await page.click('button[aria-label="测试模型 m1"]');
    await page.locator("text=请先保存修改，再进行测试").waitFor();
    assert.equal(ofMethod("validateProvider").length, tests, "nothing is tested with unsaved edits");
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("refuses to remove a connection a client still uses before asking, and deletes nothing", async () => {
    const id = (await connectionNamed("Passes")).id;
    const switched = await running.send("switchClientProvider", [{ client: "claude", providerId: id }]);
    assert.ok(switched.ok, switched.error);
    const { context, page, ofMethod } = await open();
    await page.evaluate((id) => window.dispatchEvent(new CustomEvent("qelvask:open-provider-settings", { detail: id })), id);
    await editor(page).locator("text=移除配置").click();
    const refusal = page.locator('[role="alertdialog"]');
    await refusal.waitFor();
    assert.equal(await refusal.locator("#qv-confirm-title").textContent(), "请先切换使用此配置的客户端");
    assert.match(await refusal.locator("#qv-confirm-body").textContent(), /^以下客户端仍引用此配置：.*Claude.*。请先在模型页选择其他服务，再回来移除。$/);
    await page.screenshot({ path: join(shots, "dialog-removal-refused-day.png") });
    await refusal.locator("text=取消").click();
    assert.deepEqual(ofMethod("deleteProvider"), []);
    assert.ok(await connectionNamed("Passes"));
    await context.close();
  });

  it("saves service switching through one queue: the first policy, then only the latest", async () => {
    let release;
    const held = new Promise((resolve) => (release = resolve));
    let first = true;
    const { context, page, ofMethod } = await open({
      answers: {
        setServiceSwitching: async (args) => {
          if (first) {
            first = false;
            await held;
          }
          return forward("setServiceSwitching", args);
        },
      },
    });
    await openDialog(page, "saved");
    await page.click("text=增强功能");
    const client = page.locator('select[aria-label="客户端"]');
    await client.waitFor();
    const kind = await client.inputValue();
    await page.click('[role="switch"][aria-label="额度用尽时自动切换"]');
    await waitFor(async () => ofMethod("setServiceSwitching").length === 1, 10000, "the first save");
    const ids = [(await connectionNamed("Passes")).id, (await connectionNamed("Refused")).id];
    for (const id of ids) await page.selectOption('select[aria-label="选择已添加的服务"]', id);
    await page.focus(`[data-order-id="${ids[1]}"] .qv-order-handle`);
    await page.keyboard.press("ArrowUp");
    release();
    await waitFor(async () => ofMethod("setServiceSwitching").length === 2, 10000, "the latest save");
    await new Promise((resolve) => setTimeout(resolve, 1000));
    const sent = ofMethod("setServiceSwitching").map((call) => call.args[0]);
    assert.deepEqual(sent, [
      { client: kind, policy: { enabled: true, providerIds: [] } },
      { client: kind, policy: { enabled: true, providerIds: [ids[1], ids[0]] } },
    ]);
    const stored = await forward("getServiceSwitching", []);
    assert.deepEqual(stored[kind], { enabled: true, providerIds: [ids[1], ids[0]] });
    await page.screenshot({ path: join(shots, "dialog-switching-day.png") });
    await context.close();
  });
  it("signs a ChatGPT account in through the authorization service and connects it once, only in the view that saw it", async () => {
    const { context, page, ofMethod } = await open();
    await openDialog(page, "accounts");
    await page.click('[data-platform="chatgpt"]');
    await page.getByRole("tab", { name: "API 授权", exact: true }).click();
    await page.click("text=添加授权");
    await page.locator("text=请在浏览器中完成登录与授权").waitFor();
    assert.deepEqual(ofMethod("beginSubscriptionSignIn").map((call) => call.args), [[{ platform: "chatgpt" }]]);
    const query = new URL(await forward("subscriptionTestAuthorizationUrl", [])).searchParams;
    fake.answerTokens(query.get("nonce"), "user-1");
    const done = await fetch(`${query.get("redirect_uri")}?code=c1&client_id=client-new&state=${query.get("state")}`);
    assert.equal(done.status, 200, await done.text());
    await notice(page, "订阅账号已添加").waitFor({ timeout: 20000 });
    await page.locator("text=请在浏览器中完成登录与授权").waitFor({ state: "detached" });
    const polled = ofMethod("getSubscriptionAccounts").length;
    await waitFor(async () => ofMethod("getSubscriptionAccounts").length >= polled + 3, 20000, "three more polls");
    assert.equal(ofMethod("connectSubscriptionAccount").length, 1);
    const [account] = (await forward("getSubscriptionAccounts", [])).accounts;
    assert.deepEqual(ofMethod("connectSubscriptionAccount")[0].args, [account.id]);
    assert.ok((await forward("getProviders", [])).connections.some((c) => c.subscriptionAccountId === account.id));
    // One account: nothing to order.
    assert.equal(await page.locator(".qv-order-handle").isDisabled(), true);
    await page.screenshot({ path: join(shots, "dialog-accounts-chatgpt-day.png") });
    await context.close();

    // A view that neither started nor saw the finished flow leaves the connected account alone.
    const later = await open();
    await openDialog(later.page, "accounts");
    await later.page.click('[data-platform="chatgpt"]');
    await waitFor(async () => later.ofMethod("getSubscriptionAccounts").length >= 3, 20000, "three polls");
    assert.deepEqual(later.ofMethod("connectSubscriptionAccount"), []);
    await later.context.close();
  });

  const snapshotOf = (accounts, routing) => ({
    supported: true, accounts, routing, flow: null, claudeInstalled: true, grokInstalled: true, officialLoginInstalled: true,
  });

  it("orders accounts by keyboard, and a fixed strategy whose account was removed takes the first connected one", async () => {
    let accounts = [
      { id: "grok-1", label: "Grok One", platform: "grok", status: "connected" },
      { id: "grok-2", label: "Grok Two", platform: "grok", status: "expired", routingStatus: "需重新登录" },
      { id: "grok-3", label: "Grok Three", platform: "grok", status: "connected" },
    ];
    let routing = { strategy: "fixed", fixedAccountId: "grok-1", excludedAccountIds: [], accountOrder: ["grok-1", "grok-2", "grok-3"] };
    const snapshot = () => snapshotOf(accounts, { grok: routing });
    const { context, page, ofMethod } = await open({
      answers: {
        getSubscriptionAccounts: snapshot,
        refreshSubscriptionUsage: snapshot,
        setSubscriptionRouting: ([{ policy }]) => ((routing = policy), snapshot()),
        getConfigurationRemovalImpact: () => [],
        removeSubscriptionAccounts: ([ids]) => ((accounts = accounts.filter((a) => !ids.includes(a.id))), forward("getProviders", [])),
      },
    });
    await openDialog(page, "accounts");
    await page.click('[data-platform="grok"]');
    const handle = page.locator('button[aria-label="调整 Grok One 的排序"]');
    await handle.focus();
    await page.keyboard.press("ArrowDown");
    await waitFor(async () => (await page.locator('.qv-order [role="status"]').textContent()) === "Grok One，第 2 位", 10000,
      "the spoken position");
    await waitFor(async () => ofMethod("setSubscriptionRouting").length === 1, 10000, "the order saved");
    assert.deepEqual(ofMethod("setSubscriptionRouting")[0].args[0], {
      platform: "grok", policy: { ...routing, accountOrder: ["grok-2", "grok-1", "grok-3"] },
    });
    await page.screenshot({ path: join(shots, "dialog-accounts-grok-day.png") });

    await page.click('button[aria-label="Grok One 的更多操作"]');
    await page.click('[role="menuitem"]:has-text("移除账号")');
    const question = page.locator('[role="alertdialog"]');
    await question.waitFor();
    assert.equal(await question.locator("#qv-confirm-title").textContent(), "从 Vask 移除「Grok One」？");
    await question.locator("button", { hasText: "移除账号" }).click();
    await notice(page, "已从 Vask 移除，来源登录保持不变").waitFor();
    assert.deepEqual(ofMethod("removeSubscriptionAccounts").map((call) => call.args), [[["grok-1"]]]);
    await page.locator('[data-account="grok-1"]').waitFor({ state: "detached" });
    await page.click('[role="radio"]:has-text("固定账号")');
    await waitFor(async () => ofMethod("setSubscriptionRouting").length === 2, 10000, "the strategy saved");
    assert.equal(ofMethod("setSubscriptionRouting")[1].args[0].policy.fixedAccountId, "grok-3");
    assert.equal(ofMethod("setSubscriptionRouting")[1].args[0].policy.strategy, "fixed");
    await context.close();
  });

  it("renames and signs out an account, and copies a waiting sign-in's device code", async () => {
    let accounts = [
      { id: "copilot-1", label: "Desk", platform: "copilot", status: "connected" },
      { id: "copilot-2", label: "Laptop", platform: "copilot", status: "connected" },
    ];
    const flow = { id: "flow-7", status: "waiting", platform: "copilot", accountId: "", userCode: "WXYZ-1234" };
    const routing = { copilot: { strategy: "exhaust", fixedAccountId: "", excludedAccountIds: [], accountOrder: [] } };
    const snapshot = () => ({ ...snapshotOf(accounts, routing), flow });
    const copied = [];
    const { context, page, ofMethod } = await open({
      answers: {
        getSubscriptionAccounts: snapshot,
        refreshSubscriptionUsage: snapshot,
        copyText: ([text]) => (copied.push(text), null),
        renameSubscriptionAccount: ([{ accountId, label }]) => {
          accounts = accounts.map((a) => (a.id === accountId ? { ...a, label } : a));
          return forward("getProviders", []);
        },
        signOutSubscriptionAccount: ([id]) => {
          accounts = accounts.map((a) => (a.id === id ? { ...a, status: "signed-out" } : a));
          return { warning: null };
        },
      },
    });
    await openDialog(page, "accounts");
    await page.click('[data-platform="copilot"]');
    await page.locator("text=请在浏览器中完成登录与授权").waitFor();
    await page.click('button[aria-label="复制授权码"]');
    await waitFor(async () => copied.length === 1, 10000, "the copied code");
    assert.deepEqual(copied, ["WXYZ-1234"]);

    await page.click('button[aria-label="Desk 的更多操作"]');
    await page.click('[role="menuitem"]:has-text("重命名 Desk")');
    const field = page.locator('input[aria-label="账号名称"]');
    await field.fill("Office");
    await field.press("Escape");
    await field.waitFor({ state: "detached" });
    assert.deepEqual(ofMethod("renameSubscriptionAccount"), [], "Escape cancels the rename");
    await page.click('button[aria-label="Desk 的更多操作"]');
    await page.click('[role="menuitem"]:has-text("重命名 Desk")');
    await field.fill("Office");
    await field.press("Enter");
    await page.locator('[data-account="copilot-1"] strong', { hasText: "Office" }).waitFor();
    assert.deepEqual(ofMethod("renameSubscriptionAccount").map((call) => call.args), [[{ accountId: "copilot-1", label: "Office" }]]);

    await page.click('button[aria-label="Laptop 的更多操作"]');
    await page.click('[role="menuitem"]:has-text("退出登录")');
    const question = page.locator('[role="alertdialog"]');
    assert.equal(await question.locator("#qv-confirm-title").textContent(), "退出 Laptop？");
    await question.locator("button", { hasText: "退出登录" }).click();
    await notice(page, "账号已退出").waitFor();
    assert.deepEqual(ofMethod("signOutSubscriptionAccount").map((call) => call.args), [["copilot-2"]]);
    await page.locator('[data-account="copilot-2"] button:has-text("登录")').waitFor();
    await context.close();
  });

  it("polls the accounts only while the view shows, and a dragged row saves the new order once", async () => {
    const accounts = ["Alpha", "Beta", "Gamma"].map((label, index) => ({
      id: `cursor-${index + 1}`, label, platform: "cursor", status: "connected",
    }));
    let routing = { cursor: { strategy: "exhaust", fixedAccountId: "", excludedAccountIds: [], accountOrder: accounts.map((a) => a.id) } };
    const snapshot = () => snapshotOf(accounts, routing);
    const { context, page, ofMethod } = await open({
      answers: {
        getSubscriptionAccounts: snapshot,
        refreshSubscriptionUsage: snapshot,
        setSubscriptionRouting: ([{ policy }]) => ((routing = { cursor: policy }), snapshot()),
      },
    });
    await openDialog(page, "accounts");
    await page.click('[data-platform="cursor"]');
    const polls = () => ofMethod("getSubscriptionAccounts").length;
    await waitFor(async () => polls() >= 3, 20000, "polls while shown");

    const box = async (id) => page.locator(`[data-order-id="${id}"]`).boundingBox();
    const handle = await page.locator('button[aria-label="调整 Alpha 的排序"]').boundingBox();
    const gamma = await box("cursor-3");
    await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
    await page.mouse.down();
    await page.mouse.move(handle.x + handle.width / 2, gamma.y + gamma.height * 0.75, { steps: 12 });
    await page.mouse.up();
    await waitFor(async () => ofMethod("setSubscriptionRouting").length === 1, 10000, "the dragged order saved");
    assert.deepEqual(ofMethod("setSubscriptionRouting")[0].args[0].policy.accountOrder, ["cursor-2", "cursor-3", "cursor-1"]);

    await page.evaluate(() => Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" }));
    await new Promise((resolve) => setTimeout(resolve, 2500));
    const hiddenFrom = polls();
    await new Promise((resolve) => setTimeout(resolve, 4000));
    assert.equal(polls(), hiddenFrom, "a hidden page makes no poll");
    await page.evaluate(() => delete document.visibilityState);
    await waitFor(async () => polls() > hiddenFrom, 20000, "polls once shown again");
    await page.click('button[aria-label="关闭添加配置"]');
    await new Promise((resolve) => setTimeout(resolve, 2500));
    const closedFrom = polls();
    await new Promise((resolve) => setTimeout(resolve, 4000));
    assert.equal(polls(), closedFrom, "a closed dialog makes no poll");
    await context.close();
  });

  it("redeems a reset credit again under the same idempotency key after a failed attempt", async () => {
    const official = {
      id: "official-chatgpt-1", label: "Work", email: "work@example.com", platform: "chatgpt", authKind: "official",
      status: "connected", accountKey: "key-1",
      quotaDetails: { windows: [{ limitId: "5h", window: "5h", remainingPercent: 8 }], availableResetCredits: 1 },
    };
    const routing = { "chatgpt-official": { strategy: "exhaust", fixedAccountId: "", excludedAccountIds: [], accountOrder: [official.id] } };
    const consumed = [];
    const { context, page } = await open({
      answers: {
        getSubscriptionAccounts: () => snapshotOf([official], routing),
        refreshSubscriptionUsage: () => snapshotOf([official], routing),
        getOfficialChatgptResetCredits: () => ({
          ...official,
          quotaDetails: { ...official.quotaDetails, resetCredits: [
            { id: "credit-1", title: "Weekly reset", status: "available", expiresAt: 4000000000 },
            { id: "credit-old", title: "Old", status: "available", expiresAt: 1000 },
          ] },
        }),
        consumeOfficialChatgptResetCredit: ([request]) => {
          consumed.push(request);
          if (consumed.length === 1) throw new Error("network error: connection reset");
          return { outcome: "reset" };
        },
      },
    });
    await openDialog(page, "accounts");
    await page.click('[data-platform="chatgpt"]');
    await page.click('.qv-account-name:has-text("Work")');
    await page.click("text=使用重置卡");
    const credits = page.locator('[role="radiogroup"][aria-label="选择重置卡"] [role="radio"]');
    await credits.first().waitFor();
    assert.equal(await credits.count(), 1, "an expired credit is not offered");
    await credits.first().click();
    await page.click("text=继续");
    await page.click("text=确认使用");
    await notice(page, "账号操作未完成").waitFor();
    await page.click("text=确认使用");
    await notice(page, "额度已重置").waitFor();
    assert.equal(consumed.length, 2);
    assert.match(consumed[0].idempotencyKey, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.deepEqual(consumed[1], consumed[0]);
    assert.deepEqual({ ...consumed[0], idempotencyKey: "" },
      { accountId: official.id, accountKey: "key-1", creditId: "credit-1", idempotencyKey: "" });
    await context.close();
  });

  it("shows every tab by day and by night", async () => {
    try {
      for (const theme of ["day", "night"]) {
        assert.ok((await running.send("setTheme", [theme])).ok);
        const { context, page, errors } = await open();
        await page.waitForFunction((theme) => document.documentElement.dataset.theme === theme, theme);
        for (const tab of ["services", "accounts", "saved", "clients"]) {
          await openDialog(page, tab);
          await page.waitForSelector("#add-configuration-dialog");
          if (tab === "saved") await page.click("text=增强功能");
          if (tab === "accounts") await page.click('[data-platform="chatgpt"]');
          await page.waitForTimeout(300);
          await page.screenshot({ path: join(shots, `dialog-${tab}-${theme}.png`) });
          // The chosen entry's button is gone; Escape closes the dialog all the same.
          await page.keyboard.press("Escape");
          await page.locator("#add-configuration-dialog").waitFor({ state: "detached" });
        }
        assert.deepEqual(errors, []);
        await context.close();
      }
    } finally {
      await running.send("setTheme", ["day"]);
    }
  });
});
