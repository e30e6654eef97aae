#pragma once

// One provider entry in CC Switch's shape (app type, name, settings, metadata)
// turned into an import item. CC Switch's own stores hand their entries over as
// they are; the coding clients' files are first brought into this shape, so that
// every reader shares one reading of keys, addresses and protocols.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include <boost/json/value.hpp>

#include "migration/import_endpoint.hpp"

namespace qv::migration {

// The ports of other tools' local proxies that every reader knows of.
inline constexpr std::array<std::uint16_t, 2> kKnownProxyPorts = {kCcSwitchProxyPort, kTolvanDefaultPort};

ImportItem map_cc_switch_entry(std::string_view app_type, std::string_view name, const boost::json::value& settings,
                               const boost::json::value& meta, const boost::json::value& raw,
                               std::span<const std::uint16_t> local_ports);

}  // namespace qv::migration
