#pragma once

// One refresh of the model metadata: the public registry's catalogue is downloaded
// once, the capability cache and the reference price cache are rebuilt from it as
// the request's topics ask, the model lists of the connections the clients use are
// brought up to date, the trace store prices with the new rules, and the outcome
// is recorded for the interface. Failures that leave nothing half-done (the
// download, an unusable registry, one connection's list) are collected and the
// refresh goes on; the others end it without a record.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "core/subsystems.hpp"
#include "core/vorna.hpp"
#include "net/awaitable.hpp"

namespace qv::catalog {

inline constexpr std::string_view kRefreshStateFile = "metadata-refresh-state.json";
inline constexpr std::chrono::seconds kRegistryDownloadTimeout{12};
inline constexpr std::size_t kRegistryBodyCap = 32 * 1024 * 1024;
inline constexpr std::size_t kEntityTagLimit = 512;

// The topics "models", "capabilities" and "pricing" of a request's list, each
// once, in the order of first mention; anything but an array gives none.
std::vector<std::string> normalize_metadata_topics(const boost::json::value& topics);

// The request every refresh of all topics makes, with its origin.
boost::json::value full_refresh_request(std::string_view reason);

// UTC time in RFC 3339 with "+00:00" and as many fraction digits (0, 3, 6 or 9)
// as the time needs.
std::string metadata_time_text(std::chrono::system_clock::time_point time);

// The reference price rules of a registry catalogue, one per canonical model in
// ascending order of its id.
boost::json::array registry_price_rules(const boost::json::value& catalogue);

// The caller holds the service's refresh lock and not the core lock. Gives the
// state document written, or the message that ended the refresh. A refresh
// abandoned by cancellation writes nothing more once it notices.
net::Awaitable<std::expected<boost::json::value, std::string>> refresh_metadata(core::MetadataHandle service,
                                                                              core::CoreHandle core,
                                                                              core::Subsystems& above,
                                                                              boost::json::value request);

// Waits for the service's refresh lock, then refreshes. The caller must not hold
// the core lock.
net::Awaitable<std::expected<boost::json::value, std::string>> run_metadata_refresh(core::MetadataHandle service,
                                                                                  core::CoreHandle core,
                                                                                  core::Subsystems& above,
                                                                                  boost::json::value request);

}  // namespace qv::catalog
