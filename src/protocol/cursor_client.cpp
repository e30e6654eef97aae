#include "protocol/cursor_client.hpp"

#include <cstdlib>
#include <string_view>

#include "core/utf8.hpp"
#include "protocol/cursor_protobuf.hpp"

namespace qv::protocol {

namespace {

// The temporary folder this program itself would use: TMPDIR when it names
// something, else the system's /tmp.
std::string temporary_folder() {
  const char* value = std::getenv("TMPDIR");
  if (value != nullptr && *value != '\0') return core::replace_invalid_utf8(value);
  return "/tmp";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> cursor_client_headers() {
  return {{"connect-protocol-version", "1"},
          {"x-cursor-client-version", "cli-2026.09.23-86fc751"},
          {"x-cursor-client-type", "cli"},
          {"x-ghost-mode", "true"}};
}

std::string cursor_client_info() {
  std::string message;
  pb_write_bytes_field(message, 1, "linux");
  pb_write_bytes_field(message, 2, temporary_folder());
  pb_write_bytes_field(message, 10, "UTC");
  return message;
}

}  // namespace qv::protocol
