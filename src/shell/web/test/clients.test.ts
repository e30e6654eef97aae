// The client catalogue copy, the client grid and the download card's rows.
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { addableRows, clientCatalogue, gridRows } from "../src/clients/catalogue";
import { downloadRows } from "../src/clients/downloads";

const native: { id: string; label: string; downloadLabel?: string; icon: string; modelManagement: boolean }[] = JSON.parse(
  readFileSync(new URL("../../../clients/resources/client-catalog.json", import.meta.url), "utf8"),
);

describe("client catalogue copy", () => {
  it("keeps the native rows in their order with the same labels and marks", () => {
    expect(clientCatalogue.map((row) => ({ ...row }))).toEqual(
      native.map(({ id, label, downloadLabel, icon }) => (downloadLabel ? { id, label, icon, downloadLabel } : { id, label, icon })),
    );
  });

  it("offers 33 grid rows and the 22 rows the Models page can manage", () => {
    expect(gridRows).toHaveLength(33);
    for (const id of ["codex-cli", "claude-code", "cursor-cli"]) expect(gridRows.some((row) => row.id === id)).toBe(false);
    expect(addableRows).toHaveLength(22);
    // The page can manage only what the native side lets it add.
    for (const row of addableRows) expect(native.find((n) => n.id === row.id)?.modelManagement, row.id).toBe(true);
  });
});

const everywhere: Record<string, string> = new Proxy({}, { get: (_target, key) => `https://example.test/${String(key)}` });
const linux: Record<string, string> = {
  codex: "https://c/", claude: "https://cl/", "download-codex-cli": "https://cli/", "download-cline": "https://cline/",
  "download-cursor": "https://cursor/", "download-cursor-cli": "https://cursor-cli/", "download-opencode": "https://oc/",
  "opencode-windows-x64-download": "https://oc-w/", "download-gemini-cli": "https://g/",
};

describe("download rows", () => {
  const cases: { name: string; client: string; websites: Record<string, string>; manual?: boolean;
    official: [string, string] | null; groups: [string, string, string[]][]; companion: string | null }[] = [
    { name: "ChatGPT with every mirror", client: "codex", websites: everywhere, official: ["codex", "官网入口"],
      groups: [["{0} 镜像", "Windows", ["chatgpt-windows-x64-mirror", "chatgpt-windows-arm64-mirror"]],
        ["{0} 镜像", "Mac", ["chatgpt-mac-arm64-mirror", "chatgpt-mac-x64-mirror"]]],
      companion: "download-codex-cli" },
    { name: "Claude's Mac mirror is universal", client: "claude", websites: everywhere, official: ["claude", "官网入口"],
      groups: [["{0} 镜像", "Windows", ["claude-windows-x64-mirror", "claude-windows-arm64-mirror"]],
        ["{0} 镜像", "Mac", ["claude-mac-mirror"]]],
      companion: "download-claude-code" },
    { name: "mirrors without an address are hidden", client: "codex", websites: linux, official: ["codex", "官网入口"],
      groups: [], companion: "download-codex-cli" },
    { name: "an ARM64 mirror without an address leaves its row out",
      client: "codex", websites: { "chatgpt-windows-x64-mirror": "https://m/x64" }, official: null,
      groups: [["{0} 镜像", "Windows", ["chatgpt-windows-x64-mirror"]]], companion: null },
    { name: "OpenCode's desktop downloads", client: "opencode", websites: linux, official: ["download-opencode", "官网入口"],
      groups: [["{0} 官方下载", "Windows", ["opencode-windows-x64-download"]]], companion: null },
    { name: "a label ending in CLI asks for the install guide", client: "gemini-cli", websites: linux,
      official: ["download-gemini-cli", "安装说明"], groups: [], companion: null },
    { name: "Pi CLI", client: "pi", websites: everywhere, official: ["download-pi", "安装说明"], groups: [], companion: null },
    { name: "a manual choice offers the download", client: "cline", websites: linux, manual: true,
      official: ["download-cline", "下载安装"], groups: [], companion: null },
    { name: "Cursor and its CLI", client: "cursor", websites: linux, official: ["download-cursor", "官网入口"], groups: [],
      companion: "download-cursor-cli" },
  ];
  it.each(cases)("$name", ({ client, websites, manual, official, groups, companion }) => {
    const rows = downloadRows(client, websites, manual);
    expect(rows.official ? [rows.official.key, rows.official.label] : null).toEqual(official);
    if (rows.official) expect(rows.official.address).toBe(websites[rows.official.key]);
    expect(rows.groups.map((g) => [g.title, g.system, g.links.map((l) => l.key)])).toEqual(groups);
    expect(rows.companion?.key ?? null).toBe(companion);
  });

  it("labels mirror links with system and architecture and fails them as download entries", () => {
    const [windows] = downloadRows("codex", everywhere).groups;
    expect(windows.links[1]).toMatchObject({ label: "{0} {1} 国内镜像下载（第三方）", args: ["Windows", "ARM64"], failure: "打开下载入口失败" });
    const [desktop] = downloadRows("opencode", everywhere).groups;
    expect(desktop.links[0]).toMatchObject({ label: "{0} {1} Desktop 官方下载", failure: "打开官方页面失败" });
  });
});
