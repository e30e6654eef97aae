/*
 * Runs the operations that callers request by name. dispatch_core_operation refuses everything
 * during a reset, makes sure settings.json is unchanged before a settings-changing operation, and
 * then hands over to a handler. The settings handlers validate their argument, change
 * core.settings in memory, save, and answer with a fresh state snapshot, while the tracing
 * handlers also start or stop the gateway through Subsystems. Failures travel back as message
 * text.
 */
#include "core/core_operations.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string_view>
#include <optional>

#include "core/client_routes.hpp"
#include "core/messages.hpp"
#include "core/settings.hpp"
#include "core/state_snapshot.hpp"
#include "core/subsystems.hpp"
#include "core/vorna.hpp"

namespace qv::core {
namespace json = boost::json;

namespace {

// Operations that change the settings: each is refused while settings.json is not
// what this process last read or wrote.
constexpr std::array<std::string_view, 27> kSettingsChangingNames = {
    "setClientRoute",
    "resumeTracing",
    "connectSubscriptionAccount",
    "removeSubscriptionAccounts",
    "renameSubscriptionAccount",
    "addModelClient",
    "removeModelClient",
    "importConfigurations",
    "repairClientProviderSwitch",
    "clearTraceBackground",
    "setStartupEnabled",
    "updateTraceDirectories",
    "setModelService",
    "updateCompatibleServiceConfig",
    "updateClaudeDesktopSync",
    "updateCodexEnhancements",
    "updateClaudeModels",
    "toggleClient",
    "saveProvider",
    "switchClientProvider",
    "updateCodexConfig",
    "deleteProvider",
    "setAutomaticUpdates",
    "setLanguage",
    "setTheme",
    "setTraceAppearance",
    "setTraceStoragePolicy",
};

// The names that count as known, whether or not dispatch_core_operation has a handler for them.
// The size must equal the number of entries: with too few entries the rest would be empty strings,
// and an empty name would then count as known.
constexpr std::array<std::string_view, 85> kOperationNames = {
    "inspectStorageMigration",
    "migrateStorage",
    "getServiceSwitching",
    "setServiceSwitching",
    "updateProviderClientModel",
    "getClientRoute",
    "setClientRoute",
    "resumeTracing",
    "getMetadataState",
    "getSubscriptionNotices",
    "getSubscriptionAccounts",
    "setSubscriptionRouting",
    "refreshSubscriptionUsage",
    "beginSubscriptionSignIn",
    "cancelSubscriptionSignIn",
    "subscriptionTestAuthorizationUrl",
    "connectSubscriptionAccount",
    "getConfigurationRemovalImpact",
    "removeSubscriptionAccounts",
    "renameSubscriptionAccount",
    "signOutSubscriptionAccount",
    "detectClientInstallations",
    "getModelClients",
    "inspectClientInstallation",
    "addModelClient",
    "removeModelClient",
    "getState",
    "refresh",
    "getProviders",
    "previewConfigurationImport",
    "importConfigurations",
    "getBackupHistory",
    "restoreBackup",
    "repairUnreadableSettings",
    "repairInvalidCodexConfiguration",
    "repairClientProviderSwitch",
    "getDashboardUrl",
    "getTraceStats",
    "inspectTraceIndexRepair",
    "applyTraceIndexRepair",
    "clearHistory",
    "clearTraceBackground",
    "getUpdateState",
    "checkForUpdates",
    "checkForAutomaticUpdates",
    "downloadAutomaticUpdate",
    "downloadUpdate",
    "cancelUpdate",
    "restartAndInstall",
    "repairApplication",
    "resetApplication",
    "getApplicationResetResult",
    "ackApplicationResetResult",
    "isChatGptRunning",
    "setStartupEnabled",
    "updateTraceDirectories",
    "setModelService",
    "updateCompatibleServiceConfig",
    "getClaudeModels",
    "getClaudeDesktopSync",
    "updateClaudeDesktopSync",
    "getCodexConfig",
    "getCodexEnhancements",
    "updateCodexEnhancements",
    "getCompatibleServiceConfig",
    "getModelServices",
    "getClaudeEnvironmentOverrides",
    "clearClaudeEnvironmentOverrides",
    "validateProvider",
    "updateClaudeModels",
    "toggleClient",
    "disableBreaksCodex",
    "saveProvider",
    "switchClientProvider",
    "updateCodexConfig",
    "deleteProvider",
    "fetchProviderModels",
    "fetchModels",
    "setAutomaticUpdates",
    "setLanguage",
    "setTheme",
    "setTraceAppearance",
    "setTraceStoragePolicy",
    "toggleTracing",
    "smokeStorageMigration",
};

// Matched exactly, including case: "pt-BR" is accepted, "pt-br" and "pt" are refused.
constexpr std::array<std::string_view, 9> kLanguages = {"zh-CN", "zh-TW", "en", "ja", "ko", "fr", "de", "es", "pt-BR"};

constexpr const char* kInvalidLanguage = "无效语言";
constexpr const char* kInvalidTheme = "无效主题";
constexpr const char* kInvalidUpdateSetting = "无效更新设置";
constexpr const char* kInvalidStartupSetting = "无效启动设置";

// N is deduced, so the same search serves the name lists and the languages despite their different
// lengths.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Successful changes answer with the whole state, built after the change, so the caller needs no
// second request to see the result.
OperationResult snapshot(Vorna& core, Subsystems& above) {
  return json::value(build_state_snapshot(core, above.snapshot_inputs()));
}

OperationResult fail(std::string text) { return std::unexpected(std::move(text)); }

OperationResult set_language(Vorna& core, Subsystems& above, const json::value& arg) {
  if (!arg.is_string() || !listed(kLanguages, arg.get_string())) return fail(kInvalidLanguage);
  // Kept so that a failed save can put it back; memory then does not show a language that the
  // caller was told was refused.
  auto previous = core.settings.language;
  core.settings.language = std::string(arg.get_string());
  if (auto saved = save_settings(core); !saved) {
    core.settings.language = std::move(previous);
    return fail(saved.error());
  }
  return snapshot(core, above);
}

OperationResult set_theme(Vorna& core, Subsystems& above, const json::value& arg) {
  if (!arg.is_string() || (arg.get_string() != "day" && arg.get_string() != "night" && arg.get_string() != "system")) {
    return fail(kInvalidTheme);
  }
  // The choice stays in memory when the save fails; the next successful save writes it.
  core.settings.theme = std::string(arg.get_string());
  if (auto saved = save_settings(core); !saved) return fail(saved.error());
  return snapshot(core, above);
}

// Gives a reference into the live settings for writing. A value that is not an object, such as
// null, is replaced by an empty object first, so even calling this can change the settings; call
// it only once the request has been accepted.
json::object& appearance_object(Vorna& core) {
  if (!core.settings.trace_appearance.is_object()) core.settings.trace_appearance = json::object{};
  return core.settings.trace_appearance.get_object();
}

bool is_one_of(const json::value& value, std::initializer_list<std::string_view> allowed) {
  return value.is_string() && std::ranges::find(allowed, std::string_view(value.get_string())) != allowed.end();
}

// The overlay is a whole percentage from 0 to 80, as the page's slider sets it.
bool is_overlay_percent(const json::value& value) {
  // Boost.JSON keeps signed, unsigned and floating-point numbers as separate kinds, so each kind
  // needs its own range check.
  if (value.is_int64()) return value.get_int64() >= 0 && value.get_int64() <= 80;
  if (value.is_uint64()) return value.get_uint64() <= 80;
  if (value.is_double()) {
    const double percent = value.get_double();
    // The range is tested first, which keeps the cast to int defined and also rejects NaN. The
    // cast drops the fraction: 42.0 equals 42 and passes, while 42.5 becomes 42, differs and is
    // refused.
    return percent >= 0.0 && percent <= 80.0 && percent == static_cast<double>(static_cast<int>(percent));
  }
  return false;
}

// The appearance members the page sets and the values each may take; any other
// value would be written to settings.json and shown to every later page as it is.
struct AppearanceMember {
  const char* key;
  // A plain function pointer, so the lambdas in the table below cannot capture anything.
  bool (*valid)(const json::value&);
};
// This table drives both the checking and the copying, so a new member needs only one entry here.
// Argument keys that are not in it are ignored without an error; customImageFile is one of them
// and cannot be set this way.
constexpr AppearanceMember kAppearanceMembers[] = {
    {"skin", [](const json::value& v) { return is_one_of(v, {"classic", "clean", "custom"}); }},
    {"showThroughput", [](const json::value& v) { return v.is_bool(); }},
    {"customImageFit", [](const json::value& v) { return is_one_of(v, {"cover", "contain"}); }},
    {"customImageOverlay", is_overlay_percent},
};

// Applies a partial update. For example, {"skin": "clean", "customImageOverlay": 81} is refused
// because of the 81, and the skin keeps its old value too.
OperationResult set_trace_appearance(Vorna& core, Subsystems& above, const json::value& arg) {
  if (!arg.is_object()) return fail(std::string(msg::kInvalidTraceAppearance) + "traceAppearance");
  // Every member is checked before any is taken, so a refusal changes nothing.
  for (const auto& member : kAppearanceMembers) {
    const json::value* value = arg.get_object().if_contains(member.key);
    // An absent key is fine, but a key present with null fails its check, since none of the checks
    // accepts null. The message ends with the key at fault.
    if (value != nullptr && !member.valid(*value)) return fail(std::string(msg::kInvalidTraceAppearance) + member.key);
  }
  for (const auto& member : kAppearanceMembers) {
    // Members missing from the argument keep their current values.
    if (const json::value* value = arg.get_object().if_contains(member.key)) appearance_object(core)[member.key] = *value;
  }
  if (auto saved = save_settings(core); !saved) return fail(saved.error());
  return snapshot(core, above);
}

// Clears the image name and the skin together, so that the "custom" skin does not stay selected
// without an image. The fit and overlay choices are left as they are.
OperationResult clear_trace_background(Vorna& core, Subsystems& above) {
  auto& appearance = appearance_object(core);
  appearance["customImageFile"] = "";
  appearance["skin"] = "classic";
  if (auto saved = save_settings(core); !saved) return fail(saved.error());
  return snapshot(core, above);
}

OperationResult set_automatic_updates(Vorna& core, Subsystems& above, const json::value& arg) {
  if (!arg.is_bool()) return fail(kInvalidUpdateSetting);
  // Restored if the save fails, as with the language.
  const bool previous = core.settings.automatic_updates;
  core.settings.automatic_updates = arg.get_bool();
  if (auto saved = save_settings(core); !saved) {
    core.settings.automatic_updates = previous;
    return fail(saved.error());
  }
  return snapshot(core, above);
}

OperationResult set_startup_enabled(Vorna& core, Subsystems& above, const json::value& arg) {
  if (!arg.is_bool()) return fail(kInvalidStartupSetting);
  // Tested before the assignment, so an isolated run leaves the setting untouched.
  if (core.isolated) return fail(msg::kIsolatedNoLoginItem);
  core.settings.startup_enabled = arg.get_bool();
  if (auto saved = save_settings(core); !saved) return fail(saved.error());
  return snapshot(core, above);
}

// Does nothing and succeeds when the gateway already runs, so asking twice is harmless;
// stop_tracing mirrors this.
std::expected<void, std::string> start_tracing(const Vorna& core, Subsystems& above) {
  if (above.gateway_running()) return {};
  return above.start_gateway(core);
}

std::expected<void, std::string> stop_tracing(Subsystems& above, bool force) {
  if (!above.gateway_running()) return {};
  return above.stop_gateway(force);
}

OperationResult toggle_tracing(Vorna& core, Subsystems& above, const json::array& args) {
  // A boolean first argument states the wanted state; without one the call flips the current
  // state, so [] stops a running gateway and starts a stopped one.
  const bool wanted = !args.empty() && args[0].is_bool() ? args[0].get_bool() : !above.gateway_running();
  if (wanted) {
    // toggleTracing is not among the settings-changing names, so the dispatcher has not made this
    // check. It comes before the start, so a refusal leaves the gateway stopped.
    if (auto fresh = ensure_settings_unchanged(core); !fresh) return fail(fresh.error());
    if (auto started = start_tracing(core, above); !started) return fail(started.error());
  } else {
    // The optional second argument; anything but true means an unforced stop.
    const bool force = args.size() >= 2 && args[1].is_bool() && args[1].get_bool();
    if (auto stopped = stop_tracing(above, force); !stopped) return fail(stopped.error());
  }
  // Recorded only after the gateway has started or stopped, so a failed attempt leaves the earlier
  // wish in place. tracing_wanted reads this key.
  core.settings.kept["traceDesiredEnabled"] = wanted;
  if (auto saved = save_settings(core); !saved) return fail(saved.error());
  return snapshot(core, above);
}

// A recorded boolean decides alone: false keeps tracing off even when routes exist. Without one,
// tracing is wanted as soon as Codex, Claude or another client has a route.
bool tracing_wanted(const Vorna& core) {
  if (const json::value* desired = core.settings.kept.if_contains("traceDesiredEnabled"); desired && desired->is_bool()) {
    return desired->get_bool();
  }
  return selected_codex_connection(core).has_value() || find_client_route(core, "claude").has_value() ||
         !client_routes(core).empty();
}

// Brings the gateway back to the recorded or inferred wish. It only ever starts it, never stops
// it, and does not record a new wish.
OperationResult resume_tracing(Vorna& core, Subsystems& above) {
  if (tracing_wanted(core) && !above.gateway_running()) {
    if (auto started = start_tracing(core, above); !started) return fail(started.error());
  }
  return snapshot(core, above);
}

}  // namespace

// Tells only whether the name is listed; smokeStorageMigration counts here even outside isolated
// runs, where the dispatcher treats it as unknown.
bool is_core_operation_name(std::string_view name) { return listed(kOperationNames, name); }

// Gives the same text that the dispatcher gives for a known operation without a handler.
std::expected<std::string, std::string> Subsystems::dashboard_url(Vorna&) {
  return std::unexpected(std::string(msg::kOperationNotAvailable) + "getDashboardUrl");
}

// The dashboard's address as text.
OperationResult get_dashboard_url(Vorna& core, Subsystems& above) {
  auto address = above.dashboard_url(core);
  if (!address) return fail(address.error());
  return json::value(*address);
}

OperationResult dispatch_core_operation(Vorna& core, Subsystems& above, std::string_view name,
                                        const json::array& args) {
  // Comes before every other test, so even getState is refused while a reset is in progress.
  if (core.resetting) return fail(msg::kResetInProgress);
  if (listed(kSettingsChangingNames, name)) {
    // Checked before the handler runs, so a refusal happens before anything in memory has changed.
    if (auto fresh = ensure_settings_unchanged(core); !fresh) return fail(fresh.error());
  }
  // A missing argument becomes null, which the handlers that take this value refuse by their type
  // checks. toggleTracing receives the whole array instead, because it reads two arguments.
  const json::value arg = args.empty() ? json::value(nullptr) : args.front();

  if (name == "getState" || name == "refresh") return snapshot(core, above);
  if (name == "setLanguage") return set_language(core, above, arg);
  if (name == "setTheme") return set_theme(core, above, arg);
  if (name == "setTraceAppearance") return set_trace_appearance(core, above, arg);
  if (name == "clearTraceBackground") return clear_trace_background(core, above);
  if (name == "setAutomaticUpdates") return set_automatic_updates(core, above, arg);
  if (name == "setStartupEnabled") return set_startup_enabled(core, above, arg);
  if (name == "getTraceStats") {
    // Without statistics, control falls through to the end, where the known name gets the "not
    // available" answer.
    if (auto statistics = above.trace_usage_statistics()) return std::move(*statistics);
  }
  if (name == "toggleTracing") return toggle_tracing(core, above, args);
  if (name == "getDashboardUrl") return get_dashboard_url(core, above);
  if (name == "resumeTracing") return resume_tracing(core, above);

  // The storage trial exists only for isolated runs; elsewhere the name is unknown.
  const bool known = is_core_operation_name(name) && (name != "smokeStorageMigration" || core.isolated);
  // Separates a listed operation that cannot be served here from a name that is not recognised at
  // all; the two get different messages, each ending with the name.
  if (known) return fail(std::string(msg::kOperationNotAvailable) + std::string(name));
  return fail(std::string(msg::kUnsupportedOperation) + std::string(name));
}

}  // namespace qv::core
