#pragma once

// Standard Base64 (RFC 4648 section 4) with its padding, as stored documents and
// checkpoint items carry it.

#include <optional>
#include <string>
#include <string_view>

namespace qv::core {

std::string encode_base64(std::string_view bytes);

// The bytes of a text that is Base64 through and through: the standard alphabet,
// the padding in place, no white space and no unused bits set; else nothing.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace qv::core
