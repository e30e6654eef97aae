// Every brand key the catalogue and presets name gets a mark.
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { brandMark } from "../src/brands";

const catalogue: { id: string; icon?: string }[] = JSON.parse(
  readFileSync(new URL("../../../clients/resources/client-catalog.json", import.meta.url), "utf8"),
);
// Preset keys: the id, or the icon where the preset names one.
const presetKeys = [
  "deepseek", "qwen", "ark", "zhipu", "kimi", "minimax", "tencent", "chatgpt", "claude", "siliconflow", "groq",
  "mistral", "xai", "gemini", "openrouter", "together", "fireworks", "nvidia", "cerebras", "perplexity",
  "huggingface", "stepfun", "zai", "ollama", "lmstudio", "llamacpp", "vllm", "localai",
];

describe("brand marks", () => {
  it("draws one SVG per key, from the icon set where it has the brand", () => {
    const keys = new Set([...presetKeys, ...catalogue.map((row) => row.icon ?? row.id)]);
    for (const key of keys) {
      const mark = brandMark(key);
      expect(mark.svg, key).toMatch(/^<svg viewBox="0 0 24 24"[^>]*>.*<\/svg>$/s);
      if (mark.fromIconSet) expect(mark.svg, key).toMatch(/<path d="[Mm][^"]+"\/>/);
    }
    expect(brandMark("deepseek").fromIconSet).toBe(true);
    expect(brandMark("xai").fromIconSet).toBe(false);
  });

  it("draws monochrome marks in the text colour", () => {
    expect(brandMark("cursor").svg).toContain('fill="currentColor"');
    expect(brandMark("deepseek").svg).toMatch(/fill="#[0-9A-F]{6}"/i);
    expect(brandMark("qwen").nightContrast).toBe(true);
  });
});
