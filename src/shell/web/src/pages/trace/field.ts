// The animated dot field's arithmetic: a hashed value noise stacked in four
// octaves, the dots' radii, the ripples and the frame pacing. The installer
// skin draws its card pattern from the same noise, so both are pinned by the
// same golden values (tests/fixtures/noise/golden.json).

// The hash of an integer lattice point, in [0, 1]. Wrapping 32-bit products
// keep it identical to the native side's unsigned arithmetic.
export function latticeValue(i: number, j: number): number {
  let h = (Math.imul(i | 0, 374761393) + Math.imul(j | 0, 668265263)) | 0;
  h = Math.imul(h ^ (h >>> 13), 1274126177);
  return ((h ^ (h >>> 16)) >>> 0) / 4294967295;
}

// 0 below the first edge, 1 above the second, 3u² − 2u³ between.
export function smoothstep(edge0: number, edge1: number, value: number): number {
  const u = Math.min(1, Math.max(0, (value - edge0) / (edge1 - edge0)));
  return u * u * (3 - 2 * u);
}

const clamp01 = (value: number) => Math.min(1, Math.max(0, value));
const fade = (t: number) => t * t * (3 - 2 * t);

export function valueNoise(x: number, y: number): number {
  const fx = Math.floor(x);
  const fy = Math.floor(y);
  const i = fx | 0;
  const j = fy | 0;
  const sx = fade(x - fx);
  const sy = fade(y - fy);
  const c00 = latticeValue(i, j);
  const c10 = latticeValue(i + 1, j);
  const c01 = latticeValue(i, j + 1);
  const c11 = latticeValue(i + 1, j + 1);
  const low = c00 + (c10 - c00) * sx;
  const high = c01 + (c11 - c01) * sx;
  return low + (high - low) * sy;
}

// Four octaves with weights 0.5, 0.25, 0.125 and 0.0625, normalised by their sum.
export function fractalNoise(x: number, y: number): number {
  let sum = 0;
  let total = 0;
  let weight = 0.5;
  for (let octave = 0; octave < 4; octave += 1) {
    sum += valueNoise(x, y) * weight;
    total += weight;
    weight *= 0.5;
    x = x * 2.03 + 17.1;
    y = y * 2.03 + 9.2;
  }
  return sum / total;
}

export interface FieldParameters {
  cellScale: number;
  flow: number;
  dotSize: number;
}

// What one frame shares among its dots: t is the field time × 0.4.
export interface FrameShape {
  t: number;
  cell: number;
  driftX: number;
  driftY: number;
  opacity: number;
  live: number;
}

export function frameShape(fieldTime: number, height: number, live: number, params: FieldParameters): FrameShape {
  const t = fieldTime * 0.4;
  return {
    t,
    cell: Math.max(6, height / params.cellScale),
    driftX: t * params.flow * 3,
    driftY: t * params.flow * 0.9,
    opacity: 0.78 * (1 + 0.18 * live),
    live,
  };
}

// The growth of the dot at grid coordinates (gx, gy): 0 for the smallest dot, 1 for the largest.
export function dotGrowth(gx: number, gy: number, t: number): number {
  const F = fractalNoise;
  const a = F(gx * 0.038 + t * 0.22, gy * 0.038 + 4.1) - 0.5;
  const b = F(gx * 0.038 + 8.2, gy * 0.038 - t * 0.17) - 0.5;
  const shape = F(gx * 0.058 + a * 0.92 + t * 0.52, gy * 0.058 + b * 0.92 + t * 0.13);
  const base = F(gx * 0.03 - t * 0.1, gy * 0.03 + t * 0.18);
  const fine = F(gx * 0.115 - t * 0.14, gy * 0.115 + t * 0.1);
  const main = clamp01((shape * 0.76 + base * 0.18 - 0.008 - 0.5) * 1.04 + 0.5);
  const speckle = smoothstep(0.5, 0.82, fine) * 0.12 * (1 - smoothstep(0.42, 0.82, main));
  return Math.pow(smoothstep(0.31, 0.81, Math.min(1, main + speckle)), 1.08);
}

// The radius in CSS pixels; `wave` is the sum of the ripples' waves at the dot.
export function dotRadius(growth: number, wave: number, cell: number, live: number, dotSize: number): number {
  return dotSize * cell * ((0.028 + 0.338 * growth) * (1 + 0.1 * live) * (1 + 0.6 * Math.max(wave, -0.7)) + 0.07 * Math.max(wave, 0));
}

export const minimumRadius = 0.05;

export interface Ripple {
  x: number;
  y: number;
  soft: boolean;
  startedAt: number;
}

export const rippleLifetime = (soft: boolean) => (soft ? 2600 : 1800);
export const keptRipples = 4;

export interface RippleState {
  front: number;
  width: number;
  amplitude: number;
}

// A ripple `elapsed` ms after it began, on a canvas whose diagonal is `diagonal` CSS pixels.
export function rippleState(soft: boolean, elapsed: number, diagonal: number, reducedMotion: boolean): RippleState {
  let age: number;
  let amplitude: number;
  if (soft) {
    const r = Math.max(0, 1 - elapsed / 2600);
    age = (0.55 * elapsed) / 1000;
    amplitude = smoothstep(0, 1, Math.min(1, elapsed / 420)) * r * r * r * 0.34;
  } else {
    const r = Math.max(0, 1 - elapsed / 1800);
    age = elapsed / 1000;
    amplitude = r * r;
  }
  if (reducedMotion) amplitude *= 0.6;
  return { front: age * diagonal * 0.55, width: diagonal * (soft ? 0.07 : 0.045), amplitude };
}

// One ripple's wave at distance d from its centre; 0 far from the front.
export function rippleWave(state: RippleState, distance: number): number {
  const u = (distance - state.front) / state.width;
  if (Math.abs(u) > 4) return 0;
  return state.amplitude * Math.exp(-0.6 * u * u) * Math.cos(2.4 * u);
}

export function frameRate(rippling: boolean, flow: number, reducedMotion: boolean): number {
  if (rippling) return 30;
  return flow > 0 && !reducedMotion ? 30 : 15;
}

// Whether a frame is due `sinceLast` ms after the previous one.
export const frameDue = (sinceLast: number, rate: number) => sinceLast >= 1000 / rate - 4;

// The field time after a frame: the step is 16 ms for the first frame, else
// the time since the previous frame, at most 80 ms.
export function advanceFieldTime(fieldTime: number, sinceLast: number | null, live: number, flow: number, reducedMotion: boolean): number {
  const step = sinceLast === null ? 16 : Math.min(80, sinceLast);
  return fieldTime + step * 0.001 * (1 + 0.35 * live) * (1 + flow) * (reducedMotion ? 0.65 : 1);
}

export const initialFieldTime = 83;

// The live level moves 9 % of the way towards its target per frame.
export const approachLive = (live: number, capturing: boolean) => live + ((capturing ? 1 : 0) - live) * 0.09;

export const resolutionFactor = (devicePixelRatio: number) => Math.min(devicePixelRatio || 1, 1.25);

export const dotColour = (theme: string | null) => (theme === "day" ? "#0b0c0b" : "#f4f4f4");
