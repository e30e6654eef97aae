// The tray menu's page in Debian's Chromium, served as the shell serves it, with
// the tray command answered as the shell answers it: the state in the page's
// language, "ready" once, the keys that move the focus or hide the menu, and
// choices that ask for a target state, never a toggle.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { hostedContext, launchBrowser, serveAssets, waitFor } from "./harness.mjs";

const out = process.env.QV_WEB_OUT;
const shots = process.env.QV_SCREENSHOTS;

describe("tray menu page in Chromium", () => {
  let served, browser;

  before(async () => {
    served = await serveAssets(out);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    served?.server.close();
  });

  // The page with a shell stand-in: `state` is what "state" answers (changeable),
  // `fail` names actions that are refused, and `afterRefusal`, when set, becomes
  // the state as one is refused (the page asks for the state again on its own,
  // whenever its window gains the focus, so a state changed ahead of the click
  // could be shown before it).
  const open = async (state, options = {}) => {
    const shell = { state, fail: new Set(options.fail ?? []), afterRefusal: null };
    const hosted = await hostedContext(browser, null, out, {
      tray: (args) => {
        if (shell.fail.has(args?.action)) {
          if (shell.afterRefusal) shell.state = shell.afterRefusal;
          throw new Error("refused");
        }
        return args?.action === "state" ? shell.state : null;
      },
    });
    const page = await hosted.context.newPage();
    const errors = [];
    page.on("pageerror", (error) => errors.push(String(error)));
    await page.goto(`${served.origin}/tray.html`);
    const trayCalls = () => hosted.calls.filter((call) => call.command === "vorna_tray").map((call) => call.args);
    const actions = (name) => trayCalls().filter((args) => args.action === name);
    const focused = () =>
      page.evaluate(() => {
        const element = document.activeElement;
        return element?.getAttribute("role") === "menu" ? "menu" : (element?.textContent ?? "").trim();
      });
    const labels = () => page.$$eval(".tray-menu-item", (items) => items.map((item) => [item.textContent.trim(), item.disabled]));
    // The items appear only once the state has come; until then "every item"
    // holds of none, so an empty menu must not count as settled.
    const itemsAre = async (disabled) => {
      const shown = await labels();
      return shown.length > 0 && shown.every(([, itemDisabled]) => itemDisabled === disabled);
    };
    return { ...hosted, page, errors, shell, actions, focused, labels, itemsAre };
  };

  it("shows the state in its language and theme, says ready once and takes the focus", async () => {
    const { context, page, errors, actions, focused, labels, itemsAre } = await open({
      busy: false,
      enabled: false,
      language: "en",
      theme: "night",
    });
    await waitFor(async () => itemsAre(false), 15000, "enabled items");
    assert.deepEqual(await labels(), [["Start Trace", false], ["Quit", false]]);
    assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "night");
    await waitFor(async () => (await focused()) === "menu", 10000, "the focus on the menu");
    const look = await page.evaluate(() => {
      const menu = getComputedStyle(document.querySelector(".tray-menu"));
      const item = document.querySelector(".tray-menu-item");
      return {
        surface: menu.backgroundColor,
        body: getComputedStyle(document.body).backgroundColor,
        height: item.getBoundingClientRect().height,
        role: document.querySelector(".tray-menu").getAttribute("role"),
        label: document.querySelector(".tray-menu").getAttribute("aria-label"),
      };
    });
    assert.deepEqual(look, { surface: "rgb(26, 28, 31)", body: "rgba(0, 0, 0, 0)", height: 36, role: "menu", label: "Qel Vask" });
    await page.setViewportSize({ width: 212, height: 100 });
    await page.screenshot({ path: join(shots, "tray-menu.png") });

    // Another state from the shell: shown at once, and "ready" is not sent again.
    await page.evaluate(() =>
      window.__qelHarnessEmit("vorna-tray-state", { busy: false, enabled: true, language: "ja", theme: "day" }),
    );
    await waitFor(async () => (await labels())[0][0] === "Trace の停止", 10000, "the Japanese labels");
    assert.deepEqual(await labels(), [["Trace の停止", false], ["終了", false]]);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "day");
    assert.equal(actions("ready").length, 1);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("moves the focus with the arrow keys, wrapping at both ends, and hides on Escape and Tab", async () => {
    const { context, page, actions, focused, labels, itemsAre } = await open({ busy: false, enabled: false, language: "zh-CN", theme: "day" });
    await waitFor(async () => itemsAre(false), 15000, "enabled items");
    // The page moves the focus in its own turn after the state arrives.
    await waitFor(async () => (await focused()) === "menu", 10000, "the focus on the menu");
    const steps = [
      ["ArrowDown", "开启 Trace"],
      ["ArrowDown", "退出"],
      ["ArrowDown", "开启 Trace"],
      ["ArrowUp", "退出"],
      ["Home", "开启 Trace"],
      ["End", "退出"],
    ];
    for (const [key, expected] of steps) {
      await page.keyboard.press(key);
      assert.equal(await focused(), expected, key);
    }
    for (const [key, count] of [["Escape", 1], ["Tab", 2]]) {
      await page.keyboard.press(key);
      await waitFor(async () => actions("hide").length === count, 10000, `hide after ${key}`);
      // The key's own action is suppressed: Tab leaves the focus where it was.
      assert.equal(await focused(), "退出", key);
    }
    // From nothing focused, ArrowUp takes the last item.
    await page.evaluate(() => document.querySelector(".tray-menu").focus());
    await page.keyboard.press("ArrowUp");
    assert.equal(await focused(), "退出");
    await context.close();
  });

  it("asks for the other Trace state and for the exit, and is disabled while busy or pending", async () => {
    const { context, page, shell, actions, focused, labels, itemsAre } = await open(
      { busy: false, enabled: false, language: "en", theme: "day" },
      { fail: ["trace"] },
    );
    await waitFor(async () => itemsAre(false), 15000, "enabled items");
    // A refused choice asks for the state again.
    const before = actions("state").length;
    shell.afterRefusal = { busy: false, enabled: true, language: "en", theme: "day" };
    await page.click("text=Start Trace");
    await waitFor(async () => (await labels())[0][0] === "Stop Trace", 10000, "the state asked again");
    assert.ok(actions("state").length > before);
    assert.deepEqual(actions("trace")[0], { action: "trace", enabled: true });
    shell.fail.clear();
    await page.click("text=Stop Trace");
    await waitFor(async () => actions("trace").length === 2, 10000, "the second choice");
    assert.deepEqual(actions("trace")[1], { action: "trace", enabled: false });

    // Busy: both items are disabled and a click does nothing; when the shell says
    // the start ended, the menu takes the focus again.
    await page.evaluate(() =>
      window.__qelHarnessEmit("vorna-tray-state", { busy: true, enabled: true, language: "en", theme: "day" }),
    );
    await waitFor(async () => itemsAre(true), 10000, "disabled items");
    await page.click("text=Quit", { force: true });
    await page.evaluate(() =>
      window.__qelHarnessEmit("vorna-tray-state", { busy: false, enabled: true, language: "en", theme: "day" }),
    );
    await waitFor(async () => itemsAre(false), 10000, "enabled items");
    await waitFor(async () => (await focused()) === "menu", 10000, "the focus on the menu");
    assert.equal(actions("exit").length, 0);
    await page.click("text=Quit");
    await waitFor(async () => actions("exit").length === 1, 10000, "the exit");
    assert.deepEqual(actions("exit")[0], { action: "exit" });
    await context.close();
  });
});
