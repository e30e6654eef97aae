// The start-up recovery page in Debian's Chromium at the window's 480 × 300, served
// as the shell serves it, with `recovery_action` recorded: the text given by the
// native side shown as plain text with its line breaks, a long one scrolling while
// the focused close button stays in view, Escape and the button asking to close,
// and the page's own text in its language when no text was given.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { hostedContext, launchBrowser, serveAssets, waitFor } from "./harness.mjs";

const out = process.env.QV_WEB_OUT;
const shots = process.env.QV_SCREENSHOTS;

describe("start-up recovery page in Chromium", () => {
  let served, browser;

  before(async () => {
    served = await serveAssets(out);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    served?.server.close();
  });

  // The page as the recovery window opens it: `message` is the native side's text
  // (none: not set); every invoke is recorded and answered null.
  const open = async ({ message, locale } = {}) => {
    const hosted = await hostedContext(browser, null, out, { locale });
    await hosted.context.addInitScript((text) => {
      window.__recoveryCalls = [];
      window.__QEL_HOST__ = {
        invoke: (command, args) => {
          window.__recoveryCalls.push({ command, args });
          return Promise.resolve(null);
        },
        listen: () => () => {},
      };
      if (text !== null) window.__qelRecoveryMessage = text;
    }, message ?? null);
    const page = await hosted.context.newPage();
    await page.setViewportSize({ width: 480, height: 300 });
    const errors = [];
    page.on("pageerror", (error) => errors.push(String(error)));
    await page.goto(`${served.origin}/recovery.html`);
    await page.waitForSelector("#recovery-message");
    const calls = () => page.evaluate(() => window.__recoveryCalls);
    return { context: hosted.context, page, errors, calls };
  };

  it("shows a long text literally with its breaks, scrolls it and keeps the focused button in view", async () => {
    const message = `第一行 <script>window.recoveryInjected=true</script> <b>粗</b>\n第二行 ${"x".repeat(300)}\n` +
      Array.from({ length: 30 }, (_, index) => `行 ${index}`).join("\n");
    const { context, page, errors, calls } = await open({ message });
    const seen = await page.evaluate(() => {
      const paragraph = document.getElementById("recovery-message");
      const section = paragraph.closest("section");
      const dialog = document.querySelector("main");
      const button = document.querySelector("footer button");
      const box = button.getBoundingClientRect();
      return {
        text: paragraph.textContent,
        elements: paragraph.children.length,
        injected: window.recoveryInjected,
        lines: paragraph.getBoundingClientRect().height / parseFloat(getComputedStyle(paragraph).lineHeight),
        widest: paragraph.scrollWidth <= paragraph.clientWidth,
        scrolls: section.scrollHeight > section.clientHeight && getComputedStyle(section).overflowY === "auto",
        role: dialog.getAttribute("role"),
        labelled: document.getElementById(dialog.getAttribute("aria-labelledby"))?.textContent,
        described: dialog.getAttribute("aria-describedby"),
        order: [...dialog.children].map((child) => child.tagName.toLowerCase()),
        header: dialog.querySelector("header").textContent,
        drag: dialog.querySelector("header").hasAttribute("data-qel-drag-region"),
        focused: document.activeElement === button,
        inView: box.top >= 0 && box.left >= 0 && box.bottom <= innerHeight && box.right <= innerWidth,
        title: document.title,
      };
    });
    assert.equal(seen.text, message);
    assert.equal(seen.elements, 0);
    assert.equal(seen.injected, undefined);
    assert.ok(seen.lines > 32, `only ${seen.lines} lines: the breaks were not kept`);
    assert.ok(seen.widest, "a long word ran out of the paragraph");
    assert.ok(seen.scrolls, "the section does not scroll");
    assert.equal(seen.role, "alertdialog");
    assert.equal(seen.labelled, "Qel Vask 无法启动");
    assert.equal(seen.described, "recovery-message");
    assert.deepEqual(seen.order, ["header", "section", "footer"]);
    assert.equal(seen.header, "Qel Vask");
    assert.ok(seen.drag);
    assert.ok(seen.focused, "the close button is not focused");
    assert.ok(seen.inView, "the close button is out of view");
    assert.equal(seen.title, "Qel Vask 无法启动");
    await page.screenshot({ path: join(shots, "recovery-long-text.png") });

    await page.keyboard.press("Escape");
    await waitFor(async () => (await calls()).length === 1, 10000, "the close request of Escape");
    await page.click("footer button");
    await waitFor(async () => (await calls()).length === 2, 10000, "the close request of the button");
    assert.deepEqual(await calls(), [
      { command: "recovery_action", args: { action: "close" } },
      { command: "recovery_action", args: { action: "close" } },
    ]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("says in the page's language that it cannot start when no text was given", async () => {
    for (const [locale, title, text, close] of [
      ["zh-CN", "Qel Vask 无法启动", "无法启动，请检查应用数据和访问权限。", "关闭"],
      ["en", "Qel Vask can't start", "Can't start. Check the app's data and access permissions.", "Close"],
    ]) {
      const { context, page, errors } = await open({ locale });
      const seen = await page.evaluate(() => ({
        title: document.getElementById("recovery-title").textContent,
        text: document.getElementById("recovery-message").textContent,
        close: document.querySelector("footer button").textContent,
      }));
      assert.deepEqual(seen, { title, text, close }, locale);
      if (locale === "zh-CN") await page.screenshot({ path: join(shots, "recovery-default-text.png") });
      assert.deepEqual(errors, []);
      await context.close();
    }
  });
});
