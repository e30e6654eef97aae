#pragma once

// Every edit that points one wired client at the local gateway, as evidence
// entries: each holds the client file's current text, the complete text to write
// and exactly which pieces are managed, so that the takeover can write the
// evidence first and the undo can take back only those pieces. Nothing is
// written here.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "clients/format_adapters.hpp"

namespace qv::clients {

// The entries in write order; the first failure ends the call with its message.
// Clients without files (the manually configured ones) get an empty list.
std::expected<EvidenceEntries, std::string> build_client_patches(const TakeoverSource& source,
                                                                 std::string_view client_id, std::uint16_t port,
                                                                 const boost::json::value& route);

}  // namespace qv::clients
