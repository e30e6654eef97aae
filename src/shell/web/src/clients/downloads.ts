// The download card's rows: the official entry, the mirror and desktop download
// groups and the command-line companion of a client. Every row names a website
// key; a key without an address on this platform leaves its row out.
import { downloadName } from "./catalogue";
import { phrase } from "../i18n";

export interface DownloadLink {
  key: string;
  address: string;
  // An untranslated template and its arguments.
  label: string;
  args: string[];
  // The failure title when opening it fails.
  failure: string;
}

export interface DownloadGroup {
  // "{0} 镜像" or "{0} 官方下载", with the system's name.
  title: string;
  system: string;
  links: DownloadLink[];
}

export interface DownloadRows {
  name: string;
  official: DownloadLink | null;
  groups: DownloadGroup[];
  companion: (DownloadLink & { name: string }) | null;
}

const officialFailure = phrase("打开官方页面失败");
const mirrorFailure = phrase("打开下载入口失败");

type Variant = [system: string, architecture: string, key: string];

const mirrors: Record<string, Variant[]> = {
  codex: [
    ["Windows", "x64", "chatgpt-windows-x64-mirror"],
    ["Windows", "ARM64", "chatgpt-windows-arm64-mirror"],
    ["Mac", "Apple Silicon", "chatgpt-mac-arm64-mirror"],
    ["Mac", "Intel", "chatgpt-mac-x64-mirror"],
  ],
  claude: [
    ["Windows", "x64", "claude-windows-x64-mirror"],
    ["Windows", "ARM64", "claude-windows-arm64-mirror"],
    ["Mac", phrase("通用（Apple Silicon + Intel）"), "claude-mac-mirror"],
  ],
};

const desktopDownloads: Record<string, Variant[]> = {
  opencode: [
    ["Windows", "x64", "opencode-windows-x64-download"],
    ["Windows", "ARM64", "opencode-windows-arm64-download"],
    ["Mac", "Apple Silicon", "opencode-mac-arm64-download"],
    ["Mac", "Intel", "opencode-mac-x64-download"],
  ],
};

const companions: Record<string, [name: string, key: string]> = {
  codex: ["Codex CLI", "download-codex-cli"],
  claude: ["Claude Code CLI", "download-claude-code"],
  opencode: ["OpenCode CLI", "opencode-cli-official"],
  cursor: ["Cursor CLI", "download-cursor-cli"],
};

function grouped(variants: Variant[], websites: Readonly<Record<string, string>>, title: string, label: string,
  failure: string): DownloadGroup[] {
  const groups: DownloadGroup[] = [];
  for (const [system, architecture, key] of variants) {
    const address = websites[key];
    if (!address) continue;
    let group = groups.find((g) => g.system === system);
    if (!group) groups.push((group = { title, system, links: [] }));
    group.links.push({ key, address, label, args: [system, architecture], failure });
  }
  return groups;
}

export function officialKey(clientId: string): string {
  return clientId === "codex" || clientId === "claude" ? clientId : `download-${clientId}`;
}

// `manual`: the card offers choosing the installation folder by hand.
export function downloadRows(clientId: string, websites: Readonly<Record<string, string>>, manual = false): DownloadRows {
  const name = downloadName(clientId);
  const key = officialKey(clientId);
  const label = manual ? phrase("下载安装") : name.endsWith("CLI") ? phrase("安装说明") : phrase("官网入口");
  const official = websites[key] ? { key, address: websites[key], label, args: [], failure: officialFailure } : null;
  const groups = [
    ...grouped(mirrors[clientId] ?? [], websites, phrase("{0} 镜像"), phrase("{0} {1} 国内镜像下载（第三方）"), mirrorFailure),
    ...grouped(desktopDownloads[clientId] ?? [], websites, phrase("{0} 官方下载"), phrase("{0} {1} Desktop 官方下载"), officialFailure),
  ];
  const pair = companions[clientId];
  const companion = pair && websites[pair[1]]
    ? { name: pair[0], key: pair[1], address: websites[pair[1]], label: phrase("安装说明"), args: [], failure: officialFailure }
    : null;
  return { name, official, groups, companion };
}
