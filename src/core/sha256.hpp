#pragma once

#include <string>
#include <string_view>

namespace qv::core {

// Lowercase hexadecimal SHA-256 of the bytes (64 characters).
std::string sha256_hex(std::string_view bytes);

}  // namespace qv::core
