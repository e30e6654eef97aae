// Subscription account routing settings: the accounts view with its policies,
// a strategy saved and read back, the refusals of policies that cannot hold,
// the service-switching order of a client, and the accounts tab of the
// configuration dialog.
import { rpc, waitFor, waitForElement } from "./lib";
import { closeConfiguration, pageReady, skipOnboarding, runTimedSuite } from "./lib/page";

interface AccountsView {
  supported?: boolean;
  accounts?: unknown[];
  routing?: Record<string, { strategy?: string }>;
}

async function refusal(method: string, args: unknown[]): Promise<string> {
  try {
    await rpc(method, args);
  } catch (error) {
    return error instanceof Error ? error.message : String(error);
  }
  throw new Error(`${method} ${JSON.stringify(args)} was accepted`);
}

void runTimedSuite("routing", 240000, async (checks) => {
  await checks.check("main page ready", () => pageReady());
  await skipOnboarding();

  const view = await checks.check("accounts view answers", () => rpc<AccountsView>("getSubscriptionAccounts"));
  checks.expect("accounts view lists accounts and policies", Array.isArray(view.accounts) && typeof view.routing === "object");

  const policy = { strategy: "balanced", fixedAccountId: "", excludedAccountIds: [] };
  const saved = await checks.check("strategy saved", () =>
    rpc<AccountsView>("setSubscriptionRouting", [{ platform: "chatgpt", policy }]),
  );
  checks.expect("saved strategy answered", saved.routing?.chatgpt?.strategy === "balanced", JSON.stringify(saved.routing));
  const reread = await rpc<AccountsView>("getSubscriptionAccounts");
  checks.expect("strategy read back", reread.routing?.chatgpt?.strategy === "balanced", JSON.stringify(reread.routing));
  const other = await rpc<AccountsView>("setSubscriptionRouting", [{ platform: "grok", policy: { ...policy, strategy: "reset-soon" } }]);
  checks.expect(
    "platforms keep their own strategies",
    other.routing?.grok?.strategy === "reset-soon" && other.routing?.chatgpt?.strategy === "balanced",
    JSON.stringify(other.routing),
  );
  checks.progress("refusals");

  const cases: [string, unknown, string][] = [
    ["unknown strategy refused", { platform: "chatgpt", policy: { ...policy, strategy: "random" } }, "无效账号策略"],
    ["fixed without an account refused", { platform: "chatgpt", policy: { ...policy, strategy: "fixed" } }, "策略中的账号不属于此订阅"],
    [
      "account of another platform refused",
      { platform: "cursor", policy: { ...policy, accountOrder: ["claude-subscription-check"] } },
      "策略中的账号不属于此订阅",
    ],
  ];
  for (const [label, argument, message] of cases) {
    const text = await refusal("setSubscriptionRouting", [argument]);
    checks.expect(label, text === message, text);
  }
  const after = await rpc<AccountsView>("getSubscriptionAccounts");
  checks.expect("refusals change nothing", after.routing?.chatgpt?.strategy === "balanced", JSON.stringify(after.routing));
  checks.progress("service switching");

  const switching = await checks.check("service switching saved", () =>
    rpc<Record<string, unknown>>("setServiceSwitching", [{ client: "codex", policy: { enabled: true, providerIds: ["c1"] } }]),
  );
  checks.expect("service switching answered", typeof switching === "object" && switching !== null);
  const read = await rpc<Record<string, { enabled?: boolean; providerIds?: string[] }>>("getServiceSwitching");
  checks.expect("service order read back", read.codex?.enabled === true && read.codex?.providerIds?.[0] === "c1", JSON.stringify(read));
  const wrongClient = await refusal("setServiceSwitching", [{ client: "Codex", policy: { enabled: true, providerIds: ["c1"] } }]);
  checks.expect("client names are exact", wrongClient === "无效客户端", wrongClient);
  checks.progress("accounts tab");

  await checks.check("accounts tab opens", async () => {
    window.dispatchEvent(new CustomEvent("qelvask:open-configuration", { detail: { tab: "accounts" } }));
    const dialog = await waitForElement<HTMLElement>("#add-configuration-dialog", { tries: 400 });
    await waitFor(() => dialog.querySelector('[role="tabpanel"]'), { what: "the accounts tab" });
  });
  await checks.check("configuration dialog closes", () => closeConfiguration());

  await rpc("setSubscriptionRouting", [{ platform: "chatgpt", policy: { ...policy, strategy: "exhaust" } }]);
  checks.progress(null);
});
