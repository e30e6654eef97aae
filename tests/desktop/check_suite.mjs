// Runs one built-in check suite against the real program on the virtual display
// (started by under_xvfb.sh): a fresh data folder with one connection to a
// qel-fake-upstream on 127.0.0.1, then `qel-vask --vorna-root R --smoke
// --smoke-exit <switches>` once per launch of the suite, each left to end by
// itself. Every launch must leave R/native-smoke.json with "passed": true, and
// R/startup-timings.json an "openedAt" in UTC written with "+00:00". The last
// screen of each launch is kept as <screenshot folder>/check-<suite>[-<n>].png.
//
// Usage: node check_suite.mjs <qel-vask> <qel-fake-upstream> <qel-screenshot> <screenshot folder> <suite>
//
// A suite is one row of `suites` below: its launches (the switches of each, in
// order; a suite that needs a restart has more than one), and the answer the
// fake upstream gives every request.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";

const [program, fakeUpstream, screenshotProgram, shotDir, suiteName] = process.argv.slice(2);

// A streamed Responses answer; `delayMs` between its events keeps a request open
// long enough for a suite to act while it is under way.
const streamed = (delayMs) => ({
  status: 200,
  headers: { "content-type": "text/event-stream" },
  delayMs,
  chunks: [
    'event: response.created\ndata: {"type":"response.created","response":{"id":"resp_check","model":"gpt-4.1"}}\n\n',
    'event: response.output_text.delta\ndata: {"type":"response.output_text.delta","output_index":0,"content_index":0,"delta":"checked"}\n\n',
    'event: response.completed\ndata: {"type":"response.completed","response":{"id":"resp_check","model":"gpt-4.1","status":"completed",' +
      '"output":[{"type":"message","role":"assistant","content":[{"type":"output_text","text":"checked"}]}],' +
      '"usage":{"input_tokens":12,"output_tokens":3,"total_tokens":15}}}\n\n',
  ],
});

// launches: the switches of each start after "--smoke --smoke-exit"; every
// start gets "--smoke-upstream" too.
const suites = {
  general: { launches: [[]], answer: streamed(0) },
  reminders: { launches: [["--smoke-reminders"]], answer: streamed(3000) },
  performance: { launches: [["--smoke-performance", "--smoke-duration-ms", "20000"]], answer: streamed(0) },
  "provider-switch": { launches: [["--smoke-provider-switch"]], answer: streamed(0) },
  routing: { launches: [["--smoke-routing"]], answer: streamed(0) },
  universal: { launches: [["--smoke-universal"]], answer: streamed(0) },
  tray: { launches: [["--smoke-tray"]], answer: streamed(0) },
  theme: { launches: [["--smoke-theme"]], answer: streamed(0) },
  // The suite hides the window and asks for a second start on the same folder,
  // which must hand over to the running program and end with 0.
  // An OpenCode command in the folder's own installations, for the client the suite adds and removes.
  "window-lifecycle": {
    launches: [["--smoke-window-lifecycle"]],
    answer: streamed(0),
    prepare: () => installedCommand(".opencode/bin/opencode"),
    onProgress: { "second-launch": secondStart },
  },
  // The reset ends the launched program; its worker starts the program again
  // with the same switches, and that run reports.
  "application-reset": {
    launches: [["--smoke-application-reset", "--vorna-webview-persistent"]],
    answer: streamed(0),
    relaunched: true,
  },
  "renderer-restart": {
    launches: ["1", "2", "3"].map((stage) => ["--smoke-renderer-restart", stage, "--vorna-webview-persistent"]),
    answer: streamed(0),
  },
};

const launchLimitMs = Number(process.env.QV_CHECK_LAUNCH_LIMIT_MS ?? 420000);
const suite = suites[suiteName];
if (!program || !suite) {
  console.error(`usage: check_suite.mjs <qel-vask> <qel-fake-upstream> <qel-screenshot> <screenshot folder> <suite>\n` +
    `suites: ${Object.keys(suites).join(", ")}`);
  process.exit(2);
}

const folder = mkdtempSync(join(tmpdir(), `qel-check-${suiteName}-`));
const root = join(folder, "root");
const home = join(folder, "home");
mkdirSync(home);
const env = {
  ...process.env,
  HOME: home,
  XDG_CONFIG_HOME: join(home, ".config"),
  XDG_DATA_HOME: join(home, ".local", "share"),
  XDG_STATE_HOME: join(home, ".local", "state"),
  XDG_CACHE_HOME: join(home, ".cache"),
  // The toolkit and the web engine keep caches (fonts, script contexts) for the
  // process's life, which the leak check would count against the program's exit.
  ASAN_OPTIONS: ["detect_leaks=0", process.env.ASAN_OPTIONS].filter(Boolean).join(":"),
};
mkdirSync(shotDir, { recursive: true });

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const readJson = (path) => {
  try {
    return JSON.parse(readFileSync(path, "utf8"));
  } catch {
    return undefined;
  }
};
const show = (path) => (existsSync(path) ? readFileSync(path, "utf8") : "(missing)");

// The fake upstream on a port of its own choosing; its first line names it.
async function startUpstream(answer) {
  const answerFile = join(folder, "answer.json");
  writeFileSync(answerFile, JSON.stringify(answer));
  const child = spawn(fakeUpstream, ["--answer", answerFile], { stdio: ["ignore", "pipe", "inherit"] });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the fake upstream named no address within 60 s")), 60000);
    createInterface({ input: child.stdout }).once("line", (line) => {
      clearTimeout(timer);
      const found = /serving (http:\/\/127\.0\.0\.1:\d+)/.exec(line);
      found ? resolve(found[1]) : reject(new Error(`the fake upstream said: ${line}`));
    });
    child.once("exit", (code) => reject(new Error(`the fake upstream ended with ${code}`)));
  });
  return { child, url };
}

// A first line-mode run creates the data folder; then one API-key connection to
// the fake upstream, chosen for Codex, both own clients on the Models page, and the interface in
// Simplified Chinese.
function seed(upstreamUrl) {
  const first = spawnSync(program, ["--vorna-root", root, "--rpc"], {
    input: '{"requestId":0,"method":"getState"}\n',
    env,
    timeout: 120000,
  });
  if (first.status !== 0) throw new Error(`the first line-mode run ended with ${first.status}: ${first.stderr}`);
  const settingsPath = join(root, "settings.json");
  const settings = JSON.parse(readFileSync(settingsPath, "utf8"));
  settings.connections = [
    { id: "c1", displayName: "Fake", baseUrl: `${upstreamUrl}/v1`, bearerToken: "sk-check-0123456789", codexModel: "gpt-4.1" },
  ];
  settings.selected = { codex: "c1", claude: null };
  // Both own clients on the Models page, though neither is installed in this home.
  settings.modelClients = ["codex", "claude"];
  settings.modelClientsVersion = 2;
  // The suites read the interface's texts in its source language.
  settings.language = "zh-CN";
  writeFileSync(settingsPath, JSON.stringify(settings, null, 2));
}

// An isolated run looks for clients' commands only under R/installations, as in a home folder.
function installedCommand(relative) {
  const path = join(root, "installations", relative);
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, "#!/bin/sh\nexit 0\n", { mode: 0o755 });
}

// A second start on the folder of the running program: it must activate that one and end with 0.
async function secondStart() {
  const second = spawnSync(program, ["--vorna-root", root], { env, timeout: 120000 });
  if (second.status !== 0) return `the second start ended with ${second.status ?? second.signal}: ${second.stderr}`;
  return null;
}

// Runs a suite's action for each pending stage the script reports, once each.
function watchProgress(running) {
  const actions = suite.onProgress ?? {};
  const done = new Set();
  const failures = [];
  const loop = async () => {
    while (running() && Object.keys(actions).length > done.size) {
      const pending = readJson(join(root, "native-smoke-progress.json"))?.pending;
      if (typeof pending === "string" && actions[pending] && !done.has(pending)) {
        done.add(pending);
        console.log(`stage ${pending}: acting for the suite`);
        const failure = await actions[pending]();
        if (failure) failures.push(`stage ${pending}: ${failure}`);
      }
      await sleep(250);
    }
    return failures;
  };
  return loop();
}

// A process that ended but was not reaped yet (its parent is gone) counts as ended.
const alive = (pid) => {
  try {
    process.kill(pid, 0);
  } catch {
    return false;
  }
  try {
    return !/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, "utf8"));
  } catch {
    return false;
  }
};

// The run the reset worker started is no child of this runner: its report and
// then the end of the process named in its start-up timings are waited for.
async function relaunchedRun(firstPid, limitMs) {
  const until = Date.now() + limitMs;
  let pid = 0;
  while (Date.now() < until) {
    const timings = readJson(join(root, "startup-timings.json"));
    if (typeof timings?.pid === "number" && timings.pid !== firstPid) pid = timings.pid;
    if (pid && existsSync(join(root, "native-smoke.json")) && !alive(pid)) return null;
    await sleep(500);
  }
  if (pid && alive(pid)) process.kill(pid, "SIGTERM");
  return pid
    ? `the relaunched program (${pid}) did not report and end within ${limitMs / 1000} s`
    : `no relaunched program started within ${limitMs / 1000} s`;
}

// Keeps the last picture of the screen while the program runs; a picture that
// fails leaves the previous one.
function keepScreenshots(target, running) {
  const loop = async () => {
    while (running()) {
      const partial = `${target}.part.png`;
      const shot = spawnSync(screenshotProgram, [partial], { env, timeout: 30000 });
      if (shot.status === 0 && existsSync(partial)) renameSync(partial, target);
      await sleep(2000);
    }
  };
  return loop();
}

async function launch(index, switches, upstreamUrl) {
  const args = ["--vorna-root", root, "--smoke", "--smoke-exit", ...switches, "--smoke-upstream", upstreamUrl];
  rmSync(join(root, "native-smoke.json"), { force: true });
  rmSync(join(root, "native-smoke-progress.json"), { force: true });
  console.log(`launch ${index + 1}: qel-vask ${args.join(" ")}`);
  const log = [];
  const child = spawn(program, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  child.stdout.on("data", (chunk) => log.push(chunk));
  child.stderr.on("data", (chunk) => log.push(chunk));
  let ended = false;
  const exit = new Promise((resolve) => child.once("exit", (code, signal) => {
    ended = true;
    resolve(signal ?? code);
  }));
  const suffix = suite.launches.length > 1 ? `-${index + 1}` : "";
  let relaunchOver = !suite.relaunched;
  const shots = keepScreenshots(join(shotDir, `check-${suiteName}${suffix}.png`), () => !ended || !relaunchOver);
  const staged = watchProgress(() => !ended);
  const started = Date.now();
  let limitTimer;
  const timer = new Promise((resolve) => (limitTimer = setTimeout(() => resolve("limit"), launchLimitMs)));
  const outcome = await Promise.race([exit, timer]);
  clearTimeout(limitTimer);
  const failures = [];
  if (outcome === "limit") {
    failures.push(`the program did not end by itself within ${launchLimitMs / 1000} s`);
    child.kill("SIGTERM");
    await Promise.race([exit, sleep(20000)]);
    if (!ended) child.kill("SIGKILL");
  } else if (outcome !== 0) {
    failures.push(`the program ended with ${outcome}`);
  } else if (suite.relaunched && !existsSync(join(root, "native-smoke.json"))) {
    const failure = await relaunchedRun(child.pid, Math.max(60000, launchLimitMs - (Date.now() - started)));
    if (failure) failures.push(failure);
  }
  relaunchOver = true;
  failures.unshift(...(await staged));
  await shots;
  const report = readJson(join(root, "native-smoke.json"));
  if (report?.passed !== true) failures.push(`native-smoke.json does not say "passed": true`);
  const timings = readJson(join(root, "startup-timings.json"));
  if (typeof timings?.openedAt !== "string" || !timings.openedAt.endsWith("+00:00")) {
    failures.push(`startup-timings.json has no openedAt ending "+00:00": ${show(join(root, "startup-timings.json"))}`);
  }
  if (failures.length > 0) {
    console.log(`native-smoke.json:\n${show(join(root, "native-smoke.json"))}`);
    console.log(`native-smoke-progress.json:\n${show(join(root, "native-smoke-progress.json"))}`);
    console.log(`program output (last 200 lines):\n${Buffer.concat(log).toString("utf8").split("\n").slice(-200).join("\n")}`);
  } else {
    console.log(`launch ${index + 1} passed: ${(report.checks ?? []).length} checks`);
  }
  return failures;
}

let upstream;
let failed = [];
try {
  upstream = await startUpstream(suite.answer);
  seed(upstream.url);
  suite.prepare?.();
  for (const [index, switches] of suite.launches.entries()) {
    const failures = await launch(index, switches, upstream.url);
    if (failures.length > 0) {
      failed = failures.map((failure) => `launch ${index + 1}: ${failure}`);
      break;
    }
  }
} catch (error) {
  failed.push(String(error?.stack ?? error));
} finally {
  upstream?.child.kill("SIGTERM");
}
if (failed.length > 0) {
  console.error(`${suiteName}: ${failed.join("\n")}`);
  console.error(`the data folder stays for a look: ${folder}`);
  process.exit(1);
}
rmSync(folder, { recursive: true, force: true });
console.log(`${suiteName}: passed`);
process.exit(0);
