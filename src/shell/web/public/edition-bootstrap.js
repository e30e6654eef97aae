// The local-storage keys of this edition's interface preferences; the inline
// theme script and the modules read them from here.
window.__QEL_EDITION_STORAGE__ = {
  theme: "mje-wnnz.theme",
  language: "mje-wnnz.language",
  sidebar: "mje-wnnz.sidebar",
  onboarding: "mje-wnnz.onboardingSeen",
  onboardingProgress: "mje-wnnz.onboardingProgress.v1",
};
