// The browser harness of the interface pages: the built assets served from a
// loopback server with the program's headers, fonts answered on the CSP's
// "http://qel-font.localhost" origin, and a host object whose invoke sends
// `vorna_rpc` {method, args} as one line to a real `qel-vask --rpc` child.
import { spawn, spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

export const fontOrigin = "http://qel-font.localhost/fonts/";
const fontHeaders = {
  "Content-Type": "font/woff2",
  "Access-Control-Allow-Origin": "*",
  "Cache-Control": "public, max-age=31536000, immutable",
};
const policy = (scriptHashes, styleNonce) =>
  "default-src 'self'; " +
  `script-src 'self' 'unsafe-inline'${scriptHashes.map((h) => ` '${h}'`).join("")}; ` +
  `style-src 'self' 'unsafe-inline'${styleNonce ? ` 'nonce-${styleNonce}'` : ""}; ` +
  "font-src 'self' data: qel-font: http://qel-font.localhost; img-src 'self' data: blob:; " +
  "connect-src ipc: http://ipc.localhost";

// The program in line mode with its own root and home folders. With `prepare`,
// a first run creates the data folder and prepare(root) edits it (settings.json
// with a connection, or a damaged one) before the program starts for the test;
// `env` adds to the environment (the system language, for one).
export class LineProgram {
  constructor(program, options = {}) {
    this.folder = mkdtempSync(join(tmpdir(), "qel-web-"));
    const home = join(this.folder, "home");
    mkdirSync(home);
    const env = {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: join(home, ".config"),
      XDG_DATA_HOME: join(home, ".local", "share"),
      XDG_STATE_HOME: join(home, ".local", "state"),
      XDG_CACHE_HOME: join(home, ".cache"),
      ...options.env,
    };
    this.root = join(this.folder, "root");
    if (options.prepare) {
      const first = spawnSync(program, ["--vorna-root", this.root, "--rpc"], {
        input: '{"requestId":0,"method":"getState"}\n',
        env,
        timeout: 60000,
      });
      if (first.status !== 0) throw new Error(`the first run ended with ${first.status}: ${first.stderr}`);
      options.prepare(this.root);
    }
    this.child = spawn(program, ["--vorna-root", this.root, "--rpc", ...(options.arguments ?? [])], {
      stdio: ["pipe", "pipe", "pipe"],
      env,
    });
    this.waiting = new Map();
    this.stderr = "";
    this.next = 0;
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
  }

  // The answer line as it came: {ok, result} or {ok: false, error}.
  send(method, args) {
    const requestId = `r${++this.next}`;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${method} got no answer; stderr: ${this.stderr}`)), 60000);
      this.waiting.set(requestId, (answer) => {
        clearTimeout(timer);
        resolve(answer);
      });
      this.child.stdin.write(JSON.stringify({ requestId, method, args }) + "\n");
    });
  }

  async stop() {
    if (this.child.exitCode === null) {
      await new Promise((resolve) => {
        this.child.once("exit", resolve);
        this.child.stdin.end();
      });
    }
    rmSync(this.folder, { recursive: true, force: true });
  }
}

// Serves the built assets as the shell does: the manifest's types, the
// policy on pages with their inline-script hashes, app.css naming the fonts
// on the http form of the font origin.
export function serveAssets(out) {
  const manifest = JSON.parse(readFileSync(join(out, "asset-manifest.json"), "utf8"));
  const assets = new Map(manifest.assets.map((asset) => [asset.path, asset]));
  const requested = [];
  const server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url, "http://x").pathname).replace(/^\//, "");
    requested.push(path);
    const asset = assets.get(path);
    if (!asset || request.method !== "GET") {
      response.writeHead(404).end();
      return;
    }
    let body = readFileSync(join(out, path));
    const headers = { "Content-Type": asset.mime, "Cache-Control": "no-store" };
    if (path.endsWith(".html")) {
      let nonce = null;
      if (body.includes("__QEL_STYLE_NONCE__")) {
        nonce = randomBytes(16).toString("base64");
        body = Buffer.from(body.toString("utf8").replaceAll("__QEL_STYLE_NONCE__", nonce));
      }
      headers["Content-Security-Policy"] = policy(asset.hashes, nonce);
    }
    if (path === "app.css") body = Buffer.from(body.toString("utf8").replaceAll(manifest.fontBase, fontOrigin));
    response.writeHead(200, headers).end(body);
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () =>
      resolve({ server, requested, origin: `http://127.0.0.1:${server.address().port}`, manifest }),
    ),
  );
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.QV_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
      "--disable-component-update", "--no-first-run"],
  });
}

// A browser context whose pages get the host object and the font origin.
// `answers` maps operation names to functions (args) => result, answered here
// in place of the program (the window-only names the line mode refuses);
// every vorna_rpc call is recorded in `calls`. `tray` answers the tray page's
// command `vorna_tray` (args) => result; those calls are recorded as {command, args}.
// Pages open as a returning user would (the onboarding marked as seen) unless
// `onboarding` is true.
export async function hostedContext(browser, program, out, options = {}) {
  const calls = [];
  const answers = options.answers ?? {};
  const context = await browser.newContext({
    viewport: { width: 1100, height: 720 },
    colorScheme: options.colorScheme ?? "light",
    // The web view's preferred language decides the pages' language.
    locale: options.locale ?? "zh-CN",
  });
  await context.route(`${fontOrigin}**`, (route) => {
    const name = new URL(route.request().url()).pathname.slice("/fonts/".length);
    if (route.request().method() !== "GET" || !/^[0-9a-f]{64}\.woff2$/.test(name)) {
      return route.fulfill({ status: 404, headers: fontHeaders, body: "" });
    }
    try {
      return route.fulfill({ status: 200, headers: fontHeaders, body: readFileSync(join(out, "fonts", name)) });
    } catch {
      return route.fulfill({ status: 404, headers: fontHeaders, body: "" });
    }
  });
  await context.exposeBinding("__qelHarnessInvoke", async (_source, command, args) => {
    // The tray page's own command, answered by the test as the shell would.
    if (command === "vorna_tray" && options.tray) {
      calls.push({ command, args });
      try {
        return { ok: true, result: (await options.tray(args)) ?? null };
      } catch (error) {
        return { ok: false, error: String(error?.message ?? error) };
      }
    }
    if (command !== "vorna_rpc") return { ok: false, error: `unknown command ${command}` };
    calls.push({ method: args?.method, args: args?.args });
    const answer = answers[args?.method];
    if (answer) {
      try {
        return { ok: true, result: await answer(args.args) };
      } catch (error) {
        return { ok: false, error: String(error?.message ?? error) };
      }
    }
    return program.send(args.method, args.args);
  });
  if (!options.onboarding) {
    await context.addInitScript(() => {
      try {
        localStorage.setItem("mje-wnnz.onboardingSeen", "true");
      } catch {
        // A page without storage (about:blank) has no onboarding either.
      }
    });
  }
  await context.addInitScript(() => {
    const listeners = new Map();
    window.__qelHarnessEmit = (event, payload) => {
      for (const handler of listeners.get(event) ?? []) handler({ payload });
    };
    window.__QEL_HOST__ = {
      invoke: (command, args) =>
        window.__qelHarnessInvoke(command, args).then((answer) =>
          answer.ok ? answer.result : Promise.reject(answer.error),
        ),
      listen: (event, handler) => {
        if (!listeners.has(event)) listeners.set(event, []);
        listeners.get(event).push(handler);
      },
    };
    window.__cspViolations = [];
    document.addEventListener("securitypolicyviolation", (event) =>
      window.__cspViolations.push(`${event.violatedDirective} ${event.blockedURI}`),
    );
  });
  return { context, calls };
}

export async function waitFor(probe, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}
