// General acceptance on a first start with one API connection: the onboarding
// from welcome to the end of the tour, client detection, the import view,
// connections added through the configuration dialog, the Settings page and
// Trace's defaults, notices, the exit question while Trace runs, the language
// menu, and the clients' official routes beside the chosen service.
import { rpc, waitFor, waitForElement } from "./lib";
import {
  buttonNamed,
  chooseClient,
  chooseLanguage,
  click,
  confirmation,
  currentPage,
  fillForm,
  isShown,
  navigate,
  noticeLog,
  openSettingsSection,
  pageReady,
  snapshot,
  type Snapshot,
  runTimedSuite,
} from "./lib/page";

const connectionsOf = async () =>
  ((await rpc<{ connections?: Record<string, unknown>[] }>("getProviders")).connections ?? []) as Record<string, unknown>[];

void runTimedSuite("general", 300000, async (checks) => {
  // Start-up: the bridge, the core's answer and the verification context.
  await checks.check("bridge installed", () =>
    waitFor(() => (window as unknown as { qelVask?: unknown }).qelVask, { what: "the interface bridge" }),
  );
  const first = await checks.check("state answered", () => snapshot());
  checks.expect("state has readiness", typeof first === "object" && first !== null && "readiness" in first);
  const context = await checks.check("verification context", () =>
    rpc<{ upstream: string | null; physical: boolean }>("smokeContext"),
  );
  checks.expect("upstream is a loopback test service", /^http:\/\/127\.0\.0\.1:\d+/.test(context.upstream ?? ""), String(context.upstream));
  await checks.check("main page ready", () => pageReady());
  checks.progress("onboarding");

  // Onboarding: a first start opens it at the welcome.
  const setup = await checks.check("onboarding opens on first start", () =>
    waitForElement<HTMLElement>('#onboarding-setup[role="dialog"][aria-modal="true"]', { tries: 600 }),
  );
  checks.expect("onboarding starts at the welcome", setup.dataset.step === "0", `step ${setup.dataset.step}`);
  await checks.check("welcome leads on", async () => {
    await click(".qv-onboarding-start", setup);
    await waitFor(() => !document.querySelector('#onboarding-setup[data-step="0"]'), { tries: 400, what: "the next step" });
  });

  // Client detection: the core's answer, and the clients step when nothing was found.
  const detection = await checks.check("client detection answers", () =>
    rpc<{ available?: unknown; clients?: { id?: unknown; installed?: unknown }[] }>("detectClientInstallations"),
  );
  checks.expect("detection lists clients", typeof detection.available === "boolean" && Array.isArray(detection.clients));
  const installed = (detection.clients ?? []).filter((row) => row.installed === true);
  if (document.querySelector('#onboarding-setup[data-step="1"]')) {
    const rows = [...document.querySelectorAll<HTMLElement>("#onboarding-setup .qv-onboarding-client")].map((row) => row.dataset.client);
    checks.expect("clients step offers both clients", rows.includes("codex") && rows.includes("claude"), rows.join(","));
    checks.expect("clients step only when none installed", installed.length === 0 || detection.available !== true);
    await click("#onboarding-setup footer .qv-primary");
  }
  if (document.querySelector('#onboarding-setup[data-step="2"]')) {
    await waitForElement('#onboarding-setup section[class*="qv-import-section"]', { tries: 400 });
    checks.expect("import step shown in the onboarding", true);
    await click("#onboarding-setup .qv-actions .qv-primary, #onboarding-setup footer .qv-primary");
  }

  // The tour: three spotlights, each with its bubble, finished with its last button.
  await checks.check("setup hands over to the tour", () =>
    waitFor(() => !document.querySelector("#onboarding-setup") && document.querySelector(".qv-tour"), {
      tries: 400,
      what: "the tour",
    }),
  );
  for (const step of ["0", "1", "2"]) {
    await checks.check(`tour step ${step}`, async () => {
      await waitForElement(`.qv-tour[data-step="${step}"] .qv-tour-bubble[role="dialog"]`, { tries: 600 });
      await click(".qv-tour-bubble .qv-primary");
    });
  }
  await checks.check("onboarding finished and remembered", async () => {
    await waitFor(() => !document.querySelector(".qv-tour, #onboarding-setup"), { what: "the tour to close" });
    await waitFor(() => localStorage.getItem("mje-wnnz.onboardingSeen") === "true", { what: "the seen mark" });
  });
  await checks.check("onboarding ends on the Models page", () => waitFor(() => currentPage() === "models", { what: "the Models page" }));
  checks.progress("language");

  // Language menu: English changes the frame's texts and the stored setting, Chinese brings them back.
  await checks.check("language menu: English", async () => {
    await chooseLanguage("en");
    await waitFor(() => document.querySelector('.qv-rail button[data-page="settings"]')?.getAttribute("aria-label") === "Settings", {
      what: "the rail in English",
    });
    await waitFor(async () => (await snapshot()).language === "en", { what: "the stored language" });
  });
  await checks.check("language menu: Chinese", async () => {
    await chooseLanguage("zh-CN");
    await waitFor(() => document.querySelector('.qv-rail button[data-page="settings"]')?.getAttribute("aria-label") === "设置", {
      what: "the rail in Chinese",
    });
  });
  checks.progress("settings");

  // Settings: Trace's defaults on a fresh data folder.
  const state = await snapshot();
  checks.expect("Trace is off at start", state.tracingEnabled !== true && !state.localBaseUrl);
  checks.expect("Trace page idle at start", document.querySelector('.qv-trace[data-trace-state="idle"]') !== null);
  const traceSection = await checks.check("Trace settings open", () => openSettingsSection("trace"));
  const switchOf = (label: string) =>
    [...traceSection.querySelectorAll<HTMLElement>('[role="switch"]')].find((element) => element.getAttribute("aria-label") === label);
  checks.expect("usage-only off by default", switchOf("仅记录用量")?.getAttribute("aria-checked") === "false");
  checks.expect("automatic clean-up on by default", switchOf("超出上限时自动清理旧 Trace 记录")?.getAttribute("aria-checked") === "true");
  const limit = traceSection.querySelector<HTMLElement>('[data-field="trace-limit"]');
  checks.expect("storage limit shown in GB", /^\d+ GB$/.test((limit?.textContent ?? "").trim()), limit?.textContent ?? "none");
  const application = await checks.check("application settings open", () => openSettingsSection("application"));
  checks.expect("version shown", (application.querySelector("[data-version-check]")?.textContent ?? "").trim() === "1.0.0");
  checks.progress("connections");

  // Connections: the seeded one listed, a second added through the dialog.
  const models = await checks.check("connection settings open", () => openSettingsSection("models"));
  await checks.check("seeded connection listed", () =>
    waitFor(() => [...models.querySelectorAll("button")].find((button) => button.textContent?.includes("Fake")), {
      what: "the connection Fake",
    }),
  );
  await click("#provider-add", models);
  const dialog = await checks.check("configuration dialog opens", () => waitForElement<HTMLElement>("#add-configuration-dialog"));
  await click('[data-preset="custom"]', dialog);
  const form = await checks.check("custom service form", () => waitForElement<HTMLFormElement>('form[name="provider-editor"]'));
  await checks.check("service form filled", () =>
    fillForm(form, { displayName: "Check service", baseUrl: `${context.upstream}/v1`, bearerToken: "sk-check-second-0123456789" }),
  );
  await click('button[type="submit"]', form);
  await checks.check("connection saved through the dialog", () =>
    waitFor(async () => (await connectionsOf()).some((row) => row.displayName === "Check service"), {
      tries: 600,
      what: "the saved connection",
    }),
  );
  const saved = (await connectionsOf()).find((row) => row.displayName === "Check service");
  checks.expect("saved address kept", saved?.baseUrl === `${context.upstream}/v1`, String(saved?.baseUrl));
  checks.progress("import");

  await checks.check("configuration dialog closes", async () => {
    await click("#add-configuration-dialog .qv-config-close");
    await waitFor(() => !document.querySelector("#add-configuration-dialog"), { what: "the dialog to close" });
  });
  checks.progress("import");

  // Import: the dialog's import entry shows the scan of this machine.
  await checks.check("import view opens", async () => {
    await click("#provider-add", models);
    await click('#add-configuration-dialog [data-preset="import"]');
    await waitForElement("#add-configuration-dialog .qv-import-section", { tries: 400 });
  });
  await checks.check("import scan finishes", () =>
    waitFor(() => {
      const statuses = [...document.querySelectorAll("#add-configuration-dialog .qv-import-section [role=status]")];
      return !statuses.some((status) => /正在读取本地配置|正在检测客户端/.test(status.textContent ?? ""));
    }, { tries: 600, what: "the import scan" }),
  );
  const preview = await checks.check("import preview answers", () => rpc<Record<string, unknown>>("previewConfigurationImport"));
  checks.expect("import preview is an object", typeof preview === "object" && preview !== null);
  await checks.check("import view closes", async () => {
    await click("#add-configuration-dialog .qv-config-close");
    await waitFor(() => !document.querySelector("#add-configuration-dialog"), { what: "the dialog to close" });
  });
  checks.progress("official routes");

  // Official routes: Codex uses the chosen service, Claude keeps its own sign-in.
  const codexPanel = await checks.check("Codex panel shown", () => chooseClient("codex"));
  await checks.check("Codex uses the chosen service", () =>
    waitFor(() => codexPanel.querySelector<HTMLSelectElement>('select[name="service"]')?.value === "c1", { what: "the service c1" }),
  );
  const route = await snapshot();
  const selected = (await rpc<Record<string, unknown>>("getProviders")).selected as Record<string, unknown> | undefined;
  checks.expect("Claude has no service: its official route stays", !selected?.claude, JSON.stringify(selected));
  checks.expect("no gateway while Trace is off", !route.localBaseUrl);
  checks.progress("trace");

  // Trace: the dial starts it, a request goes through, a notice tells it.
  await navigate("signal");
  const shown = noticeLog();
  await click("#captureBtn");
  const live = await checks.check("Trace starts from the dial", () =>
    waitFor(async () => {
      const now = await snapshot();
      return now.tracingEnabled === true && typeof now.localBaseUrl === "string" ? now : null;
    }, { tries: 1200, what: "Trace running" }),
  );
  checks.expect("gateway on the loopback address", /^http:\/\/127\.0\.0\.1:\d+$/.test(String(live.localBaseUrl)));
  await checks.check("Trace page live", () => waitForElement('.qv-trace[data-trace-state="live"]', { tries: 600 }));
  // The start is told by a notice, unless a client had to be skipped, which its own notice tells.
  await checks.check("notice tells Trace started", () =>
    waitFor(() => shown.texts.some((text) => text.includes("Trace 已开启") || text.includes("未接入 Trace")), {
      tries: 600,
      what: `the notice (seen: ${shown.texts.join(" | ")})`,
    }),
  );
  await checks.check("notices close", async () => {
    for (const notice of document.querySelectorAll<HTMLElement>(".qv-notice")) notice.querySelector<HTMLElement>(".qv-notice-close")?.click();
    await waitFor(() => ![...document.querySelectorAll<HTMLElement>(".qv-notice")].some((element) => isShown(element) && element.dataset.closing !== "true"), {
      tries: 400,
      what: "the notices to close",
    });
  });
  const answer = await checks.check("request through the gateway", () =>
    rpc<{ status: number; body: string; visibleDuringRequest: boolean }>("smokeRequest", [{}]),
  );
  checks.expect("gateway answered 200", answer.status === 200, `${answer.status} ${answer.body.slice(0, 200)}`);
  checks.expect("answer carries the upstream's text", answer.body.includes("checked"), answer.body.slice(0, 200));
  checks.progress("exit");

  // Exit while Trace runs: the page asks, and "keep running" keeps it.
  await rpc("smokeRequestExit");
  const question = await checks.check("exit asks while Trace runs", () => confirmation());
  checks.expect("exit question offers both choices", !!buttonNamed(question, "继续运行") && !!buttonNamed(question, "恢复直连并退出"));
  await checks.check("keep running closes the question", async () => {
    buttonNamed(question, "继续运行")!.click();
    await waitFor(() => !document.querySelector('[role="alertdialog"]'), { what: "the question to close" });
  });
  const after: Snapshot = await snapshot();
  checks.expect("Trace still runs after keep running", after.tracingEnabled === true);

  await checks.check("Trace stops from the dial", async () => {
    await click("#stopCaptureBtn");
    await waitFor(async () => (await snapshot()).tracingEnabled !== true, { tries: 1200, what: "Trace stopped" });
    await waitForElement('.qv-trace[data-trace-state="idle"]', { tries: 600 });
  });
  await checks.check("notice tells Trace stopped", () =>
    waitFor(() => shown.texts.some((text) => text.includes("Trace 已关闭")), { tries: 600, what: "the notice" }),
  );
  shown.stop();
  checks.progress(null);
});
