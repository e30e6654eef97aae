// Rules of the onboarding: when it opens, the stored progress and its check,
// the setup's step sequence, and where the tour puts its spotlight and bubble.
import { phrase } from "../i18n";

export interface Progress {
  preparing: boolean;
  setupStep: 0 | 1 | 2;
  index: 0 | 1 | 2;
}

export const startProgress: Progress = { preparing: true, setupStep: 0, index: 0 };

// A stored progress counts only when every member has its type and range; an index of 3 reads as 2.
export function readProgress(raw: string | null): Progress {
  if (!raw) return startProgress;
  let value: unknown;
  try {
    value = JSON.parse(raw);
  } catch {
    return startProgress;
  }
  if (!value || typeof value !== "object") return startProgress;
  const { preparing, setupStep, index } = value as Record<string, unknown>;
  const integerIn = (n: unknown, top: number): n is number => Number.isInteger(n) && (n as number) >= 0 && (n as number) <= top;
  if (typeof preparing !== "boolean" || !integerIn(setupStep, 2) || !integerIn(index, 3)) return startProgress;
  return { preparing, setupStep: setupStep as Progress["setupStep"], index: Math.min(index, 2) as Progress["index"] };
}

// `seen`: the stored seen value, or undefined when local storage failed.
export function openingRule(search: URLSearchParams, seen: string | null | undefined): { open: boolean; fresh: boolean } {
  if (search.get("tour") === "1") return { open: true, fresh: true };
  if (search.has("scenario") || search.get("appearance") === "1") return { open: false, fresh: false };
  return { open: seen !== "true", fresh: false };
}

export interface SetupFacts {
  // null while the detection has not answered.
  detection: { failed: boolean; anyInstalled: boolean; manageableMissing: boolean } | null;
  // null while the quick count is pending; -1 when it failed.
  count: number | null;
}

// The setup's steps: the welcome always, the clients step when detection cannot
// help or found nothing, the import step when there may be something to import
// or a detected client still waits for the Models page.
export function setupSequence(facts: SetupFacts): (0 | 1 | 2)[] {
  const steps: (0 | 1 | 2)[] = [0];
  const d = facts.detection;
  if (!d || d.failed || !d.anyInstalled) steps.push(1);
  if (facts.count !== 0 || !d || d.failed || d.manageableMissing) steps.push(2);
  return steps;
}

export function setupFactsKnown(facts: SetupFacts): boolean {
  return facts.detection !== null && facts.count !== null;
}

export interface TourStep {
  page: "settings" | "models" | "signal";
  targets: string[];
  title: string;
  text: string;
  points: string[];
}

export const tourSteps: TourStep[] = [
  {
    page: "settings",
    targets: ["#provider-add"],
    title: phrase("接入自己的 AI"),
    text: phrase("集中管理已有的 API、公司接口和受支持的订阅"),
    points: [],
  },
  {
    page: "models",
    targets: ['section[data-page="models"] [data-tour="model-clients"]', 'section[data-page="models"] [role="tablist"]'],
    title: phrase("给客户端选模型"),
    text: phrase("为不同客户端选择服务和模型，Vask 会写好对应配置"),
    points: [],
  },
  {
    page: "signal",
    targets: ["#dashBtn", '.qv-rail [data-page="dashboard"]'],
    title: phrase("需要时查看请求"),
    text: phrase("开启 Trace 后，在仪表盘查看请求、响应和用量"),
    points: [phrase("标为“需 Trace”的模型需要开启 Trace 才能使用")],
  },
];

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export const spotlightMargin = 8;
const edge = 16;
const gap = 20;
const bubbleWidth = 400;
const smallestRoom = 180;

export function spotlightOf(target: Box, round: boolean): Box & { radius: number } {
  const box = {
    left: target.left - spotlightMargin,
    top: target.top - spotlightMargin,
    width: target.width + 2 * spotlightMargin,
    height: target.height + 2 * spotlightMargin,
  };
  return { ...box, radius: round ? Math.max(box.width, box.height) / 2 : 12 };
}

export interface BubblePlace {
  left: number;
  width: number;
  maxHeight: number;
  // Below the spotlight its top is fixed; above it, its bottom.
  side: "below" | "above" | "centre";
  top?: number;
  bottom?: number;
}

// Below the spotlight when there is at least as much room below as above, else above.
export function bubblePlace(spot: Box | null, viewport: { width: number; height: number }): BubblePlace {
  const width = Math.max(0, Math.min(bubbleWidth, viewport.width - 2 * edge));
  if (!spot) {
    return { side: "centre", width, left: (viewport.width - width) / 2, maxHeight: Math.max(smallestRoom, viewport.height - 2 * edge) };
  }
  const centre = spot.left + spot.width / 2;
  const left = Math.min(Math.max(edge, centre - width / 2), Math.max(edge, viewport.width - edge - width));
  const below = viewport.height - edge - (spot.top + spot.height + gap);
  const above = spot.top - gap - edge;
  if (below >= above) {
    return { side: "below", width, left, top: spot.top + spot.height + gap, maxHeight: Math.max(smallestRoom, below) };
  }
  return { side: "above", width, left, bottom: viewport.height - (spot.top - gap), maxHeight: Math.max(smallestRoom, above) };
}
