// The onboarding's opening rules, stored progress, setup sequence and tour placement.
import { describe, expect, it } from "vitest";
import { bubblePlace, openingRule, readProgress, setupSequence, spotlightOf, startProgress } from "../src/onboarding/rules";

describe("stored progress", () => {
  it.each([
    ["absent", null, startProgress],
    ["resumes the tour", '{"preparing":false,"setupStep":2,"index":1}', { preparing: false, setupStep: 2, index: 1 }],
    ["keeps the setup step", '{"preparing":true,"setupStep":1,"index":0}', { preparing: true, setupStep: 1, index: 0 }],
    ["reads index 3 as 2", '{"preparing":false,"setupStep":0,"index":3}', { preparing: false, setupStep: 0, index: 2 }],
    ["setup step 3", '{"preparing":false,"setupStep":3,"index":1}', startProgress],
    ["index 4", '{"preparing":false,"setupStep":0,"index":4}', startProgress],
    ["a negative step", '{"preparing":true,"setupStep":-1,"index":0}', startProgress],
    ["a fractional index", '{"preparing":false,"setupStep":0,"index":1.5}', startProgress],
    ["a text for a number", '{"preparing":false,"setupStep":"2","index":1}', startProgress],
    ["preparing as a number", '{"preparing":0,"setupStep":2,"index":1}', startProgress],
    ["a missing member", '{"preparing":false,"setupStep":2}', startProgress],
    ["not JSON", "{preparing", startProgress],
    ["an array", "[false,2,1]", startProgress],
    ["null", "null", startProgress],
  ])("%s", (_name, raw, expected) => {
    expect(readProgress(raw)).toEqual(expected);
  });
});

describe("opening", () => {
  it.each([
    ["a fresh start", "", null, { open: true, fresh: false }],
    ["seen", "", "true", { open: false, fresh: false }],
    ["seen with another value", "", "yes", { open: true, fresh: false }],
    ["unreadable storage", "", undefined, { open: true, fresh: false }],
    ["a scenario", "?scenario=empty", null, { open: false, fresh: false }],
    ["the appearance drawer", "?appearance=1", null, { open: false, fresh: false }],
    ["appearance other than 1", "?appearance=0", null, { open: true, fresh: false }],
    ["tour=1 even when seen", "?tour=1&scenario=x", "true", { open: true, fresh: true }],
  ])("%s", (_name, search, seen, expected) => {
    expect(openingRule(new URLSearchParams(search), seen)).toEqual(expected);
  });
});

describe("setup sequence", () => {
  const found = { failed: false, anyInstalled: true, manageableMissing: false };
  it.each([
    ["everything known and done", { detection: found, count: 0 }, [0]],
    ["detection pending", { detection: null, count: 0 }, [0, 1, 2]],
    ["count pending", { detection: found, count: null }, [0, 2]],
    ["count failed", { detection: found, count: -1 }, [0, 2]],
    ["something to import", { detection: found, count: 3 }, [0, 2]],
    ["nothing installed", { detection: { ...found, anyInstalled: false }, count: 0 }, [0, 1]],
    ["a detected client not on the Models page", { detection: { ...found, manageableMissing: true }, count: 0 }, [0, 2]],
    ["detection failed", { detection: { failed: true, anyInstalled: false, manageableMissing: false }, count: 0 }, [0, 1, 2]],
  ])("%s", (_name, facts, expected) => {
    expect(setupSequence(facts)).toEqual(expected);
  });
});

describe("tour placement", () => {
  const viewport = { width: 1100, height: 720 };
  it("draws the spotlight 8 px around the target, fully round for a round one", () => {
    expect(spotlightOf({ left: 100, top: 50, width: 40, height: 40 }, true)).toEqual({ left: 92, top: 42, width: 56, height: 56, radius: 28 });
    expect(spotlightOf({ left: 100, top: 50, width: 80, height: 30 }, false).radius).toBe(12);
  });

  it.each([
    ["below a target near the top", { left: 500, top: 40, width: 100, height: 40 }, { side: "below", top: 100, left: 350, maxHeight: 604 }],
    ["above a target near the bottom", { left: 500, top: 600, width: 100, height: 40 }, { side: "above", bottom: 140, left: 350, maxHeight: 564 }],
    ["kept 16 px from the left edge", { left: 0, top: 40, width: 60, height: 40 }, { side: "below", left: 16 }],
    ["kept 16 px from the right edge", { left: 1060, top: 40, width: 40, height: 40 }, { side: "below", left: 684 }],
    ["at least 180 px high", { left: 500, top: 200, width: 100, height: 400 }, { side: "above", bottom: 540, maxHeight: 180 }],
  ])("%s", (_name, spot, expected) => {
    expect(bubblePlace(spot, viewport)).toMatchObject({ width: 400, ...expected });
  });

  it("centres the bubble without a target and narrows it in a small window", () => {
    expect(bubblePlace(null, viewport)).toMatchObject({ side: "centre", left: 350, width: 400 });
    expect(bubblePlace(null, { width: 300, height: 500 })).toMatchObject({ left: 16, width: 268 });
  });
});
