// Constants of this edition, shared by every page.

export interface EditionStorageKeys {
  theme: string;
  language: string;
  sidebar: string;
  onboarding: string;
  onboardingProgress: string;
}

// The same five names edition-bootstrap.js publishes for the inline theme script.
export const storageKeys: EditionStorageKeys = {
  theme: "mje-wnnz.theme",
  language: "mje-wnnz.language",
  sidebar: "mje-wnnz.sidebar",
  onboarding: "mje-wnnz.onboardingSeen",
  onboardingProgress: "mje-wnnz.onboardingProgress.v1",
};

export const ownProviderNames: Record<string, string> = { qel_vask: "Qel Vask" };
export const editionClientKinds = ["codex", "claude"] as const;
export const extraAdapters = ["auto"] as const;
export const ownCodexProviderId = "qel_vask";
export const extraProviderPresets: readonly unknown[] = [];
export const defaultPreset = "deepseek";
