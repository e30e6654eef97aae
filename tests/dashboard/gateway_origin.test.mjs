// Web pages against the gateway, in a real Chromium: a page served from another
// port of 127.0.0.1 (any local dev server, or another user's) counts as
// "same-site" to the browser, and must not spend the user's key by fetch, form or
// WebSocket. A client without Origin and a page of the gateway's own address are
// still served. The program runs in isolated line mode with a fake upstream that
// records every request and WebSocket upgrade it gets.

import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFile, execFileSync, spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { createServer } from "node:http";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { chromium } from "playwright-core";

const program = process.env.QV_PROGRAM;
const seeder = process.env.QV_SEEDER;
const browserPath = process.env.QV_CHROMIUM || "/usr/bin/chromium";
const execFileAsync = promisify(execFile);

function lineProgram(args) {
  const child = spawn(program, args, { stdio: ["pipe", "pipe", "pipe"] });
  const waiting = new Map();
  let stderr = "";
  let next = 0;
  child.stderr.on("data", (chunk) => (stderr += chunk));
  createInterface({ input: child.stdout }).on("line", (line) => {
    let answer;
    try {
      answer = JSON.parse(line);
    } catch {
      return;
    }
    const waiter = waiting.get(String(answer?.requestId));
    if (waiter) {
      waiting.delete(String(answer.requestId));
      waiter(answer);
    }
  });
  return {
    call(method, args = []) {
      const requestId = `r${++next}`;
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`${method} got no answer; stderr: ${stderr}`)), 30000);
        waiting.set(requestId, (answer) => {
          clearTimeout(timer);
          if (answer.ok !== true) reject(new Error(`${method} failed: ${JSON.stringify(answer)}`));
          else resolve(answer.result);
        });
        child.stdin.write(JSON.stringify({ requestId, method, args }) + "\n");
      });
    },
    stop() {
      return new Promise((resolve) => {
        if (child.exitCode !== null) return resolve(child.exitCode);
        child.once("exit", (code) => resolve(code));
        child.stdin.end();
      });
    },
  };
}

// Answers every model call and records it; a WebSocket upgrade is recorded and dropped.
function startFakeUpstream() {
  const seen = [];
  const server = createServer((request, response) => {
    let body = "";
    request.on("data", (chunk) => (body += chunk));
    request.on("end", () => {
      seen.push({ kind: "http", url: request.url, body });
      response.writeHead(200, { "content-type": "application/json" });
      response.end(JSON.stringify({
        id: "resp_origin", object: "response", status: "completed", model: "gpt-4.1",
        output: [{ type: "message", role: "assistant", content: [{ type: "output_text", text: "spent" }] }],
        usage: { input_tokens: 1, output_tokens: 1, total_tokens: 2 },
      }));
    });
  });
  server.on("upgrade", (request, socket) => {
    seen.push({ kind: "upgrade", url: request.url });
    socket.destroy();
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, seen })));
}

// The other local program: one page on its own loopback port.
function startOtherSite() {
  const server = createServer((request, response) => {
    response.writeHead(200, { "content-type": "text/html; charset=utf-8" });
    response.end("<!doctype html><title>another local site</title><body></body>");
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

const modelCall = (input) => JSON.stringify({ model: "gpt-4.1", input });
// What reached the upstream on behalf of the other page (the program may call it on its own too).
const fromOtherPage = (seen) => seen.filter((request) => request.kind === "upgrade" ||
  request.body.includes("from another page"));

describe("the gateway and web pages in Chromium", () => {
  let root, upstream, site, running, browser, page, gateway;

  before(async () => {
    assert.ok(existsSync(browserPath), `Chromium is missing at ${browserPath}: run scripts/install-deps`);
    root = mkdtempSync(join(tmpdir(), "qel-origin-"));
    upstream = await startFakeUpstream();
    site = await startOtherSite();
    execFileSync(seeder, [program, root, `http://127.0.0.1:${upstream.server.address().port}/v1`]);
    running = lineProgram(["--vorna-root", root, "--rpc"]);
    const started = await running.call("toggleTracing", [true]);
    gateway = `http://127.0.0.1:${new URL(started.localBaseUrl).port}`;
    browser = await chromium.launch({
      executablePath: browserPath,
      headless: true,
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
        "--disable-component-update", "--no-first-run"],
    });
    page = await (await browser.newContext()).newPage();
  });

  after(async () => {
    await browser?.close();
    await running?.stop();
    upstream?.server.close();
    site?.close();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  it("spends nothing for a page on another loopback port", async () => {
    await page.goto(`http://127.0.0.1:${site.address().port}/`);

    // A "simple" request needs no preflight, and its answer is opaque to the page,
    // but it reaches the server all the same.
    const fetched = await page.evaluate(async ([url, body]) => {
      try {
        await fetch(url, { method: "POST", mode: "no-cors", headers: { "content-type": "text/plain" }, body });
        return "sent";
      } catch (error) {
        return String(error);
      }
    }, [`${gateway}/v1/responses`, modelCall("from another page by fetch")]);
    assert.equal(fetched, "sent");
    assert.deepEqual(fromOtherPage(upstream.seen), []);

    // WebSockets know no CORS: an opened socket would let the page read every frame.
    const socket = await page.evaluate((url) => new Promise((resolve) => {
      const outcome = { opened: false, frames: [] };
      const ws = new WebSocket(url);
      ws.onopen = () => {
        outcome.opened = true;
        ws.send(JSON.stringify({ type: "response.create", model: "gpt-4.1", input: "from another page by WebSocket" }));
      };
      ws.onmessage = (event) => outcome.frames.push(String(event.data));
      ws.onclose = () => resolve(outcome);
      setTimeout(() => {
        ws.close();
        resolve(outcome);
      }, 10000);
    }), `${gateway.replace("http:", "ws:")}/v1/responses`);
    assert.deepEqual(socket, { opened: false, frames: [] });
    assert.deepEqual(fromOtherPage(upstream.seen), []);

    // A form posts text/plain whose one field spells a JSON body.
    const prefix = '{"model":"gpt-4.1","input":"from another page by form","pad":"';
    await page.evaluate(([url, name]) => {
      const form = document.createElement("form");
      form.method = "POST";
      form.action = url;
      form.enctype = "text/plain";
      const field = document.createElement("input");
      field.name = name;
      field.value = '"}';
      form.append(field);
      document.body.append(form);
      form.submit();
    }, [`${gateway}/v1/responses`, prefix]);
    await page.waitForURL(`${gateway}/v1/responses`);
    await page.waitForLoadState("load");
    assert.match(await page.locator("body").textContent(), /gateway_protocol_error/);
    assert.deepEqual(fromOtherPage(upstream.seen), []);
  });

  it("serves a client without Origin and a page of its own address", async () => {
    // Not execFileSync: the fake upstream answers on this process's own event loop.
    const { stdout: status } = await execFileAsync("curl", ["-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
      "content-type: application/json", "-d", modelCall("from curl"), `${gateway}/v1/responses`], { encoding: "utf8" });
    assert.equal(status, "200");
    assert.equal(upstream.seen.filter((request) => request.body.includes("from curl")).length, 1);

    await page.goto(`${gateway}/`);
    const answered = await page.evaluate(async (body) => {
      const answer = await fetch("/v1/responses", { method: "POST", headers: { "content-type": "application/json" }, body });
      return { status: answer.status, text: await answer.text() };
    }, modelCall("from the gateway's own page"));
    assert.equal(answered.status, 200, answered.text);
    assert.match(answered.text, /spent/);
    assert.equal(upstream.seen.filter((request) => request.body.includes("from the gateway's own page")).length, 1);
  });
});
