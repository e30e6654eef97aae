#pragma once

// Who owns the other end of a loopback TCP connection. Every account on the
// machine can reach 127.0.0.1, so a server that answers with this user's keys
// asks the kernel (socket diagnostics) which user opened the connecting socket.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace qv::platform {

// The uid that owns the peer socket of the accepted TCP socket `fd` (IPv4 or
// IPv6), looked up by the connection's exact address pair. An error text when
// the socket is not TCP, the peer socket is not on this machine, or the kernel
// cannot be asked.
std::expected<unsigned, std::string> tcp_peer_owner(int fd);

// The soft limit on open descriptors of this process (RLIMIT_NOFILE); 0 when it
// cannot be read, and the largest value that fits when unlimited.
std::size_t descriptor_soft_limit();

// Whether this process cannot open one more descriptor right now (its own limit
// or the system's is reached).
bool descriptors_exhausted();

// Whether an error text is that of running out of descriptors ("Too many open
// files", of the process or of the system).
bool is_descriptor_shortage(std::string_view error_text);

}  // namespace qv::platform
