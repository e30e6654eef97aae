/*
 * Fixes which operation names each of the three dispatchers knows and how each name is marked,
 * then builds the registries from these tables with empty arms. The subsystems fill the arms in
 * afterwards by name, and a dispatch looks its name up in the same entries. A name may stand in
 * several tables and then needs an arm in each: fetchModels is in all three, while refreshMetadata
 * is only in the window and line tables. blocking_arm turns an ordinary function into a core arm
 * whose body runs on the blocking pool.
 */
#include "operations/registry.hpp"

#include <array>
#include <memory>

#include "net/blocking_pool.hpp"

namespace qv::operations {
namespace {

// For names that need nothing done before their arm. In the other rows a mark that is not written
// stays false: setClientRoute asks only for settings_fresh, and updateProviderClientModel has
// gateway_procedure and own_freshness_check but not settings_fresh, since its arm makes that check
// itself. Keep each name once per table: the registry's lookup stops at the first match, so a
// second row of the same name would never get an arm or be found.
constexpr CoreMarks kNone{};

// Every name the core dispatcher takes, in the order of its table.
const std::array kCoreNames = std::to_array<NameRow<CoreMarks>>({
    {"inspectStorageMigration", kNone},
    {"migrateStorage", kNone},
    {"getServiceSwitching", kNone},
    {"setServiceSwitching", kNone},
    {"updateProviderClientModel", CoreMarks{.gateway_procedure = true, .own_freshness_check = true}},
    {"getClientRoute", kNone},
    {"setClientRoute", CoreMarks{.settings_fresh = true}},
    {"resumeTracing", CoreMarks{.settings_fresh = true}},
    {"getMetadataState", kNone},
    {"getSubscriptionNotices", kNone},
    {"getSubscriptionAccounts", kNone},
    {"setSubscriptionRouting", kNone},
    {"refreshSubscriptionUsage", kNone},
    {"beginSubscriptionSignIn", kNone},
    {"cancelSubscriptionSignIn", kNone},
    {"subscriptionTestAuthorizationUrl", CoreMarks{.isolated_only = true}},
    {"connectSubscriptionAccount", CoreMarks{.settings_fresh = true}},
    {"getConfigurationRemovalImpact", kNone},
    {"removeSubscriptionAccounts", CoreMarks{.settings_fresh = true}},
    {"renameSubscriptionAccount", CoreMarks{.settings_fresh = true}},
    {"signOutSubscriptionAccount", kNone},
    {"detectClientInstallations", kNone},
    {"getModelClients", kNone},
    {"inspectClientInstallation", kNone},
    {"addModelClient", CoreMarks{.settings_fresh = true}},
    {"removeModelClient", CoreMarks{.settings_fresh = true}},
    {"getState", kNone},
    {"refresh", kNone},
    {"getProviders", kNone},
    {"previewConfigurationImport", kNone},
    {"importConfigurations", CoreMarks{.settings_fresh = true}},
    {"getBackupHistory", kNone},
    {"restoreBackup", kNone},
    {"repairUnreadableSettings", kNone},
    {"repairInvalidCodexConfiguration", kNone},
    {"repairClientProviderSwitch", CoreMarks{.settings_fresh = true}},
    {"getDashboardUrl", kNone},
    {"getTraceStats", kNone},
    {"inspectTraceIndexRepair", kNone},
    {"applyTraceIndexRepair", kNone},
    {"clearHistory", kNone},
    {"clearTraceBackground", CoreMarks{.settings_fresh = true}},
    {"getUpdateState", kNone},
    {"checkForUpdates", kNone},
    {"checkForAutomaticUpdates", kNone},
    {"downloadAutomaticUpdate", kNone},
    {"downloadUpdate", kNone},
    {"cancelUpdate", kNone},
    {"restartAndInstall", kNone},
    {"repairApplication", kNone},
    {"resetApplication", CoreMarks{.isolated_only = true}},
    {"getApplicationResetResult", kNone},
    {"ackApplicationResetResult", kNone},
    {"isChatGptRunning", kNone},
    {"setStartupEnabled", CoreMarks{.settings_fresh = true}},
    {"updateTraceDirectories", CoreMarks{.settings_fresh = true}},
    {"setModelService", CoreMarks{.settings_fresh = true, .gateway_procedure = true}},
    {"updateCompatibleServiceConfig", CoreMarks{.settings_fresh = true, .gateway_procedure = true}},
    {"getClaudeModels", kNone},
    {"getClaudeDesktopSync", kNone},
    {"updateClaudeDesktopSync", CoreMarks{.settings_fresh = true}},
    {"getCodexConfig", kNone},
    {"getCodexEnhancements", kNone},
    {"updateCodexEnhancements", CoreMarks{.settings_fresh = true, .gateway_procedure = true}},
    {"getCompatibleServiceConfig", kNone},
    {"getModelServices", kNone},
    {"getClaudeEnvironmentOverrides", kNone},
    {"clearClaudeEnvironmentOverrides", kNone},
    {"validateProvider", kNone},
    {"updateClaudeModels", CoreMarks{.settings_fresh = true, .gateway_procedure = true}},
    {"toggleClient", CoreMarks{.settings_fresh = true}},
    {"disableBreaksCodex", kNone},
    {"saveProvider", CoreMarks{.settings_fresh = true, .gateway_procedure = true}},
    {"switchClientProvider", CoreMarks{.settings_fresh = true, .gateway_procedure = true}},
    {"updateCodexConfig", CoreMarks{.settings_fresh = true, .gateway_procedure = true}},
    {"deleteProvider", CoreMarks{.settings_fresh = true}},
    {"fetchProviderModels", kNone},
    {"fetchModels", kNone},
    {"setAutomaticUpdates", CoreMarks{.settings_fresh = true}},
    {"setLanguage", CoreMarks{.settings_fresh = true}},
    {"setTheme", CoreMarks{.settings_fresh = true}},
    {"setTraceAppearance", CoreMarks{.settings_fresh = true}},
    {"setTraceStoragePolicy", CoreMarks{.settings_fresh = true}},
    {"toggleTracing", kNone},
    {"smokeStorageMigration", CoreMarks{.isolated_only = true}},
});

using W = WindowHandling;

// The names the main-window dispatcher performs itself; every other name takes its core path.
const std::array kWindowNames = std::to_array<NameRow<WindowHandling>>({
    {"confirmUpdateStartup", W::kWindow},
    {"inspectStorageMigration", W::kLock},
    {"migrateStorage", W::kLock},
    {"detectClientInstallations", W::kLock},
    {"validateProvider", W::kLock},
    {"refreshMetadata", W::kLock},
    {"fetchProviderModels", W::kLock},
    {"fetchModels", W::kLock},
    {"getOfficialChatgptResetCredits", W::kLock},
    {"consumeOfficialChatgptResetCredit", W::kLock},
    {"getOfficialChatgptAccount", W::kLock},
    {"getSubscriptionAccounts", W::kLock},
    {"refreshSubscriptionUsage", W::kLock},
    {"signOutSubscriptionAccount", W::kLock},
    {"cancelSubscriptionSignIn", W::kLock},
    {"beginSubscriptionSignIn", W::kLock},
    {"setStartupEnabled", W::kCoreAndStep},
    {"getState", W::kCoreAndStep},
    {"refresh", W::kCoreAndStep},
    {"getWindowState", W::kWindow},
    {"checkForUpdates", W::kLock},
    {"downloadUpdate", W::kLock},
    {"cancelUpdate", W::kLock},
    {"restartAndInstall", W::kCoreAndStep},
    {"repairApplication", W::kLock},
    {"resetApplication", W::kLock},
    {"openDataFolder", W::kLock},
    {"openLogFolder", W::kLock},
    {"openBackupFolder", W::kLock},
    {"chooseConfigurationImportFile", W::kWindow},
    {"chooseDirectory", W::kWindow},
    {"chooseTraceBackground", W::kWindow},
    {"copyText", W::kWindow},
    {"openSetupWebsite", W::kWindow},
    {"openSubscriptionUsage", W::kWindow},
    {"openDashboard", W::kLock},
    {"minimizeWindow", W::kWindow},
    {"toggleMaximize", W::kWindow},
    {"toggleFullscreen", W::kWindow},
    {"setManagerView", W::kWindow},
    {"moveWindowStart", W::kWindow},
    {"resizeWindowStart", W::kWindow},
    {"moveWindow", W::kWindow},
    {"moveWindowEnd", W::kWindow},
    {"resizeWindowMove", W::kWindow},
    {"resizeWindowEnd", W::kWindow},
    {"closeWindow", W::kWindow},
    {"confirmApplicationExit", W::kLock},
    {"acknowledgeApplicationResetResult", W::kCoreAndStep},
    {"smokeResizeWindow", W::kVerification},
    {"smokeManagerWindow", W::kVerification},
    {"smokeTrayAction", W::kVerification},
    {"smokeTrayWindow", W::kVerification},
    {"smokeTrayReport", W::kVerification},
    {"smokeWindowThemes", W::kVerification},
    {"smokeResources", W::kVerification},
    {"smokeViewerReport", W::kVerification},
    {"smokeCloseViewer", W::kVerification},
    {"smokeDashboardWindow", W::kVerification},
    {"smokeCloseWindow", W::kVerification},
    {"smokeNotice", W::kVerification},
    {"smokeSetupContext", W::kVerification},
    {"smokeClientRequest", W::kVerification},
    {"smokeContext", W::kVerification},
    {"smokeExternalClientConflict", W::kVerification},
    {"smokeRequest", W::kVerification},
    {"smokeRequestExit", W::kVerification},
});

// The names the line mode performs itself; every other name goes to the core dispatcher.
const std::array kLineNames = std::to_array<NameRow<LineMarks>>({
    {"fetchProviderModels", {}},
    {"fetchModels", {}},
    {"repairApplication", {}},
    {"getLegacyRendererPreferences", {}},
    {"validateProvider", {}},
    {"checkForUpdates", {}},
    {"restartAndInstall", {}},
    {"refreshSubscriptionUsage", {}},
    {"getOfficialChatgptResetCredits", {}},
    {"consumeOfficialChatgptResetCredit", {}},
    {"getOfficialChatgptAccount", {}},
    {"getSubscriptionAccounts", {}},
    {"signOutSubscriptionAccount", {}},
    {"cancelSubscriptionSignIn", {}},
    {"beginSubscriptionSignIn", {}},
    {"refreshMetadata", {}},
});

}  // namespace

// The spans own nothing; they view constant arrays that last as long as the program, and the names
// in them point to string literals. That is why a registry entry can keep a string_view of its
// name without copying the text.
std::span<const NameRow<CoreMarks>> core_names() { return kCoreNames; }
// A name's handling belongs to this table alone and may differ from its core marks:
// resetApplication is isolated_only for the core dispatcher but kLock here.
std::span<const NameRow<WindowHandling>> window_names() { return kWindowNames; }
// LineMarks has no fields, so being listed is all a row says: a lookup that returns null sends the
// name on to the core dispatcher.
std::span<const NameRow<LineMarks>> line_names() { return kLineNames; }

// Each registry copies its rows in table order and leaves each arm empty. gateway_procedure starts
// empty, the verification switches false and update_source null, until start-up code sets them. No
// entries are added after this point, so a pointer from find stays good while the registry stays
// in place. add_arm only replaces the arm inside an entry: a second call for one name overwrites
// the first, and giving core an arm for refreshMetadata returns false and changes nothing.
Registries::Registries() : core(core_names()), window(window_names()), line(line_names()) {}

namespace {

// A coroutine of its own rather than a coroutine lambda, taking only references:
// the body belongs to the arm, which the registry keeps for the program's life,
// and the call lives in the awaiting caller's frame, which waits for the work.
// The awaitable is made in a statement of its own: g++ 12 destroys the temporaries
// of a co_await expression twice, and the blocking work is such a temporary.
net::Awaitable<OperationResult> run_body_blocking(const BlockingBody& body, CoreCall& call) {
  // The closure carries two plain pointers and owns nothing, so body and call must both stay alive
  // until the pool has finished; the co_await below holds this frame, and with it the caller's,
  // until then.
  const BlockingBody* run = &body;
  CoreCall* given = &call;
  auto work = net::await_blocking<OperationResult>([run, given] { return (*run)(*given); });
  co_return co_await std::move(work);
}

}  // namespace

// The body has to hold a function. An empty one is wrapped without complaint and throws
// std::bad_function_call only once the arm is called.
CoreArm blocking_arm(BlockingBody body) {
  // An arm is a std::function and may be copied; the shared pointer lets all copies use one body
  // at one address. Anything the body changes through its captures is therefore shared between
  // calls too.
  auto shared = std::make_shared<const BlockingBody>(std::move(body));
  // The coroutine gets a reference to the body, not a share in it, so the arm must outlast the
  // call. Replacing an arm with add_arm while one of its calls is running could destroy the body
  // in use, so arms belong to start-up, before the first dispatch.
  return [shared](CoreCall& call) { return run_body_blocking(*shared, call); };
}

}  // namespace qv::operations
