/*
 * Reads, changes and repairs the application's settings as core arms. A setter checks the argument
 * it takes, keeps the old value, changes the settings in memory, saves them and answers with a new
 * state snapshot; when the save fails, the old value goes back. Language and theme are also handed
 * to the dashboard once saved. The repair stands apart: it works only after a failed load, backs
 * up the file's bytes, and puts defaults in place on disk first and in memory second.
 */
#include "operations/settings_operations.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <mutex>
#include <string_view>

#include "core/guarded_file.hpp"
#include "core/messages.hpp"
#include "core/settings.hpp"
#include "core/state_snapshot.hpp"
#include "operations/backups.hpp"
#include "operations/messages.hpp"

namespace qv::operations {
namespace json = boost::json;
using core::Subsystems;
using core::Vorna;

namespace {

// Matched by exact spelling through listed(): "zh-CN" is taken, while "zh-cn" and a bare "zh" are
// refused.
constexpr std::array<std::string_view, 9> kLanguages = {"zh-CN", "zh-TW", "en", "ja", "ko", "fr", "de", "es", "pt-BR"};

using msg::kInvalidLanguage;
using msg::kInvalidStartupSetting;
using msg::kInvalidTheme;
using msg::kInvalidUpdateSetting;
namespace core_msg = core::msg;

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The setters call this as their last step, so the page gets the values as they stand after the
// save.
OperationResult snapshot(Vorna& core, Subsystems& above) {
  return json::value(build_state_snapshot(core, above.snapshot_inputs()));
}

OperationResult fail(std::string text) { return std::unexpected(std::move(text)); }

// Saves the settings; a failed save puts the members `restore` names back, so that
// neither later snapshots nor the next unrelated save carry a change the page saw fail.
template <typename Restore>
std::expected<void, std::string> save_or_restore(Vorna& core, Restore restore) {
  // The restore runs only after a failed save and at most once, which is why callers' lambdas may
  // move the kept value back instead of copying it.
  auto saved = save_settings(core);
  if (!saved) restore();
  return saved;
}

OperationResult set_language(Vorna& core, Subsystems& above, const json::value& arg) {
  if (!arg.is_string() || !listed(kLanguages, arg.get_string())) return fail(kInvalidLanguage);
  auto previous = core.settings.language;
  core.settings.language = std::string(arg.get_string());
  if (auto saved = save_or_restore(core, [&] { core.settings.language = std::move(previous); }); !saved) {
    return fail(saved.error());
  }
  // Comes after the save, so the dashboard is not given a language that could not be stored. A
  // refusal here becomes the answer, while the saved language stays.
  if (auto shown = above.show_dashboard_language(*core.settings.language); !shown) return fail(shown.error());
  return snapshot(core, above);
}

OperationResult set_theme(Vorna& core, Subsystems& above, const json::value& arg) {
  // The string test must come first: for a number or null the chain stops there, before get_string
  // is used on a value of another kind.
  if (!arg.is_string() || (arg.get_string() != "day" && arg.get_string() != "night" && arg.get_string() != "system")) {
    return fail(kInvalidTheme);
  }
  auto previous = core.settings.theme;
  core.settings.theme = std::string(arg.get_string());
  if (auto saved = save_or_restore(core, [&] { core.settings.theme = std::move(previous); }); !saved) {
    return fail(saved.error());
  }
  if (auto shown = above.show_dashboard_theme(core.settings.theme); !shown) return fail(shown.error());
  return snapshot(core, above);
}

// A value that is not an object, such as null, is replaced by an empty object so that members can
// be set on it. The call can thus change the settings by itself, so callers copy the old value
// before it.
json::object& appearance_object(Vorna& core) {
  if (!core.settings.trace_appearance.is_object()) core.settings.trace_appearance = json::object{};
  return core.settings.trace_appearance.get_object();
}

bool is_one_of(const json::value& value, std::initializer_list<std::string_view> allowed) {
  return value.is_string() && std::ranges::find(allowed, std::string_view(value.get_string())) != allowed.end();
}

// The overlay is a whole percentage from 0 to 80, as the page's slider sets it.
bool is_overlay_percent(const json::value& value) {
  // A JSON number is held as one of three kinds, and each is compared in its own type; a negative
  // integer is refused here.
  if (value.is_int64()) return value.get_int64() >= 0 && value.get_int64() <= 80;
  if (value.is_uint64()) return value.get_uint64() <= 80;
  if (value.is_double()) {
    const double percent = value.get_double();
    // The range test runs first, so the cast to int only sees values from 0 to 80 and NaN has
    // already failed. 40.0 equals its truncated value and passes; 40.5 is cut to 40, differs and
    // is refused.
    return percent >= 0.0 && percent <= 80.0 && percent == static_cast<double>(static_cast<int>(percent));
  }
  return false;
}

// The appearance members the page sets and the values each may take; any other
// value would be written to settings.json and shown to every later page as it is.
struct AppearanceMember {
  const char* key;
  // A plain function pointer, so that lambdas without captures and is_overlay_percent both fit and
  // the table can be constexpr.
  bool (*valid)(const json::value&);
};
constexpr AppearanceMember kAppearanceMembers[] = {
    {"skin", [](const json::value& v) { return is_one_of(v, {"classic", "clean", "custom"}); }},
    {"showThroughput", [](const json::value& v) { return v.is_bool(); }},
    {"customImageFit", [](const json::value& v) { return is_one_of(v, {"cover", "contain"}); }},
    {"customImageOverlay", is_overlay_percent},
};

OperationResult set_trace_appearance(Vorna& core, Subsystems& above, const json::value& arg) {
  if (!arg.is_object()) return fail(std::string(core_msg::kInvalidTraceAppearance) + "traceAppearance");
  // Every member is checked before any is taken, so a refusal changes nothing.
  for (const auto& member : kAppearanceMembers) {
    // An absent member gives a null pointer and is skipped, while a member present with JSON null
    // goes through its check and is refused. Keys outside the table are ignored.
    const json::value* value = arg.get_object().if_contains(member.key);
    if (value != nullptr && !member.valid(*value)) return fail(std::string(core_msg::kInvalidTraceAppearance) + member.key);
  }
  // Copied whole before the loop, since appearance_object may replace a value that is not an
  // object; a failed save then brings back exactly what was there.
  json::value previous = core.settings.trace_appearance;
  for (const auto& member : kAppearanceMembers) {
    // Only the members that were sent are overwritten. With {"skin": "clean"}, showThroughput and
    // the rest keep their values.
    if (const json::value* value = arg.get_object().if_contains(member.key)) appearance_object(core)[member.key] = *value;
  }
  if (auto saved = save_or_restore(core, [&] { core.settings.trace_appearance = std::move(previous); }); !saved) {
    return fail(saved.error());
  }
  return snapshot(core, above);
}

// File name and skin change together, so the "custom" skin does not stay chosen without an image.
// The fit and overlay members are left as they were.
OperationResult clear_trace_background(Vorna& core, Subsystems& above) {
  json::value previous = core.settings.trace_appearance;
  auto& appearance = appearance_object(core);
  appearance["customImageFile"] = "";
  appearance["skin"] = "classic";
  if (auto saved = save_or_restore(core, [&] { core.settings.trace_appearance = std::move(previous); }); !saved) {
    return fail(saved.error());
  }
  return snapshot(core, above);
}

OperationResult set_automatic_updates(Vorna& core, Subsystems& above, const json::value& arg) {
  if (!arg.is_bool()) return fail(kInvalidUpdateSetting);
  // A plain copy is enough for a bool; the restore lambda reads it only during the call below.
  const bool previous = core.settings.automatic_updates;
  core.settings.automatic_updates = arg.get_bool();
  if (auto saved = save_or_restore(core, [&] { core.settings.automatic_updates = previous; }); !saved) {
    return fail(saved.error());
  }
  return snapshot(core, above);
}

OperationResult set_startup_enabled(Vorna& core, Subsystems& above, const json::value& arg) {
  if (!arg.is_bool()) return fail(kInvalidStartupSetting);
  // Refused before anything is changed or saved, so an isolated run's settings never take on this
  // choice through this arm.
  if (core.isolated) return fail(core_msg::kIsolatedNoLoginItem);
  const bool previous = core.settings.startup_enabled;
  core.settings.startup_enabled = arg.get_bool();
  if (auto saved = save_or_restore(core, [&] { core.settings.startup_enabled = previous; }); !saved) {
    return fail(saved.error());
  }
  return snapshot(core, above);
}

// Meant only for a settings.json that failed to load: on a readable file it would
// replace every connection and choice with the defaults.
OperationResult repair_unreadable_settings(Vorna& core) {
  // The recorded load error is the permission to overwrite. It is cleared at the end, so a second
  // call after a successful repair is refused here.
  if (!core.settings_load_error) return fail(msg::kSettingsReadable);
  const auto path = core.data_root / "settings.json";
  // Two failures are kept apart: the read itself failing, and a file that is absent, which leaves
  // nothing to back up.
  auto read = core::read_regular_file(path, core::kGuardedTargetCap);
  if (!read) return fail(read.error());
  if (!*read) return fail(msg::kSettingsFileMissing);
  // The backup must exist before the file is replaced, as the replacement drops the old content.
  // If a later step fails, the backup stays and the settings in memory are unchanged.
  auto backup = write_backup(core, "settings-backup", "json", **read);
  if (!backup) return fail(backup.error());
  core::Settings defaults = core::default_settings();
  auto rendered = core::render_settings_document(defaults);
  if (!rendered) return fail(rendered.error());
  // The bytes read above are passed along as the expected content, the same bytes that went into
  // the backup, so a file changed in between is not replaced unseen.
  if (auto written = core::replace_file_guarded(path, **read, *rendered); !written) return fail(written.error());
  core.settings = std::move(defaults);
  core.settings_load_error.reset();
  {
    // The baseline becomes the exact text just written, so it agrees with the file on disk. The
    // mutex covers only this assignment; the text is moved because nothing needs it afterwards.
    std::lock_guard lock(core.settings_baseline_mutex);
    core.settings_baseline = std::move(*rendered);
  }
  return json::value(json::object{{"backupPath", backup->string()}, {"lostProviderSettings", true}});
}

}  // namespace

void add_settings_arms(Registries& registries) {
  auto& arms = registries.core;
  // One handler serves both names: "refresh" answers with the same snapshot as "getState" and does
  // nothing more.
  auto get_state = blocking_arm([](CoreCall& call) { return snapshot(call.core, call.above); });
  arms.add_arm("getState", get_state);
  arms.add_arm("refresh", get_state);
  arms.add_arm("setLanguage", blocking_arm([](CoreCall& call) { return set_language(call.core, call.above, call.first); }));
  arms.add_arm("setTheme", blocking_arm([](CoreCall& call) { return set_theme(call.core, call.above, call.first); }));
  arms.add_arm("setTraceAppearance",
               blocking_arm([](CoreCall& call) { return set_trace_appearance(call.core, call.above, call.first); }));
  arms.add_arm("clearTraceBackground",
               blocking_arm([](CoreCall& call) { return clear_trace_background(call.core, call.above); }));
  arms.add_arm("setAutomaticUpdates",
               blocking_arm([](CoreCall& call) { return set_automatic_updates(call.core, call.above, call.first); }));
  arms.add_arm("setStartupEnabled",
               blocking_arm([](CoreCall& call) { return set_startup_enabled(call.core, call.above, call.first); }));
  arms.add_arm("repairUnreadableSettings", blocking_arm([](CoreCall& call) { return repair_unreadable_settings(call.core); }));
}

}  // namespace qv::operations
