// The setup-website map, from the program's one link file: the branch of this
// platform and architecture. Keys without an address (the download mirrors)
// are absent, and the pages hide their rows.
import officialLinks from "../../../resources/official-links.json";

export const linkPlatform = "linux";
export const linkArchitecture = "x64";

export const setupWebsites: Readonly<Record<string, string>> =
  (officialLinks as Record<string, Record<string, Record<string, string>>>)[linkPlatform]?.[linkArchitecture] ?? {};
