#pragma once

// Which wire protocol a connection's model is served over upstream. Model lists
// write protocol names in many ways; they are reduced to the system's four
// names, and the choice prefers Messages only for clients that speak it,
// Responses for everyone else, Chat Completions last.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/settings.hpp"

namespace qv::catalog {

// The fields of a connection that its stored catalog is bound to and chosen by.
struct CatalogConnection {
  std::string_view id;
  std::string_view base_url;
  std::string_view bearer_token;
  std::string_view adapter;
  std::string_view codex_api_format;

  static CatalogConnection of(const core::Provider& provider) {
    return {provider.id, provider.base_url, provider.bearer_token, provider.adapter, provider.codex_api_format};
  }
};

// "openai-responses", "chat-completions", "anthropic-messages" or "gemini" for
// each recognised string element, first appearance only; [] for a non-array.
std::vector<std::string> normalize_protocols(const boost::json::value& value);

// True when `value` is an array with a string element equal to `name`.
bool protocol_list_contains(const boost::json::value& value, std::string_view name);

// "anthropic-messages" when requested and listed; else "responses" when
// "openai-responses" is listed; else "anthropic-messages", else
// "chat-completions" when listed; never "gemini".
std::optional<std::string> pick_upstream_protocol(const std::vector<std::string>& protocols,
                                                  std::string_view requested);
std::optional<std::string> pick_upstream_protocol(const boost::json::value& protocols, std::string_view requested);

// The protocol of one catalog entry (or of none): its declared protocols, else
// Messages for an Anthropic-only endpoint, else its official protocols; the
// connection's setting ("responses" when empty) when nothing fits.
std::string entry_upstream_protocol(std::string_view protocol_setting, const boost::json::object* entry,
                                    std::string_view requested);

// A copy of the model's entry in the connection's cache file when the file was
// written for the connection's current address and key; the adapter is not
// compared. Never fails.
std::optional<boost::json::object> find_cached_model_entry(const std::filesystem::path& data_folder,
                                                           const CatalogConnection& connection,
                                                           std::string_view model);

// The upstream protocol of the connection's model (no model: the connection's
// setting). Never fails.
std::string catalog_model_protocol(const std::filesystem::path& data_folder, const CatalogConnection& connection,
                                   std::optional<std::string_view> model, std::string_view requested);

}  // namespace qv::catalog
