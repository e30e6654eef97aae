// The Settings page in Debian's Chromium against the running program in line
// mode: the storage limit, the Trace folder changed while Trace runs, backups
// across New Year and their restore, the diagnostics rows (against a fake model
// registry on 127.0.0.1), the language choice, and the update flows with states
// raised by the harness. Screenshots of each state, day and night.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, utimesSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { hostedContext, LineProgram, launchBrowser, serveAssets, waitFor } from "./harness.mjs";

const program = process.env.QV_PROGRAM;
const out = process.env.QV_WEB_OUT;
const shots = process.env.QV_SCREENSHOTS;

// A model registry with one model and a price, and an event stream that never sends.
const registryBody = JSON.stringify({
  openai: { models: { "gpt-meta": { limit: { context: 128000, output: 16384 }, tool_call: true, cost: { input: 1.5, output: 6 } } } },
});

function listen(server) {
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(`http://127.0.0.1:${server.address().port}`)));
}

// Settings with a connection to the fake upstream, selected for Codex, in Chinese.
const withConnection = (upstream) => (root) => {
  const path = join(root, "settings.json");
  const settings = JSON.parse(readFileSync(path, "utf8"));
  settings.connections = [{ id: "c1", displayName: "Fake", baseUrl: `${upstream}/v1`, bearerToken: "sk-settings-0123456789", codexModel: "gpt-4.1" }];
  settings.selected = { codex: "c1", claude: null };
  settings.language = "zh-CN";
  writeFileSync(path, JSON.stringify(settings, null, 2));
};

const unwrap = (answer) => {
  if (!answer.ok) throw new Error(answer.error);
  return answer.result;
};

describe("the Settings page in Chromium", () => {
  let served, browser, upstream, upstreamUrl, registry, registryUrl;
  const registryHits = [];

  before(async () => {
    upstream = createServer((req, res) => {
      req.resume();
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify({ object: "list", data: [{ id: "gpt-4.1", object: "model" }] }));
    });
    upstreamUrl = await listen(upstream);
    registry = createServer((req, res) => {
      registryHits.push(req.url);
      if (req.url.startsWith("/parvex")) {
        res.writeHead(200, { "content-type": "application/json", etag: '"v1"' });
        res.end(registryBody);
      } else if (req.url.startsWith("/events")) {
        res.writeHead(200, { "content-type": "text/event-stream" });
        res.write(": open\n\n");
      } else res.writeHead(404).end();
    });
    registryUrl = await listen(registry);
    served = await serveAssets(out);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    served?.server.close();
    upstream?.closeAllConnections?.();
    upstream?.close();
    registry?.closeAllConnections?.();
    registry?.close();
  });

  const start = (options = {}) =>
    new LineProgram(program, {
      prepare: options.prepare ?? withConnection(upstreamUrl),
      arguments: options.metadata ? ["--metadata-test-endpoint", `${registryUrl}/`] : [],
    });

  // The main page at Settings, onboarding marked as seen; `answers` stand in for window-only operations.
  const open = async (running, options = {}) => {
    const hosted = await hostedContext(browser, running, out, {
      colorScheme: options.colorScheme,
      answers: {
        getWindowState: () => ({ nativeFrame: false, maximized: false, fullscreen: false }),
        confirmUpdateStartup: () => null,
        getApplicationResetResult: () => null,
        inspectStorageMigration: () => null,
        ...options.answers,
      },
    });
    const page = await hosted.context.newPage();
    const errors = [];
    page.on("pageerror", (error) => errors.push(String(error)));
    await page.addInitScript(() => localStorage.setItem("mje-wnnz.onboardingSeen", "true"));
    if (options.clock) await page.clock.setFixedTime(options.clock);
    await page.goto(`${served.origin}/index.html`);
    await page.waitForSelector('[data-state-ready="true"]', { timeout: 30000 });
    await page.locator('.qv-rail [data-page="settings"]').click();
    await page.locator('.qv-page[data-page="settings"] .qv-settings').waitFor();
    const settings = page.locator('.qv-page[data-page="settings"]');
    const ofMethod = (name) => hosted.calls.filter((call) => call.method === name);
    return { ...hosted, page, errors, settings, ofMethod };
  };

  const closeNotices = async (page) => {
    await page.evaluate(() => document.querySelectorAll(".qv-notice-close").forEach((button) => button.click()));
    await page.locator('.qv-notice').first().waitFor({ state: "detached", timeout: 10000 }).catch(() => {});
    await page.mouse.move(700, 10);
  };
  const notice = (page, title) => page.locator(".qv-notice", { has: page.locator("strong", { hasText: title }) });

  it("keeps a storage limit that is not a positive whole number out, and saves 5 GB", async () => {
    const running = start();
    try {
      const { context, page, settings, ofMethod, errors } = await open(running);
      const limit = settings.locator('[data-field="trace-limit"]');
      assert.equal(await limit.textContent(), "1 GB");
      assert.equal(await limit.getAttribute("aria-label"), "修改 Trace 存储设置，当前 1 GB");
      for (const [typed, leave] of [["0", "Enter"], ["1.5", "blur"]]) {
        await limit.click();
        const field = settings.getByLabel("Trace 存储上限，单位 GB");
        await field.fill(typed);
        if (leave === "Enter") await field.press("Enter");
        else await field.evaluate((element) => element.blur());
        await notice(page, "请输入正整数，单位 GB").waitFor();
        assert.equal(await limit.textContent(), "1 GB", typed);
        await page.evaluate(() => document.querySelectorAll(".qv-notice-close").forEach((b) => b.click()));
      }
      // Escape leaves without saving.
      await limit.click();
      await settings.getByLabel("Trace 存储上限，单位 GB").fill("9");
      await settings.getByLabel("Trace 存储上限，单位 GB").press("Escape");
      assert.deepEqual(ofMethod("setTraceStoragePolicy"), []);

      await limit.click();
      await settings.getByLabel("Trace 存储上限，单位 GB").fill("5");
      await settings.getByLabel("Trace 存储上限，单位 GB").press("Enter");
      await waitFor(async () => (await limit.textContent()) === "5 GB", 20000, "the saved limit");
      assert.deepEqual(ofMethod("setTraceStoragePolicy").map((call) => call.args), [[{ limitGB: 5 }]]);
      assert.equal(unwrap(await running.send("getState", [])).traceWarningGB, 5);
      assert.equal(JSON.parse(readFileSync(join(running.root, "settings.json"), "utf8")).traceWarningGB, 5);
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await running.stop();
    }
  });

  it("stops a running Trace by force to change its folder and starts it again; a failed restart says so", async () => {
    const running = start();
    let failRestart = false;
    const folders = [];
    try {
      const { context, page, settings, calls } = await open(running, {
        answers: {
          chooseDirectory: () => folders.shift(),
          toggleTracing: async (args) => {
            if (failRestart && args[0] === true) throw new Error("Gateway 后台进程启动超时");
            return unwrap(await running.send("toggleTracing", args));
          },
        },
      });
      const started = await page.evaluate(() => window.qelVask.toggleTracing(true));
      assert.ok(started.tracingEnabled && started.localBaseUrl, JSON.stringify(started));
      const first = join(running.root, "traces-moved");
      folders.push(first);
      const toggles = () => calls.filter((call) => ["toggleTracing", "updateTraceDirectories"].includes(call.method));
      const before = toggles().length;

      await settings.getByRole("button", { name: "修改 Trace 数据目录" }).click();
      const dialog = page.getByRole("alertdialog");
      await dialog.waitFor();
      assert.equal(await dialog.locator("h2").textContent(), "暂停 Trace 并更改目录？");
      assert.deepEqual(await dialog.getByRole("button").allTextContents(), ["取消", "暂停并更改"]);
      await page.screenshot({ path: join(shots, "settings-folder-question.png") });
      await dialog.getByRole("button", { name: "暂停并更改" }).click();
      await notice(page, "Trace 数据目录已修改；原目录中的数据不会自动移动").waitFor({ timeout: 30000 });
      await waitFor(async () => toggles().length - before === 3, 30000, "the restart");
      assert.deepEqual(toggles().slice(before).map((call) => [call.method, call.args]), [
        ["toggleTracing", [false, true]],
        ["updateTraceDirectories", [{ traceRoot: first }]],
        ["toggleTracing", [true]],
      ]);
      let state = unwrap(await running.send("getState", []));
      assert.equal(state.traceRoot, first);
      assert.equal(state.tracingEnabled, true);
      await waitFor(async () => (await settings.locator('[data-folder="trace"] .qv-folder-path').textContent()) === first, 10000, "the shown folder");

      failRestart = true;
      const second = join(running.root, "traces-again");
      folders.push(second);
      await settings.getByRole("button", { name: "修改 Trace 数据目录" }).click();
      await page.getByRole("alertdialog").getByRole("button", { name: "暂停并更改" }).click();
      const failed = notice(page, "目录操作已结束，重新开启 Trace 未完成");
      await failed.waitFor({ timeout: 30000 });
      assert.equal(await failed.getAttribute("data-type"), "error");
      state = unwrap(await running.send("getState", []));
      assert.equal(state.traceRoot, second);
      assert.equal(state.tracingEnabled, false);
      await page.screenshot({ path: join(shots, "settings-folder-restart-failed.png") });

      // A chooser answered with nothing changes nothing.
      const quiet = calls.length;
      folders.push(null);
      await settings.getByRole("button", { name: "修改运行日志目录" }).click();
      await waitFor(async () => calls.length > quiet, 10000, "the chooser");
      // The frame's own reads (notices, state) may come meanwhile; nothing else may.
      await new Promise((resolve) => setTimeout(resolve, 500));
      assert.deepEqual(
        calls.slice(quiet).map((call) => call.method).filter((method) => !method.startsWith("get")),
        ["chooseDirectory"],
      );
      await context.close();
    } finally {
      await running.stop();
    }
  });

  it("lists backups under day headings with the year only for the old year, and restores a settings backup", async () => {
    const running = start();
    try {
      const folder = join(running.root, "backups");
      mkdirSync(folder, { recursive: true, mode: 0o700 });
      const settingsPath = join(running.root, "settings.json");
      const current = JSON.parse(readFileSync(settingsPath, "utf8"));
      const backups = [
        { at: new Date(2027, 0, 5, 9, 15), limit: 7 },
        { at: new Date(2027, 0, 2, 18, 40), limit: 3 },
        { at: new Date(2026, 11, 30, 8, 5), limit: 2 },
      ];
      for (const [index, backup] of backups.entries()) {
        const path = join(folder, `settings-backup-${backup.at.getTime()}-${String(index).padStart(16, "0")}.json`);
        writeFileSync(path, JSON.stringify({ ...current, traceWarningGB: backup.limit }, null, 2), { mode: 0o600 });
        utimesSync(path, backup.at, backup.at);
      }
      const { context, page, settings, ofMethod } = await open(running, { clock: new Date(2027, 0, 5, 12, 0) });
      await settings.getByRole("button", { name: "备份", exact: true }).click();
      const sheet = page.getByRole("dialog", { name: "备份" });
      await sheet.locator(".qv-backup-entry").first().waitFor({ timeout: 20000 });
      assert.deepEqual(await sheet.locator(".qv-backup-day").allTextContents(), ["今天", "1月2日", "2026年12月30日"]);
      assert.deepEqual(await sheet.locator(".qv-backup-time").allTextContents(), ["09:15", "18:40", "08:05"]);
      assert.deepEqual(await sheet.locator(".qv-backup-title").allTextContents(), ["应用设置", "应用设置", "应用设置"]);
      await page.screenshot({ path: join(shots, "settings-backups-day.png") });

      await sheet.getByRole("button", { name: "恢复应用设置" }).first().click();
      const question = page.getByRole("alertdialog");
      await question.waitFor();
      assert.equal(await question.locator("h2").textContent(), "恢复应用设置？");
      assert.equal(await question.locator("p").textContent(), "将替换当前配置，并先备份现有文件。数据位置保持不变。");
      await question.getByRole("button", { name: "恢复" }).click();
      const restored = notice(page, "配置已恢复");
      await restored.waitFor({ timeout: 30000 });
      assert.equal(ofMethod("restoreBackup").length, 1);
      assert.equal(ofMethod("restoreBackup")[0].args[0].path.endsWith(`settings-backup-${backups[0].at.getTime()}-${"0".repeat(16)}.json`), true);
      assert.equal(unwrap(await running.send("getState", [])).traceWarningGB, 7);
      // The page shows the restored limit, and the history lists the copy made before restoring.
      await waitFor(async () => (await settings.locator('[data-field="trace-limit"]').textContent()) === "7 GB", 20000, "the restored limit");
      await waitFor(async () => (await sheet.locator(".qv-backup-entry").count()) === 4, 20000, "the new backup in the list");
      if (await restored.getByRole("button", { name: "查看备份" }).count()) {
        await restored.getByRole("button", { name: "查看备份" }).click();
        await sheet.locator('.qv-backup-entry[data-selected="true"]').waitFor();
      }
      await context.close();
    } finally {
      await running.stop();
    }
  });

  it("checks an empty trace folder, repairs the caches, refreshes from the registry and clears records only while Trace is off", async () => {
    const running = start({ metadata: true });
    try {
      const { context, page, settings, ofMethod } = await open(running);
      await settings.getByRole("button", { name: "诊断与修复" }).click();
      const sheet = page.getByRole("dialog", { name: "诊断与修复" });
      await sheet.waitFor();

      const index = sheet.locator('[data-repair="trace-index"]');
      await index.getByRole("button", { name: "检查" }).click();
      await waitFor(async () => (await index.locator(".qv-repair-result").count()) === 1, 20000, "the check");
      assert.equal(await index.locator(".qv-repair-result").textContent(), "暂无记录。");
      assert.deepEqual(await index.getByRole("button").allTextContents(), ["检查"]);

      const cache = sheet.locator('[data-repair="application-cache"]');
      await cache.getByRole("button", { name: "修复" }).click();
      await notice(page, "应用缓存已修复").waitFor({ timeout: 60000 });
      assert.match(await cache.locator(".qv-repair-result").textContent(), /^已清理 \d+ 项缓存，共 [\d.]+ (B|KB|MB)。/);
      assert.equal(ofMethod("repairApplication").length, 1);

      const metadata = sheet.locator('[data-repair="metadata"]');
      const hits = registryHits.length;
      await metadata.getByRole("button", { name: "刷新" }).click();
      await notice(page, "模型与价格数据已刷新").waitFor({ timeout: 60000 });
      assert.ok(registryHits.slice(hits).some((url) => url.startsWith("/parvex")), "the registry was asked");
      assert.match(await metadata.locator(".qv-repair-result").textContent(), /^已读取 1 个模型的资料，更新 \d+ 个模型。$/);
      await page.screenshot({ path: join(shots, "settings-repair-day.png") });

      const clear = sheet.locator('[data-repair="clear-history"]');
      await page.evaluate(() => window.qelVask.toggleTracing(true));
      await clear.getByRole("button", { name: "清除" }).click();
      const question = page.getByRole("alertdialog");
      await question.waitFor();
      assert.equal(await question.locator("h2").textContent(), "清除全部 Trace 记录？");
      assert.equal(await question.locator("p").textContent(), "删除全部请求记录和用量统计，无法恢复。");
      assert.equal(await question.getByRole("button", { name: "清除" }).getAttribute("data-tone"), "danger");
      await question.getByRole("button", { name: "清除" }).click();
      const refused = notice(page, "清除 Trace 记录失败");
      await refused.waitFor({ timeout: 20000 });
      assert.equal(await refused.locator("p").textContent(), "请先停止 Trace 再手动删除记录");
      await page.screenshot({ path: join(shots, "settings-clear-refused.png") });

      await page.evaluate(() => window.qelVask.toggleTracing(false, true));
      await clear.getByRole("button", { name: "清除" }).click();
      await page.getByRole("alertdialog").getByRole("button", { name: "清除" }).click();
      await notice(page, "已清除全部 Trace 记录").waitFor({ timeout: 20000 });
      assert.deepEqual(ofMethod("clearHistory").length, 2);
      await context.close();
    } finally {
      await running.stop();
    }
  });

  it("says the metadata service is off in an isolated run without a registry", async () => {
    const running = start();
    try {
      const { context, page, settings } = await open(running);
      await settings.getByRole("button", { name: "诊断与修复" }).click();
      await page.getByRole("dialog", { name: "诊断与修复" }).locator('[data-repair="metadata"]').getByRole("button", { name: "刷新" }).click();
      const failed = notice(page, "刷新模型与价格数据失败");
      await failed.waitFor({ timeout: 20000 });
      assert.equal(await failed.locator("p").textContent(), "当前隔离验证未启用元数据网络服务");
      await context.close();
    } finally {
      await running.stop();
    }
  });

  it("re-translates every visible text when English is chosen and keeps it against a later Chinese snapshot", async () => {
    const running = start();
    try {
      const { context, page, settings, ofMethod } = await open(running);
      await settings.getByLabel("语言：简体中文").selectOption("en");
      await waitFor(async () => (await page.evaluate(() => document.documentElement.lang)) === "en", 10000, "the language");
      await waitFor(async () => ofMethod("setLanguage").length === 1, 10000, "the saved language");
      assert.equal(unwrap(await running.send("getState", [])).language, "en");
      const cjk = /[\u3400-\u9fff]/;
      // The language picker names each language in its own language.
      const names = ["简体中文", "繁體中文", "English", "日本語", "한국어", "Français", "Deutsch", "Español", "Português (Brasil)"];
      const visible = async () =>
        (await page.evaluate(() => document.querySelector(".qv-frame").innerText))
          .split("\n")
          .filter((line) => !names.includes(line.trim()))
          .join("\n");
      await waitFor(async () => !cjk.test(await visible()), 10000, "no Chinese text left");
      assert.equal(await settings.locator("h1").textContent(), "Settings");
      assert.ok(await settings.getByLabel("Language: English").count());
      await page.screenshot({ path: join(shots, "settings-english.png"), fullPage: true });

      const snapshot = unwrap(await running.send("getState", []));
      await page.evaluate((raised) => window.__qelHarnessEmit("vorna-state", raised), { ...snapshot, language: "zh-CN", revision: snapshot.revision + 100 });
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
      assert.ok(!cjk.test(await visible()), await visible());
      await context.close();
    } finally {
      await running.stop();
    }
  });

  it("summarises release notes, reads an HttpError 503 as the update service's text, and asks to restart a background update only from its cue", async () => {
    const running = start();
    try {
      const { context, page, settings, ofMethod } = await open(running, {
        answers: { downloadUpdate: () => Promise.reject(new Error("HttpError: 503")) },
      });
      const raise = (state) => page.evaluate((state) => window.__qelHarnessEmit("vorna-update", state), state);
      const lines = Array.from({ length: 8 }, (_, n) => `Change ${n + 1}`).join("\n");
      await raise({ supported: true, status: "available", updateAvailable: true, currentVersion: "1.0.0", targetVersion: "2.0.0", releaseNotes: lines });
      const found = notice(page, "Qel Vask 2.0.0 可更新");
      await found.waitFor();
      assert.equal(await found.locator("p").textContent(), "Change 1\nChange 2\nChange 3\nChange 4\nChange 5");
      assert.equal(await found.getByRole("button", { name: "下载 Qel Vask 2.0.0" }).textContent(), "立即下载");
      await page.screenshot({ path: join(shots, "settings-update-found.png") });

      await raise({ supported: true, status: "available", updateAvailable: true, currentVersion: "1.0.0", targetVersion: "2.0.1", releaseNotes: "n".repeat(400) });
      const long = notice(page, "Qel Vask 2.0.1 可更新");
      await long.waitFor();
      await found.waitFor({ state: "detached", timeout: 10000 });
      assert.equal(await long.locator("p").textContent(), `${"n".repeat(279)}…`);
      const cue = settings.locator(".qv-update-cue");
      assert.equal(await cue.getAttribute("aria-label"), "发现新版本 2.0.1，点击下载");

      await long.getByRole("button", { name: "下载 Qel Vask 2.0.1" }).click();
      const failed = notice(page, "更新下载失败");
      await failed.waitFor();
      assert.equal(await failed.locator("p").textContent(), "更新服务器返回 HTTP 503，未能确认是否有新版本。请稍后重试或检查更新服务");
      assert.equal(ofMethod("downloadUpdate").length, 1);

      await raise({ supported: true, status: "ready", updateAvailable: true, currentVersion: "1.0.0", targetVersion: "2.0.1", background: true });
      await waitFor(async () => (await cue.getAttribute("data-cue")) === "check", 10000, "the ready cue");
      // Raising the state again, and a settled frame after it, still bring no question.
      await raise({ supported: true, status: "ready", updateAvailable: true, currentVersion: "1.0.0", targetVersion: "2.0.1", background: true, percent: 100 });
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 300)));
      assert.equal(await page.getByRole("alertdialog").count(), 0);
      assert.equal(await cue.getAttribute("aria-label"), "2.0.1 已下载，点击重启安装");
      assert.equal(await settings.getByRole("button", { name: "取消更新" }).count(), 1);
      await closeNotices(page);
      await settings.locator('[data-row="version"]').scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(shots, "settings-update-ready.png") });
      await cue.click();
      const question = page.getByRole("alertdialog");
      await question.waitFor();
      assert.equal(await question.locator("h2").textContent(), "Qel Vask 2.0.1 已准备好");
      assert.deepEqual(await question.getByRole("button").allTextContents(), ["稍后", "重启更新"]);
      await question.getByRole("button", { name: "稍后" }).click();
      assert.deepEqual(ofMethod("restartAndInstall"), []);
      await context.close();
    } finally {
      await running.stop();
    }
  });

  it("draws the page idle and live, day and night", async () => {
    const running = start();
    try {
      for (const scheme of ["light", "dark"]) {
        const theme = scheme === "light" ? "day" : "night";
        unwrap(await running.send("setTheme", [theme]));
        const { context, page } = await open(running, { colorScheme: scheme });
        await page.waitForFunction((theme) => document.documentElement.dataset.theme === theme, theme);
        await closeNotices(page);
        await page.screenshot({ path: join(shots, `settings-idle-${theme}.png`) });
        await page.evaluate(() => document.querySelector(".qv-content").scrollTo(0, 10000));
        await page.screenshot({ path: join(shots, `settings-idle-${theme}-lower.png`) });
        await page.evaluate(() => window.qelVask.toggleTracing(true));
        await page.evaluate((state) => window.__qelHarnessEmit("vorna-update", state),
          { supported: true, status: "downloading", updateAvailable: true, currentVersion: "1.0.0", targetVersion: "2.0.0", percent: 37 });
        await page.locator('.qv-update-cue[data-cue="spinner"]').waitFor();
        await closeNotices(page);
        await page.screenshot({ path: join(shots, `settings-live-${theme}-lower.png`) });
        await page.evaluate(() => document.querySelector(".qv-content").scrollTo(0, 0));
        await page.screenshot({ path: join(shots, `settings-live-${theme}.png`) });
        await page.getByRole("button", { name: "备份", exact: true }).click();
        await page.getByRole("dialog", { name: "备份" }).locator(".qv-muted").first().waitFor();
        await page.screenshot({ path: join(shots, `settings-backups-${theme}.png`) });
        await page.keyboard.press("Escape");
        await page.getByRole("button", { name: "诊断与修复" }).click();
        await page.getByRole("dialog", { name: "诊断与修复" }).waitFor();
        await page.screenshot({ path: join(shots, `settings-repair-${theme}.png`) });
        await page.evaluate(() => window.qelVask.toggleTracing(false, true));
        await context.close();
      }
    } finally {
      await running.stop();
    }
  });
});
