/*
 * Translates verification and test switches into settings, script text and small file checks for
 * start-up. verification_settings comes first, because verification_init_script and
 * first_window_settings take its result; the other functions read the command line or the data
 * folder themselves. A test switch whose conditions are not all met yields nullopt, so the run
 * goes on as if it had not been given.
 */
#include "core/verification_hooks.hpp"

#include <charconv>

#include <boost/json.hpp>

#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/start_up_messages.hpp"
#include "platform/fs.hpp"
#include "platform/private_folders.hpp"

namespace qv::core {
namespace {

namespace json = boost::json;

// Name and text must equal the marker that ensure_marker in vorna.cpp writes; if they drift apart,
// test_nightly_clock_path refuses every folder.
constexpr std::string_view kIsolatedMarker = ".qel-tarn-vorna";
constexpr std::string_view kIsolatedMarkerText = "isolated-tarn-vorna-v1\n";

// std::from_chars takes no plus sign, so one is removed first. "+5" gives 5, while "", "0", "10",
// "300" and "5x" give nullopt.
std::optional<std::uint8_t> parse_restart_stage(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint8_t stage = 0;
  const auto* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, stage);
  if (text.empty() || error != std::errc() || stop != end || stage < 1 || stage > 9) return std::nullopt;
  return stage;
}

}  // namespace

VerificationSettings verification_settings(const CommandLine& cl) {
  VerificationSettings settings;
  settings.smoke = cl.has("--smoke");
  settings.persistent_webview = cl.has("--vorna-webview-persistent");
  // Without "--smoke" the remaining fields keep their defaults, whatever other smoke switches are
  // present; persistent_webview is set before this return and stands on its own.
  if (!settings.smoke) return settings;
  if (auto stage = cl.arg_value("--smoke-renderer-restart")) settings.restart_stage = parse_restart_stage(*stage);
  // A stage that failed to parse leaves restart_stage empty and so does not switch the expectation
  // on.
  settings.expectation = settings.restart_stage.has_value() || cl.has("--smoke-application-reset") ||
                         cl.has("--smoke-renderer-preferences");
  settings.sentinel = settings.expectation && cl.has("--smoke-storage-sentinel");
  return settings;
}

bool recovery_window_check_requested(const CommandLine& cl) {
  return cl.arg_value("--vorna-root").has_value() && cl.has("--smoke-recovery");
}

int remove_isolated_webview_store(const fs::path& data_root, std::ostream& out, std::ostream& err) {
  const auto store = data_root / "restart-webview";
  auto info = platform::entry_info(store);
  if (!info) {
    err << msg::kWebviewStoreUncheckable << '\n';
    return 2;
  }
  // A folder that is already gone counts as removed, so repeating the command still ends with 0.
  if (info->kind == platform::EntryKind::absent) {
    out << msg::kWebviewStoreRemoved << '\n';
    return 0;
  }
  // A link or a plain file in the folder's place is reported and left untouched.
  if (info->kind != platform::EntryKind::directory) {
    err << msg::kWebviewStoreChanged << '\n';
    return 2;
  }
  if (!platform::remove_tree_no_follow(store)) {
    err << msg::kWebviewStoreInUse << '\n';
    return 2;
  }
  out << msg::kWebviewStoreRemoved << '\n';
  return 0;
}

std::string verification_init_script(std::string script, const VerificationSettings& settings,
                                     const json::object& expected_values, std::string_view page_protocol) {
  if (settings.expectation) {
    std::vector<std::string> keys;
    for (const auto& entry : expected_values) keys.emplace_back(entry.key());
    // Sorting makes the key list independent of the order in which the object holds its entries.
    std::sort(keys.begin(), keys.end());
    json::array key_list;
    for (const auto& key : keys) key_list.emplace_back(key);
    // The leading semicolon ends whatever statement the base script closes with. The protocol test
    // limits the block to the shell's own pages and http ones; there it records the expected
    // values beside what localStorage holds at that moment, with null for a key not stored.
    script +=
        ";if(location.protocol===" + write_script_json(json::string(page_protocol)) +
        "||location.protocol===\"http:\"){window.__nativeRendererPreferencesExpected=" + write_script_json(expected_values) +
        ";window.__nativeRendererPreferencesBoot=Object.fromEntries(" + write_script_json(key_list) +
        ".map(function(k){return[k,window.localStorage.getItem(k)];}));}";
  }
  if (settings.restart_stage) {
    script += ";window.__nativeRendererRestartStage=" + std::to_string(*settings.restart_stage) + ";";
  }
  if (settings.sentinel) script += ";window.__nativeRendererPreferencesSentinel=true;";
  return script;
}

FirstWindowSettings first_window_settings(const CommandLine& cl, const VerificationSettings& settings) {
  FirstWindowSettings window;
  const bool isolated = cl.arg_value("--vorna-root").has_value();
  window.background_throttling_disabled = settings.smoke;
  if (isolated) {
    window.incognito = true;
    window.created_at_start = false;
    // The tour page is for smoke runs that do not compare preferences; with an expectation the
    // configured page stays.
    if (settings.smoke && !settings.expectation) window.start_page = "index.html?tour=1";
  }
  if (cl.has("--launch-hidden") || cl.has("--hidden")) window.visible = false;
  return window;
}

std::optional<unsigned> test_rename_stop(const CommandLine& cl) {
  auto value = cl.arg_value("--test-stop-before-rename");
  // All three switches must be present, so an ordinary run cannot be made to stop itself.
  if (!value || !cl.arg_value("--vorna-root") || !cl.has("--rpc")) return std::nullopt;
  unsigned ordinal = 0;
  const auto* end = value->data() + value->size();
  auto [stop, error] = std::from_chars(value->data(), end, ordinal);
  if (error != std::errc() || stop != end || ordinal == 0) return std::nullopt;
  return ordinal;
}

std::optional<fs::path> test_nightly_clock_path(const CommandLine& cl, const fs::path& data_root) {
  auto given = cl.arg_value("--test-nightly-clock");
  if (!given) return std::nullopt;
  auto clock = platform::real_path(*given);
  auto expected = platform::real_path(data_root / "update-test-clock.json");
  // Both sides are resolved before comparing, so another spelling of the same path still matches.
  if (!clock || !expected || *clock != *expected) return std::nullopt;
  // Room for one byte more than the marker text keeps a file that merely begins with it from
  // comparing equal.
  auto marker = read_regular_file(data_root / kIsolatedMarker, kIsolatedMarkerText.size() + 1);
  if (!marker || !*marker || **marker != kIsolatedMarkerText) return std::nullopt;
  return *clock;
}

}  // namespace qv::core
