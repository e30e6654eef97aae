// Universal clients: the Models page's client panel and its service menus, a
// chat client's request converted by the gateway to the service's protocol with
// its usage counted unchanged, and Trace's capture sources.
import { rpc, waitFor, waitForElement } from "./lib";
import { chooseClient, navigate, pageReady, skipOnboarding, startTrace, runTimedSuite } from "./lib/page";

interface Bucket {
  tokens?: number;
  costUsd?: number;
}
interface Stats {
  total?: Bucket;
}
interface Answer {
  status: number;
  body: string;
}

const totals = async () => (await rpc<Stats>("getTraceStats")).total ?? {};

void runTimedSuite("universal", 300000, async (checks) => {
  await checks.check("main page ready", () => pageReady());
  await skipOnboarding();
  checks.progress("client panel");

  // The client panel and its service menu, holding the seeded service.
  await navigate("models");
  await checks.check("client switcher shown", () => waitForElement('[data-tour="model-clients"]', { tries: 600 }));
  const panel = await checks.check("Codex client panel", () => chooseClient("codex"));
  const menu = await checks.check("service menu lists the seeded service", () =>
    waitForElement<HTMLSelectElement>('select[name="service"]', {
      tries: 600,
      test: (field) => panel.contains(field) && [...field.options].some((option) => option.value === "c1"),
    }),
  );
  checks.expect("service menu shows the chosen service", menu.value === "c1", menu.value);
  checks.expect(
    "service menu names it",
    [...menu.options].find((option) => option.value === "c1")?.textContent?.trim() === "Fake",
  );
  checks.progress("route");

  // A chat client routed to the seeded service.
  const wiring = await checks.check("chat client route read", () => rpc<Record<string, unknown>>("getClientRoute", ["opencode"]));
  await checks.check("chat client routed", () =>
    rpc("setClientRoute", [
      { client: "opencode", providerId: "c1", model: "gpt-4.1", configDigest: wiring.configDigest ?? null, takeoverConfirmed: true },
    ]),
  );
  await checks.check("Trace starts", () => startTrace());
  checks.progress("converted request");

  const before = await totals();
  const answer = await checks.check("chat request through the gateway", () => rpc<Answer>("smokeRequest", [{ client: "opencode" }]));
  checks.expect("converted answer 200", answer.status === 200, `${answer.status} ${answer.body.slice(0, 200)}`);
  checks.expect("answer in the chat form", answer.body.includes("chat.completion.chunk") || answer.body.includes('"choices"'), answer.body.slice(0, 200));
  checks.expect("answer carries the service's text", answer.body.includes("checked"), answer.body.slice(0, 200));
  const after = await checks.check("usage counted unchanged", () =>
    waitFor(
      async () => {
        const now = await totals();
        return (now.tokens ?? 0) - (before.tokens ?? 0) === 15 ? now : null;
      },
      { tries: 600, what: "the request's 15 tokens in the totals" },
    ),
  );
  checks.expect("cost never goes down", (after.costUsd ?? 0) >= (before.costUsd ?? 0));
  checks.evidence.usage = { before, after };
  checks.progress("capture sources");

  // Capture sources on the Trace page: the own clients as switches.
  await navigate("signal");
  const sources = await checks.check("capture sources shown", () =>
    waitFor(() => {
      const found = [...document.querySelectorAll<HTMLElement>(".qv-trace-live .qv-trace-sources .qv-trace-source")];
      return found.length > 0 ? found : null;
    }, { tries: 600, what: "the capture sources" }),
  );
  checks.expect(
    "capture sources tell their state",
    sources.every((source) => ["true", "false"].includes(source.getAttribute("aria-pressed") ?? "")),
  );
  checks.evidence.sources = sources.map((source) => source.dataset.client);
  checks.progress(null);
});
