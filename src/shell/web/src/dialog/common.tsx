// Pieces the configuration dialog's views share: the operations they call, the
// page-lifetime caches of service-switching policies and the questions asked
// through the frame's confirmation dialog.
import { useEffect, useState } from "preact/hooks";
import { confirm } from "../frame/confirm";
import { qelVask } from "../native";
import { loadSteps, type AppState, type AppStore } from "../state/store";
import { defaultSwitching, LatestQueue, withoutProviders, type Connection, type SwitchingPolicy } from "./rules";

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type Operation = (...args: unknown[]) => Promise<any>;
export const ops = () => qelVask() as unknown as Record<string, Operation>;

export interface Question {
  title: string;
  description: string;
  confirm: string;
  danger?: boolean;
}

// Questions go through the frame's one confirmation dialog; texts arrive translated.
export function confirmWith(question: Question): Promise<boolean> {
  return confirm({
    title: question.title,
    body: question.description,
    confirmText: question.confirm,
    tone: question.danger ? "danger" : "default",
  });
}

// Service-switching policies: one cache for the page, one save queue per client.
type PolicyListener = (policies: Record<string, SwitchingPolicy>) => void;
const policyState: {
  policies: Record<string, SwitchingPolicy> | null;
  failed: unknown;
  failedSave: Record<string, { policy: SwitchingPolicy; failure: unknown }>;
} = { policies: null, failed: null, failedSave: {} };
const policyListeners = new Set<PolicyListener>();
const publishPolicies = () => {
  for (const listener of [...policyListeners]) listener({ ...(policyState.policies ?? {}) });
};

export const switchingQueue = new LatestQueue<SwitchingPolicy>(
  async (client, policy) => {
    await ops().setServiceSwitching({ client, policy });
    delete policyState.failedSave[client];
    publishPolicies();
  },
  (client, policy, failure) => {
    policyState.failedSave[client] = { policy, failure };
    publishPolicies();
  },
);

export function switchingSaveFailed(client: string): { policy: SwitchingPolicy; failure: unknown } | undefined {
  return policyState.failedSave[client];
}

export async function loadPolicies(): Promise<void> {
  try {
    const answer = (await ops().getServiceSwitching()) as Record<string, Partial<SwitchingPolicy>> | null;
    const next: Record<string, SwitchingPolicy> = {};
    for (const [client, policy] of Object.entries(answer ?? {})) {
      next[client] = { enabled: Boolean(policy?.enabled), providerIds: [...(policy?.providerIds ?? [])] };
    }
    policyState.policies = next;
    policyState.failed = null;
  } catch (failure) {
    policyState.failed = failure;
  }
  publishPolicies();
}

export function policyLoadFailure(): unknown {
  return policyState.failed;
}

export function wantPolicy(client: string, policy: SwitchingPolicy): void {
  policyState.policies = { ...(policyState.policies ?? {}), [client]: policy };
  publishPolicies();
  switchingQueue.want(client, policy);
}

// Removed connections leave every cached policy; the stored ones are read again.
export function dropFromPolicies(providerIds: readonly string[]): void {
  if (policyState.policies) {
    for (const client of Object.keys(policyState.policies)) {
      policyState.policies[client] = withoutProviders(policyState.policies[client], providerIds);
    }
    publishPolicies();
  }
  void loadPolicies();
}

export function usePolicies(): Record<string, SwitchingPolicy> | null {
  const [policies, setPolicies] = useState(policyState.policies);
  useEffect(() => {
    policyListeners.add(setPolicies);
    if (!policyState.policies) void loadPolicies();
    return () => void policyListeners.delete(setPolicies);
  }, []);
  return policies;
}

export const policyOf = (policies: Record<string, SwitchingPolicy> | null, client: string) =>
  policies?.[client] ?? defaultSwitching;

export interface ProvidersRecord {
  connections?: Connection[];
  active?: Record<string, string | null>;
  selected?: string | null;
}

export function connectionsOf(state: AppState): Connection[] {
  return ((state.providers as ProvidersRecord | undefined)?.connections ?? []).filter((c) => c && typeof c.id === "string");
}

// Reloads what a saved or removed connection changes; the model catalogue is read again when next needed.
export function reloadAfterConnectionChange(store: AppStore): void {
  store.patch({ modelCatalog: undefined });
  const reloaded = ["getProviders", "getCompatibleServiceConfig", "getModelServices", "getCodexConfig", "getClaudeModels"];
  for (const step of loadSteps) if (reloaded.includes(step.operation)) void store.runStep(step);
}

export const platformLabels: Record<string, string> = {
  chatgpt: "ChatGPT 订阅", claude: "Claude 订阅", copilot: "GitHub Copilot 订阅", grok: "Grok 订阅", cursor: "Cursor 订阅",
};
