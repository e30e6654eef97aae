#pragma once

// Whether a model name may be written into a client's own files at all: those
// files are read by other programs, some of which expand "$" and "`" (Crush).

#include <expected>
#include <string>
#include <string_view>

namespace qv::clients {

inline constexpr std::size_t kMaxClientModelBytes = 256;

// At most 256 bytes, not blank, no control character (U+0000-U+001F,
// U+007F-U+009F); for "crush" also no "$" or "`".
std::expected<void, std::string> validate_client_model(std::string_view client_id, std::string_view model);

}  // namespace qv::clients
