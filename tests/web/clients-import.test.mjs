// Client management, the configuration import and the onboarding in Chromium
// against the real program in line mode, isolated, with fake client
// installations under R/installations (the detection home of an isolated run).
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, mkdirSync, realpathSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { hostedContext, LineProgram, launchBrowser, serveAssets, waitFor } from "./harness.mjs";

const program = process.env.QV_PROGRAM;
const out = process.env.QV_WEB_OUT;
const shots = process.env.QV_SCREENSHOTS;
const windowState = { nativeFrame: false, maximized: false, fullscreen: false };

// A Cline extension folder as the editor unpacks it; major version 4 lets the program manage its models.
function writeCline(folder, version) {
  const extension = join(folder, `cline.cline-${version}`);
  mkdirSync(join(extension, "dist"), { recursive: true });
  writeFileSync(join(extension, "package.json"), JSON.stringify({ name: "cline", version }));
  writeFileSync(join(extension, "dist", "extension.js"), "");
  return folder;
}

function writeCommand(root, name) {
  const bin = join(root, "installations", ".local", "bin");
  mkdirSync(bin, { recursive: true });
  writeFileSync(join(bin, name), "");
  chmodSync(join(bin, name), 0o755);
}

// A promise the test releases by hand: an operation answered only when the test says so.
function held() {
  let release;
  const promise = new Promise((resolve) => (release = resolve));
  return { promise, release };
}

describe("client management, import and onboarding in Chromium", () => {
  let served, browser;
  const programs = [];

  before(async () => {
    served = await serveAssets(out);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    served?.server.close();
    for (const running of programs) await running.stop();
  });

  const start = async () => {
    const running = new LineProgram(program);
    programs.push(running);
    const language = await running.send("setLanguage", ["zh-CN"]);
    assert.ok(language.ok, language.error);
    return running;
  };

  const forward = async (running, method, args = []) => {
    const answer = await running.send(method, args);
    if (!answer.ok) throw new Error(answer.error);
    return answer.result;
  };

  const open = async (running, options = {}) => {
    // The program's own theme setting decides the pages' theme.
    if (options.colorScheme) await forward(running, "setTheme", [options.colorScheme === "dark" ? "night" : "day"]);
    const hosted = await hostedContext(browser, running, out, {
      ...options,
      // The window confirms an installed update at start; line mode has no window.
      answers: { getWindowState: () => windowState, confirmUpdateStartup: () => null, ...options.answers },
    });
    const page = await hosted.context.newPage();
    const errors = [];
    page.on("pageerror", (error) => errors.push(String(error)));
    if (options.clock) await page.clock.install();
    await page.goto(`${served.origin}/index.html${options.search ?? ""}`);
    if (!options.onboarding) await page.waitForSelector('[data-state-ready="true"]');
    const ofMethod = (method) => hosted.calls.filter((call) => call.method === method);
    return { ...hosted, page, errors, ofMethod };
  };

  const openDialog = (page, detail) =>
    page.evaluate((detail) => window.dispatchEvent(new CustomEvent("qelvask:open-configuration", { detail })), detail);
  const notice = (page, text) => page.locator(".qv-notice", { hasText: text });

  it("shows a detected Cline, keeps a chosen folder when the next cannot manage models, and adds Cline to the Models page", async () => {
    const running = await start();
    writeCline(join(running.root, "installations", ".vscode", "extensions"), "4.0.0");
    const good = realpathSync(writeCline(join(running.root, "picked-good"), "4.0.0"));
    const old = realpathSync(writeCline(join(running.root, "picked-old"), "3.0.0"));
    const folders = [good, old];
    for (const scheme of ["light", "dark"]) {
      const { context, page, errors, ofMethod } = await open(running, {
        colorScheme: scheme,
        answers: { chooseDirectory: () => folders.shift() ?? null },
      });
      const suffix = scheme === "light" ? "day" : "night";
      await openDialog(page, { tab: "clients" });
      await page.waitForSelector('.qv-client-grid [data-client="cline"][data-installed="true"]');
      assert.equal(await page.locator(".qv-client-grid li").count(), 33);
      if (scheme === "light") {
        assert.equal(await page.getAttribute('.qv-client-grid [data-client="cline"]', "data-unconfigured"), "true");
      }
      await page.screenshot({ path: join(shots, `clients-grid-${suffix}.png`) });
      await page.click('.qv-client-grid [data-client="cline"]');
      await page.waitForSelector('.qv-client-detail[data-client="cline"]');
      // Linux has no mirror addresses: only the official entry is listed.
      assert.deepEqual(await page.locator(".qv-client-detail [data-website]").evaluateAll((rows) => rows.map((r) => r.dataset.website)),
        ["download-cline"]);
      await page.screenshot({ path: join(shots, `client-detail-${suffix}.png`) });
      if (scheme === "dark") {
        await context.close();
        break;
      }

      const changeFolder = async () => {
        await page.click('button[aria-label="Cline 的更多操作"]');
        await page.click('[role="menuitem"]:has-text("更换安装路径")');
      };
      await changeFolder();
      await page.waitForSelector(`.qv-client-location code:text-is("${good}")`);
      await changeFolder();
      await notice(page, "所选位置不支持此客户端的模型配置").waitFor();
      assert.equal(await page.textContent(".qv-client-location code"), good, "the earlier folder stays chosen");
      assert.deepEqual(ofMethod("inspectClientInstallation").map((call) => call.args[0]),
        [{ client: "cline", location: good }, { client: "cline", location: old }]);

      await page.evaluate(() => window.addEventListener("qelvask:model-client-added", (event) => (window.__added = event.detail)));
      await page.click('.qv-client-detail button:has-text("添加到模型页")');
      await page.waitForSelector("#add-configuration-dialog", { state: "detached" });
      assert.equal(await page.evaluate(() => window.__added), "cline");
      assert.deepEqual(ofMethod("addModelClient").map((call) => call.args), [["cline", good]]);
      assert.ok((await forward(running, "getModelClients")).includes("cline"));

      // Back in the dialog, Cline is on the page: "打开模型页", and with a new folder "保存安装位置" until it is forgotten.
      folders.push(good);
      await openDialog(page, { tab: "clients" });
      await page.click('.qv-client-grid [data-client="cline"]');
      await page.waitForSelector('.qv-client-detail button.qv-primary:has-text("打开模型页")');
      await changeFolder();
      await page.waitForSelector('.qv-client-detail button.qv-primary:has-text("保存安装位置")');
      await page.click('button[aria-label="Cline 的更多操作"]');
      await page.click('[role="menuitem"]:has-text("恢复自动检测")');
      await page.waitForSelector('.qv-client-detail button.qv-primary:has-text("打开模型页")');
      assert.deepEqual(errors, []);
      await context.close();
    }
  });

  it("shows the slow state of a detection held past 8 s, then the clients", async () => {
    const running = await start();
    writeCline(join(running.root, "installations", ".vscode", "extensions"), "4.0.0");
    const gate = held();
    const { context, page, errors } = await open(running, {
      clock: true,
      answers: { detectClientInstallations: async () => (await gate.promise, forward(running, "detectClientInstallations")) },
    });
    await openDialog(page, { tab: "clients" });
    await page.waitForSelector('.qv-clients[data-detection="checking"]');
    await page.clock.runFor(9000);
    await page.waitForSelector('.qv-clients[data-detection="slow"]');
    gate.release();
    await page.waitForSelector('.qv-clients[data-detection="done"] [data-client="cline"][data-installed="true"]');
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("imports a connection from the Codex configuration, replaces a picked file and adds clients", async () => {
    const running = await start();
    writeCline(join(running.root, "installations", ".vscode", "extensions"), "4.0.0");
    mkdirSync(join(running.root, "codex"), { recursive: true });
    writeFileSync(join(running.root, "codex", "config.toml"),
      'model = "gpt-4.1"\nmodel_provider = "acme"\n\n[model_providers.acme]\nname = "Acme"\n' +
      'base_url = "https://api.acme.example/v1"\nexperimental_bearer_token = "sk-acme-1"\nwire_api = "responses"\n');
    const picked = join(running.root, "picked");
    mkdirSync(picked);
    for (const name of ["one", "two"]) {
      writeFileSync(join(picked, `${name}.json`), JSON.stringify({
        env: { ANTHROPIC_BASE_URL: `https://${name}.example/api`, ANTHROPIC_AUTH_TOKEN: `sk-${name}` },
      }));
    }
    const files = [join(picked, "one.json"), join(picked, "two.json")];
    const { context, page, errors, ofMethod } = await open(running, {
      answers: { chooseConfigurationImportFile: () => files.shift() ?? null },
    });
    await openDialog(page, { tab: "services" });
    await page.click('[data-preset="import"]');
    const codexItem = page.locator('.qv-import-items li[data-status="new"]', { hasText: "api.acme.example" });
    await codexItem.waitFor();
    // Detected Cline is offered and chosen once; this import takes only the connection.
    const cline = page.locator('.qv-import-clients [data-client="cline"] input');
    await waitFor(() => cline.isChecked(), 10000, "Cline chosen");
    await page.screenshot({ path: join(shots, "import-day.png") });

    await page.click('.qv-import-tools button:has-text("从文件导入")');
    await page.locator(".qv-import-items li", { hasText: "one.example" }).waitFor();
    await page.click('.qv-import-tools button:has-text("从文件导入")');
    await page.locator(".qv-import-items li", { hasText: "two.example" }).waitFor();
    const sources = ofMethod("previewConfigurationImport").map((call) => call.args[0]?.sources);
    assert.equal(sources[0], undefined, "the first preview scans the automatic sources");
    const [, withOne, withTwo] = sources;
    assert.deepEqual(withOne.at(-1), { source: "auto", path: join(picked, "one.json") });
    assert.deepEqual(withTwo.at(-1), { source: "auto", path: join(picked, "two.json") });
    assert.ok(!withTwo.some((source) => source.path === join(picked, "one.json")), "the second file replaces the first");
    assert.ok(withTwo.some((source) => source.source === "codex" && source.path.endsWith(join("codex", "config.toml"))));
    assert.equal(await page.locator(".qv-import-items li", { hasText: "one.example" }).count(), 0);

    await cline.uncheck();
    await codexItem.locator("input").check();
    await page.click('.qv-import-actions button.qv-primary:has-text("导入")');
    const imported = notice(page, "已导入 1 个配置与账号");
    await imported.waitFor();
    assert.equal(await imported.locator("button", { hasText: "查看备份" }).count(), 1);
    const connections = (await forward(running, "getProviders")).connections;
    assert.ok(connections.some((c) => c.baseUrl === "https://api.acme.example/v1"), JSON.stringify(connections));
    assert.deepEqual(ofMethod("importConfigurations").at(-1).args[0].clients, []);

    // Again: the connection is saved now; the detected client alone is confirmed.
    await openDialog(page, { tab: "services", view: "import" });
    await page.locator('.qv-import-items li[data-status="existing"]', { hasText: "api.acme.example" }).waitFor();
    await waitFor(() => cline.isChecked(), 10000, "Cline chosen again");
    await page.click('.qv-import-actions button.qv-primary:has-text("确认")');
    await notice(page, "已添加 1 个客户端").waitFor();
    assert.ok((await forward(running, "getModelClients")).includes("cline"));
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("says so when the chosen items were all saved already", async () => {
    // The program passes over chosen items that are present by the time it applies the choice;
    // answered here, since a preview never offers a saved item for choosing.
    const running = await start();
    mkdirSync(join(running.root, "codex"), { recursive: true });
    writeFileSync(join(running.root, "codex", "config.toml"),
      'model_provider = "acme"\n[model_providers.acme]\nbase_url = "https://api.acme.example/v1"\n' +
      'experimental_bearer_token = "sk-acme-1"\n');
    const { context, page } = await open(running, {
      answers: {
        importConfigurations: async () => ({
          providers: await forward(running, "getProviders"), added: [], addedAccounts: [], addedClients: [], backupPath: "",
        }),
      },
    });
    await openDialog(page, { tab: "services", view: "import" });
    await page.locator('.qv-import-items li[data-status="new"] input').check();
    await page.click('.qv-import-actions button.qv-primary:has-text("导入")');
    await notice(page, "所选配置已存在").waitFor();
    await context.close();
  });

  describe("onboarding", () => {
    const bubbleTitle = (page) => page.locator(".qv-tour-bubble h3");
    const setupStep = (page) => page.getAttribute("#onboarding-setup", "data-step");

    it("resumes a stored tour step, ignores a bad one, and starts fresh without one", async () => {
      const running = await start();
      const { context, page } = await open(running, { onboarding: true });
      // The page stores its own progress once it has shown the onboarding: a
      // progress set before that would be overwritten.
      await page.waitForSelector('body[data-tour-active="true"]');
      for (const [stored, expected] of [
        [{ preparing: false, setupStep: 2, index: 1 }, "tour:给客户端选模型"],
        [{ preparing: false, setupStep: 3, index: 1 }, "setup:0"],
        [null, "setup:0"],
      ]) {
        await page.evaluate((stored) => {
          if (stored) localStorage.setItem("mje-wnnz.onboardingProgress.v1", JSON.stringify(stored));
          else localStorage.removeItem("mje-wnnz.onboardingProgress.v1");
        }, stored);
        await page.reload();
        await page.waitForSelector('body[data-tour-active="true"]');
        await page.waitForSelector(".qv-tour-bubble, #onboarding-setup");
        const shown = (await page.$(".qv-tour-bubble"))
          ? `tour:${await bubbleTitle(page).textContent()}`
          : `setup:${await setupStep(page)}`;
        assert.equal(shown, expected, JSON.stringify(stored));
        assert.equal(await page.getAttribute("body", "data-tour-active"), "true");
      }
      await context.close();
    });

    it("counts a preview held 2 s as -1 and keeps the import step", async () => {
      const running = await start();
      writeCommand(running.root, "codex");
      writeCommand(running.root, "claude");
      for (const id of ["codex-cli", "claude-code"]) await forward(running, "addModelClient", [id]);
      const gate = held();
      const { context, page } = await open(running, {
        onboarding: true,
        clock: true,
        answers: { previewConfigurationImport: async (args) => (await gate.promise, forward(running, "previewConfigurationImport", args)) },
      });
      await page.waitForSelector("#onboarding-setup");
      await page.click(".qv-onboarding-start");
      await page.clock.runFor(2000);
      await page.waitForSelector('#onboarding-setup[data-step="2"]');
      await page.locator(".qv-onboarding-step h2", { hasText: "导入已有配置" }).waitFor();
      assert.equal(await page.getAttribute(".qv-onboarding-dots", "aria-label"), "第 2 步，共 2 步");
      gate.release();
      await context.close();
    });

    it("goes from the welcome straight to the tour when there is nothing to set up; Escape closes it until the next load and 完成 ends it", async () => {
      const running = await start();
      writeCommand(running.root, "codex");
      writeCommand(running.root, "claude");
      for (const id of ["codex-cli", "claude-code"]) await forward(running, "addModelClient", [id]);
      const { context, page, errors } = await open(running, { onboarding: true });
      await page.evaluate(() => {
        window.__steps = [];
        new MutationObserver(() => {
          const step = document.querySelector("#onboarding-setup")?.getAttribute("data-step");
          if (step && window.__steps.at(-1) !== step) window.__steps.push(step);
        }).observe(document.body, { subtree: true, childList: true, attributes: true });
      });
      // Detection and the count known: the welcome is the only step.
      await page.waitForSelector('.qv-onboarding-dots[aria-label="第 1 步，共 1 步"]');
      await page.click(".qv-onboarding-start");
      await page.waitForSelector(".qv-tour-bubble");
      assert.equal(await bubbleTitle(page).textContent(), "接入自己的 AI");
      assert.ok(!(await page.evaluate(() => window.__steps)).some((step) => step !== "0"));
      assert.equal(await page.getAttribute('section[data-page="settings"]', "hidden"), null, "the tour opens the settings page");

      await page.click('.qv-tour-bubble button:has-text("下一步")');
      await bubbleTitle(page).filter({ hasText: "给客户端选模型" }).waitFor();
      await page.keyboard.press("Escape");
      await page.waitForSelector(".qv-tour", { state: "detached" });
      // The body's mark goes in the effect after the render that removed the tour.
      await page.waitForFunction(() => !document.body.hasAttribute("data-tour-active"));
      await page.reload();
      await bubbleTitle(page).filter({ hasText: "给客户端选模型" }).waitFor();
      await page.click('.qv-tour-bubble button:has-text("下一步")');
      await bubbleTitle(page).filter({ hasText: "需要时查看请求" }).waitFor();
      await page.click('.qv-tour-bubble button:has-text("完成")');
      await page.waitForSelector(".qv-tour", { state: "detached" });
      assert.deepEqual(await page.evaluate(() => [localStorage.getItem("mje-wnnz.onboardingSeen"),
        localStorage.getItem("mje-wnnz.onboardingProgress.v1")]), ["true", null]);
      assert.equal(await page.getAttribute('section[data-page="models"]', "hidden"), null, "finishing opens the Models page");
      await page.reload();
      await page.waitForSelector('[data-state-ready="true"]');
      assert.equal(await page.$("#onboarding-setup, .qv-tour"), null);
      assert.deepEqual(errors, []);
      await context.close();
    });

    it("walks every step of a first start, day and night", async () => {
      const running = await start();
      // Nothing installed and one connection to import: all three setup steps.
      mkdirSync(join(running.root, "codex"), { recursive: true });
      writeFileSync(join(running.root, "codex", "config.toml"),
        'model_provider = "acme"\n[model_providers.acme]\nbase_url = "https://api.acme.example/v1"\n' +
        'experimental_bearer_token = "sk-acme-1"\n');
      for (const scheme of ["light", "dark"]) {
        const suffix = scheme === "light" ? "day" : "night";
        const { context, page, errors } = await open(running, { onboarding: true, colorScheme: scheme });
        await page.waitForSelector('#onboarding-setup[data-step="0"]');
        await page.waitForSelector('.qv-onboarding-dots[aria-label="第 1 步，共 3 步"]');
        await page.waitForTimeout(900);
        await page.screenshot({ path: join(shots, `onboarding-welcome-${suffix}.png`) });
        await page.click(".qv-onboarding-start");
        await page.waitForSelector('#onboarding-setup[data-step="1"] .qv-onboarding-client[data-client="claude"]');
        assert.deepEqual(await page.locator(".qv-onboarding-client").evaluateAll((cards) => cards.map((c) => c.dataset.client)),
          ["codex", "claude"]);
        await page.screenshot({ path: join(shots, `onboarding-clients-${suffix}.png`) });
        await page.click('#onboarding-setup .qv-actions button.qv-primary:has-text("继续")');
        await page.waitForSelector('#onboarding-setup[data-step="2"] .qv-import[data-loading="false"]');
        await page.screenshot({ path: join(shots, `onboarding-import-${suffix}.png`) });
        await page.click('.qv-import-actions button.qv-primary:has-text("继续")');
        for (const [at, title] of [[0, "接入自己的 AI"], [1, "给客户端选模型"], [2, "需要时查看请求"]]) {
          await bubbleTitle(page).filter({ hasText: title }).waitFor();
          await page.screenshot({ path: join(shots, `onboarding-tour-${at}-${suffix}.png`) });
          if (at < 2) await page.click('.qv-tour-bubble button:has-text("下一步")');
        }
        await page.click('.qv-tour-bubble button:has-text("完成")');
        await page.waitForSelector(".qv-tour", { state: "detached" });
        assert.deepEqual(errors, []);
        await context.close();
      }
    });
  });
});
