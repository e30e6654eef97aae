#pragma once

// While the gateway runs, every wired client the user routed through it has its
// own files rewritten to talk to the gateway's entry for that client. The
// recovery evidence is written first, then each client file, and a file is
// written only while it still holds exactly what the evidence recorded; the
// evidence is what puts the files back at the stop, at the next start, or at once
// when a write fails half way.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "clients/format_adapters.hpp"

namespace qv::clients {

// Takes over every routed client (only `client_id` when given) for the gateway on
// `port`. Clients finished before a failure stay taken over; the failure stops
// the rest. The caller holds the core lock.
std::expected<void, std::string> take_over_client(const TakeoverSource& source, std::uint16_t port,
                                                  std::optional<std::string_view> client_id);

}  // namespace qv::clients
