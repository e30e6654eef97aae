// Switching Codex's model service between conversation turns: a turn through
// the seeded service answers; after the Models page switches Codex to a second
// service that nothing serves, the next turn fails at that service; switched
// back, the turn after answers again. Each turn is a request through the
// running gateway, so every switch reaches it between two turns.
import { rpc, waitFor, waitForElement } from "./lib";
import { addConnection, choose, chooseClient, pageReady, skipOnboarding, startTrace, runTimedSuite } from "./lib/page";

interface Answer {
  status: number;
  body: string;
}

const selectedCodex = async () =>
  ((await rpc<{ selected?: Record<string, unknown> }>("getProviders")).selected ?? {}).codex;

// The Codex panel's service menu set to `id`, then the choice saved.
async function switchCodex(id: string): Promise<void> {
  const panel = await chooseClient("codex");
  const select = await waitForElement<HTMLSelectElement>('select[name="service"]', {
    tries: 600,
    test: (field) => panel.contains(field) && !field.disabled && [...field.options].some((option) => option.value === id),
  });
  choose(select, id);
  await waitFor(
    async () => {
      // A takeover question, when one comes, is answered with its confirming button.
      const question = document.querySelector<HTMLElement>('[role="alertdialog"]');
      question?.querySelector<HTMLElement>("button.qv-primary, button.qv-danger")?.click();
      return (await selectedCodex()) === id;
    },
    { tries: 1200, what: `Codex on ${id}` },
  );
}

const turn = () => rpc<Answer>("smokeRequest", [{}]);

void runTimedSuite("provider-switch", 300000, async (checks) => {
  await checks.check("main page ready", () => pageReady());
  await skipOnboarding();
  const context = await rpc<{ upstream: string | null }>("smokeContext");
  // A loopback port where nothing listens: a turn sent there cannot be answered.
  const silent = await checks.check("second service added", () =>
    addConnection("Silent service", "http://127.0.0.1:9/v1", "sk-check-silent-0123456789"),
  );
  checks.expect("seeded service chosen for Codex", (await selectedCodex()) === "c1");
  await checks.check("Trace starts", () => startTrace());
  checks.progress("turns");

  const turns: { service: string; status: number }[] = [];
  const first = await checks.check("turn 1 on the seeded service", () => turn());
  turns.push({ service: "c1", status: first.status });
  checks.expect("turn 1 answered by the upstream", first.status === 200 && first.body.includes("checked"), `${first.status}`);

  await checks.check("switched to the second service between turns", () => switchCodex(String(silent.id)));
  const second = await checks.check("turn 2 on the second service", () => turn());
  turns.push({ service: String(silent.id), status: second.status });
  checks.expect("turn 2 went to the second service", !second.body.includes("checked"), `${second.status} ${second.body.slice(0, 200)}`);

  await checks.check("switched back between turns", () => switchCodex("c1"));
  const third = await checks.check("turn 3 on the seeded service", () => turn());
  turns.push({ service: "c1", status: third.status });
  checks.expect("turn 3 answered again", third.status === 200 && third.body.includes("checked"), `${third.status}`);

  // The local test service's client exchanges, one per service variant.
  for (const [client, variant] of [["codex", "a"], ["codex", "b"], ["claude", "a"]]) {
    const ran = await checks.check(`client exchange ${client} ${variant}`, () =>
      rpc<{ client?: string; variant?: string; ran?: boolean }>("smokeClientRequest", [client, variant]),
    );
    checks.expect(`client exchange ${client} ${variant} ran`, ran.ran === true && ran.client === client && ran.variant === variant, JSON.stringify(ran));
  }
  checks.evidence.turns = turns;
  checks.evidence.upstream = context.upstream;
  checks.progress(null);
});
