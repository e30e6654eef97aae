#pragma once

#include <cstddef>
#include <string>

namespace qv::core {

// Two lowercase hexadecimal digits for each of `byte_count` random bytes.
std::string random_hex(std::size_t byte_count);
// 36 lowercase hexadecimal digits from 18 random bytes.
std::string random_hex_id();
// Base64url without padding of `byte_count` random bytes.
std::string random_token(std::size_t byte_count);
// A random (version 4, RFC 4122 variant) UUID in lowercase 8-4-4-4-12 form.
std::string new_uuid_v4();

}  // namespace qv::core
