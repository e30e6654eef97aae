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

// True when something accepts a TCP connection at `port` on the loopback interface:
// 127.0.0.1 is tried first, then ::1, each with its own `timeout`. A listener that
// binds only the IPv6 loopback is found as well.
bool loopback_port_accepts(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace qv::platform
