// Every operation the window's dispatcher answers, as the facade offers them.
// Each is called as vorna_rpc {method: its name, args: the arguments as passed}.
export const plainOperations = [
  // state
  "getState", "refresh", "getTraceStats", "getUpdateState", "getWindowState", "getSubscriptionNotices",
  // appearance and preferences
  "setTheme", "setLanguage", "setAutomaticUpdates", "setTraceAppearance", "chooseTraceBackground",
  "clearTraceBackground", "setStartupEnabled",
  // tracing
  "toggleTracing", "toggleClient", "setTraceStoragePolicy", "updateTraceDirectories", "clearHistory",
  "inspectTraceIndexRepair", "applyTraceIndexRepair", "openDashboard", "getDashboardUrl", "resumeTracing",
  // metadata
  "refreshMetadata", "getMetadataState",
  // connections
  "getProviders", "saveProvider", "deleteProvider", "getConfigurationRemovalImpact", "validateProvider",
  "fetchProviderModels", "fetchModels", "updateProviderClientModel",
  // client routes and models
  "getModelServices", "setModelService", "switchClientProvider", "repairClientProviderSwitch", "getClientRoute",
  "setClientRoute", "getCompatibleServiceConfig", "updateCompatibleServiceConfig",
  // Codex client
  "getCodexConfig", "updateCodexConfig", "getCodexEnhancements", "updateCodexEnhancements",
  "repairInvalidCodexConfiguration", "disableBreaksCodex", "isChatGptRunning",
  // Claude clients
  "getClaudeModels", "updateClaudeModels", "getClaudeDesktopSync", "updateClaudeDesktopSync",
  "getClaudeEnvironmentOverrides", "clearClaudeEnvironmentOverrides",
  // client list
  "getModelClients", "addModelClient", "removeModelClient", "detectClientInstallations", "inspectClientInstallation",
  // subscription accounts
  "getSubscriptionAccounts", "refreshSubscriptionUsage", "setSubscriptionRouting", "beginSubscriptionSignIn",
  "cancelSubscriptionSignIn", "connectSubscriptionAccount", "renameSubscriptionAccount",
  "signOutSubscriptionAccount", "removeSubscriptionAccounts", "getOfficialChatgptAccount",
  "getOfficialChatgptResetCredits", "consumeOfficialChatgptResetCredit", "openSubscriptionUsage",
  // service switching
  "getServiceSwitching", "setServiceSwitching",
  // import
  "previewConfigurationImport", "chooseConfigurationImportFile", "importConfigurations",
  // updates
  "checkForUpdates", "downloadUpdate", "cancelUpdate", "restartAndInstall", "confirmUpdateStartup",
  "checkForAutomaticUpdates", "downloadAutomaticUpdate",
  // repair, backups, reset
  "repairUnreadableSettings", "repairApplication", "getBackupHistory", "openBackupFolder", "restoreBackup",
  "resetApplication", "getApplicationResetResult", "acknowledgeApplicationResetResult", "ackApplicationResetResult",
  // storage
  "inspectStorageMigration", "migrateStorage",
  // window
  "minimizeWindow", "toggleMaximize", "toggleFullscreen", "setManagerView", "closeWindow", "confirmApplicationExit",
  "moveWindowStart", "moveWindow", "moveWindowEnd", "resizeWindowStart", "resizeWindowMove", "resizeWindowEnd",
  // shell services
  "openSetupWebsite", "openDataFolder", "openLogFolder", "chooseDirectory", "copyText",
  // isolated verification mode
  "smokeClientRequest", "smokeCloseViewer", "smokeCloseWindow", "smokeContext", "smokeDashboardWindow",
  "smokeExternalClientConflict", "smokeManagerWindow", "smokeNotice", "smokeRequest", "smokeRequestExit",
  "smokeResizeWindow", "smokeResources", "smokeSetupContext", "smokeTrayAction", "smokeTrayReport",
  "smokeTrayWindow", "smokeViewerReport", "smokeWindowThemes",
] as const;

export type PlainOperation = (typeof plainOperations)[number];
