import { describe, expect, it } from "vitest";
import { capturedSources, clientDisplayName, formatCost, formatTokens, widthClass } from "../src/pages/trace/rules";

describe("Trace readout", () => {
  it("writes dollars with six significant digits below one dollar, then 4, 2 or no decimals", () => {
    const cases: [number, string][] = [
      [0.00012345678, "$0.000123457"],
      [0.5, "$0.5"],
      [0.999999, "$0.999999"],
      [0.0000001234567, "$0.000000123457"],
      [1, "$1.00"],
      [12.5, "$12.50"],
      [99.994, "$99.99"],
      [100, "$100"],
      [250, "$250"],
      [12345.6, "$12346"],
      [0, "$0.0000"],
    ];
    for (const [cost, shown] of cases) expect([cost, formatCost({ costUsd: cost, costComplete: true, knownCostRequests: 1 })]).toEqual([cost, shown]);
  });

  it("shows a dash only when nothing in the period was priced", () => {
    const cases: [object | undefined, string][] = [
      [{ costUsd: 0, costComplete: false, knownCostRequests: 0 }, "—"],
      [undefined, "—"],
      [{ costUsd: 0, costComplete: false, knownCostRequests: 2 }, "$0.0000"],
      [{ costUsd: 0.25, costComplete: false, knownCostRequests: 1 }, "$0.25"],
      [{ costUsd: 0, costComplete: true, knownCostRequests: 0 }, "$0.0000"],
    ];
    for (const [stats, shown] of cases) expect([stats, formatCost(stats)]).toEqual([stats, shown]);
  });

  it("rounds tokens, never shows them negative and groups them by language", () => {
    expect(formatTokens(1234567.6, "en")).toBe("1,234,568");
    expect(formatTokens(1234567, "de")).toBe("1.234.567");
    expect(formatTokens(-5, "en")).toBe("0");
    expect(formatTokens("12", "en")).toBe("0");
  });

  it("widens the readout's class by the shown length", () => {
    const cases: [string, string][] = [
      ["12,345,678", "normal"],
      ["$0.000123457", "wide"],
      ["123,456,789,012,345", "extra-wide"],
      ["1,234,567,890,123,4", "extra-wide"],
    ];
    for (const [text, width] of cases) expect([text, widthClass(text)]).toEqual([text, width]);
  });
});

describe("Trace sources", () => {
  it("offers the snapshot's clients that the Models page lists, reading the command-line twins as their desktop client", () => {
    const clients = [
      { id: "codex-cli", enabled: true },
      { id: "claude-cli", enabled: false },
      { id: "opencode", enabled: true },
      { id: "gemini-cli", enabled: true },
      { label: "no id" },
    ];
    expect(capturedSources(clients, ["codex", "claude", "gemini-cli"]).map((c) => c.id)).toEqual(["codex-cli", "claude-cli", "gemini-cli"]);
    expect(capturedSources(clients, undefined)).toEqual([]);
    expect(capturedSources(null, ["codex"])).toEqual([]);
  });

  it("names clients by their family, else the catalogue, else the snapshot", () => {
    const cases: [object, string][] = [
      [{ id: "codex-cli", label: "Codex CLI" }, "ChatGPT"],
      [{ id: "claude-vscode" }, "Claude"],
      [{ id: "deepseek-harness", label: "x" }, "DeepSeek"],
      [{ id: "qwen-code", label: "x" }, "Qwen Code"],
      [{ id: "new-client", label: "New Client" }, "New Client"],
    ];
    for (const [client, name] of cases) expect([client, clientDisplayName(client)]).toEqual([client, name]);
  });
});
