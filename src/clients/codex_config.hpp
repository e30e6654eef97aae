#pragma once

// Operations on Codex's config.toml that every Codex writer of the client
// integration shares: the parse, the field edits that keep the user's layout, the
// loopback and origin tests, and the resume origins (the loopback addresses that
// old Codex conversations may still be bound to).

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/toml_document.hpp"
#include "core/url_helper.hpp"

namespace qv::clients {

inline constexpr std::string_view kVaskProviderId = "qel_vask";
inline constexpr std::string_view kOpenaiProviderId = "openai";

// The provider keys that the program manages, in the order they are checked.
inline constexpr std::array<std::string_view, 11> kManagedProviderKeys = {
    "name",         "base_url",         "wire_api", "experimental_bearer_token",
    "env_key",      "env_key_instructions", "requires_openai_auth", "supports_websockets",
    "auth",         "http_headers",     "env_http_headers"};

using Edit = std::expected<void, std::string>;

// The whole text as a layout-keeping document; any failure is msg::kCodexTomlUnparsable.
std::expected<core::TomlDocument, std::string> parse_codex_toml(std::string_view text);

// model_providers.<id>.<key> = value, keeping the decoration of the value it replaces
// and creating the tables on the way. A model_providers or provider entry that is
// not a table is refused and the document left as it was.
Edit set_codex_provider_field(core::TomlDocument& document, std::string_view id, std::string_view key,
                              core::TomlValue value);
// Sets (item given) or removes (nullptr) a key at the top level or, with a provider
// id, inside that provider's entry. A table item is copied whole.
Edit set_codex_config_value(core::TomlDocument& document, std::optional<std::string_view> provider_id,
                            std::string_view key, const core::TomlItem* item);

// A copy of `entry` as the provider `to`; a sub-table becomes an inline table.
Edit copy_codex_provider(core::TomlDocument& document, const core::TomlItem& entry, std::string_view to);

// The provider entry `id`, when it is a table or an inline table.
const core::TomlItem* codex_provider_entry(const core::TomlDocument& document, std::string_view id);
// The top-level key or, with a provider id, the provider field, as JSON; nullopt when absent.
std::optional<boost::json::value> codex_value_json(const core::TomlDocument& document,
                                                   std::optional<std::string_view> provider_id, std::string_view key);

// The host is exactly 127.0.0.1, localhost or [::1]; unparsable text gives false.
bool is_loopback_host(std::string_view url);
// model_providers.qel_vask.base_url when it is a loopback address whose path is
// "v1" or "backend-api/codex" (slashes around it ignored).
std::optional<core::HttpUrl> local_codex_provider_url(const core::TomlDocument& document);
// The top-level `key` is an address at one of `origins` whose path is empty or "v1".
bool base_url_at_origin(const core::TomlDocument& document, std::string_view key,
                        const std::vector<std::string>& origins);
// Sorted, distinct origins; `direct_ledger` is codex-direct.json's object when present.
std::expected<std::vector<std::string>, std::string> codex_resume_origins(
    const core::TomlDocument& document, const boost::json::value* direct_ledger,
    std::optional<std::string_view> selected_base_url);
// A top-level base-address override still points at an old local proxy.
bool stale_base_url_override(const core::TomlDocument& document, std::vector<std::string> origins);
bool bearer_overrides_openai_auth(const core::TomlDocument& current, const core::TomlDocument& managed,
                                  std::string_view id);

// The provider entry's auth command is this program's native-auth token command.
bool codex_provider_uses_native_auth(const core::TomlDocument& document, std::string_view name);

}  // namespace qv::clients
