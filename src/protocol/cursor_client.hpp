#pragma once

// How this program introduces itself to the Cursor services: the headers of
// every Cursor call and the small client-info message that the agent request
// carries. One home, so that the sign-in, the account calls, the upstream
// credentials and the agent adapter all send the same.

#include <string>
#include <utility>
#include <vector>

namespace qv::protocol {

// connect-protocol-version, x-cursor-client-version, x-cursor-client-type and
// x-ghost-mode, in that order.
std::vector<std::pair<std::string, std::string>> cursor_client_headers();

// Protobuf bytes: field 1 the operating system ("linux"), field 2 this program's
// temporary folder ($TMPDIR when set, else /tmp; invalid UTF-8 replaced), field
// 10 the time zone "UTC".
std::string cursor_client_info();

}  // namespace qv::protocol
