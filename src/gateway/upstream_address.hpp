#pragma once

// Which protocol a request speaks upstream and where it goes: the upstream
// protocol of a connection and model, the HTTP and WebSocket upstream addresses,
// and the checks that keep a credentialed request on the connection's own
// endpoints (no client path that climbs out of it, no address that loops back
// into this gateway).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "catalog/protocol_choice.hpp"
#include "core/endpoint_address.hpp"
#include "gateway/upstream_request_types.hpp"
#include "protocol/protocol.hpp"

namespace qv::gateway {

namespace fs = std::filesystem;


using core::strip_endpoint_suffix;

// One rule for every reader of a model's protocol list.
using catalog::pick_upstream_protocol;

// What the model catalog knows, handed in by whoever owns the catalog.
struct ProtocolCatalog {
  // For a connection without a subscription account: the protocol its cached catalog
  // entry gives for the model, or nullopt when there is no entry or no usable list.
  std::function<std::optional<std::string>(const fs::path& data_folder, const UpstreamConnection& connection,
                                           std::string_view model, std::string_view default_protocol)>
      cached_model_protocol;
  // The "protocols" of the first record of the built-in capability table whose
  // "modelId" is the model; nullopt when no record names it.
  std::function<std::optional<std::vector<std::string>>(std::string_view model)> builtin_protocols;
};

// The catalog as the running gateway has it: the connection's cached catalog for
// "auto" connections, the built-in verified model list's protocols for
// subscription connections.
const ProtocolCatalog& builtin_protocol_catalog();

// The connection's own price of the model from its cached model list, when the
// list was stored for the connection's current address, key and adapter.
std::optional<boost::json::value> connection_provider_price(const fs::path& data_folder,
                                                            const UpstreamConnection& connection,
                                                            std::string_view model);

// The output limit of the model's cached entry, when the catalog took it from a
// source trusted for it ("codex" or "parvex") and it is a positive integer.
std::optional<std::uint64_t> catalog_output_limit(const fs::path& data_folder, const UpstreamConnection& connection,
                                                  std::string_view model);

// "provider-" + first 24 hex digits of SHA-256(connection id) + "-models.json".
std::string subscription_model_cache_name(std::string_view connection_id);

// Never fails: missing, unreadable or mismatched data falls through to the default.
std::string resolve_upstream_protocol(const fs::path& data_folder, const UpstreamConnection& connection,
                                      std::string_view model, std::string_view default_protocol,
                                      const ProtocolCatalog& catalog = {});

// The same as a protocol; a stored name that names no protocol counts as the default.
protocol::Protocol upstream_protocol_for(const fs::path& data_folder, const UpstreamConnection& connection,
                                         std::string_view model, protocol::Protocol default_protocol);

struct UpstreamAddressFlags {
  bool claude_route = false;
  bool model_list = false;        // a GET
  bool usage_request = false;     // path begins with "/backend-api/wham"
  bool local_compaction = false;
};

// "" for an absent or empty query, else "?" + query; on the Claude route to an
// upstream that is not "anthropic-messages", every pair named exactly "beta" is dropped.
std::string upstream_query_suffix(std::string_view client_query, bool claude_route,
                                  protocol::Protocol upstream_protocol);

// Refuses a client path that would leave the endpoint it is appended to: "." or ".."
// segments (also percent-encoded), encoded "/" or "\" (%2f, %5c in any case), and a
// raw "\" (a separator for http URLs).
std::expected<void, std::string> check_appended_client_path(std::string_view path);

// The HTTP upstream address of a request. Fails only when the client path that the
// address would carry is refused by check_appended_client_path.
std::expected<std::string, std::string> upstream_address(const UpstreamConnection& connection,
                                                         std::string_view client_path,
                                                         std::string_view client_query,
                                                         const UpstreamAddressFlags& flags,
                                                         protocol::Protocol upstream_protocol);

// Base, "/codex" for `oauth`, "/responses", the unfiltered query; scheme "wss" for
// "https", else "ws". nullopt when the result does not parse as a URL.
std::optional<std::string> websocket_upstream_address(const UpstreamConnection& connection,
                                                      std::string_view client_query);

// True when `url` reaches this gateway: its host is a loopback or unspecified
// address in any spelling (127.0.0.0/8, ::1, ::, 0.0.0.0, IPv4-mapped forms, the
// numeric shorthands such as 127.1 or 2130706433) or a loopback name (localhost and
// its subdomains), and its port, explicit or the scheme's default, is `gateway_port`.
bool points_at_gateway(std::string_view url, std::uint16_t gateway_port);

// The refusal for an address that points at the gateway, or success.
std::expected<void, std::string> check_upstream_target(std::string_view url, std::uint16_t gateway_port);

}  // namespace qv::gateway
