#pragma once

// How the Codex client is configured right now, for the user to see: the provider
// and address it uses, how it is signed in, whether it follows the connection
// chosen here ("compatible") or its own official setup, and whether someone else
// owns the file. Reads only.

#include <expected>
#include <string>

#include <boost/json/object.hpp>

namespace qv::core {
struct Vorna;
}

namespace qv::clients {

// {activeBaseUrl, activeProvider, authMode, authPath, compatible, configOwnership,
// configPath, exists, mode, modelCatalogSource, modelContextWindow, officialModel}.
// `gateway_running`: a running gateway is present. The caller holds the core lock.
std::expected<boost::json::object, std::string> codex_config_status(const core::Vorna& core, bool gateway_running);

}  // namespace qv::clients
