// Detection of installed clients, shared by the views that show it: one call in
// flight at most (a second request joins it), marked slow when no answer came
// within 8 s (the answer is still used when it comes).
import { useEffect, useState } from "preact/hooks";
import { qelVask } from "../native";
import { failureText } from "../notices/notices";

export interface DetectedClient {
  id: string;
  installed: boolean;
  installationLocation: string | null;
  modelManagement: boolean;
}

export interface DetectionSnapshot {
  available: boolean;
  clients: DetectedClient[];
}

export interface DetectionState {
  snapshot: DetectionSnapshot | null;
  checking: boolean;
  slow: boolean;
  error: string;
}

export const slowDetectionMs = 8000;

let state: DetectionState = { snapshot: null, checking: false, slow: false, error: "" };
let running: Promise<DetectionSnapshot | null> | null = null;
const listeners = new Set<(state: DetectionState) => void>();

function set(partial: Partial<DetectionState>): void {
  state = { ...state, ...partial };
  for (const listener of [...listeners]) listener(state);
}

function snapshotOf(answer: unknown): DetectionSnapshot {
  const value = (answer ?? {}) as { available?: unknown; clients?: unknown };
  const clients = Array.isArray(value.clients) ? value.clients : [];
  return {
    available: value.available === true,
    clients: clients
      .filter((row): row is Record<string, unknown> => Boolean(row) && typeof row === "object" && typeof row.id === "string")
      .map((row) => ({
        id: row.id as string,
        installed: row.installed === true,
        installationLocation: typeof row.installationLocation === "string" ? row.installationLocation : null,
        modelManagement: row.modelManagement !== false,
      })),
  };
}

export function detectionState(): DetectionState {
  return state;
}

// Runs the detection, or joins the one running. Answers the snapshot, or null on failure.
export function detectClients(): Promise<DetectionSnapshot | null> {
  if (running) return running;
  set({ checking: true, slow: false });
  const timer = setTimeout(() => set({ slow: true }), slowDetectionMs);
  running = qelVask()
    .detectClientInstallations()
    .then(
      (answer) => {
        const snapshot = snapshotOf(answer);
        set({ snapshot, error: "" });
        return snapshot;
      },
      (failure) => {
        set({ error: failureText(failure) || String(failure) });
        return null;
      },
    )
    .finally(() => {
      clearTimeout(timer);
      running = null;
      set({ checking: false, slow: false });
    });
  return running;
}

export function installedRow(snapshot: DetectionSnapshot | null, id: string): DetectedClient | undefined {
  return snapshot?.clients.find((row) => row.id === id);
}

// Detection runs when the view becomes visible and on every window focus while it is.
export function useDetection(visible: boolean): DetectionState {
  const [shown, setShown] = useState(state);
  useEffect(() => {
    listeners.add(setShown);
    setShown(state);
    return () => void listeners.delete(setShown);
  }, []);
  useEffect(() => {
    if (!visible) return;
    void detectClients();
    const onFocus = () => void detectClients();
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [visible]);
  return shown;
}
