// The decorative dot field: soft clouds of dots on a 2D canvas covering its
// host, drifting with `flow`, swelling while Trace runs (the body's
// `data-capturing`) and rippling at "qel:field-ripple". It draws only while
// someone can see it: a hidden document, another page or an inactive native
// window pause it, and a canvas nobody sees is released to 1 × 1 pixel.
import { useEffect, useRef } from "preact/hooks";
import { runtimeKind } from "../../native";
import {
  advanceFieldTime,
  approachLive,
  dotColour,
  dotGrowth,
  dotRadius,
  frameDue,
  frameRate,
  frameShape,
  initialFieldTime,
  keptRipples,
  minimumRadius,
  resolutionFactor,
  rippleLifetime,
  rippleState,
  rippleWave,
  type FieldParameters,
  type Ripple,
} from "./field";
import "./dot-field.css";

export interface DotFieldProps extends Partial<FieldParameters> {
  class?: string;
}

export interface FieldRippleDetail {
  x: number;
  y: number;
  soft?: boolean;
}

export const fieldRippleEvent = "qel:field-ripple";

// Raises a ripple at a point in window coordinates; every field on screen takes it.
export function raiseFieldRipple(detail: FieldRippleDetail): void {
  document.dispatchEvent(new CustomEvent(fieldRippleEvent, { detail }));
}

const reducedMotionQuery = "(prefers-reduced-motion: reduce)";

// A canvas in a page counts only while that page is current; one outside any page
// (a field host such as the onboarding dialog) counts while it is in the document.
function inCurrentPage(canvas: HTMLElement): boolean {
  if (!canvas.isConnected) return false;
  const page = canvas.closest<HTMLElement>(".qv-page");
  return !page || !page.hidden;
}

class FieldPainter {
  private context: CanvasRenderingContext2D | null;
  private width = 0;
  private height = 0;
  private factor = 1;
  private fieldTime = initialFieldTime;
  private live = 0;
  private lastFrame: number | null = null;
  private ripples: Ripple[] = [];
  private frame = 0;
  private running = false;
  private released = true;
  private reducedMotion: MediaQueryList | null;

  constructor(
    private canvas: HTMLCanvasElement,
    public params: FieldParameters,
  ) {
    this.context = canvas.getContext("2d");
    this.reducedMotion = typeof matchMedia === "function" ? matchMedia(reducedMotionQuery) : null;
  }

  private get prefersReducedMotion(): boolean {
    return this.reducedMotion?.matches ?? false;
  }

  measure(): void {
    const rect = this.canvas.getBoundingClientRect();
    this.width = rect.width;
    this.height = rect.height;
    this.factor = resolutionFactor(window.devicePixelRatio);
    this.canvas.width = Math.max(1, Math.round(this.width * this.factor));
    this.canvas.height = Math.max(1, Math.round(this.height * this.factor));
    this.released = false;
  }

  addRipple(detail: FieldRippleDetail): void {
    const rect = this.canvas.getBoundingClientRect();
    this.ripples.push({ x: detail.x - rect.left, y: detail.y - rect.top, soft: detail.soft === true, startedAt: performance.now() });
    if (this.ripples.length > keptRipples) this.ripples.splice(0, this.ripples.length - keptRipples);
    if (this.running) this.schedule();
  }

  draw(now: number): void {
    const context = this.context;
    if (!context) return;
    const reduced = this.prefersReducedMotion;
    const sinceLast = this.lastFrame === null ? null : now - this.lastFrame;
    this.lastFrame = now;
    this.live = approachLive(this.live, document.body.getAttribute("data-capturing") === "true");
    this.fieldTime = advanceFieldTime(this.fieldTime, sinceLast, this.live, this.params.flow, reduced);
    this.ripples = this.ripples.filter((ripple) => now - ripple.startedAt < rippleLifetime(ripple.soft));
    const diagonal = Math.hypot(this.width, this.height);
    const waves = this.ripples.map((ripple) => ({ ripple, state: rippleState(ripple.soft, now - ripple.startedAt, diagonal, reduced) }));

    const shape = frameShape(this.fieldTime, this.height, this.live, this.params);
    const k = shape.cell;
    context.setTransform(1, 0, 0, 1, 0, 0);
    context.clearRect(0, 0, this.canvas.width, this.canvas.height);
    context.setTransform(this.factor, 0, 0, this.factor, 0, 0);
    context.globalAlpha = Math.min(1, shape.opacity);
    context.fillStyle = dotColour(document.documentElement.getAttribute("data-theme"));
    context.beginPath();
    for (let y = -k; y <= this.height + k; y += k) {
      for (let x = -k; x <= this.width + k; x += k) {
        let wave = 0;
        let px = x;
        let py = y;
        for (const { ripple, state } of waves) {
          const d = Math.hypot(x - ripple.x, y - ripple.y);
          const w = rippleWave(state, d);
          if (w === 0) continue;
          wave += w;
          if (d > 0.5) {
            px += ((x - ripple.x) / d) * w * k * 0.4;
            py += ((y - ripple.y) / d) * w * k * 0.4;
          }
        }
        const growth = dotGrowth(x / k + shape.driftX, y / k + shape.driftY, shape.t);
        const radius = dotRadius(growth, wave, k, shape.live, this.params.dotSize);
        if (radius <= minimumRadius) continue;
        context.moveTo(px + radius, py);
        context.arc(px, py, radius, 0, Math.PI * 2);
      }
    }
    context.fill();
  }

  private schedule(): void {
    if (this.frame) return;
    this.frame = requestAnimationFrame((now) => {
      this.frame = 0;
      if (!this.running) return;
      const rate = frameRate(this.ripples.length > 0, this.params.flow, this.prefersReducedMotion);
      if (this.lastFrame === null || frameDue(now - this.lastFrame, rate)) this.draw(now);
      this.schedule();
    });
  }

  start(): void {
    if (this.running) return;
    this.running = true;
    this.measure();
    this.draw(performance.now());
    this.schedule();
  }

  // Paused: the last frame stays while it could still be seen, otherwise the canvas is released.
  pause(stillSeen: boolean): void {
    this.running = false;
    if (this.frame) cancelAnimationFrame(this.frame);
    this.frame = 0;
    if (stillSeen) {
      if (this.released) {
        this.measure();
        this.draw(performance.now());
      }
    } else if (!this.released) {
      this.canvas.width = 1;
      this.canvas.height = 1;
      this.released = true;
    }
  }

  resized(): void {
    if (this.released) return;
    this.measure();
    this.draw(performance.now());
  }

  stop(): void {
    this.running = false;
    if (this.frame) cancelAnimationFrame(this.frame);
    this.frame = 0;
  }
}

export function DotField(props: DotFieldProps) {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const painterRef = useRef<FieldPainter | null>(null);
  const params: FieldParameters = { cellScale: props.cellScale ?? 96, flow: props.flow ?? 0, dotSize: props.dotSize ?? 0.7 };
  if (painterRef.current) painterRef.current.params = params;

  useEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas) return;
    const painter = new FieldPainter(canvas, params);
    painterRef.current = painter;
    const root = document.documentElement;
    const evaluate = () => {
      const visible = document.visibilityState === "visible";
      const current = inCurrentPage(canvas);
      const windowActive = runtimeKind() !== "desktop" || (document.hasFocus() && root.getAttribute("data-native-window-active") !== "false");
      const active = visible && current && windowActive;
      canvas.setAttribute("data-rendering", active ? "active" : "paused");
      if (active) painter.start();
      else painter.pause(visible && current && root.getAttribute("data-native-window-visible") !== "false");
    };
    const onRipple = (event: Event) => {
      const detail = (event as CustomEvent<FieldRippleDetail>).detail;
      if (detail && Number.isFinite(detail.x) && Number.isFinite(detail.y)) painter.addRipple(detail);
    };
    const windowEvents = ["focus", "blur", "qel:native-window-focus"];
    for (const name of windowEvents) window.addEventListener(name, evaluate);
    document.addEventListener("visibilitychange", evaluate);
    document.addEventListener("qel:pagechange", evaluate);
    document.addEventListener(fieldRippleEvent, onRipple);
    const resize = typeof ResizeObserver === "function" ? new ResizeObserver(() => painter.resized()) : null;
    resize?.observe(canvas);
    evaluate();
    return () => {
      painter.stop();
      painterRef.current = null;
      resize?.disconnect();
      for (const name of windowEvents) window.removeEventListener(name, evaluate);
      document.removeEventListener("visibilitychange", evaluate);
      document.removeEventListener("qel:pagechange", evaluate);
      document.removeEventListener(fieldRippleEvent, onRipple);
    };
  }, []);

  return <canvas ref={canvasRef} class={props.class ? `qv-dot-field ${props.class}` : "qv-dot-field"} aria-hidden="true" />;
}
