// Client detection shared by the views: one call in flight, slow after 8 s, failures reduced.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

let calls = 0;
let answer: { resolve(value: unknown): void; reject(reason: unknown): void } | null = null;
(globalThis as unknown as { window: unknown }).window = {
  qelVask: {
    detectClientInstallations: () => {
      calls += 1;
      return new Promise((resolve, reject) => (answer = { resolve, reject }));
    },
  },
};
const { detectClients, detectionState } = await import("../src/clients/detection");

describe("client detection", () => {
  beforeEach(() => {
    calls = 0;
    vi.useFakeTimers();
  });
  afterEach(() => vi.useRealTimers());

  it("joins a second request to the running one and marks it slow after 8 s until it answers", async () => {
    const first = detectClients();
    const second = detectClients();
    expect(calls).toBe(1);
    expect(detectionState()).toMatchObject({ checking: true, slow: false });
    vi.advanceTimersByTime(7999);
    expect(detectionState().slow).toBe(false);
    vi.advanceTimersByTime(1);
    expect(detectionState().slow).toBe(true);
    answer!.resolve({ available: true, clients: [{ id: "cline", installed: true, modelManagement: false }, { installed: true }] });
    const [a, b] = await Promise.all([first, second]);
    expect(a).toBe(b);
    expect(a?.clients).toEqual([{ id: "cline", installed: true, installationLocation: null, modelManagement: false }]);
    expect(detectionState()).toMatchObject({ checking: false, slow: false, error: "" });
  });

  it("keeps the last snapshot and the reduced failure text when a detection fails", async () => {
    const running = detectClients();
    answer!.reject("Error invoking remote method 'detectClientInstallations': Error: 无法读取安装目录\nat somewhere");
    expect(await running).toBeNull();
    expect(detectionState().error).toBe("无法读取安装目录");
    expect(detectionState().snapshot?.clients.map((c) => c.id)).toEqual(["cline"]);
    const again = detectClients();
    expect(calls).toBe(2);
    answer!.resolve({ available: false, clients: [] });
    await again;
    expect(detectionState()).toMatchObject({ error: "", snapshot: { available: false, clients: [] } });
  });
});
