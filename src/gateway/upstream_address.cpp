/*
 * Decides which protocol a request is sent upstream in and builds the address it goes to. The
 * protocol comes from the connection's adapter, then from cached or built-in model tables, then
 * from a default; upstream_address takes the outcome as an argument, so it has to be resolved
 * first. Base, endpoint path and client query are then joined, with the client's own path checked
 * where it is carried along. A separate check recognises targets that lead back to the gateway's
 * own port, judging the host by its written form.
 */
#include "gateway/upstream_address.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "catalog/builtin_tables.hpp"
#include "catalog/catalog_identity.hpp"
#include "catalog/model_cache_reader.hpp"
#include "catalog/provider_models.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/url_helper.hpp"
#include "gateway/upstream_messages.hpp"
#include "platform/text.hpp"

namespace qv::gateway {

namespace json = boost::json;

std::string subscription_model_cache_name(std::string_view connection_id) {
  return catalog::model_cache_file_leaf(connection_id);
}

namespace {

// The declared protocols of the model in the subscription connection's cache file,
// when the file was written for this connection's base and adapter.
std::optional<std::vector<std::string>> cached_subscription_protocols(const fs::path& data_folder,
                                                                     const UpstreamConnection& connection,
                                                                     std::string_view model) {
  auto cache = catalog::model_cache_snapshot(data_folder, connection.id());
  if (!cache || cache->base_url != connection.base_url() || cache->adapter != connection.text("adapter")) {
    return std::nullopt;
  }
  // Nothing is returned when the cache does not know the model, which leaves
  // resolve_upstream_protocol free to try its other sources.
  if (cache->entry(model) == nullptr) return std::nullopt;
  // The first entry of the model that declares its protocols, not merely the first entry.
  for (const json::value& item : *cache->entries) {
    const json::object* entry = item.if_object();
    if (entry == nullptr) continue;
    const json::value* id = entry->if_contains("id");
    const json::value* declared = entry->if_contains("protocolsDeclared");
    if (id == nullptr || !id->is_string() || id->get_string() != model) continue;
    if (declared == nullptr || !declared->is_bool() || !declared->get_bool()) continue;
    std::vector<std::string> out;
    if (const json::value* protocols = entry->if_contains("protocols"); protocols && protocols->is_array()) {
      for (const auto& protocol : protocols->get_array()) {
        if (protocol.is_string()) out.emplace_back(protocol.get_string());
      }
    }
    // An empty list is still an answer: the caller then skips the "copilot-" rule and the built-in
    // table, because it only looks at those when no list came back.
    return out;
  }
  return std::nullopt;
}

// The stored fields the catalog binds a cache file to, kept alive for one call.
struct CatalogFields {
  std::string id, base_url, key, adapter, format;
  explicit CatalogFields(const UpstreamConnection& connection)
      : id(connection.id()),
        base_url(connection.base_url()),
        key(connection.bearer_token()),
        adapter(connection.text("adapter")),
        format(connection.text("codexApiFormat")) {}
  catalog::CatalogConnection view() const { return {id, base_url, key, adapter, format}; }
};

std::optional<std::string> catalog_protocol(const fs::path& data_folder, const UpstreamConnection& connection,
                                            std::string_view model, std::string_view default_protocol) {
  const CatalogFields fields(connection);
  // An empty model name is passed as no model at all, so the catalog is not asked for a model
  // called "".
  return catalog::catalog_model_protocol(data_folder, fields.view(),
                                         model.empty() ? std::nullopt : std::optional<std::string_view>(model),
                                         default_protocol);
}

}  // namespace

// The first source that answers wins. An explicit adapter comes before everything; other
// connections without a subscription ask the catalog hook, then use codexApiFormat, then
// Responses, so there default_protocol counts only through the hook. A subscription uses the
// protocols declared in its cache, then the "copilot-" rule, then the built-in table, and ends at
// default_protocol when no protocol is picked. Either hook may be left unset and is then passed
// over.
std::string resolve_upstream_protocol(const fs::path& data_folder, const UpstreamConnection& connection,
                                      std::string_view model, std::string_view default_protocol,
                                      const ProtocolCatalog& catalog) {
  auto adapter = connection.text("adapter");
  // A connection stored without an adapter has declared nothing, like "auto"; an
  // empty protocol name would make every request unconvertible.
  if (!adapter.empty() && adapter != "auto") return adapter;

  if (!connection.is_subscription()) {
    if (catalog.cached_model_protocol) {
      if (auto chosen = catalog.cached_model_protocol(data_folder, connection, model, default_protocol)) {
        return *chosen;
      }
    }
    auto format = connection.text("codexApiFormat");
    return format.empty() ? std::string(protocol::kResponsesName) : format;
  }

  auto protocols = cached_subscription_protocols(data_folder, connection, model);
  // Runs after the cache lookup, so protocols declared for the model override it, and before the
  // built-in table, which is therefore not consulted for these accounts.
  if (!protocols && connection.account_id().starts_with("copilot-")) return std::string(protocol::kChatCompletionsName);
  if (!protocols && catalog.builtin_protocols) protocols = catalog.builtin_protocols(model);
  if (protocols) {
    if (auto picked = pick_upstream_protocol(*protocols, default_protocol)) return *picked;
  }
  return std::string(default_protocol);
}

std::optional<json::value> connection_provider_price(const fs::path& data_folder, const UpstreamConnection& connection,
                                                     std::string_view model) {
  const CatalogFields fields(connection);
  return catalog::provider_model_price(data_folder, fields.view(), model);
}

// Gives the cached output limit only when the entry names one of two accepted sources for it; a
// limit from another source, a missing one and a zero all come back as nothing, so a caller never
// receives 0 as a limit.
std::optional<std::uint64_t> catalog_output_limit(const fs::path& data_folder, const UpstreamConnection& connection,
                                                  std::string_view model) {
  const CatalogFields fields(connection);
  auto found = catalog::find_cached_model_entry(data_folder, fields.view(), model);
  if (!found) return std::nullopt;
  const json::value entry(std::move(*found));
  const auto source = core::as_string(core::at_path(entry, {"capabilitySources", "maxOutputTokens"}));
  if (source != "codex" && source != "parvex") return std::nullopt;
  auto limit = core::as_unsigned(core::member(entry, "maxOutputTokens"));
  if (!limit || *limit == 0) return std::nullopt;
  return limit;
}

const ProtocolCatalog& builtin_protocol_catalog() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference; the language makes this first initialisation safe across threads.
  static const ProtocolCatalog builtin{catalog_protocol, qv::catalog::verified_model_protocols};
  return builtin;
}

protocol::Protocol upstream_protocol_for(const fs::path& data_folder, const UpstreamConnection& connection,
                                         std::string_view model, protocol::Protocol default_protocol) {
  const std::string name =
      resolve_upstream_protocol(data_folder, connection, model, protocol::protocol_name(default_protocol),
                                builtin_protocol_catalog());
  // The resolved name can be free text from the connection's settings, so one that matches no
  // known protocol falls back to the default instead of failing.
  return protocol::protocol_from_name(name).value_or(default_protocol);
}

// The result is either empty or starts with "?", so callers append it unconditionally. The query
// passes unchanged except when a Claude route is sent to an upstream of another protocol: then the
// "beta" pairs are removed, so "beta=true&x=1" becomes "?x=1" and "beta=true" alone becomes
// nothing.
std::string upstream_query_suffix(std::string_view client_query, bool claude_route,
                                  protocol::Protocol upstream_protocol) {
  if (client_query.empty()) return {};
  if (!claude_route || upstream_protocol == protocol::Protocol::anthropic_messages) {
    std::string suffix = "?";
    suffix.append(client_query);
    return suffix;
  }
  std::string kept;
  bool first = true;
  std::size_t start = 0;
  // The bound includes size() so that the empty pair after a trailing "&" is visited too: "a=1&"
  // keeps its ending. After the last pair start is size() + 1, which ends the loop.
  while (start <= client_query.size()) {
    auto end = client_query.find('&', start);
    if (end == std::string_view::npos) end = client_query.size();
    auto pair = client_query.substr(start, end - start);
    // Without a "=" find gives npos and the whole pair is the key, so a bare "beta" is dropped as
    // well, while "betas=1" stays.
    if (pair.substr(0, pair.find('=')) != "beta") {
      // Tracks whether a pair was kept rather than whether kept is empty; a leading empty pair, as
      // in "&x=1", would otherwise lose its "&".
      if (!first) kept.push_back('&');
      kept.append(pair);
      first = false;
    }
    start = end + 1;
  }
  if (kept.empty()) return {};
  kept.insert(0, 1, '?');
  return kept;
}

// Refuses a path in which some segment could climb out of the base or split differently upstream.
// Only a whole segment of "." or ".." counts, so "a..b" passes, while "/a/%2E%2e/b" is lowered,
// decoded to ".." and refused.
std::expected<void, std::string> check_appended_client_path(std::string_view path) {
  auto refuse = [] { return std::unexpected(std::string(msg::kUnsafeUpstreamPath)); };
  if (path.find('\\') != std::string_view::npos) return refuse();
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto lowered = platform::lower_ascii(path.substr(start, end - start));
    // An encoded slash or backslash could become a separator further on and create segments that
    // this split on "/" never saw.
    if (lowered.find("%2f") != std::string::npos || lowered.find("%5c") != std::string::npos) return refuse();
    // "%2e" is an encoded "." that servers and URL parsers resolve like a plain one.
    std::string decoded;
    for (std::size_t i = 0; i < lowered.size(); ++i) {
      if (lowered.compare(i, 3, "%2e") == 0) {
        decoded.push_back('.');
        // Together with the loop's own increment this steps over all three characters of "%2e".
        i += 2;
      } else {
        decoded.push_back(lowered[i]);
      }
    }
    if (decoded == "." || decoded == "..") return refuse();
    start = end + 1;
  }
  return {};
}

namespace {

// The last "/"-separated segment is "v" followed by one or more ASCII digits.
bool ends_with_version_segment(std::string_view base) {
  auto segment = base.substr(base.rfind('/') == std::string_view::npos ? 0 : base.rfind('/') + 1);
  // A lone "v" has to be turned away here, since all_of is true for an empty range. "v1" passes
  // and "v1beta" does not.
  if (segment.size() < 2 || segment[0] != 'v') return false;
  return std::all_of(segment.begin() + 1, segment.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// OAuth connections use the "/codex" endpoints whatever upstream_protocol says; for the others the
// protocol picks the endpoint once model lists and remote compaction are dealt with. The order of
// the tests matters, as each returns at once. Only the OAuth usage request can fail, because of
// its path check.
std::expected<std::string, std::string> upstream_address(const UpstreamConnection& connection,
                                                         std::string_view client_path,
                                                         std::string_view client_query,
                                                         const UpstreamAddressFlags& flags,
                                                         protocol::Protocol upstream_protocol) {
  auto base = strip_endpoint_suffix(connection.base_url());
  auto query = upstream_query_suffix(client_query, flags.claude_route, upstream_protocol);
  bool compact_path = client_path.ends_with("/compact");

  if (connection.oauth) {
    if (flags.usage_request) {
      // The only address that carries the client's own path: it must stay below the base.
      if (auto checked = check_appended_client_path(client_path); !checked) {
        return std::unexpected(checked.error());
      }
      auto rest = client_path;
      // "/backend-api/usage" is appended as "/usage"; a path without that prefix is appended
      // whole.
      if (rest.starts_with("/backend-api")) rest.remove_prefix(std::string_view("/backend-api").size());
      return base + std::string(rest) + query;
    }
    if (flags.model_list) return base + "/codex/models" + query;
    if (compact_path) return base + "/codex/responses/compact" + query;
    return base + "/codex/responses" + query;
  }
  if (flags.model_list) return base + "/models" + query;
  // With local_compaction set, a compact request falls through and goes to the ordinary endpoint
  // of its protocol.
  if (compact_path && !flags.local_compaction) return base + "/responses/compact" + query;
  if (upstream_protocol == protocol::Protocol::anthropic_messages) {
    // A base ending in "/v1" gets "/messages" and one without a version gets "/v1/messages", so
    // the version appears once either way.
    return base + (ends_with_version_segment(base) ? "/messages" : "/v1/messages") + query;
  }
  if (upstream_protocol == protocol::Protocol::chat_completions) return base + "/chat/completions" + query;
  return base + "/responses" + query;
}

// Keeps the client's query whole, without the "beta" filter of upstream_query_suffix, and gives
// nothing when the joined text does not parse as a URI.
std::optional<std::string> websocket_upstream_address(const UpstreamConnection& connection,
                                                      std::string_view client_query) {
  auto text = strip_endpoint_suffix(connection.base_url());
  text.append(connection.oauth ? "/codex/responses" : "/responses");
  if (!client_query.empty()) text.append("?").append(client_query);
  auto parsed = core::parse_uri_strict(text);
  if (!parsed) return std::nullopt;
  boost::urls::url url(*parsed);
  // The comparison ignores case, so "HTTPS" also becomes "wss"; every other scheme ends up as
  // "ws".
  url.set_scheme(platform::iequals_ascii(url.scheme(), "https") ? "wss" : "ws");
  return std::string(url.buffer());
}

namespace {

// The numeric host forms that URL parsers and resolvers read as IPv4 ("127.1",
// "0x7f.0.0.1", "2130706433", "0177.0.0.1"); nullopt for anything else.
std::optional<std::uint32_t> numeric_ipv4(std::string_view host) {
  // One closing dot marks a fully qualified name and does not change the host: "127.1." is read as
  // "127.1".
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return std::nullopt;
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  while (start <= host.size()) {
    auto end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    auto part = host.substr(start, end - start);
    if (part.empty()) return std::nullopt;
    // The prefix selects the base for each part by itself: "0x7f" and "0177" are both 127. The
    // length tests keep a plain "0" decimal, and a bare "0x" leaves no digits and counts as 0.
    int base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
      base = 16;
      part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
      base = 8;
      part.remove_prefix(1);
    }
    std::uint64_t number = 0;
    if (!part.empty()) {
      auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), number, base);
      // The digits must be used up entirely and fit 64 bits; "08" fails as octal and "12ab" as
      // decimal, so the host is treated as a name instead.
      if (ec != std::errc{} || ptr != part.data() + part.size()) return std::nullopt;
    }
    parts.push_back(number);
    if (parts.size() > 4) return std::nullopt;
    start = end + 1;
  }
  std::uint64_t address = 0;
  // Every part but the last is one byte, placed from the top: the first is shifted by 24 bits, the
  // second by 16.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] > 255) return std::nullopt;
    address |= parts[i] << (8 * (3 - i));
  }
  std::uint64_t last_limit = std::uint64_t{1} << (8 * (5 - parts.size()));
  if (parts.back() >= last_limit) return std::nullopt;
  address |= parts.back();
  return static_cast<std::uint32_t>(address);
}

bool is_local_ipv4(std::uint32_t address) { return (address >> 24) == 127 || address == 0; }

bool is_loopback_name(std::string host) {
  host = platform::lower_ascii(host);
  while (!host.empty() && host.back() == '.') host.pop_back();
  for (std::string_view name : {"localhost", "localhost6", "ip6-localhost", "ip6-loopback"}) {
    if (host == name) return true;
  }
  // Names below "localhost", such as "api.localhost", are reserved for loopback as well.
  return host.ends_with(".localhost");
}

std::optional<std::uint16_t> effective_port(const boost::urls::url_view& url) {
  // A URL may have a colon with no digits after it; that counts as no port, and the scheme's
  // default applies.
  if (url.has_port() && !url.port().empty()) return url.port_number();
  auto scheme = platform::lower_ascii(url.scheme());
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

}  // namespace

// True when the port matches the gateway's and the host is written as a loopback or unspecified
// address or a loopback name. No name is looked up. Text that does not parse, or a scheme without
// a known default port and no port given, yields false.
bool points_at_gateway(std::string_view text, std::uint16_t gateway_port) {
  auto parsed = core::parse_uri_strict(text);
  if (!parsed) return false;
  const auto& url = *parsed;
  auto port = effective_port(url);
  if (!port || *port != gateway_port) return false;
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      return is_local_ipv4(url.host_ipv4_address().to_uint());
    case boost::urls::host_type::ipv6: {
      auto bytes = url.host_ipv6_address().to_bytes();
      if (url.host_ipv6_address().is_loopback()) return true;
      bool unspecified = std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; });
      if (unspecified) return true;
      if (url.host_ipv6_address().is_v4_mapped()) {
        std::uint32_t v4 = (std::uint32_t{bytes[12]} << 24) | (std::uint32_t{bytes[13]} << 16) |
                           (std::uint32_t{bytes[14]} << 8) | std::uint32_t{bytes[15]};
        return is_local_ipv4(v4);
      }
      return false;
    }
    case boost::urls::host_type::name: {
      auto host = url.host();
      // Short or non-decimal forms such as "127.1" are not strict dotted IPv4 and arrive here as
      // names, so they are tried as numbers before the name comparison.
      if (auto v4 = numeric_ipv4(host)) return is_local_ipv4(*v4);
      return is_loopback_name(host);
    }
    default:
      return false;
  }
}

std::expected<void, std::string> check_upstream_target(std::string_view url, std::uint16_t gateway_port) {
  if (points_at_gateway(url, gateway_port)) return std::unexpected(std::string(msg::kUpstreamPointsAtGateway));
  return {};
}

}  // namespace qv::gateway
