#pragma once

// Automatic service switching of the Codex and Claude clients. With switching on
// for a client, a request whose service answers with used-up quota goes to the
// next listed service that has a matching model, the exhausted service is blocked
// for a while, each conversation stays on the service that last served it, and
// the user is told through a notice. Every model request of the client-facing
// layer passes through switch_service_request, which calls the per-account road
// once per service attempt.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "gateway/answer_watch.hpp"
#include "gateway/context.hpp"
#include "gateway/http_message.hpp"
#include "gateway/switching_state.hpp"

namespace qv::gateway {

inline constexpr std::uint64_t kAffinityLifetime = 86'400;    // seconds an affinity lives
inline constexpr std::uint64_t kDefaultBlock = 300;           // seconds without a usable retry-after
inline constexpr std::uint64_t kLongestBlock = 604'800;       // seven days
inline constexpr std::size_t kMostAffinities = 4'096;
inline constexpr std::size_t kRefusalBodyCap = 1024 * 1024;

// One switching entry: {enabled, providerIds} or [enabled, providerIds]; a wrong
// type or more than two array elements is refused with the reader's text.
std::expected<SwitchingEntry, std::string> parse_switching_entry(const boost::json::value& value);

// The settings' `serviceSwitching` as stored (an empty object when absent), once
// its "codex" and "claude" entries read.
std::expected<boost::json::value, std::string> read_service_switching(const boost::json::value& service_switching);

// The runtime file; absent, unreadable or not a runtime document gives an empty runtime.
SwitchingRuntime read_switching_runtime(const std::filesystem::path& file);
// Drops affinities of 86,400 s or more and blocks that have passed, then the oldest
// affinities beyond 4,096.
void prune_switching_runtime(SwitchingRuntime& runtime, std::uint64_t now);
// Compact JSON {selected, affinity, blocked}, in that order.
std::string serialize_switching_runtime(const SwitchingRuntime& runtime);
// Prunes and writes the runtime file; a failed write is ignored, memory stays authoritative.
void save_switching_runtime(const std::filesystem::path& file, SwitchingRuntime& runtime, std::uint64_t now);

// Hands the switching the settings: a changed `selected` drops every affinity, and
// the configuration is replaced. An unreadable `serviceSwitching` switches off all clients.
void sync_service_switching_state(SwitchingState& state, const SwitchingSettings& settings);

// SHA-256 of the connection's id, baseUrl, bearerToken and codexModel: a service
// whose address, key or model changes is a new service.
std::string service_key(const GatewayConnection& connection);
std::string affinity_key(std::string_view client, std::string_view current_id, std::string_view scope);

bool switching_enabled(SwitchingState& state, std::string_view client);
bool is_service_blocked(SwitchingState& state, const GatewayConnection& service, std::uint64_t now);
// The listed services after `start_id` (from the start when it is not listed), no
// wrap-around, leaving out tried, missing and blocked ones.
std::vector<GatewayConnection> fallback_services(SwitchingState& state, std::string_view client,
                                                 std::string_view start_id, const std::set<std::string>& tried,
                                                 std::uint64_t now);
// The model a candidate serves the request with; none when it has no matching model.
std::optional<std::string> fallback_model(std::string_view client, std::string_view requested,
                                          const GatewayConnection& current, const GatewayConnection& candidate);

// The block a retry-after header asks for: 1 ... 604,800 s, 300 s when unusable.
std::uint64_t retry_after_seconds(const HeaderList& headers);
// Blocks the service until now + the retry-after and saves the runtime off the network threads.
net::Awaitable<void> block_until_retry_after(std::shared_ptr<SwitchingState> state, const GatewayConnection& service,
                                             const HeaderList& headers);

// The keep-tests of the core's connection removal.
bool provider_id_not_removed(const boost::json::value& element, const std::vector<std::string>& removed);
bool connection_not_removed(const GatewayConnection& connection, const std::vector<std::string>& removed);

// Passes every chunk through; a quota error in the answer blocks the service.
std::unique_ptr<AnswerBody> watch_switched_stream(std::unique_ptr<AnswerBody> body, const HeaderList& answer_headers,
                                                  std::shared_ptr<SwitchingState> state, GatewayConnection service,
                                                  std::shared_ptr<SubscriptionAccess> access);

// The entry of every model request: switching where it applies, then the
// per-account road once per service attempt.
net::Awaitable<GatewayAnswer> switch_service_request(GatewayRequest request, ContextSnapshot context);

// The per-account road of one request (the accounts' routing where the program
// has it, else the per-request handler).
net::Awaitable<GatewayAnswer> route_one_attempt(GatewayRequest request, ContextSnapshot context);

}  // namespace qv::gateway
