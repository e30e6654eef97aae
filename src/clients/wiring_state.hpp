#pragma once

// What the interface shows of one client before the user lets the program take
// it over: its route, the gateway address it would use, and a digest of its
// configuration files. The digest travels back with the user's choice, so that a
// takeover refuses when the files changed after the user looked at them. Creating
// or emptying VS Code's empty model and settings files leaves the digest as it was.

#include <boost/json/object.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "clients/client_locations.hpp"

namespace qv::core {
struct Vorna;
}

namespace qv::clients {

// {client, providerId, model, enabled, automatic, baseUrl, configDigest,
// requiresTakeover, configPaths}. `gateway_port` is the running gateway's port,
// absent while none runs. Reads only; the caller holds the core lock.
std::expected<boost::json::object, std::string> client_wiring_state(const core::Vorna& core, std::string_view client_id,
                                                                    std::optional<std::uint16_t> gateway_port,
                                                                    const ClientEnvironment& env);

}  // namespace qv::clients
