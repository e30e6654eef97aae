#pragma once

// Routes of coding clients other than the two built-in kinds: each client id in the
// settings key clientRoutes names a connection and a model. These helpers read the
// routes and the connection list while the caller holds the core mutex; none of
// them saves the settings.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/settings.hpp"

namespace qv::core {

struct Vorna;

// 1 to 64 ASCII letters, digits, "-" or "_"; the built-in kinds' own ids are reserved.
bool is_valid_client_id(std::string_view id);
// The name a client is shown with; unknown ids are shown unchanged.
std::string client_display_name(std::string_view id);
// "codex-cli" is "codex", "claude-code" is "claude", "cursor-cli" is "cursor".
std::string normalize_client_id(std::string_view id);
// Clients whose configuration the program rewrites itself.
bool is_automatic_client(std::string_view id);
// The platform of a subscription account, from its id's prefix.
std::string account_platform(std::string_view account_id);

// Client id to a copy of its route's connection, with the route's model as codexModel.
std::map<std::string, Provider> client_routes(const Vorna& core);
std::vector<std::string> model_clients(const boost::json::object& kept);

struct ValidateProviderArgs {
  std::filesystem::path data_root;
  Provider connection;
  std::optional<std::string> model;
};
std::expected<ValidateProviderArgs, std::string> parse_validate_provider_args(const Vorna& core,
                                                                              const boost::json::value& args);

// Labels of the clients that still use one of the connections or accounts, sorted, once each.
std::vector<std::string> clients_using_providers(const Vorna& core, const std::vector<std::string>& provider_ids,
                                                 const std::vector<std::string>& account_ids);
// Removes the connections and their entries in the service-switching lists; routes
// and selections naming them stay for the caller to judge.
void forget_providers(Vorna& core, const std::vector<std::string>& provider_ids);

// The first connection whose id is the text of settings.selected[kind].
std::optional<Provider> find_client_route(const Vorna& core, std::string_view kind);
std::optional<Provider> selected_codex_connection(const Vorna& core);
// Whether a client takes part when clientEnabled does not decide. Judging a
// client's own configuration files belongs to the client integration, which
// gives the core this at start-up (Vorna::client_inference).
class ClientEnabledInference {
 public:
  virtual ~ClientEnabledInference() = default;
  virtual bool infer_client_enabled(const Vorna& core, std::string_view client) const = 0;
};

// A selected connection whose address is not blank.
bool has_usable_client_route(const Vorna& core, std::string_view client);

// clientEnabled[id] when it is a boolean; otherwise the client integration's
// inference, or, before it is given, whether the client has a usable route.
bool client_enabled(const Vorna& core, std::string_view id);

}  // namespace qv::core
