/*
 * Builds the interface's state object from the running gateway, the settings, the caller's trace
 * figures and a few files in the data folder. The gateway's takeover record is read first, because
 * the readiness flags, the client statuses and the connection notice all depend on it. Helpers
 * shape the single entries and turn unreadable optional input into a null, a missing key or an
 * idle state. The finished object is compared with the previous one last, so the revision covers
 * every other key.
 */
#include "core/state_snapshot.hpp"

#include <cmath>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>
#include <boost/json/array.hpp>

#include "core/client_routes.hpp"
#include "core/codex_config.hpp"
#include "core/folders.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/language.hpp"
#include "core/messages.hpp"
#include "core/vorna.hpp"
#include "platform/fs.hpp"

namespace qv::core {
namespace json = boost::json;

namespace {

constexpr std::uint64_t kCustomImageCap = kCap8MiB;

// What the running gateway has taken over. Everything stays false while no gateway runs, so the
// client flags count only together with running.
struct Takeover {
  bool running = false;
  bool claude = false;
  bool codex = false;
};

// Keeps the key present with an explicit null when there is no text.
json::value text_or_null(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

// Dots and slashes are refused, so a name from the settings cannot lead out of the appearance
// folder; "a-1" passes, "a.png" and "../a" do not.
bool is_image_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed) return false;
  }
  return true;
}

// Any failure gives nothing, and the snapshot then simply lacks customImageUrl.
std::optional<std::string> custom_image_url(const fs::path& data_root, const json::value& appearance) {
  const std::string name = json_str(appearance, "customImageFile");
  if (!is_image_name(name)) return std::nullopt;
  const fs::path path = data_root / "appearance" / name;
  auto info = platform::entry_info(path);
  if (!info || info->kind != platform::EntryKind::regular || info->size > kCustomImageCap) return std::nullopt;
  // The file may change after the size check, so the read carries the same cap. A failed read and
  // an empty optional both mean no image.
  auto bytes = read_regular_file(path, kCustomImageCap);
  if (!bytes || !*bytes) return std::nullopt;
  const std::string& data = **bytes;

  // Accepted names have no extension, so the leading bytes decide the type. Data that matches
  // neither the PNG nor the JPEG signature is labelled WebP without a check of its own.
  std::string_view media = "image/webp";
  if (data.size() >= 4 && data.compare(0, 4, "\x89PNG") == 0) {
    media = "image/png";
  } else if (data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0xFF &&
             static_cast<unsigned char>(data[1]) == 0xD8) {
    media = "image/jpeg";
  }
  const int variant = sodium_base64_VARIANT_ORIGINAL;
  // The length macro counts a terminating zero: 3 input bytes give 5, and the resize below leaves
  // the 4 base64 characters.
  std::string encoded(sodium_base64_ENCODED_LEN(data.size(), variant), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                    variant);
  encoded.resize(encoded.size() - 1);  // the terminating zero
  return fmt::format("data:{};base64,{}", media, encoded);
}

// The status follows only whether the gateway has taken the client over; the enabled setting is
// reported beside it and does not alter it.
json::object fixed_client(std::string_view id, std::string_view label, bool enabled, bool taken) {
  return json::object{{"id", id},
                      {"label", label},
                      {"enabled", enabled},
                      {"status", taken ? "taken" : "idle"},
                      {"statusText", taken ? "追踪中" : "待命"},
                      {"detail", taken ? "客户端请求正在追踪" : "客户端直连"}};
}

// Builds the entry for one configured route. With a gateway running, an automatic client needs
// both an effective route and a wiring record to count as taken, while another client needs only
// the route.
json::object route_client(const Vorna& core, const Takeover& takeover, const std::map<std::string, Provider>& effective,
                          std::string_view id, const json::value& route) {
  // Only an explicit false pauses a route; a missing flag, a flag of another type or a route that
  // is not an object leaves it enabled.
  bool enabled = true;
  if (route.is_object()) {
    const json::value* flag = route.get_object().if_contains("enabled");
    if (flag != nullptr && flag->is_bool() && !flag->get_bool()) enabled = false;
  }
  const bool automatic = is_automatic_client(id);
  bool wired = false;
  bool found = false;
  if (takeover.running) {
    found = effective.contains(std::string(id));
    if (automatic && found) {
      auto info = platform::entry_info(core.data_root / fmt::format("client-wiring-{}.json", id));
      // The record's existence is what counts, not its content; a failed lookup counts as not
      // wired.
      wired = info && info->kind != platform::EntryKind::absent;
    } else {
      wired = found;
    }
  }
  // found stays false without a gateway, so a stopped gateway shows clients as idle, not skipped.
  const bool skipped = automatic && found && !wired;

  // The first match wins: a paused client reads "off" even when it is also skipped or wired.
  const char* status = !enabled ? "off" : skipped ? "skipped" : wired ? "taken" : "idle";
  const char* status_text = !enabled             ? "已暂停"
                            : skipped            ? "未接管"
                            : wired && automatic ? "追踪中"
                            : wired              ? "入口已就绪"
                                                 : "待命";
  const char* detail = skipped     ? "未检测到客户端，原配置保留"
                       : !wired    ? "客户端直连"
                       : automatic ? "客户端请求正在追踪"
                                   : "将接入地址填入客户端后开始捕获";
  return json::object{{"id", id},         {"label", client_display_name(id)}, {"enabled", enabled},
                      {"status", status}, {"statusText", status_text},        {"detail", detail}};
}

}  // namespace

std::string storage_text(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  // TB is the last unit, so larger counts keep growing in it instead of running past the table.
  while (value >= 1024.0 && unit < 4) {
    value /= 1024.0;
    ++unit;
  }
  // Values below 10 keep one decimal, except plain bytes. std::round takes halves away from zero:
  // 1280 bytes become 1.25, then 1.3 KB, while 10240 bytes become exactly 10 and fall through to
  // "10 KB".
  if (unit > 0 && value < 10.0) return fmt::format("{:.1f} {}", std::round(value * 10.0) / 10.0, kUnits[unit]);
  return fmt::format("{:.0f} {}", std::round(value), kUnits[unit]);
}

json::object build_state_snapshot(Vorna& core, const SnapshotInputs& inputs) {
  const Settings& settings = core.settings;

  Takeover takeover;
  std::uint64_t waiting = 0;
  std::uint64_t active = 0;
  json::value local_base_url = nullptr;
  // Without a running gateway the counters stay zero, the takeover flags false and the local
  // address null.
  if (const RunningGateway* running = core.running_gateway.get()) {
    const GatewayTakeover written = read_gateway_takeover(running->takeover_record());
    takeover = {true, written.claude.has_value(), written.codex_managed_flag};
    waiting = running->waiting_tools();
    active = running->active_requests();
    local_base_url = fmt::format("http://127.0.0.1:{}", running->port());
  }
  const TraceFigures& traces = inputs.traces;

  json::object s;
  s["waitingTools"] = waiting;
  s["activeRequests"] = active;
  s["tracingEnabled"] = takeover.running;
  // The config and route flags of a client come from the same value, so they cannot differ from
  // each other here.
  s["readiness"] = json::object{
      {"startupPhase", "ready"},
      {"proxyListening", takeover.running},
      {"recordingEnabled", takeover.running},
      {"claudeConfigReady", takeover.running && takeover.claude},
      {"claudeRouteReady", takeover.running && takeover.claude},
      {"codexConfigReady", takeover.running && takeover.codex},
      {"codexRouteReady", takeover.running && takeover.codex},
      {"codexGatewayEnabled", takeover.running && takeover.codex},
  };
  s["applicationResetArchives"] = true;
  s["traceHistoryRevision"] = traces.history_revision;
  s["localBaseUrl"] = std::move(local_base_url);
  s["traceRoot"] = traces_dir(core).string();
  s["logRoot"] = logs_dir(core).string();
  s["claudeConfigDir"] = claude_home(core).string();
  s["claudeConfigPath"] = (inputs.claude_settings_path ? inputs.claude_settings_path(core)
                                                       : claude_home(core) / "settings.json")
                             .string();
  s["backgroundGatewayActive"] = takeover.running;
  s["backgroundGatewayAction"] = takeover.running ? json::value("close") : json::value(nullptr);
  s["chatGptRestartRecommended"] = false;
  auto codex_connection = selected_codex_connection(core);
  // True only when the client is enabled, a connection is selected and that connection has no
  // subscription account.
  s["codexModelCatalogManaged"] =
      client_enabled(core, "codex") && codex_connection && codex_connection->subscription_account_id.empty();
  s["sessions"] = traces.sessions;
  s["traces"] = traces.traces;
  s["storageText"] = storage_text(traces.storage_bytes);
  s["traceStorageBytes"] = traces.storage_bytes;
  s["traceWarningGB"] = settings.trace_warning_gb;
  s["traceUsageOnly"] = trace_usage_only(settings);
  s["traceDetailLimitGB"] = trace_detail_limit_gb(settings);
  s["traceAutoCleanup"] = settings.trace_auto_cleanup;
  s["traceStorageNotice"] = text_or_null(traces.storage_notice);

  // The two fixed clients come first and the configured routes are appended further down, so the
  // array is moved into the snapshot only after that.
  json::array clients;
  clients.push_back(
      fixed_client("claude-cli", "Claude", client_enabled(core, "claude"), takeover.running && takeover.claude));
  clients.push_back(
      fixed_client("codex-cli", "ChatGPT", client_enabled(core, "codex"), takeover.running && takeover.codex));
  s["metadata"] = read_metadata_refresh_state(core.data_root);

  // Only one error is shown, and the order of the branches is its priority. The Codex
  // configuration is loaded only when no earlier source has anything, and a sync warning that is
  // an empty string still counts as one.
  json::value last_error = nullptr;
  const json::value* sync_warning =
      settings.claude_desktop.is_object() ? settings.claude_desktop.get_object().if_contains("syncWarning") : nullptr;
  if (core.settings_load_error) {
    last_error = *core.settings_load_error;
  } else if (core.pending_client_repair) {
    last_error = *core.pending_client_repair;
  } else if (core.startup_recovery_error) {
    last_error = *core.startup_recovery_error;
  } else if (core.preference_error) {
    last_error = *core.preference_error;
  } else if (sync_warning != nullptr && sync_warning->is_string()) {
    last_error = *sync_warning;
  } else if (traces.last_error) {
    last_error = *traces.last_error;
  } else {
    // A Codex configuration that cannot be read or is not TOML is the last error shown.
    if (auto codex = load_codex_config(core); !codex) last_error = codex.error();
  }
  s["lastError"] = std::move(last_error);
  s["theme"] = settings.theme;
  s["language"] = interface_language(settings.language, core.isolated);
  s["automaticUpdates"] = settings.automatic_updates;
  // A copy, so the image's data URL goes into the snapshot and not into the settings.
  json::value appearance = settings.trace_appearance;
  if (appearance.is_object()) {
    if (auto url = custom_image_url(core.data_root, appearance)) appearance.get_object()["customImageUrl"] = *url;
  }
  s["traceAppearance"] = std::move(appearance);
  // Both enabled keys repeat the setting; the system's actual login item is not queried here.
  s["startup"] = json::object{
      {"enabled", settings.startup_enabled},
      {"desiredEnabled", settings.startup_enabled},
      {"supported", !core.isolated},
      {"launchHidden", true},
      {"warning", core.isolated ? json::value(msg::kIsolatedNoLoginItem) : json::value(nullptr)},
  };
  {
    // The update state has its own mutex, held only for this copy and released before the routes
    // are worked out.
    std::lock_guard lock(*core.updates.mutex);
    s["update"] = core.updates.state->state;
  }

  const auto effective = client_routes(core);
  if (const json::value* routes = settings.kept.if_contains("clientRoutes"); routes != nullptr && routes->is_object()) {
    for (const auto& member : routes->get_object()) {
      clients.push_back(route_client(core, takeover, effective, member.key(), member.value()));
    }
  }
  s["clients"] = std::move(clients);

  // Names the enabled clients whose selected connection cannot work while the gateway is stopped.
  if (!takeover.running) {
    std::vector<std::string> labels;
    for (auto [client, label, needs_gateway] :
         {std::tuple{"codex", "ChatGPT", inputs.codex_route_needs_gateway},
          std::tuple{"claude", "Claude", inputs.claude_route_needs_gateway}}) {
      if (!client_enabled(core, client)) continue;
      const auto route = find_client_route(core, client);
      if (!route) continue;
      // A flag already set by the caller settles it without calling the hook, and an unset hook
      // counts as no.
      if (needs_gateway || (inputs.route_requires_gateway && inputs.route_requires_gateway(core, *route, client))) {
        labels.emplace_back(label);
      }
    }
    if (!labels.empty()) {
      std::string joined = labels.front();
      // With both clients affected the text starts "ChatGPT、Claude"; a single label gets no
      // separator.
      for (std::size_t i = 1; i < labels.size(); ++i) joined += "、" + labels[i];
      s["connectionNotice"] = json::object{
          {"message", "当前模型需要开启 Trace"},
          {"description", joined + " 的所选连接需要协议转换或订阅授权。已恢复可用的原始直连配置，保留所选连接和模型；"
                                   "开启 Trace 后继续使用。"},
          {"type", "info"},
          {"action", "start-trace"},
          {"actionLabel", "开启 Trace"},
      };
    }
  }

  // Held to the end so that comparing, counting and storing are one step for anyone else using
  // this mutex.
  std::lock_guard lock(core.state_revision_mutex);
  // The object has no revision key yet. If the count were added first, it would become part of the
  // comparison and each increment would look like a change. With the count at 5, an identical
  // snapshot returns 5 again and a changed trace total returns 6.
  if (core.state_revision.last != json::value(s)) {
    ++core.state_revision.count;
    core.state_revision.last = s;
  }
  s["revision"] = core.state_revision.count;
  return s;
}

json::value read_metadata_refresh_state(const fs::path& folder) {
  auto text = read_regular_file(folder / "metadata-refresh-state.json", kCap8MiB);
  if (text && *text) {
    // The explicit move takes the value out of its wrapper; returning *parsed alone would copy it.
    if (auto parsed = parse_json(**text)) return std::move(*parsed);
  }
  return json::object{{"status", "idle"}};
}

}  // namespace qv::core
