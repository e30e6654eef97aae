/*
 * Answers questions about Codex's sign-in and about whether a client can use a connection
 * directly. Each sign-in question reads auth.json afresh, so two calls may see different contents.
 * route_requires_gateway settles the subscription account first and compares protocols only for
 * connections which that leaves undecided.
 */
#include "clients/client_route_lookup.hpp"

#include <vector>

#include "accounts/official_login.hpp"
#include "clients/catalog_records.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/vorna.hpp"
#include "gateway/upstream_address.hpp"
#include "signin/native_auth_binding.hpp"

namespace qv::clients {
namespace json = boost::json;

namespace {

// Codex's auth.json as JSON; nothing when it is missing, unreadable or not JSON.
std::optional<json::value> read_codex_auth(const core::Vorna& core) {
  auto text = core::read_regular_file(core::codex_home(core) / "auth.json", core::kCap8MiB);
  if (!text || !*text) return std::nullopt;
  auto parsed = core::parse_json(**text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::string upstream_protocol(const core::Vorna& core, const core::Provider& connection, std::string_view model,
                              std::string_view default_protocol) {
  gateway::UpstreamConnection upstream{core::serialize_provider(connection), connection.official, connection.oauth};
  return gateway::resolve_upstream_protocol(core.data_root, upstream, model, default_protocol,
                                            gateway::builtin_protocol_catalog());
}

}  // namespace

bool preserve_official_login(const core::Vorna& core) {
  return core::is_true(core::member(core.settings.codex_enhancements, "preserveOfficialLogin"));
}

bool has_official_chatgpt_login(const core::Vorna& core, std::string_view account_id) {
  if (!accounts::is_official_account_id(account_id)) return false;
  auto auth = read_codex_auth(core);
  if (!auth || accounts::official_access_token(*auth).empty()) return false;
  // Codex's own account needs only a token; the identity comparison below is for imported
  // accounts.
  if (account_id == accounts::kOwnOfficialId) return true;
  const json::array* imported = core::as_array(core.settings.kept.if_contains("importedSubscriptionAccounts"));
  if (imported == nullptr) return false;
  const std::string key = accounts::official_account_key(*auth);
  // One record must match in all three: the requested id, the official kind and the identity now
  // signed in. After Codex signs in as someone else, the old record no longer matches.
  for (const json::value& record : *imported) {
    if (core::as_string(core::member(record, "id")) == account_id &&
        core::as_string(core::member(record, "kind")) == std::string_view("official") &&
        core::as_string(core::member(record, "identity")) == std::string_view(key)) {
      return true;
    }
  }
  return false;
}

std::string codex_login_kind(const core::Vorna& core) {
  auto auth = read_codex_auth(core);
  if (!auth) return "unknown";
  // The token is tested first, so a file holding both it and an API key counts as "chatgpt".
  if (!accounts::official_access_token(*auth).empty()) return "chatgpt";
  auto key = core::as_string(core::member(*auth, "OPENAI_API_KEY"));
  if (key && !key->empty()) return "api-key";
  return "unknown";
}

bool route_requires_gateway(const core::Vorna& core, const core::Provider& connection, std::string_view client) {
  const bool codex = client == "codex";
  const std::string& account = connection.subscription_account_id;
  // Applies even to a connection without a subscription account, so it must precede the account
  // test.
  if (codex && preserve_official_login(core) && !has_official_chatgpt_login(core, account)) return true;
  if (!account.empty()) {
    if (!codex) return true;
    if (has_official_chatgpt_login(core, account)) return false;
    // A matching binding does not settle the answer; the protocol comparison below still decides.
    if (!signin::binding_matches_connection(connection)) return true;
  }
  if (codex) {
    // Without a model there is no protocol to look up, so the account checks alone have decided.
    if (connection.codex_model.empty()) return false;
    const std::string protocol = upstream_protocol(core, connection, connection.codex_model, "responses");
    return protocol != "responses" && protocol != "openai-responses";
  }
  const std::vector<std::string> models = nonempty_text_values(connection.claude_models);
  // With no model named, one lookup with an empty name decides. Otherwise a single differing model
  // is enough: two on "anthropic-messages" and one on "responses" give true.
  if (models.empty()) return upstream_protocol(core, connection, "", "anthropic-messages") != "anthropic-messages";
  for (const std::string& model : models) {
    if (upstream_protocol(core, connection, model, "anthropic-messages") != "anthropic-messages") return true;
  }
  return false;
}

}  // namespace qv::clients
