// The spotlight tour: each step goes to its page, finds its target (for up to
// 40 animation frames, until it is visible), dims the rest around an 8 px
// margin and places the bubble below or above it.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { translate, useLanguage } from "../i18n";
import { bubblePlace, spotlightOf, tourSteps, type Box } from "./rules";

export const targetSearchFrames = 40;

function visibleTarget(selectors: string[]): HTMLElement | null {
  for (const selector of selectors) {
    for (const element of document.querySelectorAll<HTMLElement>(selector)) {
      const box = element.getBoundingClientRect();
      if (box.width > 0 && box.height > 0 && !element.closest("[hidden]")) return element;
    }
  }
  return null;
}

function isRound(element: HTMLElement, box: Box): boolean {
  const radius = parseFloat(getComputedStyle(element).borderTopLeftRadius) || 0;
  return radius >= Math.min(box.width, box.height) / 2 - 0.5;
}

export function Tour(props: { index: 0 | 1 | 2; onIndex(index: 0 | 1 | 2): void; onFinish(): void; onDismiss(): void }) {
  useLanguage();
  const step = tourSteps[props.index];
  const [target, setTarget] = useState<HTMLElement | null>(null);
  const [searching, setSearching] = useState(true);
  const [, setTick] = useState(0);
  const bubble = useRef<HTMLDivElement>(null);

  useEffect(() => {
    window.dispatchEvent(new CustomEvent("qelvask:navigate", { detail: step.page }));
    setTarget(null);
    setSearching(true);
    let frames = 0;
    let handle = 0;
    const look = () => {
      const found = visibleTarget(step.targets);
      if (found || ++frames >= targetSearchFrames) {
        setTarget(found);
        setSearching(false);
        return;
      }
      handle = requestAnimationFrame(look);
    };
    handle = requestAnimationFrame(look);
    return () => cancelAnimationFrame(handle);
  }, [props.index]);

  // Follow the target's size and the window's size and scrolling.
  useEffect(() => {
    const again = () => setTick((n) => n + 1);
    window.addEventListener("resize", again);
    window.addEventListener("scroll", again, true);
    const observer = target && typeof ResizeObserver === "function" ? new ResizeObserver(again) : null;
    if (target) observer?.observe(target);
    return () => {
      window.removeEventListener("resize", again);
      window.removeEventListener("scroll", again, true);
      observer?.disconnect();
    };
  }, [target]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      props.onDismiss();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  });

  useLayoutEffect(() => {
    if (!searching) bubble.current?.querySelector<HTMLElement>("button.qv-primary")?.focus();
  }, [searching, props.index]);

  const box = target?.isConnected ? target.getBoundingClientRect() : null;
  const spot = box ? spotlightOf(box, isRound(target!, box)) : null;
  const viewport = { width: window.innerWidth, height: window.innerHeight };
  const place = bubblePlace(spot, viewport);
  const last = props.index === tourSteps.length - 1;
  const bubbleStyle: Record<string, string> = {
    left: `${place.left}px`,
    width: `${place.width}px`,
    maxHeight: `${place.maxHeight}px`,
  };
  if (place.top !== undefined) bubbleStyle.top = `${place.top}px`;
  if (place.bottom !== undefined) bubbleStyle.bottom = `${place.bottom}px`;

  return (
    <div class="qv-tour" data-step={props.index} data-searching={searching ? "true" : undefined}>
      {spot ? (
        <div class="qv-tour-spot" style={{ left: `${spot.left}px`, top: `${spot.top}px`, width: `${spot.width}px`,
          height: `${spot.height}px`, borderRadius: `${spot.radius}px` }} />
      ) : (
        <div class="qv-tour-dim" />
      )}
      {searching ? null : (
        <div ref={bubble} class="qv-tour-bubble" role="dialog" aria-modal="true" aria-label={translate(step.title)}
          data-side={place.side} style={bubbleStyle}>
          <h3>{translate(step.title)}</h3>
          <p>{translate(step.text)}</p>
          {step.points.length > 0 ? (
            <ul>{step.points.map((point) => <li key={point}>{translate(point)}</li>)}</ul>
          ) : null}
          <div class="qv-tour-foot">
            <span class="qv-onboarding-dots" aria-hidden="true">
              {tourSteps.map((_, at) => <span key={at} data-current={at === props.index ? "true" : undefined} />)}
            </span>
            <span class="qv-spacer" />
            {props.index === 0 ? (
              <button type="button" onClick={props.onFinish}>{translate("跳过")}</button>
            ) : (
              <button type="button" onClick={() => props.onIndex((props.index - 1) as 0 | 1)}>{translate("上一步")}</button>
            )}
            <button type="button" class="qv-primary"
              onClick={() => (last ? props.onFinish() : props.onIndex((props.index + 1) as 1 | 2))}>
              {translate(last ? "完成" : "下一步")}
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
