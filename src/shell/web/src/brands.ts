// Brand marks of providers and clients, keyed as the presets and the client
// catalogue name them. A mark comes from the simple-icons set where it has the
// brand, else it is a plain glyph of our own: the key's initial in a rounded
// square. Monochrome marks follow the text colour of the theme.
import {
  siClaude, siCline, siCodebuddy, siCursor, siDeepseek, siGithubcopilot, siGooglegemini, siHuggingface, siKimi,
  siLmstudio, siMinimax, siMistralai, siNvidia, siOllama, siOpencode, siOpenrouter, siPerplexity, siQwen, siTrae,
  siVllm, siWindsurf, siZedindustries,
  type SimpleIcon,
} from "simple-icons";

const fromSet: Record<string, SimpleIcon> = {
  claude: siClaude, cline: siCline, codebuddy: siCodebuddy, cursor: siCursor, deepseek: siDeepseek,
  copilot: siGithubcopilot, gemini: siGooglegemini, huggingface: siHuggingface, kimi: siKimi, lmstudio: siLmstudio,
  minimax: siMinimax, mistral: siMistralai, nvidia: siNvidia, ollama: siOllama, opencode: siOpencode,
  openrouter: siOpenrouter, perplexity: siPerplexity, qwen: siQwen, trae: siTrae, vllm: siVllm, windsurf: siWindsurf,
  zed: siZedindustries,
};

// Marks drawn in the text colour, and coloured marks that get a contrast
// treatment at night; the rest keep their brand colour as they are.
export const monochromeKeys = new Set([
  "kimi", "groq", "xai", "openrouter", "cerebras", "zai", "ollama", "lmstudio", "cursor", "windsurf", "zed", "trae",
  "opencode", "cline", "goose", "copilot", "pi", "omp", "qoder", "factory", "mimocode", "hermes", "openchamber", "t3code",
]);
export const nightContrastKeys = new Set(["qwen", "zhipu", "minimax", "tencent", "fireworks", "perplexity"]);

export interface BrandMark {
  key: string;
  svg: string;
  fromIconSet: boolean;
  monochrome: boolean;
  nightContrast: boolean;
}

const escapeXml = (text: string) => text.replace(/[<>&"]/g, (c) => `&#${c.charCodeAt(0)};`);

export function brandMark(key: string): BrandMark {
  const icon = fromSet[key];
  const monochrome = monochromeKeys.has(key);
  const fill = monochrome ? "currentColor" : icon ? `#${icon.hex}` : "currentColor";
  const svg = icon
    ? `<svg viewBox="0 0 24 24" role="img" aria-hidden="true" fill="${fill}"><path d="${icon.path}"/></svg>`
    : `<svg viewBox="0 0 24 24" role="img" aria-hidden="true"><rect x="1.5" y="1.5" width="21" height="21" rx="6" ` +
      `fill="none" stroke="currentColor" stroke-width="1.6"/><text x="12" y="16.2" text-anchor="middle" ` +
      `font-size="11" font-weight="700" font-family="Urbanist, sans-serif" fill="currentColor">` +
      `${escapeXml(key.charAt(0).toUpperCase())}</text></svg>`;
  return { key, svg, fromIconSet: Boolean(icon), monochrome, nightContrast: nightContrastKeys.has(key) };
}
