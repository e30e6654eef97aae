import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import {
  advanceFieldTime,
  approachLive,
  dotRadius,
  frameDue,
  frameRate,
  frameShape,
  fractalNoise,
  latticeValue,
  rippleState,
  rippleWave,
  smoothstep,
} from "../src/pages/trace/field";

// The installer skin's native test reads the same file: both draw from one noise.
const golden = JSON.parse(readFileSync(new URL("../../../../tests/fixtures/noise/golden.json", import.meta.url), "utf8")) as {
  lattice: { i: number; j: number; value: number }[];
  noise: { x: number; y: number; value: number }[];
};

describe("dot field noise", () => {
  it("matches the shared golden lattice values, wrapping like 32-bit unsigned arithmetic", () => {
    expect(golden.lattice.length).toBeGreaterThan(5);
    for (const { i, j, value } of golden.lattice) expect([i, j, latticeValue(i, j)]).toEqual([i, j, value]);
  });

  it("matches the shared golden fractal noise values exactly", () => {
    for (const { x, y, value } of golden.noise) expect([x, y, fractalNoise(x, y)]).toEqual([x, y, value]);
  });

  it("stays within [0, 1] far from the origin and on negative coordinates", () => {
    for (const [x, y] of [[-1e6, 3.5], [2.5e8, -2.5e8], [-0.5, -0.5]]) {
      const value = fractalNoise(x, y);
      expect(value).toBeGreaterThanOrEqual(0);
      expect(value).toBeLessThanOrEqual(1);
    }
  });
});

describe("dot field shape", () => {
  it("uses cells of at least 6 CSS pixels and drifts only with flow", () => {
    const cases: [number, number, number, Partial<ReturnType<typeof frameShape>>][] = [
      // field time, height, flow, expected
      [83, 720, 0, { t: 33.2, cell: 7.5, driftX: 0, driftY: 0 }],
      [83, 300, 0, { cell: 6 }],
      [100, 580, 0.9, { t: 40, cell: 10, driftX: 108, driftY: 32.4 }],
    ];
    for (const [time, height, flow, expected] of cases) {
      const shape = frameShape(time, height, 0, { cellScale: flow > 0 ? 58 : 96, flow, dotSize: 1 });
      for (const [member, value] of Object.entries(expected)) expect(shape[member as keyof typeof shape]).toBeCloseTo(value as number, 9);
    }
    expect(frameShape(83, 720, 1, { cellScale: 96, flow: 0, dotSize: 0.7 }).opacity).toBeCloseTo(0.78 * 1.18, 12);
  });

  it("grows the radius with the live level and the wave, and caps a trough", () => {
    // The smallest dot at cell 10 and dot size 0.7: 0.7 × 10 × 0.028.
    expect(dotRadius(0, 0, 10, 0, 0.7)).toBeCloseTo(0.196, 12);
    expect(dotRadius(1, 0, 10, 1, 1)).toBeCloseTo(10 * 0.366 * 1.1, 12);
    expect(dotRadius(1, 1, 10, 0, 1)).toBeCloseTo(10 * (0.366 * 1.6 + 0.07), 12);
    expect(dotRadius(1, -3, 10, 0, 1)).toBeCloseTo(dotRadius(1, -0.7, 10, 0, 1), 12);
  });

  it("advances field time by the capped frame step, faster while live and with flow, slower for reduced motion", () => {
    const cases: [number | null, number, number, boolean, number][] = [
      [null, 0, 0, false, 0.016],
      [33, 0, 0, false, 0.033],
      [500, 0, 0, false, 0.08],
      [40, 1, 0, false, 0.04 * 1.35],
      [40, 0, 0.9, false, 0.04 * 1.9],
      [40, 0, 0, true, 0.04 * 0.65],
    ];
    for (const [since, live, flow, reduced, step] of cases) {
      expect(advanceFieldTime(83, since, live, flow, reduced) - 83).toBeCloseTo(step, 12);
    }
    expect(approachLive(0, true)).toBeCloseTo(0.09, 12);
    expect(approachLive(1, false)).toBeCloseTo(0.91, 12);
  });

  it("paces frames at 30 per second while rippling or flowing, else 15", () => {
    const cases: [boolean, number, boolean, number][] = [
      [true, 0, true, 30],
      [false, 0, false, 15],
      [false, 0.9, false, 30],
      [false, 0.9, true, 15],
    ];
    for (const [rippling, flow, reduced, rate] of cases) expect(frameRate(rippling, flow, reduced)).toBe(rate);
    expect(frameDue(62.6, 15)).toBe(false);
    expect(frameDue(62.7, 15)).toBe(true);
    expect(frameDue(29.4, 30)).toBe(true);
  });

  it("rolls a press ripple out from its centre and fades a soft one in", () => {
    const press = rippleState(false, 900, 1000, false);
    expect(press).toEqual({ front: expect.closeTo(0.9 * 1000 * 0.55, 9), width: 45, amplitude: expect.closeTo(0.25, 12) });
    expect(rippleWave(press, press.front)).toBeCloseTo(0.25, 12);
    expect(rippleWave(press, press.front + 4.01 * 45)).toBe(0);
    expect(rippleState(false, 1800, 1000, false).amplitude).toBe(0);
    expect(rippleState(false, 900, 1000, true).amplitude).toBeCloseTo(0.15, 12);
    const soft = rippleState(true, 210, 1000, false);
    expect(soft.width).toBeCloseTo(70, 9);
    expect(soft.front).toBeCloseTo(0.55 * 0.21 * 1000 * 0.55, 9);
    expect(soft.amplitude).toBeCloseTo(smoothstep(0, 1, 0.5) * (1 - 210 / 2600) ** 3 * 0.34, 12);
    expect(rippleState(true, 0, 1000, false).amplitude).toBe(0);
  });
});
