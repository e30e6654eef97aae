// General acceptance: the main page, its bridge and the core answer.
import { rpc, runSuite, waitFor } from "./lib";

void runSuite("general", async (checks) => {
  await checks.check("bridge ready", () =>
    waitFor(() => (window as unknown as { qelVask?: unknown }).qelVask, { what: "the interface bridge" }),
  );
  const state = await checks.check("state answered", () => rpc<Record<string, unknown>>("getState"));
  checks.expect("state has readiness", state && typeof state === "object" && "readiness" in state);
  await checks.check("page rendered", () =>
    waitFor(() => document.querySelector("#root")?.childElementCount, { what: "the page content" }),
  );
  checks.progress(null);
});
