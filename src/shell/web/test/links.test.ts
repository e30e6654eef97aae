// The one link file against the client catalogue and the keys the pages use.
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { setupWebsites } from "../src/bridge/links";

const catalogue: { id: string; url: string }[] = JSON.parse(
  readFileSync(new URL("../../../clients/resources/client-catalog.json", import.meta.url), "utf8"),
);
const withoutAddress = [
  "chatgpt-windows-x64-mirror", "chatgpt-windows-arm64-mirror", "chatgpt-mac-arm64-mirror", "chatgpt-mac-x64-mirror",
  "claude-windows-x64-mirror", "claude-windows-arm64-mirror", "claude-mac-mirror", "codex-mirror", "codex-mirror-list",
];

describe("setup websites", () => {
  it("gives each catalogue row but codex and claude its download address", () => {
    const downloads = Object.keys(setupWebsites).filter((key) => key.startsWith("download-"));
    const rows = catalogue.filter((row) => row.id !== "codex" && row.id !== "claude");
    expect(rows).toHaveLength(34);
    expect(downloads.sort()).toEqual(rows.map((row) => `download-${row.id}`).sort());
    for (const row of rows) expect(setupWebsites[`download-${row.id}`]).toBe(row.url);
  });

  it("leaves the mirrors without an address and names only outside https pages", () => {
    for (const key of withoutAddress) expect(setupWebsites).not.toHaveProperty(key);
    expect(Object.keys(setupWebsites)).toHaveLength(105 - withoutAddress.length);
    for (const [key, url] of Object.entries(setupWebsites)) expect(url, key).toMatch(/^https:\/\/[a-z0-9.-]+\.[a-z]+\//);
  });
});
