/*
 * Answers which connection a client uses and which clients depend on given connections or
 * accounts. Two places in the settings hold the choice: `selected` maps a kind to a connection id,
 * and `clientRoutes` maps a client id to an object with providerId, model and an optional enabled
 * flag. Ids are resolved by find_connection, so one whose connection is gone counts as no route.
 * Of the functions here only forget_providers changes the settings.
 */
#include "core/client_routes.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/json_access.hpp"
#include "core/messages.hpp"
#include "core/vorna.hpp"
#include "platform/text.hpp"

namespace qv::core {
namespace json = boost::json;

namespace {

// Counted in bytes, so 256 two-byte characters already reach the limit.
constexpr std::size_t kMaxModelBytes = 512;

// The count in the type has to grow with the rows, or the table does not compile. Two ids may
// share a name, as cursor and cursor-cli do; their labels then merge in clients_using_providers.
constexpr std::array<std::pair<std::string_view, std::string_view>, 27> kDisplayNames = {{
    {"opencode", "OpenCode"},
    {"gemini-cli", "Gemini CLI"},
    {"qwen-code", "Qwen Code"},
    {"cline", "Cline"},
    {"deepseek-harness", "DeepSeek Harness"},
    {"kimi-code", "Kimi Code"},
    {"grok-build", "Grok Build"},
    {"cherry-studio", "Cherry Studio"},
    {"pi", "Pi"},
    {"oh-my-pi", "oh-my-pi"},
    {"crush", "Crush"},
    {"qoder", "Qoder"},
    {"droid", "Droid"},
    {"copilot-cli", "GitHub Copilot CLI"},
    {"cursor", "Cursor"},
    {"cursor-cli", "Cursor"},
    {"mimo-code", "MiMo Code"},
    {"workbuddy", "WorkBuddy"},
    {"codebuddy-code", "CodeBuddy Code"},
    {"hermes-agent", "Hermes Agent"},
    {"antigravity-cli", "Antigravity CLI"},
    {"openchamber", "OpenChamber"},
    {"t3-code", "T3 Code"},
    {"zed", "Zed"},
    {"goose", "Goose"},
    {"vscode", "VS Code Copilot"},
    {"api-client", msg::kApiClientName},
}};

constexpr std::array<std::string_view, 14> kAutomaticClients = {
    "opencode",       "gemini-cli", "qwen-code",        "pi",    "mimo-code", "crush",     "droid",
    "codebuddy-code", "workbuddy",  "deepseek-harness", "cline", "vscode",    "kimi-code", "grok-build",
};

// The pointer leads into the settings' own connections, so it must not be kept across a change
// such as forget_providers. With duplicate ids the first one wins.
const Provider* find_connection(const Settings& settings, std::string_view id) {
  for (const auto& connection : settings.connections) {
    if (connection.id == id) return &connection;
  }
  return nullptr;
}

// Null for a missing entry and for one that is not an object, so callers need a single check.
const json::object* client_routes_object(const Settings& settings) {
  const json::value* routes = settings.kept.if_contains("clientRoutes");
  return routes != nullptr && routes->is_object() ? &routes->get_object() : nullptr;
}

}  // namespace

// Takes 1 to 64 ASCII letters, digits, hyphens and underscores. The names refused at the end
// belong to Claude and Codex, whose choice is read from `selected`; client_routes therefore skips
// a stored route under one of them.
bool is_valid_client_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return false;
  }
  return id != "claude" && id != "codex" && id != "claude-cli" && id != "codex-cli";
}

// An unknown id is its own name, so the result is empty only for an empty id.
std::string client_display_name(std::string_view id) {
  for (const auto& [key, name] : kDisplayNames) {
    if (key == id) return std::string(name);
  }
  return std::string(id);
}

std::string normalize_client_id(std::string_view id) {
  if (id == "codex-cli") return "codex";
  if (id == "claude-code") return "claude";
  if (id == "cursor-cli") return "cursor";
  return std::string(id);
}

bool is_automatic_client(std::string_view id) {
  return std::find(kAutomaticClients.begin(), kAutomaticClients.end(), id) != kAutomaticClients.end();
}

// Whatever matches no prefix is chatgpt, even an empty id, so a caller has to rule out "no
// account" first, as clients_using_providers does. The whole prefix counts: claude-1 lacks
// "claude-subscription-" and yields chatgpt.
std::string account_platform(std::string_view account_id) {
  if (account_id.starts_with("official-chatgpt")) return "chatgpt-official";
  if (account_id.starts_with("cursor-")) return "cursor";
  if (account_id.starts_with("claude-subscription-")) return "claude";
  if (account_id.starts_with("copilot-")) return "copilot";
  if (account_id.starts_with("grok-")) return "grok";
  return "chatgpt";
}

// Routes with an invalid client id, a false enabled flag or an unknown connection are left out
// without an error.
std::map<std::string, Provider> client_routes(const Vorna& core) {
  std::map<std::string, Provider> routes;
  const json::object* stored = client_routes_object(core.settings);
  if (stored == nullptr) return routes;
  for (const auto& member : *stored) {
    const std::string_view client = member.key();
    if (!is_valid_client_id(client)) continue;
    const json::value& route = member.value();
    if (route.is_object()) {
      const json::value* enabled = route.get_object().if_contains("enabled");
      // Only an explicit false switches a route off; a missing flag or one of another type leaves
      // it on.
      if (enabled != nullptr && enabled->is_bool() && !enabled->get_bool()) continue;
    }
    const Provider* connection = find_connection(core.settings, json_str(route, "providerId"));
    if (connection == nullptr) continue;
    Provider copy = *connection;
    // The route's model replaces codex_model in the copy, whichever client it is for; the stored
    // connection keeps its own.
    copy.codex_model = json_str(route, "model");
    routes.emplace(std::string(client), std::move(copy));
  }
  return routes;
}

// Keeps the order of first appearance and drops duplicates after normalising: ["cursor-cli",
// "zed", "cursor"] gives cursor, zed.
std::vector<std::string> model_clients(const json::object& kept) {
  std::vector<std::string> clients;
  const json::value* list = kept.if_contains("modelClients");
  if (list == nullptr || !list->is_array()) return clients;
  for (const auto& element : list->get_array()) {
    if (!element.is_string()) continue;
    std::string id = normalize_client_id(element.get_string());
    if (std::find(clients.begin(), clients.end(), id) == clients.end()) clients.push_back(std::move(id));
  }
  return clients;
}

// A missing model is allowed and stays unset, while one that is blank, too long or not a string is
// an error. " m1 " becomes "m1", but 513 spaces already fail on length.
std::expected<ValidateProviderArgs, std::string> parse_validate_provider_args(const Vorna& core,
                                                                              const json::value& args) {
  const Provider* connection = find_connection(core.settings, json_str(args, "providerId"));
  if (connection == nullptr) return std::unexpected(std::string(msg::kConnectionMissing));
  std::optional<std::string> model;
  if (args.is_object()) {
    if (const json::value* given = args.get_object().if_contains("model")) {
      // The length limit applies to the text as sent, before trimming.
      if (!given->is_string() || given->get_string().size() > kMaxModelBytes) {
        return std::unexpected(std::string(msg::kInvalidModelName));
      }
      std::string_view trimmed = platform::trim_space(given->get_string());
      if (trimmed.empty()) return std::unexpected(std::string(msg::kInvalidModelName));
      model = std::string(trimmed);
    }
  }
  return ValidateProviderArgs{core.data_root, *connection, std::move(model)};
}

std::vector<std::string> clients_using_providers(const Vorna& core, const std::vector<std::string>& provider_ids,
                                                 const std::vector<std::string>& account_ids) {
  std::vector<std::string> platforms;
  for (const auto& account : account_ids) platforms.push_back(account_platform(account));
  auto in_use = [&](std::string_view id) {
    // A listed id counts even when no such connection exists any more.
    if (std::find(provider_ids.begin(), provider_ids.end(), id) != provider_ids.end()) return true;
    const Provider* connection = find_connection(core.settings, id);
    if (connection == nullptr || connection->subscription_account_id.empty()) return false;
    // Compared by platform and not by account: with cursor-1 in account_ids, a connection on
    // cursor-2 is in use as well.
    const std::string platform = account_platform(connection->subscription_account_id);
    return std::find(platforms.begin(), platforms.end(), platform) != platforms.end();
  };

  std::vector<std::string> labels;
  if (core.settings.selected.is_object()) {
    for (const auto& member : core.settings.selected.get_object()) {
      if (!member.value().is_string() || !in_use(member.value().get_string())) continue;
      const std::string_view kind = member.key();
      // Kinds other than these two are shown by their raw key, not by client_display_name.
      labels.push_back(kind == "codex" ? "ChatGPT / Codex" : kind == "claude" ? "Claude" : std::string(kind));
    }
  }
  if (const json::object* routes = client_routes_object(core.settings)) {
    for (const auto& member : *routes) {
      const json::value* provider =
          member.value().is_object() ? member.value().get_object().if_contains("providerId") : nullptr;
      // The enabled flag is not consulted, so a route that is switched off still counts as a use.
      if (provider == nullptr || !provider->is_string() || !in_use(provider->get_string())) continue;
      labels.push_back(client_display_name(member.key()));
    }
  }
  // std::unique removes only neighbouring duplicates, so the labels must be sorted first.
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  return labels;
}

// Removes the connections and then their ids from the providerIds lists under serviceSwitching.
// `selected` and clientRoutes keep theirs, which from then on resolve to no connection.
void forget_providers(Vorna& core, const std::vector<std::string>& provider_ids) {
  auto listed = [&](std::string_view id) {
    return std::find(provider_ids.begin(), provider_ids.end(), id) != provider_ids.end();
  };
  std::erase_if(core.settings.connections, [&](const Provider& p) { return listed(p.id); });

  json::value* switching = core.settings.kept.if_contains("serviceSwitching");
  if (switching == nullptr || !switching->is_object()) return;
  for (auto& member : switching->get_object()) {
    if (!member.value().is_object()) continue;
    json::value* ids = member.value().get_object().if_contains("providerIds");
    if (ids == nullptr || !ids->is_array() || ids->get_array().empty()) continue;
    json::array kept;
    for (auto& element : ids->get_array()) {
      // Elements that are not strings are kept as they are. A list whose ids are all forgotten
      // stays as an empty array.
      if (element.is_string() && listed(element.get_string())) continue;
      kept.push_back(element);
    }
    *ids = std::move(kept);
  }
}

// Looks in `selected` only, with the kind taken literally: codex-cli is not turned into codex. The
// result is a copy and outlives later changes to the connections.
std::optional<Provider> find_client_route(const Vorna& core, std::string_view kind) {
  const json::value& selected = core.settings.selected;
  if (!selected.is_object()) return std::nullopt;
  const json::value* id = selected.get_object().if_contains(kind);
  if (id == nullptr || !id->is_string()) return std::nullopt;
  const Provider* connection = find_connection(core.settings, id->get_string());
  if (connection == nullptr) return std::nullopt;
  return *connection;
}

std::optional<Provider> selected_codex_connection(const Vorna& core) { return find_client_route(core, "codex"); }

bool has_usable_client_route(const Vorna& core, std::string_view client) {
  const auto route = find_client_route(core, client);
  // A connection whose address is blank exists but cannot be used.
  return route && !platform::is_blank(route->base_url);
}

// A stored boolean decides first, so a stored false wins even over a usable route. A value of
// another type is treated as if nothing were stored.
bool client_enabled(const Vorna& core, std::string_view id) {
  const json::value& stored = core.settings.client_enabled;
  if (stored.is_object()) {
    const json::value* flag = stored.get_object().if_contains(id);
    if (flag != nullptr && flag->is_bool()) return flag->get_bool();
  }
  // Once an inference object is set its answer is final; the route check below serves only while
  // there is none.
  if (core.client_inference) return core.client_inference->infer_client_enabled(core, id);
  return has_usable_client_route(core, id);
}

}  // namespace qv::core
