// The check scripts reach the native side only through the host object the
// shell installs before any page script runs (window.__QEL_HOST__).

export interface CheckHost {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
}

export function host(): CheckHost {
  const found = (window as unknown as { __QEL_HOST__?: CheckHost }).__QEL_HOST__;
  if (!found || typeof found.invoke !== "function") throw new Error("the page has no native host");
  return found;
}

// One interface operation, answered as the bridge answers it; a refusal rejects
// with the native message text.
export function rpc<T = unknown>(method: string, args: unknown[] = []): Promise<T> {
  return host().invoke("vorna_rpc", { method, args }) as Promise<T>;
}

// Progress is sent without waiting for the previous call: the native side keeps
// the writes in the order they arrive.
export function progress(checks: readonly string[], pending?: string | null): Promise<unknown> {
  return host().invoke("vorna_smoke_progress", { checks: [...checks], pending: pending ?? null });
}

export function report(value: Record<string, unknown>): Promise<unknown> {
  return host().invoke("vorna_smoke_report", { report: value });
}

// The message text of anything a script may catch.
export function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}
