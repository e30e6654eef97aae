// The interface pages in Debian's Chromium: served as the shell serves them,
// with the host object wired to a real program in line mode.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer, request as httpRequest } from "node:http";
import { join } from "node:path";
import { hostedContext, LineProgram, launchBrowser, serveAssets, waitFor } from "./harness.mjs";

const program = process.env.QV_PROGRAM;
const out = process.env.QV_WEB_OUT;
const shots = process.env.QV_SCREENSHOTS;
const windowState = { nativeFrame: false, maximized: false, fullscreen: false };

describe("interface pages in Chromium", () => {
  let running, served, browser;

  before(async () => {
    running = new LineProgram(program);
    // The program's settings start in English; the assertions read the pages' own Chinese texts.
    const language = await running.send("setLanguage", ["zh-CN"]);
    assert.ok(language.ok, language.error);
    served = await serveAssets(out);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    served?.server.close();
    await running?.stop();
  });

  const open = async (path, options = {}) => {
    const hosted = await hostedContext(browser, options.program ?? running, out, {
      ...options,
      // The window-only operations the line mode refuses, answered as a window with nothing to report would.
      answers: { getWindowState: () => windowState, confirmUpdateStartup: () => null, getApplicationResetResult: () => null,
        inspectStorageMigration: () => null, ...options.answers },
    });
    const page = await hosted.context.newPage();
    const errors = [];
    page.on("pageerror", (error) => errors.push(String(error)));
    page.on("console", (message) => {
      if (message.type() === "error") errors.push(message.text());
    });
    const requested = [];
    page.on("request", (request) => requested.push(request.url()));
    if (options.beforeLoad) await options.beforeLoad(page);
    await page.goto(`${served.origin}/${path}`);
    return { ...hosted, page, errors, requested };
  };

  it("loads the four pages without a policy violation, with every face of the style sheet loaded", async () => {
    for (const [path, surface] of [
      ["index.html", "main"],
      ["tray.html", "tray"],
      ["recovery.html", "recovery"],
      ["licenses.html", "licenses"],
    ]) {
      const { context, page, errors, requested } = await open(path);
      if (surface !== "licenses") {
        await page.waitForSelector("#root > *:not(.sr-only)");
        // Text in each family, so that each family has a face to load.
        await page.evaluate(() => {
          const probe = document.createElement("div");
          probe.innerHTML =
            '<span style="font-family:Urbanist">Aa</span><span style="font-family:\'Noto Sans SC\'">中文</span>' +
            '<code style="font-family:\'Geist Mono Variable\'">0x1</code>' +
            '<span style="font-family:\'Vask Secret Mask\'">\u2022\u25cf</span>';
          document.body.appendChild(probe);
        });
        const families = await page.evaluate(async () => {
          await document.fonts.ready;
          await Promise.all(
            ["Urbanist", "Noto Sans SC", "Geist Mono Variable", "Vask Secret Mask"].map((f) =>
              document.fonts.load(`16px "${f}"`, f === "Noto Sans SC" ? "中文" : f === "Vask Secret Mask" ? "\u2022" : "A"),
            ),
          );
          return [...document.fonts].filter((face) => face.status === "loaded").map((face) => face.family);
        });
        for (const family of ["Urbanist", "Noto Sans SC", "Geist Mono Variable", "Vask Secret Mask"]) {
          assert.ok(families.some((f) => f.replaceAll('"', "") === family), `${path}: ${family} loaded (${families})`);
        }
        assert.equal(await page.evaluate(() => document.fonts.check('16px "Vask Secret Mask"', "\u2022")), true);
      } else {
        assert.equal(await page.locator("h1").textContent(), "开源许可证");
        assert.match(await page.locator("pre").first().textContent(), /preact \S+ MIT/);
      }
      assert.deepEqual(await page.evaluate(() => window.__cspViolations), [], `${path}: policy violations`);
      assert.deepEqual(errors, [], `${path}: script errors`);
      const fontRequests = requested.filter((url) => url.startsWith("http://qel-font.localhost/fonts/"));
      if (surface !== "licenses") assert.ok(fontRequests.length > 0, `${path}: fonts come from the font origin`);
      assert.ok(requested.every((url) => url.startsWith(served.origin) || url.startsWith("http://qel-font.localhost/")));
      if (surface === "tray" || surface === "recovery") {
        assert.deepEqual(requested.filter((url) => /\/App-[^/]*\.js/.test(url)), [], `${path} fetched the main chunk`);
        assert.deepEqual(requested.filter((url) => url.includes("vorna-bridge.js")), []);
      }
      await page.screenshot({ path: join(shots, `${surface}.png`) });
      await context.close();
    }
  });

  it("paints the first frame in the stored theme, with the system scheme standing in for \"system\"", async () => {
    const cases = [
      { stored: "system", scheme: "dark", theme: "night", dark: true },
      { stored: "system", scheme: "light", theme: "day", dark: false },
      { stored: "night", scheme: "light", theme: "night", dark: true },
      { stored: "dusk", scheme: "dark", theme: "day", dark: false },
      { stored: null, scheme: "dark", theme: "day", dark: false },
    ];
    for (const c of cases) {
      const { context, page } = await open("index.html", {
        colorScheme: c.scheme,
        beforeLoad: async (page) => {
          // Only the inline script runs: the module entry (and its theme store) never loads.
          await page.route("**/app.js*", (route) => route.abort());
          await page.addInitScript((stored) => {
            if (stored === null) localStorage.removeItem("mje-wnnz.theme");
            else localStorage.setItem("mje-wnnz.theme", stored);
          }, c.stored);
        },
      });
      const painted = await page.evaluate(() => ({
        theme: document.documentElement.getAttribute("data-theme"),
        dark: document.documentElement.classList.contains("dark"),
      }));
      assert.deepEqual(painted, { theme: c.theme, dark: c.dark }, JSON.stringify(c));
      await context.close();
    }
  });

  it("follows the system scheme while the stored theme is \"system\"", async () => {
    const { context, page } = await open("tray.html", {
      colorScheme: "light",
      beforeLoad: (page) => page.addInitScript(() => localStorage.setItem("mje-wnnz.theme", "system")),
    });
    await page.waitForSelector(".tray-menu");
    const painted = () => page.evaluate(() => [document.documentElement.dataset.theme, document.documentElement.className]);
    assert.deepEqual(await painted(), ["day", ""]);
    await page.emulateMedia({ colorScheme: "dark" });
    await waitFor(async () => (await painted())[0] === "night", 10000, "the night theme");
    assert.deepEqual(await painted(), ["night", "dark"]);
    await page.screenshot({ path: join(shots, "tray-night.png") });
    await context.close();
  });

  it("offers the edit menu's items by target, inside dialogs and in the page's language", async () => {
    const { context, page } = await open("index.html");
    await page.waitForSelector(".qv-main");
    await page.evaluate(() => {
      const fixture = document.createElement("div");
      fixture.innerHTML =
        '<input id="secret" type="password" value="hunter22"><input id="plain" value="hello world">' +
        '<input id="box" type="checkbox"><input id="fixed" readonly value="read only"><p id="text">plain text</p>' +
        '<div role="dialog" style="position:fixed;left:300px;top:200px;width:320px;height:200px;border:1px solid">' +
        '<textarea id="note" style="position:absolute;right:0;bottom:0;width:60px;height:40px">note</textarea></div>';
      document.body.appendChild(fixture);
    });
    // Selects the field's first characters, then right-clicks on them (a right
    // click inside the selection keeps it).
    const menuAfterRightClick = async (selector, position = { x: 6, y: 8 }) => {
      await page.mouse.click(5, 5);
      await page.evaluate((selector) => {
        const field = document.querySelector(selector);
        if (field.setSelectionRange && field.type !== "checkbox") {
          field.focus();
          field.setSelectionRange(0, 4);
        }
      }, selector);
      await page.click(selector, { button: "right", position });
      return page.evaluate(() => {
        const menu = document.querySelector(".qel-edit-menu");
        if (!menu) return null;
        return {
          label: menu.getAttribute("aria-label"),
          items: [...menu.querySelectorAll('[role="menuitem"]')].map((b) => b.textContent),
          focused: document.activeElement === menu.firstElementChild,
          rect: menu.getBoundingClientRect().toJSON(),
          inDialog: !!menu.closest('[role="dialog"]'),
          dialog: menu.closest('[role="dialog"]')?.getBoundingClientRect().toJSON(),
        };
      });
    };
    const rows = [
      { selector: "#secret", items: ["粘贴", "全选"] },
      { selector: "#plain", items: ["复制", "剪切", "粘贴", "全选"] },
      { selector: "#fixed", items: ["复制", "全选"] },
      { selector: "#box", items: null },
      { selector: "#text", items: null },
    ];
    for (const row of rows) {
      const menu = await menuAfterRightClick(row.selector);
      assert.deepEqual(menu && menu.items, row.items, row.selector);
      if (menu) {
        assert.equal(menu.label, "编辑");
        assert.equal(menu.focused, true, `${row.selector}: the first item takes the focus`);
      }
    }
    // Arrow keys wrap; Escape closes and gives the focus back.
    await menuAfterRightClick("#plain");
    await page.keyboard.press("ArrowUp");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "全选");
    await page.keyboard.press("Escape");
    assert.equal(await page.evaluate(() => [!!document.querySelector(".qel-edit-menu"), document.activeElement.id]).then(String), "false,plain");

    const cornered = await menuAfterRightClick("#note", { x: 58, y: 38 });
    assert.equal(cornered.inDialog, true);
    const { rect, dialog } = cornered;
    assert.ok(rect.right <= dialog.right - 8 + 0.5 && rect.bottom <= dialog.bottom - 8 + 0.5, JSON.stringify(cornered));
    assert.ok(rect.left >= dialog.left + 8 && rect.top >= dialog.top + 8, JSON.stringify(cornered));
    await page.screenshot({ path: join(shots, "edit-menu-dialog.png") });

    await page.evaluate(() => (document.documentElement.lang = "en-GB"));
    const english = await menuAfterRightClick("#secret");
    assert.deepEqual(english.items, ["Paste", "Select all"]);
    assert.equal(english.label, "Edit");
    // A refused clipboard leaves the field as it was and says so in the page's language.
    const refused = await page.evaluate(
      () =>
        new Promise((resolve) => {
          navigator.clipboard.readText = () => Promise.reject(new Error("denied"));
          window.addEventListener("qelvask:clipboard-error", (event) => resolve(event.detail), { once: true });
          document.querySelector(".qel-edit-menu [role=menuitem]").click();
        }),
    );
    assert.equal(refused, "Clipboard unavailable. Use keyboard shortcuts.");
    assert.equal(await page.evaluate(() => document.getElementById("secret").value), "hunter22");
    assert.equal(await page.locator(".qel-edit-menu").count(), 0);
    // A paste that succeeds replaces the selection and tells the page through "input".
    await page.evaluate(() => (document.documentElement.lang = "zh-CN"));
    await menuAfterRightClick("#plain");
    const pasted = await page.evaluate(
      () =>
        new Promise((resolve) => {
          navigator.clipboard.readText = () => Promise.resolve("HELLO");
          const field = document.getElementById("plain");
          field.addEventListener("input", () => resolve([field.value, field.selectionStart]), { once: true });
          [...document.querySelectorAll(".qel-edit-menu [role=menuitem]")].find((b) => b.textContent === "粘贴").click();
        }),
    );
    assert.deepEqual(pasted, ["HELLOo world", 5]);
    await context.close();
  });

  it("routes operations to the program and publishes their snapshots first", async () => {
    const { context, page, calls } = await open("index.html");
    await page.waitForFunction(() => window.qelVask);
    const seen = await page.evaluate(async () => {
      let published = null;
      window.qelVask.onState((state) => (published = state));
      return window.qelVask.getState().then((state) => ({
        publishedFirst: published === state,
        hasReadiness: Boolean(state && state.readiness),
      }));
    });
    assert.deepEqual(seen, { publishedFirst: true, hasReadiness: true });

    const direct = await running.send("toggleClient", ["vscode"]);
    // The frame's own loads and the notice poll call in between at their own pace,
    // so only what the page sent for this test is looked at.
    let mark = calls.length;
    const viaPage = await page.evaluate(() =>
      window.qelVask.toggleGatewayClient("vscode").then(
        (result) => ({ ok: true, result }),
        (reason) => ({ ok: false, reason }),
      ),
    );
    assert.deepEqual(
      calls.slice(mark).filter((call) => call.method === "toggleClient"),
      [{ method: "toggleClient", args: ["vscode"] }],
    );
    assert.deepEqual(viaPage, direct.ok ? { ok: true, result: direct.result } : { ok: false, reason: direct.error });

    // No arguments send an empty list; a trailing undefined is still sent.
    mark = calls.length;
    await page.evaluate(() => window.qelVask.getProviders().then(() => window.qelVask.getTraceStats(undefined)));
    const sent = calls.slice(mark);
    const withUndefined = sent.findIndex((call) => call.method === "getTraceStats" && call.args.length === 1);
    assert.ok(withUndefined > 0, JSON.stringify(sent));
    assert.ok(
      sent.slice(0, withUndefined).some((call) => call.method === "getProviders" && call.args.length === 0),
      JSON.stringify(sent),
    );
    await context.close();
  });

  it("shows only notices newer than the baseline, and polls only while visible", async () => {
    let notices = [{ id: 2, message: "旧消息" }];
    let polls = 0;
    const { context, page } = await open("index.html", {
      answers: {
        getSubscriptionNotices: () => {
          polls += 1;
          return notices;
        },
      },
    });
    await page.waitForFunction(() => window.qelVask);
    await page.evaluate(() => {
      window.__notices = [];
      window.qelVask.onNotice((notice) => window.__notices.push(notice));
    });
    await waitFor(() => polls >= 2, 20000, "the first poll after the baseline");
    notices = [3, 5, 4].map((id) => ({ id, message: `消息 ${id}` }));
    // A poll is counted here when the page asks, and its notices reach the page
    // later; on a slow machine a poll asked before the change can still be on its
    // way, so the page is waited on, and two more polls must show nothing again.
    await waitFor(() => page.evaluate(() => window.__notices.length >= 2), 20000, "the new notices");
    const shownAt = polls;
    await waitFor(() => polls >= shownAt + 2, 20000, "two polls after the new notices");
    assert.deepEqual(await page.evaluate(() => window.__notices), [
      { message: "消息 3", type: "info" },
      { message: "消息 5", type: "info" },
    ]);

    await page.evaluate(() => Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" }));
    await new Promise((resolve) => setTimeout(resolve, 2500));
    const hiddenFrom = polls;
    await new Promise((resolve) => setTimeout(resolve, 5000));
    assert.equal(polls, hiddenFrom, "a hidden page makes no poll");
    notices = [...notices, { id: 6, message: "消息 6" }];
    await page.evaluate(() => delete document.visibilityState);
    await waitFor(() => page.evaluate(() => window.__notices.length === 3), 20000, "the notice after the page showed again");
    assert.deepEqual(await page.evaluate(() => window.__notices.at(-1)), { message: "消息 6", type: "info" });
    await context.close();
  });

  it("keeps the last 64 script errors and raises trace actions only for booleans", async () => {
    const { context, page } = await open("index.html");
    await page.waitForFunction(() => window.qelVask);
    const errors = await page.evaluate(() => {
      for (let i = 0; i < 70; i += 1) window.dispatchEvent(new ErrorEvent("error", { message: `error ${i}` }));
      const list = window.__vornaErrors;
      const summary = { length: list.length, first: list[0], last: list.at(-1) };
      window.dispatchEvent(new ErrorEvent("error", { message: "x".repeat(10000) }));
      return { ...summary, longest: window.__vornaErrors.at(-1).length };
    });
    assert.deepEqual(errors, { length: 64, first: "error 6", last: "error 69", longest: 4096 });

    const actions = await page.evaluate(() => {
      const seen = [];
      window.addEventListener("qelvask:trace-action", (event) => seen.push(event.detail));
      for (const payload of ["true", 1, null, { enabled: true }, true, false]) {
        window.__qelHarnessEmit("vorna-trace-action", payload);
      }
      return seen;
    });
    assert.deepEqual(actions, [true, false]);
    await context.close();
  });
  it("saves only the still-latest theme choices of the appearance drawer, and turning off follow-system keeps the painted theme", async () => {
    let release;
    const gate = new Promise((resolve) => (release = resolve));
    const forward = async (method, args) => {
      const answer = await running.send(method, args);
      if (!answer.ok) throw new Error(answer.error);
      return answer.result;
    };
    const { context, page, calls } = await open("index.html", {
      answers: { setTheme: async (args) => (await gate, forward("setTheme", args)) },
    });
    await page.waitForSelector('[data-state-ready="true"]');
    await page.click('[aria-label="打开 Trace 外观"]');
    const night = page.locator('[role="switch"][aria-label="夜间模式"]');
    const themeSaves = () => calls.filter((call) => call.method === "setTheme").map((call) => call.args[0]);
    // The first save is held while day and night follow: day is overtaken before its turn.
    await night.click();
    await waitFor(async () => themeSaves().length === 1, 10000, "the first save");
    await night.click();
    await night.click();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "night");
    release();
    await waitFor(async () => themeSaves().length === 2, 10000, "the latest save");
    await page.waitForFunction(() => !document.querySelector('.qv-drawer [role="status"]'));
    assert.deepEqual(themeSaves(), ["night", "night"]);
    assert.equal((await forward("getState", [])).theme, "night");
    await page.screenshot({ path: join(shots, "appearance-night.png") });

    await page.emulateMedia({ colorScheme: "dark" });
    const follow = page.locator('[role="switch"][aria-label="跟随系统"]');
    await night.click();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "day");
    await follow.click();
    await page.waitForFunction(() => document.documentElement.dataset.theme === "night");
    await follow.click();
    await waitFor(async () => themeSaves().at(-1) === "night" && themeSaves().length === 5, 10000, "the saves");
    assert.deepEqual(themeSaves().slice(2), ["day", "system", "night"]);
    assert.equal(await follow.getAttribute("aria-checked"), "false");
    assert.equal((await forward("getState", [])).theme, "night");
    await context.close();
  });
  it("reports a failed appearance save through the failure families, and follows the native language until one is chosen", async () => {
    assert.ok((await running.send("setTheme", ["day"])).ok);
    const { context, page } = await open("index.html", {
      answers: {
        setTraceAppearance: async () => {
          throw new Error("Error invoking remote method 'vorna_rpc': Error: HTTP 503 Bad Gateway");
        },
      },
    });
    await page.waitForSelector('[data-state-ready="true"]');
    await page.click('[aria-label="打开 Trace 外观"]');
    await page.click('[role="radio"]:has-text("纯净")');
    const notice = page.locator(".qv-notice[data-type=error]");
    await notice.waitFor();
    assert.equal(await notice.locator("strong").textContent(), "无法保存 Trace 外观");
    assert.equal(
      await notice.locator("p").textContent(),
      "HTTP 503：上游服务暂时不可用。请稍后重试；本地已经保存的配置不会因此丢失",
    );
    assert.match(await notice.getAttribute("id"), /^qelvask-notification-\d+$/);
    await page.screenshot({ path: join(shots, "frame-day-zh-CN.png") });

    try {
      assert.ok((await running.send("setLanguage", ["en"])).ok);
      await page.evaluate(() => window.qelVask.refresh());
      await page.waitForFunction(() => document.documentElement.lang === "en");
      assert.equal(await notice.locator("strong").textContent(), "无法保存 Trace 外观", "a shown notice keeps its text");
      assert.equal(await page.locator(".qv-drawer h2").textContent(), "Appearance");
      await page.locator('[role="switch"][aria-label="Night mode"]').click();
      await page.waitForFunction(() => document.documentElement.dataset.theme === "night");
      await page.screenshot({ path: join(shots, "frame-night-en.png") });
    } finally {
      await running.send("setLanguage", ["zh-CN"]);
      await running.send("setTheme", ["day"]);
    }
    await context.close();
  });
  it("boots the main window through the eleven load steps, the slow one marked until it answers", async () => {
    let release;
    const held = new Promise((resolve) => (release = resolve));
    // The page's clock runs the 9 s the statistics are held.
    const { context, page, calls } = await open("index.html", {
      answers: { getTraceStats: async () => (await held, { sessions: 0 }) },
      beforeLoad: (page) => page.clock.install(),
    });
    await page.waitForSelector('[data-state-ready="true"]');
    const steps = ["getState", "getTraceStats", "getUpdateState", "getClaudeModels", "getClaudeDesktopSync", "getCodexConfig",
      "getCodexEnhancements", "getCompatibleServiceConfig", "getModelServices", "getModelClients", "getProviders"];
    await waitFor(async () => steps.every((step) => calls.some((call) => call.method === step)), 10000, "the load steps");
    assert.deepEqual(calls.map((call) => call.method).filter((method) => steps.includes(method)).slice(0, 11), steps);
    const issue = page.locator(".qv-load-issues li", { hasText: "加载 Trace 统计" });
    await page.clock.runFor(9000);
    await issue.waitFor({ timeout: 20000 });
    assert.equal(await issue.textContent(), "加载 Trace 统计：仍在加载，可继续使用其他功能或重试");
    release();
    await issue.waitFor({ state: "detached", timeout: 10000 });
    await context.close();
  });
  it("repairs a damaged settings file from its standing notice", async () => {
    const damagedText = '{"connections": [{"id": "mine"';
    // The damaged file cannot take a language: the system's is Chinese.
    const damaged = new LineProgram(program, {
      prepare: (root) => writeFileSync(join(root, "settings.json"), damagedText),
      env: { LC_ALL: "zh_CN.UTF-8" },
    });
    try {
      const { context, page, calls } = await open("index.html", { program: damaged });
      const standing = page.locator(".qv-notice", { hasText: "恢复运行状态失败" });
      await standing.waitFor({ timeout: 20000 });
      assert.equal(
        await standing.locator("p").textContent(),
        "Qel Vask 设置无法读取。修复会先备份原文件，再尽量保留可读取的设置；仍可继续使用不依赖这些设置的功能",
      );
      await page.screenshot({ path: join(shots, "frame-damaged-settings.png") });
      await standing.getByRole("button", { name: "修复" }).click();
      const dialog = page.getByRole("alertdialog");
      assert.equal(await dialog.locator("h2").textContent(), "修复 Qel Vask 设置？");
      await dialog.getByRole("button", { name: "备份并修复" }).click();
      const rebuilt = page.locator(".qv-notice", { hasText: "设置文件已重建" });
      await rebuilt.waitFor({ timeout: 20000 });
      assert.equal(await rebuilt.locator("p").textContent(), "原文件已备份。服务连接、ChatGPT 和 Claude 的模型选择需要重新设置");
      assert.deepEqual(await rebuilt.getByRole("button").allTextContents(), ["查看备份", "×"]);
      await standing.waitFor({ state: "detached", timeout: 10000 });
      assert.equal(calls.filter((call) => call.method === "repairUnreadableSettings").length, 1);
      const backups = readdirSync(join(damaged.root, "backups")).filter((name) => name.startsWith("settings-backup-"));
      assert.equal(backups.length, 1);
      assert.equal(readFileSync(join(damaged.root, "backups", backups[0]), "utf8"), damagedText);
      assert.equal((await damaged.send("getState", [])).result.lastError ?? "", "");
      await page.screenshot({ path: join(shots, "frame-settings-rebuilt.png") });
      await context.close();
    } finally {
      await damaged.stop();
    }
  });

  it("asks before stopping Trace while an answer still streams, and a forced stop stops it", async () => {
    const received = [];
    const held = [];
    const upstream = createServer((req, res) => {
      received.push(req.url);
      req.resume();
      res.writeHead(200, { "content-type": "text/event-stream" });
      res.write('event: response.created\ndata: {"type":"response.created"}\n\n');
      held.push(res);
    });
    await new Promise((resolve) => upstream.listen(0, "127.0.0.1", resolve));
    const traced = new LineProgram(program, {
      prepare: (root) => {
        const path = join(root, "settings.json");
        const settings = JSON.parse(readFileSync(path, "utf8"));
        settings.connections = [{ id: "c1", displayName: "Fake", baseUrl: `http://127.0.0.1:${upstream.address().port}/v1`,
          bearerToken: "sk-busy-0123456789", codexModel: "gpt-4.1" }];
        settings.selected = { codex: "c1", claude: null };
        settings.language = "zh-CN";
        writeFileSync(path, JSON.stringify(settings, null, 2));
      },
    });
    let client;
    try {
      const started = await traced.send("toggleTracing", [true]);
      assert.ok(started.ok && started.result.localBaseUrl, JSON.stringify(started));
      client = httpRequest(`${started.result.localBaseUrl}/v1/responses`, {
        method: "POST",
        headers: { "content-type": "application/json" },
      });
      client.on("error", () => {});
      client.end(JSON.stringify({ model: "gpt-4.1", input: "hi", stream: true }));
      await waitFor(async () => received.length === 1, 20000, "the streamed request upstream");

      const { context, page, calls } = await open("index.html", { program: traced });
      await page.waitForSelector('[data-state-ready="true"]');
      await page.evaluate(() => window.__qelHarnessEmit("vorna-trace-action", false));
      const dialog = page.getByRole("alertdialog");
      await dialog.waitFor({ timeout: 20000 });
      assert.equal(await dialog.locator("h2").textContent(), "关闭 Trace？");
      assert.match(await dialog.locator("p").textContent(), /^1 个回复正在生成.*现在关闭会中断它们；继续等待则保持 Trace 开启。$/);
      assert.deepEqual(await dialog.getByRole("button").allTextContents(), ["继续等待", "强制停止"]);
      await page.screenshot({ path: join(shots, "frame-stop-trace-question.png") });
      await dialog.getByRole("button", { name: "强制停止" }).click();
      await waitFor(
        async () => calls.filter((call) => call.method === "toggleTracing").length === 2,
        20000,
        "the forced stop",
      );
      assert.deepEqual(calls.filter((call) => call.method === "toggleTracing").map((call) => call.args), [[false], [false, true]]);
      await waitFor(async () => (await traced.send("getState", [])).result.tracingEnabled === false, 20000, "Trace stopped");
      await page.locator(".qv-notice", { hasText: "Trace 已关闭" }).waitFor({ timeout: 20000 });
      await context.close();
    } finally {
      for (const res of held) res.end();
      client?.destroy();
      upstream.close();
      await traced.stop();
    }
  });

  it("asks once before quitting and sends the exit when confirmed", async () => {
    const { context, page, calls } = await open("index.html", { answers: { confirmApplicationExit: () => null } });
    await page.waitForSelector('[data-state-ready="true"]');
    await page.evaluate(() => {
      window.__qelHarnessEmit("vorna-exit-requested");
      window.__qelHarnessEmit("vorna-exit-requested");
    });
    const dialog = page.getByRole("alertdialog");
    await dialog.waitFor();
    assert.equal(await dialog.locator("h2").textContent(), "退出 Qel Vask");
    assert.equal(await dialog.locator("p").textContent(), "退出前将停止 Trace 并恢复客户端直连；尚未完成的请求可能中断。");
    assert.deepEqual(await dialog.getByRole("button").allTextContents(), ["继续运行", "恢复直连并退出"]);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "继续运行");
    await page.screenshot({ path: join(shots, "frame-exit-question.png") });
    await dialog.getByRole("button", { name: "恢复直连并退出" }).click();
    await waitFor(async () => calls.some((call) => call.method === "confirmApplicationExit"), 10000, "the exit");
    assert.equal(calls.filter((call) => call.method === "confirmApplicationExit").length, 1);
    await dialog.waitFor({ state: "detached" });
    await context.close();
  });

  it("draws the frame in both themes and in Chinese and English, and drags the window natively", async () => {
    try {
      for (const language of ["zh-CN", "en"]) {
        for (const theme of ["day", "night"]) {
          assert.ok((await running.send("setLanguage", [language])).ok);
          assert.ok((await running.send("setTheme", [theme])).ok);
          const { context, page, calls } = await open("index.html", { locale: language });
          await page.waitForSelector('[data-state-ready="true"]');
          await page.waitForFunction((theme) => document.documentElement.dataset.theme === theme, theme);
          await page.waitForFunction((language) => document.documentElement.lang === language, language);
          const rail = page.getByRole("navigation", { name: language === "en" ? "Main navigation" : "主要功能" });
          assert.deepEqual(
            await rail.locator("button").evaluateAll((buttons) => buttons.map((b) => b.getAttribute("aria-label"))),
            language === "en"
              ? ["Collapse sidebar", "Trace", "Models", "Dashboard", "Settings"]
              : ["收起侧栏", "Trace", "模型", "仪表盘", "设置"],
          );
          assert.equal(await page.evaluate(() => document.documentElement.classList.contains("native-frame")), false);
          await page.screenshot({ path: join(shots, `frame-${theme}-${language}-window.png`) });
          if (language === "zh-CN" && theme === "day") {
            const bar = await page.locator(".qv-titlebar").boundingBox();
            await page.mouse.move(bar.x + 200, bar.y + 18);
            await page.mouse.down();
            await page.mouse.move(bar.x + 260, bar.y + 40);
            await page.mouse.up();
            await page.getByRole("button", { name: "最小化" }).click();
            await waitFor(async () => calls.some((call) => call.method === "minimizeWindow"), 10000, "the window buttons");
            const moves = calls.filter((call) => call.method.startsWith("moveWindow")).map((call) => call.method);
            assert.deepEqual([moves[0], moves.at(-1)], ["moveWindowStart", "moveWindowEnd"]);
            assert.ok(moves.includes("moveWindow"), moves.join());
            assert.deepEqual(Object.keys(calls.find((call) => call.method === "moveWindowStart").args[0]).sort(), ["screenX", "screenY"]);
          }
          await context.close();
        }
      }
    } finally {
      await running.send("setLanguage", ["zh-CN"]);
      await running.send("setTheme", ["day"]);
    }
  });
  it("keeps the rail's collapse, switches pages, marks the update on the settings button and checks forms without the browser's bubble", async () => {
    // A new context starts with empty local storage: the rail starts expanded. The
    // Trace page answers Space with a real switch: it is answered here, not by the program.
    const { context, page, calls } = await open("index.html", { answers: { toggleTracing: () => ({ tracingEnabled: false }) } });
    await page.waitForSelector('[data-state-ready="true"]');
    assert.equal(await page.getAttribute("#railToggle", "aria-label"), "收起侧栏");
    await page.click("#railToggle");
    assert.deepEqual(
      await page.evaluate(() => [localStorage.getItem("mje-wnnz.sidebar"), document.body.dataset.sidebar,
        document.getElementById("railToggle").getAttribute("aria-label")]),
      ["collapsed", "collapsed", "展开侧栏"],
    );
    await page.screenshot({ path: join(shots, "frame-rail-collapsed.png") });
    await page.reload();
    await page.waitForSelector('[data-state-ready="true"]');
    assert.equal(await page.getAttribute("#railToggle", "aria-label"), "展开侧栏");
    await page.click("#railToggle");
    assert.equal(await page.evaluate(() => localStorage.getItem("mje-wnnz.sidebar")), "expanded");

    // Space on the Trace page asks the Trace switch instead of scrolling.
    const switched = page.evaluate(
      () => new Promise((resolve) => window.addEventListener("qelvask:toggle-trace-request", () => resolve(true), { once: true })),
    );
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press(" ");
    assert.equal(await switched, true);
    await waitFor(async () => calls.some((call) => call.method === "toggleTracing"), 10000, "the page's switch");

    const changed = page.evaluate(
      () => new Promise((resolve) => document.addEventListener("qel:pagechange", (event) => resolve(event.detail), { once: true })),
    );
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("qelvask:navigate", { detail: "models" })));
    assert.equal(await changed, "models");
    assert.equal(await page.locator('.qv-rail [aria-current="page"]').getAttribute("aria-label"), "模型");
    assert.deepEqual(await page.locator(".qv-page:not([hidden])").evaluateAll((p) => p.map((e) => e.dataset.page)), ["models"]);

    await page.evaluate(() => window.__qelHarnessEmit("vorna-update", { status: "downloading", targetVersion: "2.0.0", percent: 41.6 }));
    const settings = page.locator('.qv-rail [data-page="settings"]');
    await page.waitForFunction(() => document.querySelector('.qv-rail [data-page="settings"] .qv-update-mark'));
    assert.equal(await settings.getAttribute("aria-label"), "设置，正在下载 Qel Vask 2.0.0，42%");
    assert.equal(await settings.locator(".qv-update-mark").textContent(), "42%");
    await page.evaluate(() => window.__qelHarnessEmit("vorna-update", { status: "ready", targetVersion: "2.0.0" }));
    await page.waitForFunction(() => document.querySelector('.qv-update-mark[data-mark="check"]'));
    assert.equal(await settings.getAttribute("aria-label"), "设置，Qel Vask 2.0.0 已准备好，点击重启更新");

    const checked = await page.evaluate(() => {
      const form = document.createElement("form");
      form.innerHTML = '<input id="url" type="url" value="not an address"><input id="name" required>';
      document.querySelector(".qv-content").appendChild(form);
      form.requestSubmit();
      return { focused: document.activeElement.id, message: document.getElementById("url").validationMessage };
    });
    assert.equal(checked.focused, "url");
    const notice = page.locator(".qv-notice[data-type=error]", { hasText: checked.message.replace(/[。.]$/, "") });
    await notice.waitFor();
    assert.deepEqual(await notice.locator("strong").allTextContents(), [checked.message.replace(/[。.]$/, "")]);
    await page.screenshot({ path: join(shots, "frame-form-check.png") });
    await context.close();
  });
});
