#pragma once

// A provider connection's catalog comes from the service's OpenAI-style model
// list. The key goes to a host the user typed, so the request never follows a
// redirect, keeps TLS verification on and is never logged; a stored catalog
// answers without any network call unless a refresh is asked for.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "catalog/catalog_identity.hpp"
#include "core/settings.hpp"
#include "net/awaitable.hpp"
#include "net/http_client.hpp"

namespace qv::catalog {

inline constexpr std::chrono::seconds kModelListTimeout{12};
inline constexpr std::size_t kModelListBodyCap = 8 * 1024 * 1024;

struct CatalogEndpoint {
  std::string url;
  std::string label;     // opens the endpoint's status failure; empty for a provider
  std::string list_key;  // the answer key that holds the model items
};

// The one endpoint of a provider connection: its base without an endpoint path, then "/models".
CatalogEndpoint provider_catalog_endpoint(const core::Provider& connection);

struct ModelFetchRequest {
  CatalogContext context;
  core::Provider connection;
  bool refresh = false;
};

// The connection's resolved entries, stored as its model cache, or one message.
// Runs on the calling coroutine's executor.
net::Awaitable<std::expected<boost::json::array, std::string>> fetch_provider_model_list(ModelFetchRequest request);

// One endpoint's entries, or one message.
net::Awaitable<std::expected<boost::json::array, std::string>> fetch_catalog_json(net::HttpClient& client,
                                                                                  const CatalogEndpoint& endpoint,
                                                                                  const core::Provider& connection);

// The entry of one model item; nullopt when it has neither an id nor a name.
std::optional<boost::json::object> parse_provider_model_list(const boost::json::value& item,
                                                             const core::Provider& connection);

// The resolved entries of a subscription connection's fetched model list; writes nothing.
std::expected<boost::json::array, std::string> parse_subscription_catalog(const CatalogContext& context,
                                                                          std::string_view protocol_setting,
                                                                          const boost::json::value& models);

// Entries of one id folded into the first, ordered by id in byte order; entries
// without an id are dropped.
boost::json::array merge_catalog_entries(const boost::json::array& entries);

}  // namespace qv::catalog
