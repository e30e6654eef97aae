// A soak: request, dashboard and navigation cycles for the run's duration
// (--smoke-duration-ms, a minute when not given), each phase timed and
// followed by a resource sample and a progress report. The dashboard's live
// streams must be gone once its window is closed.
import { rpc, waitFor } from "./lib";
import { navigate, pageReady, skipOnboarding, startTrace, runTimedSuite, type PageId } from "./lib/page";

interface Resources {
  eventReceivers: number;
  pageCacheFiles: number;
  pageCacheBytes: number;
  recordingSessions: number;
  historyRunning: boolean;
  windows: string[];
}

const now = () => performance.now();

void runTimedSuite("performance-soak", 360000, async (checks) => {
  await checks.check("main page ready", () => pageReady());
  await skipOnboarding();
  const context = await rpc<{ performanceDurationMs: number | null }>("smokeContext");
  const duration = context.performanceDurationMs ?? 60000;
  const phase = duration / 3;
  const timings: Record<string, number[]> = { requests: [], dashboard: [], navigation: [] };
  const resources: (Resources & { phase: string })[] = [];
  checks.evidence.timings = timings;
  checks.evidence.resources = resources;
  const sample = async (name: string) => {
    const taken = await rpc<Resources>("smokeResources");
    resources.push({ ...taken, phase: name });
    return taken;
  };
  await checks.check("Trace starts", () => startTrace());
  const start = await sample("start");
  checks.expect("main window listed", start.windows.includes("main"), start.windows.join(","));
  checks.progress("requests");

  // Requests, one after another, as one conversation.
  await checks.check("request cycles", async () => {
    const end = now() + phase;
    do {
      const began = now();
      const answer = await rpc<{ status: number; body: string }>("smokeRequest", [{}]);
      if (answer.status !== 200 || !answer.body.includes("checked")) throw new Error(`request ${timings.requests.length + 1}: ${answer.status}`);
      timings.requests.push(Math.round(now() - began));
    } while (now() < end);
  });
  const afterRequests = await sample("requests");
  checks.expect("requests recorded as one session at most", afterRequests.recordingSessions <= 1, String(afterRequests.recordingSessions));
  checks.progress("dashboard");

  // The dashboard opened and closed; its window and live streams go with it.
  await checks.check("dashboard cycles", async () => {
    const end = now() + phase;
    let cycles = 0;
    do {
      const began = now();
      await rpc("openDashboard");
      await waitFor(() => rpc("smokeDashboardWindow", ["status"]), { tries: 1200, what: "the dashboard window" });
      timings.dashboard.push(Math.round(now() - began));
      await rpc("smokeCloseViewer");
      await waitFor(async () => (await rpc("smokeDashboardWindow", ["status"])) === null, { tries: 600, what: "the dashboard closed" });
      cycles += 1;
    } while (now() < end || cycles < 2);
  });
  // The program's own subscribers before any dashboard opened are the floor.
  await checks.check("dashboard streams end with its window", () =>
    waitFor(async () => {
      const taken = await rpc<Resources>("smokeResources");
      return taken.eventReceivers <= start.eventReceivers && !taken.windows.includes("dashboard");
    }, { tries: 600, what: `no more live streams than the ${start.eventReceivers} before the dashboard` }),
  );
  await sample("dashboard");
  checks.progress("navigation");

  // Page navigation cycles over the three pages.
  await checks.check("navigation cycles", async () => {
    const pages: PageId[] = ["models", "settings", "signal"];
    const end = now() + phase;
    let round = 0;
    do {
      const began = now();
      await navigate(pages[round % pages.length]);
      timings.navigation.push(Math.round(now() - began));
      round += 1;
    } while (now() < end || round < pages.length);
  });
  const last = await sample("navigation");
  checks.expect("only the main window stays", !last.windows.includes("dashboard"), last.windows.join(","));
  checks.progress(null);
});
