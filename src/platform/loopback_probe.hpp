#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qv::platform {

// True when a TCP connection to `ip` (an IPv4 or IPv6 address in text form) at
// `port` completes within `timeout`. The connection is closed at once; nothing
// is sent. The connect is non-blocking, so an address that drops packets costs
// at most the time-out.
bool tcp_connects_within(const std::string& ip, std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace qv::platform
